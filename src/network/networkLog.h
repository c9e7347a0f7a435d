#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringView>
#include <functional>

#include "utils/sourceLocation.h"

// The network layer's diagnostic lines go through here so tests can observe them; each record
// keeps its caller as the call site.
namespace NetworkLog {

// "[Network][<topic>]: " + text.
void write(QStringView topic, const QString& text,
           std::source_location location = std::source_location::current());
// "[Network][<topic>]: " + compact JSON with keys in ascending order.
void writeJson(QStringView topic, const QJsonObject& object,
               std::source_location location = std::source_location::current());
// The text as it stands (lines without the "[Network]" prefix).
void writePlain(const QString& text,
                std::source_location location = std::source_location::current());

// Test hook: sees every record text written through this helper (empty to remove).
void setObserverForTesting(std::function<void(const QString&)> observer);

}  // namespace NetworkLog
