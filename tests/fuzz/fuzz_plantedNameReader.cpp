// Test-only copy of the DNS reply's name reader with a planted fault: the bounds check of a label
// misses its length byte, so a name whose last label ends one byte past the message reads past
// it. Shows that the fuzzing finds such a fault within its budget.
#include "fuzzSupport.h"

namespace {

bool readNameCopy(const QByteArray& message, int& offset, QString& out) {
  QByteArray text;
  int steps = 128;
  bool jumped = false;
  int pos = offset;
  for (;;) {
    if (pos < 0 || pos >= message.size()) return false;
    const uchar c = uchar(message[pos]);
    if ((c & 0xc0) == 0xc0) {
      if (pos + 1 >= message.size()) return false;
      const int target = ((c & 0x3f) << 8) | uchar(message[pos + 1]);
      if (target >= pos) return false;
      if (--steps <= 0) return false;
      if (!jumped) {
        offset = pos + 2;
        jumped = true;
      }
      pos = target;
      continue;
    }
    if (c & 0xc0) return false;
    if (c == 0) {
      if (!jumped) offset = pos + 1;
      out = QString::fromLatin1(text).toLower();
      return true;
    }
    if (pos + c > message.size()) return false;  // planted: "pos + 1 + c"
    if (--steps <= 0) return false;
    if (!text.isEmpty()) text.append('.');
    text.append(message.constData() + pos + 1, c);
    if (text.size() > 253) return false;
    pos += 1 + c;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes as they are, without the copy's terminating NUL, so one byte too far is caught.
  const QByteArray message =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
  int offset = 0;
  QString name;
  readNameCopy(message, offset, name);
  return 0;
}
