#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>

// Writing the network layer's diagnostic lines: "[Network][Topic]: " + text, JSON compact
// with keys in ascending order.
namespace NetworkLog {

QString compactJson(const QJsonObject& object);

// Writes one record "[Network][<topic>]: <text>" through the program's log stream; `site` is the
// calling function's signature as the record's call site.
void write(const char* site, const QString& topic, const QString& text);
void writeJson(const char* site, const QString& topic, const QJsonObject& object);
// Plain record without the "[Network]" prefix (used by the log upload's lines).
void writePlain(const char* site, const QString& text);

// Test hook: sees every record text written through this helper (null to remove).
void setObserverForTesting(std::function<void(const QString&)> observer);

}  // namespace NetworkLog
