/*
 * Sends each diagnostic to the logger first, then the same text to the observer if one is set; the
 * prefixed writers pass their location on, so the record names the original caller.
 */
#include "network/networkLog.h"

#include "logger/diagnostics.h"
#include "logger/logger.h"

namespace NetworkLog {
namespace {
std::function<void(const QString&)>& observer() {
  static std::function<void(const QString&)> instance;
  return instance;
}
}  // namespace

void writePlain(const QString& text, std::source_location location) {
  Logger(location) << text;
  // Calling an empty std::function throws std::bad_function_call, so an unset observer is skipped.
  if (observer()) {
    observer()(text);
  }
}

void write(QStringView topic, const QString& text, std::source_location location) {
  writePlain(logPrefix(u"Network", topic) + text, location);
}

void writeJson(QStringView topic, const QJsonObject& object, std::source_location location) {
  writePlain(logPrefix(u"Network", topic) + diagnosticJson(object), location);
}

void setObserverForTesting(std::function<void(const QString&)> fn) { observer() = std::move(fn); }

}  // namespace NetworkLog
