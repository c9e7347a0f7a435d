#pragma once

#include <QJsonValue>
#include <QString>

// Adds the string values of the members named "server", "password", "uuid", "private_key",
// "secret" or "token" (whole key, any letter case) found anywhere in the value to the process-wide
// set of sensitive values. The set only grows; every later record has these values redacted.
void registerSensitiveValues(const QJsonValue& value);

// The text with registered values, share links, bearer credentials, JSON web tokens, key-value
// secrets (also "token=" in URLs), public IPv4 and public IPv6 addresses replaced by markers.
QString redactLogText(const QString& text);
