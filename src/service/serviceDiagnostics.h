#pragma once

#include <QJsonObject>
#include <QString>

// Pieces of the "[Service][ConnectionDiagnostic]: " records that need no service state.

// Current UTC time, ISO 8601 with milliseconds.
QString utcTimestampNow();

// The core's lifecycle as the records show it: "state", "reporting" and, when present, "error".
QJsonObject nativeStateJson();

// One of the core's log files as seen now, tied to an attempt only by its time window.
QJsonObject nativeLogReference(const QString& path, const QString& fromUtc, const QString& toUtc);
