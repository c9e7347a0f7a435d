/*
 * Turns a stored settings value into a boolean, or into nothing when it is neither true nor false.
 * The reading functions look the key up and hand its value to storedBoolean, which decides by the
 * variant's type; the overload with a fallback fills in whatever came back as nothing.
 */
#include "app/storedBoolean.h"

#include "logger/logger.h"

namespace {

bool isAscii(const QString& text) {
  for (const QChar character : text)
    if (character.unicode() > 0x7F) return false;
  return true;
}

}  // namespace

std::optional<bool> storedBoolean(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    // Within one process QSettings hands back what a writer set, not its text.
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double: {
      // The number must match exactly: 2, -1, 0.5 and NaN equal neither 1 nor 0 and are refused,
      // while QVariant::toBool would take 2 as true.
      const double number = value.toDouble();
      if (number == 1) return true;
      if (number == 0) return false;
      return std::nullopt;
    }
    case QMetaType::QString: {
      // ASCII only: Unicode case folding would take "falſe" (long s) for "false".
      const QString text = value.toString();
      if (!isAscii(text)) return std::nullopt;
      if (text.compare(u"true", Qt::CaseInsensitive) == 0 || text == u"1") return true;
      if (text.compare(u"false", Qt::CaseInsensitive) == 0 || text == u"0") return false;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> readStoredBoolean(const QSettings& settings, const QString& key) {
  if (!settings.contains(key)) return std::nullopt;
  if (const std::optional<bool> stored = storedBoolean(settings.value(key))) return stored;
  const QString group = settings.group();
  // The record leaves the value itself out; a key "x" in group "Tray" is named "Tray/x".
  Logger() << "[Settings] " << (group.isEmpty() ? key : group + u'/' + key)
           << " holds a value the program does not write; the default applies";
  return std::nullopt;
}

bool readStoredBoolean(const QSettings& settings, const QString& key, bool fallback) {
  return readStoredBoolean(settings, key).value_or(fallback);
}
