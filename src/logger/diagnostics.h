#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringView>

// The one place that shapes diagnostic log text, so every component writes the same form.
//
//   Logger() << logPrefix(u"Network", u"RequestDiagnostic") << diagnosticJson(fields);
//   Logger() << diagnosticLine(u"Service", u"ConnectionDiagnostic", u"connect_started", fields);

// "[Area][Topic]: ", or "[Area][Topic][SubTopic]: " when a second topic is given.
QString logPrefix(QStringView area, QStringView topic, QStringView subTopic = {});

// Compact JSON (no blanks, no line breaks), members of every object in ascending key order.
QString diagnosticJson(const QJsonObject& object);

// logPrefix(area, topic) followed by diagnosticJson(fields) with "event" set to the event name.
QString diagnosticLine(QStringView area, QStringView topic, const QString& event,
                       QJsonObject fields = {});
