#pragma once

#include <QStringView>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// The structure of one log record as far as replacing registered values goes. A replacement
// must leave the record readable: never inside the record prefix ("[time pid=..] [file:line]
// [function]: "), the area and topic tags that follow it ("[Service][ConnectionDiagnostic]: "),
// a JSON key, or a JSON token other than a string value (true, false, null, numbers,
// punctuation). Free text and the contents of JSON string values may be replaced.
class RecordLayout {
 public:
  explicit RecordLayout(QStringView record);

  // The range [start, end) widened to whole escape sequences when it lies within free text or
  // within the contents of one JSON string value; nothing when it touches anything else.
  std::optional<std::pair<qsizetype, qsizetype>> replaceable(qsizetype start, qsizetype end) const;

  // Where the record prefix and its tags end.
  qsizetype headerEnd() const { return header; }

 private:
  friend struct JsonLayoutScanner;

  QStringView text;
  qsizetype header = 0;
  // Per position: 0 free text, -1 protected, n > 0 inside the n-th JSON string value. Empty
  // while the record holds no JSON (everything after the header is free text then).
  std::vector<int32_t> region;
  // Per position inside an escape sequence (after its backslash): the backslash's position.
  std::vector<int32_t> escapeStart;
  // Per position: where the run of positions with its region ends, so a range is checked in one
  // step however long it is.
  std::vector<int32_t> runEnd;
};
