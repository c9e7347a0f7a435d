#pragma once

#include <QString>
#include <string>
#include <string_view>

// "Tavlo VPN/1.6.2 (linux)": fixed texts, independent of the locale and the application object.
QString userAgentText();

// The writable application-data folder (on Linux "$XDG_DATA_HOME/tavlo/tavlo"), created with its
// missing parents on demand, user-only (makePrivateFolder). Throws
// std::runtime_error("Failed to create app data directory").
QString appDataDirectory();

// Lenient standard-alphabet base64 decoding of subscription content: stops at the first "=",
// skips every byte outside the alphabet (line breaks, blanks, and the URL-safe "-" and "_"),
// drops trailing bits. Never fails; the result may hold any byte value. A background job asked to
// stop gets only a first part.
std::string decodeBase64ToStdString(std::string_view input);
