/*
 * Supplies the user agent text, the private data folder and a forgiving base64 decoder. The
 * decoder fills one buffer in two ways: aligned groups of four alphabet characters become three
 * bytes at once, and other input goes through a bit accumulator one character at a time. Both
 * share the output position and the bit counter, so the fast way resumes as soon as the counter is
 * back at its start value.
 */
#include "utils/utils.h"

#include <QDir>
#include <QStandardPaths>
#include <array>
#include <cstddef>
#include <stdexcept>

#include "utils/appIdentity.h"
#include "utils/backgroundWork.h"
#include "utils/privateFolder.h"

QString userAgentText() {
  return QStringLiteral("%1/%2 (linux)")
      .arg(QLatin1String(AppIdentity::kDisplayName), QLatin1String(AppIdentity::kVersion));
}

QString appDataDirectory() {
  const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (path.isEmpty()) {
    throw std::runtime_error("Failed to create app data directory");
  }
  if (!makePrivateFolder(path)) {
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
  const auto& table = decodeTable();  // "=" is outside the alphabet: -1
  // An upper bound, trimmed at the end: 7 characters reserve 6 bytes and yield at most 5.
  std::string out(input.size() / 4 * 3 + 3, '\0');
  char* next = out.data();
  const auto* at = reinterpret_cast<const unsigned char*>(input.data());
  const auto* const end = at + input.size();
  unsigned int accumulator = 0;
  // The counter is eight below the number of spare bits. Four characters take it from -8 to -2, 4
  // (a byte, then -4), 2 (a byte, then -6) and 0 (a byte, then -8 again).
  int bits = -8;
  // A background job asked to stop ends between two stretches of the input.
  constexpr ptrdiff_t kStretch = 64 * 1024;
  const auto* checkAt = at + kStretch;
  while (at < end) {
    if (at >= checkAt) {
      if (backgroundStopRequested()) break;
      checkAt = at + kStretch;
    }
    // Whole groups of four alphabet characters, the bulk of a body, three bytes at a time.
    if (bits == -8 && end - at >= 4) {
      const int a = table[at[0]], b = table[at[1]], c = table[at[2]], d = table[at[3]];
      // One -1 among the four makes the OR negative, and the group is then read singly.
      if ((a | b | c | d) >= 0) {
        accumulator = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
        *next++ = static_cast<char>(accumulator >> 16);
        *next++ = static_cast<char>((accumulator >> 8) & 0xFFu);
        *next++ = static_cast<char>(accumulator & 0xFFu);
        at += 4;
        continue;
      }
    }
    const unsigned char c = *at++;
    if (c == '=') {
      break;
    }
    const int index = table[c];
    if (index < 0) {
      continue;
    }
    accumulator = ((accumulator << 6) | static_cast<unsigned int>(index)) & 0xFFFFFFu;
    bits += 6;
    if (bits >= 0) {
      *next++ = static_cast<char>((accumulator >> bits) & 0xFFu);
      bits -= 8;
    }
  }
  out.resize(size_t(next - out.data()));
  return out;
}
