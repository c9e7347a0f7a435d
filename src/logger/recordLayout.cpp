#include "logger/recordLayout.h"

#include <algorithm>

namespace {

// Deeper nesting is not taken for JSON (and so is not protected); logs never nest this deep.
constexpr int kMaxJsonDepth = 64;

bool isAsciiAlnum(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

// Position after the bracket that closes the one at `open` (nested pairs count), or -1.
qsizetype closingBracket(QStringView text, qsizetype open) {
  int depth = 0;
  for (qsizetype i = open; i < text.size(); ++i) {
    if (text[i] == u'[') {
      ++depth;
    } else if (text[i] == u']' && --depth == 0) {
      return i + 1;
    }
  }
  return -1;
}

// "[time pid=..] [file:line] [function]: ": bracketed groups, apart or side by side, the last
// one followed by ": ". 0 when the record does not start that way.
qsizetype recordPrefixEnd(QStringView text) {
  qsizetype i = 0;
  while (i < text.size() && text[i] == u'[') {
    const qsizetype close = closingBracket(text, i);
    if (close < 0) return 0;
    if (text.sliced(close).startsWith(u": ")) return close + 2;
    if (close < text.size() && text[close] == u'[') {
      i = close;
    } else if (close + 1 < text.size() && text[close] == u' ' && text[close + 1] == u'[') {
      i = close + 1;
    } else {
      return 0;
    }
  }
  return 0;
}

// Area and topic tags ("[Service]", "[ConnectionDiagnostic]") from `i` on, with the ": " after
// them.
qsizetype tagsEnd(QStringView text, qsizetype i) {
  while (i < text.size() && text[i] == u'[') {
    qsizetype j = i + 1;
    while (j < text.size() && isAsciiAlnum(text[j])) ++j;
    if (j == i + 1 || j >= text.size() || text[j] != u']') break;
    i = j + 1;
  }
  if (text.sliced(i).startsWith(u": ")) i += 2;
  return i;
}

}  // namespace

// Walks one JSON value and marks its tokens; stops at the first thing that is not JSON.
struct JsonLayoutScanner {
  QStringView text;
  std::vector<int32_t>& region;
  std::vector<int32_t>& escapeStart;
  int32_t& strings;
  qsizetype i;

  bool at(char16_t c) const { return i < text.size() && text[i] == c; }

  void protectOne() { region[size_t(i++)] = -1; }

  void skipBlanks() {
    while (i < text.size() &&
           (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r')) {
      protectOne();
    }
  }

  // At a double quote. A key is protected whole; a value's contents are its own region.
  bool string(bool key) {
    const int32_t id = key ? -1 : ++strings;
    protectOne();
    while (i < text.size()) {
      if (text[i] == u'"') {
        protectOne();
        return true;
      }
      if (text[i] == u'\\') {
        const qsizetype length = (i + 1 < text.size() && text[i + 1] == u'u') ? 6 : 2;
        if (i + length > text.size()) return false;
        for (qsizetype k = i; k < i + length; ++k) {
          region[size_t(k)] = id;
          if (k > i) escapeStart[size_t(k)] = int32_t(i);
        }
        i += length;
        continue;
      }
      region[size_t(i++)] = id;
    }
    return false;
  }

  bool literalOrNumber() {
    const qsizetype start = i;
    while (i < text.size() &&
           (isAsciiAlnum(text[i]) || text[i] == u'-' || text[i] == u'+' || text[i] == u'.')) {
      protectOne();
    }
    const QStringView token = text.sliced(start, i - start);
    if (token.isEmpty()) return false;
    if (token == u"true" || token == u"false" || token == u"null") return true;
    const char16_t first = token.front().unicode();
    return first == u'-' || (first >= u'0' && first <= u'9');
  }

  bool value(int depth) {
    skipBlanks();
    if (i >= text.size()) return false;
    bool ok = false;
    if (text[i] == u'{') {
      ok = container(depth + 1, u'}', true);
    } else if (text[i] == u'[') {
      ok = container(depth + 1, u']', false);
    } else if (text[i] == u'"') {
      ok = string(false);
    } else {
      ok = literalOrNumber();
    }
    if (ok) skipBlanks();
    return ok;
  }

  // An object (members "key": value) or an array, at its opening bracket.
  bool container(int depth, char16_t close, bool members) {
    if (depth > kMaxJsonDepth) return false;
    protectOne();
    skipBlanks();
    if (at(close)) {
      protectOne();
      return true;
    }
    for (;;) {
      if (members) {
        skipBlanks();
        if (!at(u'"') || !string(true)) return false;
        skipBlanks();
        if (!at(u':')) return false;
        protectOne();
      }
      if (!value(depth)) return false;
      if (at(u',')) {
        protectOne();
      } else if (at(close)) {
        protectOne();
        return true;
      } else {
        return false;
      }
    }
  }
};

RecordLayout::RecordLayout(QStringView record) : text(record) {
  header = tagsEnd(record, recordPrefixEnd(record));
  int32_t strings = 0;
  qsizetype i = header;
  while (i < record.size()) {
    if (record[i] != u'{') {
      ++i;
      continue;
    }
    if (region.empty()) {
      region.assign(size_t(record.size()), 0);
      escapeStart.assign(size_t(record.size()), -1);
    }
    JsonLayoutScanner scan{record, region, escapeStart, strings, i};
    if (scan.value(0)) {
      i = scan.i;
      continue;
    }
    // Not JSON after all: what was marked is free text again. Go on from where it failed.
    const qsizetype reached = std::min(scan.i + 1, record.size());
    std::fill(region.begin() + i, region.begin() + reached, 0);
    std::fill(escapeStart.begin() + i, escapeStart.begin() + reached, -1);
    i = std::max(scan.i, i + 1);
  }
  if (region.empty()) return;
  runEnd.assign(region.size(), int32_t(region.size()));
  for (size_t k = region.size() - 1; k > 0; --k) {
    runEnd[k - 1] = region[k - 1] == region[k] ? runEnd[k] : int32_t(k);
  }
}

std::optional<std::pair<qsizetype, qsizetype>> RecordLayout::replaceable(qsizetype start,
                                                                         qsizetype end) const {
  if (start < header || start >= end || end > text.size()) return std::nullopt;
  if (region.empty()) return std::make_pair(start, end);
  const int32_t kind = region[size_t(start)];
  if (kind < 0 || runEnd[size_t(start)] < end) return std::nullopt;
  if (kind == 0) return std::make_pair(start, end);
  // Inside a string value: never cut an escape sequence in two.
  if (escapeStart[size_t(start)] >= 0) start = escapeStart[size_t(start)];
  if (end < text.size() && escapeStart[size_t(end)] >= 0) {
    const int32_t owner = escapeStart[size_t(end)];
    while (end < text.size() && escapeStart[size_t(end)] == owner) ++end;
  }
  return std::make_pair(start, end);
}
