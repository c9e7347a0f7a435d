#include "app/streamedSettingsValues.h"

#include <QLatin1String>
#include <QString>

namespace {

// What begins a value Qt decodes from a stream (it also wants a ")" at the end: not asked, so a
// cut or broken one counts too).
constexpr QLatin1String kStreamedPrefixes[] = {QLatin1String("@Variant("),
                                               QLatin1String("@DateTime(")};
constexpr qsizetype kPrefixLength = 10;  // the longest of them

// Where Qt's INI reader skips blanks: before a line, and before an item of a value.
bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isItemSpace(char c) { return c == ' ' || c == '\t'; }

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The character a one-letter escape stands for, or 0 when it stands for nothing.
char16_t namedEscape(char c) {
  switch (c) {
    case 'a':
      return u'\a';
    case 'b':
      return u'\b';
    case 'f':
      return u'\f';
    case 'n':
      return u'\n';
    case 'r':
      return u'\r';
    case 't':
      return u'\t';
    case 'v':
      return u'\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
      return char16_t(c);
    default:
      return 0;
  }
}

// Reads one value (the text after "=" up to its line's end) item by item, as Qt unescapes it, and
// tells whether an item begins as a streamed value does; only an item's first characters are
// kept. A byte above 0x7f: in a file of valid UTF-8, each character stands for one that is not
// "@" (a byte-order mark for nothing: Qt's decoder drops one that begins its run); in a broken
// file, for nothing, since Qt's decoder may hold a broken sequence back past the characters that
// escapes add. Either way no item that Qt decodes is missed.
class ValueReader {
 public:
  explicit ValueReader(bool validUtf8) : validUtf8_(validUtf8) {}

  bool beginsStreamed(QByteArrayView value) {
    qsizetype i = 0;
    skipItemSpace(value, i);
    bool quoted = false;
    while (i < value.size()) {
      const char c = value[i++];
      if (c == '"') {
        quoted = !quoted;
        if (!quoted) skipItemSpace(value, i);
      } else if (c == ',' && !quoted) {
        if (streamed()) return true;
        item_.clear();
        skipItemSpace(value, i);
      } else if (c == '\\') {
        escape(value, i);
      } else if (uchar(c) < 0x80) {
        add(char16_t(c));
      } else if (validUtf8_ && (uchar(c) & 0xc0) != 0x80 &&
                 !value.sliced(i - 1).startsWith("\xef\xbb\xbf")) {
        add(u'\ufffd');  // a character other than "@" (its other bytes add nothing)
      }
    }
    return streamed();
  }

 private:
  static void skipItemSpace(QByteArrayView value, qsizetype& i) {
    while (i < value.size() && isItemSpace(value[i])) ++i;
  }

  // An escape after its "\": octal and hex ones run to the last digit and wrap at 16 bits.
  void escape(QByteArrayView value, qsizetype& i) {
    if (i >= value.size()) return;
    const char c = value[i++];
    if (const char16_t named = namedEscape(c)) {
      add(named);
    } else if (c == 'x') {
      if (i >= value.size() || !isHexDigit(value[i])) return;
      char16_t code = 0;
      while (i < value.size() && isHexDigit(value[i]))
        code = char16_t((code << 4) + hexValue(value[i++]));
      add(code);
    } else if (c >= '0' && c <= '7') {
      char16_t code = char16_t(c - '0');
      while (i < value.size() && value[i] >= '0' && value[i] <= '7')
        code = char16_t((code << 3) + (value[i++] - '0'));
      add(code);
    } else if (c == '\n' || c == '\r') {
      // A line joined to the next: "\r\n" and "\n\r" are one line end.
      if (i < value.size() && (value[i] == '\n' || value[i] == '\r') && value[i] != c) ++i;
    }
  }

  void add(char16_t c) {
    if (item_.size() < kPrefixLength) item_ += QChar(c);
  }

  bool streamed() const {
    for (const QLatin1String prefix : kStreamedPrefixes) {
      if (item_.startsWith(prefix)) return true;
    }
    return false;
  }

  const bool validUtf8_;
  QString item_;
};

// Qt's next line of an INI file from `pos`: blank lines and comment lines (";" first) skipped,
// a line end or ";" inside quotes kept, a "\" joining the character after it (a line end too).
// Sets `line` to the line and `equals` to its first "=" outside quotes (-1: none).
bool nextLine(QByteArrayView data, qsizetype& pos, QByteArrayView& line, qsizetype& equals) {
  qsizetype start = pos;
  while (start < data.size() && isLineSpace(data[start])) ++start;
  equals = -1;
  bool quoted = false;
  qsizetype i = start;
  while (i < data.size()) {
    const char c = data[i++];
    if (c == '=') {
      if (!quoted && equals < 0) equals = i - 1 - start;
    } else if (c == '\n' || c == '\r') {
      if (i == start + 1) {
        ++start;
      } else if (!quoted) {
        --i;
        break;
      }
    } else if (c == '\\') {
      if (i < data.size()) {
        const char joined = data[i++];
        if (i < data.size() && (joined == '\n' || joined == '\r') &&
            (data[i] == '\n' || data[i] == '\r') && data[i] != joined)
          ++i;
      }
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';') {
      if (i == start + 1) {
        while (i < data.size() && data[i] != '\n' && data[i] != '\r') ++i;
        while (i < data.size() && isLineSpace(data[i])) ++i;
        start = i;
      } else if (!quoted) {
        --i;
        break;
      }
    }
  }
  pos = i;
  line = data.sliced(start, i - start);
  return !line.isEmpty();
}

}  // namespace

bool holdsStreamedSettingsValue(QByteArrayView file) {
  if (file.startsWith("\xef\xbb\xbf")) file = file.sliced(3);
  const bool validUtf8 = file.isValidUtf8();

  qsizetype pos = 0;
  QByteArrayView line;
  qsizetype equals = -1;
  while (nextLine(file, pos, line, equals)) {
    // A section's line ("[Auth]") has no "=" of Qt's writing; one with "=" is read as a value.
    if (equals < 0) continue;
    if (ValueReader(validUtf8).beginsStreamed(line.sliced(equals + 1))) return true;
  }
  return false;
}
