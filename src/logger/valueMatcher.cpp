#include "logger/valueMatcher.h"

#include <QChar>
#include <QScopeGuard>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/backgroundWork.h"

char16_t foldedNonAsciiUnit(char16_t unit) {
  if (QChar::isSurrogate(unit)) return unit;
  const char32_t folded = QChar::toCaseFolded(char32_t(unit));
  return folded <= 0xFFFF ? char16_t(folded) : unit;
}

namespace {

// A folded value in one shared buffer, its units stored big-endian: byte order then equals
// code-unit order, so values sort by memcmp (node secrets share long prefixes, which a
// unit-by-unit comparison walks slowly).
struct FoldedValue {
  const char16_t* bigEndianUnits;
  size_t length;

  size_t size() const { return length; }
  char16_t operator[](size_t i) const { return qFromBigEndian(bigEndianUnits[i]); }
  int compare(const FoldedValue& other) const {
    const int order = std::memcmp(bigEndianUnits, other.bigEndianUnits,
                                  std::min(length, other.length) * sizeof(char16_t));
    if (order != 0) return order;
    return length < other.length ? -1 : (length > other.length ? 1 : 0);
  }
};

// A node of the trie being built: it stands for the values in [low, high) of the sorted list,
// which share its first `depth` units; its children split that range by the next unit.
struct Span {
  int32_t low;
  int32_t high;
  int32_t depth;
  int32_t parent;
};

}  // namespace

ValueMatcher::ValueMatcher(const QStringList& values, bool stopWithItsJob) {
  const auto stopped = [this, stopWithItsJob](size_t step) {
    if (!stopWithItsJob || (step & 4095) != 0 || !backgroundStopRequested()) return false;
    m_complete = false;
    count = 0;
    return true;
  };
  // The folded values are views of one buffer: hundreds of thousands of node secrets are sorted
  // without an allocation each.
  std::u16string units;
  std::vector<std::pair<size_t, size_t>> ranges;  // start, length in `units`
  std::vector<FoldedValue> sorted;
  std::vector<Span> spans;
  // What a build stopped with its job holds, megabytes for a large list, goes in an undivided
  // step: the program's end need not wait while it goes back to the heap (under the sanitizers
  // such a free sets off the recycling of their quarantine, a hundred milliseconds and more). A
  // build that completed keeps its tree.
  const auto freeIfStopped = qScopeGuard([&] {
    if (!stopWithItsJob || !backgroundStopRequested()) return;
    if (m_complete) {
      freeUndivided(units, ranges, sorted, spans);
    } else {
      freeUndivided(units, ranges, sorted, spans, edgeUnit, firstChild, fallback, longestEnding,
                    shortEnding, rootChild);
    }
  });
  size_t total = 0;
  for (const QString& value : values) total += size_t(value.size());
  units.reserve(total);
  ranges.reserve(size_t(values.size()));
  for (const QString& value : values) {
    if (stopped(ranges.size() + 1)) return;
    if (value.isEmpty()) continue;
    ranges.emplace_back(units.size(), size_t(value.size()));
    for (const QChar c : value) units.push_back(qToBigEndian(foldedUnit(c.unicode())));
  }
  sorted.reserve(ranges.size());
  for (const auto& [start, length] : ranges) {
    if (stopped(sorted.size() + 1)) return;
    sorted.push_back({units.data() + start, length});
  }
  // Code-unit order, so the children of a node come out sorted by their edge unit.
  const auto less = [](const FoldedValue& a, const FoldedValue& b) { return a.compare(b) < 0; };
  if (!stopWithItsJob) {
    std::sort(sorted.begin(), sorted.end(), less);
  } else if (!sortUnlessStopped(sorted.begin(), sorted.end(), less) || stopped(0)) {
    return;
  }
  sorted.erase(
      std::unique(sorted.begin(), sorted.end(),
                  [](const FoldedValue& a, const FoldedValue& b) { return a.compare(b) == 0; }),
      sorted.end());
  count = qsizetype(sorted.size());

  spans.push_back({0, int32_t(sorted.size()), 0, -1});
  edgeUnit.push_back(0);
  longestEnding.push_back(0);
  shortEnding.push_back(0);
  // Values read since the last look at the stop: a node near the root reads many.
  size_t scanned = 0;
  for (size_t node = 0; node < spans.size(); ++node) {
    if (stopped(node)) return;
    firstChild.push_back(int32_t(spans.size()));
    const Span span = spans[node];
    int32_t i = span.low;
    // A value equal to the node's text sorts before every longer one.
    if (i < span.high && int32_t(sorted[size_t(i)].size()) == span.depth) {
      if (span.depth > kShortLength) {
        longestEnding[node] = span.depth;
      } else if (span.depth > 0) {
        shortEnding[node] = uint8_t(1u << (span.depth - 1));
      }
      ++i;
    }
    while (i < span.high) {
      const char16_t unit = sorted[size_t(i)][size_t(span.depth)];
      int32_t j = i + 1;
      while (j < span.high && sorted[size_t(j)][size_t(span.depth)] == unit) ++j;
      scanned += size_t(j - i);
      if (scanned >= 4096) {
        scanned = 0;
        if (stopped(0)) return;
      }
      spans.push_back({i, j, span.depth + 1, int32_t(node)});
      edgeUnit.push_back(unit);
      longestEnding.push_back(0);
      shortEnding.push_back(0);
      i = j;
    }
  }
  firstChild.push_back(int32_t(spans.size()));

  rootChild.assign(size_t(std::numeric_limits<char16_t>::max()) + 1, 0);
  for (int32_t c = firstChild[0]; c < firstChild[1]; ++c) rootChild[edgeUnit[size_t(c)]] = c;

  // Breadth-first order puts every fallback before the node that uses it.
  fallback.assign(spans.size(), 0);
  for (size_t node = 1; node < spans.size(); ++node) {
    if (stopped(node)) return;
    const int32_t parent = spans[node].parent;
    int32_t target = 0;
    if (parent != 0) {
      int32_t state = fallback[size_t(parent)];
      for (;;) {
        const int32_t next = child(state, edgeUnit[node]);
        if (next != 0 || state == 0) {
          target = next;
          break;
        }
        state = fallback[size_t(state)];
      }
    }
    fallback[node] = target;
    longestEnding[node] = std::max(longestEnding[node], longestEnding[size_t(target)]);
    shortEnding[node] = uint8_t(shortEnding[node] | shortEnding[size_t(target)]);
  }
}

int32_t ValueMatcher::child(int32_t node, char16_t unit) const {
  if (node == 0) return rootChild[unit];
  const auto begin = edgeUnit.begin() + firstChild[size_t(node)];
  const auto end = edgeUnit.begin() + firstChild[size_t(node) + 1];
  const auto found = std::lower_bound(begin, end, unit);
  return found != end && *found == unit ? int32_t(found - edgeUnit.begin()) : 0;
}

void ValueMatcher::find(QStringView text, QList<Hit>& longHits, QList<Hit>& shortHits) const {
  if (count == 0) return;
  int32_t state = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = foldedUnit(text[i].unicode());
    for (;;) {
      const int32_t next = child(state, unit);
      if (next != 0 || state == 0) {
        state = next;
        break;
      }
      state = fallback[size_t(state)];
    }
    if (state == 0) continue;
    if (const int32_t length = longestEnding[size_t(state)])
      longHits.append({i + 1 - length, length});
    if (const uint8_t lengths = shortEnding[size_t(state)]) {
      for (int n = 1; n <= kShortLength; ++n) {
        if (lengths & (1u << (n - 1))) shortHits.append({i + 1 - n, n});
      }
    }
  }
}
