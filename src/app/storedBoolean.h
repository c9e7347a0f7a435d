#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <optional>

// Every boolean the program keeps in a settings file is read by one rule: the program writes
// "true" or "false" (taken in any ASCII case) and reads a number 1 or 0 too; any other value, a
// damaged or hand-edited one, means nothing, so it can never switch a setting on. The QML reads
// its own stores by the same rule (qml/storedBoolean.js).

// The value as a boolean, or nothing when it is not one the rule accepts.
std::optional<bool> storedBoolean(const QVariant& value);

// The boolean under `key` of the settings' current group; nothing when the key is missing or its
// value is refused. A refused value leaves one log record naming the group and key.
std::optional<bool> readStoredBoolean(const QSettings& settings, const QString& key);

// The same with `fallback` for a missing or refused value.
bool readStoredBoolean(const QSettings& settings, const QString& key, bool fallback);
