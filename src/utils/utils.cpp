#include "utils/utils.h"

#include <QDir>
#include <QStandardPaths>
#include <array>
#include <stdexcept>

#include "utils/appIdentity.h"

QString userAgentText() {
  return QStringLiteral("%1/%2 (linux)")
      .arg(QLatin1String(AppIdentity::kDisplayName), QLatin1String(AppIdentity::kVersion));
}

QString appDataDirectory() {
  const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (path.isEmpty()) {
    throw std::runtime_error("Failed to create app data directory");
  }
  QDir dir(path);
  if (!dir.exists() && !dir.mkpath(QStringLiteral("."))) {
    throw std::runtime_error("Failed to create app data directory");
  }
  return path;
}

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Byte value to alphabet index, -1 for bytes outside the alphabet.
const std::array<int, 256>& decodeTable() {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string decodeBase64ToStdString(std::string_view input) {
  const auto& table = decodeTable();
  std::string out;
  out.reserve(input.size() * 3 / 4);
  unsigned int accumulator = 0;
  int bits = -8;
  for (const char c : input) {
    if (c == '=') {
      break;
    }
    const int index = table[static_cast<unsigned char>(c)];
    if (index < 0) {
      continue;
    }
    accumulator = ((accumulator << 6) | static_cast<unsigned int>(index)) & 0xFFFFFFu;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFFu));
      bits -= 8;
    }
  }
  return out;
}
