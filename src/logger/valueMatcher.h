#pragma once

#include <QList>
#include <QStringList>
#include <QStringView>
#include <cstdint>
#include <vector>

// Finds every occurrence of a fixed set of values in a text in one pass over the text, without
// regard to letter case (each UTF-16 unit is case-folded), whatever the number of values. Built
// once per set of values; read-only afterwards, so threads may share one.
class ValueMatcher {
 public:
  // Values of at most this many characters are reported apart: they count only as whole words.
  static constexpr int kShortLength = 3;

  struct Hit {
    qsizetype start = 0;
    qsizetype length = 0;
  };

  // Empty values are ignored; values equal after case folding count once. Built ahead for later
  // (`stopWithItsJob`), it gives up when its background job is asked to stop: it is then not
  // complete and finds nothing.
  explicit ValueMatcher(const QStringList& values, bool stopWithItsJob = false);

  bool complete() const { return m_complete; }

  // Distinct values (after case folding).
  qsizetype valueCount() const { return count; }

  // Where values longer than kShortLength occur: at each end position only the longest value
  // ending there (shorter ones lie inside it). Where short values occur: every one, whatever
  // touches it.
  void find(QStringView text, QList<Hit>& longHits, QList<Hit>& shortHits) const;

 private:
  int32_t child(int32_t node, char16_t unit) const;

  qsizetype count = 0;
  bool m_complete = true;
  // The values' trie in breadth-first order: the children of node v are the consecutive nodes
  // [firstChild[v], firstChild[v + 1]), sorted by the unit on their edge.
  std::vector<char16_t> edgeUnit;
  std::vector<int32_t> firstChild;
  std::vector<int32_t> fallback;       // longest proper suffix of the node's text in the trie
  std::vector<int32_t> longestEnding;  // longest long value ending at the node, 0 for none
  std::vector<uint8_t> shortEnding;    // bit n-1: a short value of n units ends at the node
  std::vector<int32_t> rootChild;      // the root's child for each unit, 0 for none
};

// The case folding the matcher applies to one UTF-16 unit.
char16_t foldedNonAsciiUnit(char16_t unit);
inline char16_t foldedUnit(char16_t unit) {
  // Plain ASCII, nearly every unit of a record or a value, needs no table.
  if (unit < 0x80) return unit >= u'A' && unit <= u'Z' ? char16_t(unit + 32) : unit;
  return foldedNonAsciiUnit(unit);
}
