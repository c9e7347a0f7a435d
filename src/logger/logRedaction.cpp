#include "logger/logRedaction.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/recordLayout.h"
#include "logger/valueMatcher.h"

namespace {

using Range = std::pair<qsizetype, qsizetype>;  // start, length

// Values registered with registerSensitiveValues live here for the whole run.
const QString kPermanentScope = QStringLiteral("\x01permanent");

// A matcher and a list it serves (kept, so the list's identity stays its own); lists of equal
// content share one matcher.
struct ListMatcher {
  QStringList list;
  std::shared_ptr<const ValueMatcher> matcher;
};

struct SensitiveValues {
  QMutex mutex;
  // Each scope's values as its holders noted them: one list, or one per thing held (each
  // subscription's list as it is). Repeats are harmless (the matcher counts a value once), and a
  // list is compared and replaced without hashing every value.
  QHash<QString, QList<QStringList>> scopes;
  quint64 version = 0;  // raised by every change of the values
  // One matcher per distinct list as of `matcherVersion`, taken on the first record after a
  // change: a record costs one pass over its text per list (a handful), and a list that stays
  // registered, or moves between scopes, keeps its matcher.
  QList<ListMatcher> matchers;
  quint64 matcherVersion = 0;
  // Matchers built ahead (prepareSensitiveValues) for lists about to be registered: a large
  // subscription's take tens of milliseconds, built on the thread that decoded it. Each lives
  // while its list is held outside this set too (the decode's result on its way to be
  // registered); once this copy is the list's only holder nobody can register it any more, and
  // the matcher goes (each takes several times its list's memory).
  QList<ListMatcher> prepared;
  quint64 preparedEpoch = 1;
};

SensitiveValues& sensitiveValues() {
  static auto* set = new SensitiveValues;  // lives until exit; records may be written very late
  return *set;
}

template <typename Key>
bool isSensitiveKey(Key key) {
  // Letter case aside the texts compare unit by unit, so only keys of a name's length can match.
  for (const QLatin1StringView name : {QLatin1StringView("server"), QLatin1StringView("password"),
                                       QLatin1StringView("uuid"), QLatin1StringView("private_key"),
                                       QLatin1StringView("secret"), QLatin1StringView("token")}) {
    if (key.size() == name.size() && key.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// A JSON literal as a value would turn every true, false or null of a diagnostic into a marker.
bool isJsonLiteral(QStringView value) {
  return value.size() <= 5 && (value.compare(u"true", Qt::CaseInsensitive) == 0 ||
                               value.compare(u"false", Qt::CaseInsensitive) == 0 ||
                               value.compare(u"null", Qt::CaseInsensitive) == 0);
}

void collectSensitiveValues(const QJsonValue& value, QSet<QString>& out) {
  if (value.isArray()) {
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array) collectSensitiveValues(element, out);
    return;
  }
  if (!value.isObject()) return;
  const QJsonObject object = value.toObject();
  for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
    const QJsonValue member = it.value();
    if (member.isString() && isSensitiveKey(it.key())) {
      const QString text = member.toString();
      if (!text.isEmpty() && !isJsonLiteral(text)) out.insert(text);
    } else if (member.isArray() || member.isObject()) {
      collectSensitiveValues(member, out);
    }
  }
}

// Every scope's lists, each list once: holders often register one list under two scopes (a
// subscription held, the document built from it, the core running it), and it is matched once.
QList<QStringList> distinctLists(const SensitiveValues& set) {
  QList<QStringList> lists;
  for (const QList<QStringList>& scope : set.scopes) {
    for (const QStringList& list : scope) {
      const bool again = std::any_of(lists.cbegin(), lists.cend(),
                                     [&list](const QStringList& t) { return t.isSharedWith(list); });
      if (!again) lists.append(list);
    }
  }
  return lists;
}

// The entry of `list`, else one of an equal list (a refresh that brings the same nodes, or two
// subscriptions of the same content, share a matcher). Under the lock.
const ListMatcher* keptFor(const SensitiveValues& set, const QStringList& list) {
  for (const QList<ListMatcher>* held : {&set.matchers, &set.prepared}) {
    for (const ListMatcher& entry : *held) {
      if (entry.list.isSharedWith(list)) return &entry;
    }
  }
  for (const QList<ListMatcher>* held : {&set.matchers, &set.prepared}) {
    for (const ListMatcher& entry : *held) {
      if (entry.list.size() == list.size() && entry.list == list) return &entry;
    }
  }
  return nullptr;
}

// Takes out the prepared matchers whose list nobody else holds, to be freed after the lock.
// Under the lock.
void takeUnheldPrepared(SensitiveValues& set, QList<ListMatcher>& released) {
  set.prepared.removeIf([&released](const ListMatcher& entry) {
    if (!entry.list.isDetached()) return false;
    released.append(entry);
    return true;
  });
}

QList<ListMatcher> currentMatchers() {
  SensitiveValues& set = sensitiveValues();
  QList<ListMatcher> released;  // freed after the lock, like a replaced matcher list
  QList<ListMatcher> result;
  QList<QStringList> missing;
  quint64 version = 0;
  {
    QMutexLocker locker(&set.mutex);
    takeUnheldPrepared(set, released);
    if (set.matcherVersion == set.version) return set.matchers;
    version = set.version;
    for (const QStringList& list : distinctLists(set)) {
      if (const ListMatcher* found = keptFor(set, list)) {
        result.append({list, found->matcher});
      } else {
        missing.append(list);
      }
    }
  }
  // Built outside the lock, so registering and other records need not wait. A list nobody
  // prepared is built here and the record waits for it: it is never written unmasked.
  for (const QStringList& list : std::as_const(missing))
    result.append({list, std::make_shared<const ValueMatcher>(list)});
  QMutexLocker locker(&set.mutex);
  if (set.version == version && set.matcherVersion != version) {
    // A registered list's matcher is held by `matchers` now; the previous lists' go with them.
    set.prepared.removeIf([&result](const ListMatcher& entry) {
      return std::any_of(result.cbegin(), result.cend(), [&entry](const ListMatcher& used) {
        return used.matcher == entry.matcher;
      });
    });
    released.append(std::exchange(set.matchers, result));
    set.matcherVersion = version;
  }
  return result;
}

struct RedactionPatterns {
  QRegularExpression shareLink{QStringLiteral(
      R"((?i)\b(?:ssr?|vmess|vless|trojan|hysteria2?|hy2|tuic|socks5?)://[^\s"<>]+)")};
  // The user-info of any URL ("scheme://user:password@host"), also with the slashes escaped as
  // in JSON ("https:\/\/") and without a scheme ("//user:password@host"); the backslash form
  // keeps a quote escaped inside a JSON string. Addresses the program holds as such are logged
  // without it in the first place (loggableUrl); this catches them in other text.
  QRegularExpression userInfo{QStringLiteral(
      R"RX((?i)(?:\b[a-z][a-z0-9+.-]*:(?://|\\/\\/)|(?<![\w:/\\])//)((?:[^\s/?#@"<>\\]|\\[^/])+)@)RX")};
  QRegularExpression bearer{QStringLiteral(R"((?i)\bBearer\s+[^\s",;]+)")};
  QRegularExpression jwt{QStringLiteral(R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)")};
  QRegularExpression keyValue{QStringLiteral(
      R"RX((?i)(?<!\w)["']?(?:access[_-]?token|refresh[_-]?token|token|password|passwd|secret|authorization|private[_-]?key|uuid)["']?\s*[:=]\s*(?:"((?:\\.|[^"\\])*)"|'((?:\\.|[^'\\])*)'|(\[redacted(?: token)?\]|(?:\\.|[^\s"'\\&,;\}\]])+)))RX")};
  QRegularExpression ipv4{QStringLiteral(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)")};
  QRegularExpression ipv6{
      QStringLiteral(
          R"((?<![\w:}.-])(?:[a-fA-F0-9]{0,4}:){2,}[a-fA-F0-9:.]*(?:%[\w.-]+)?(?![\w:.%-]|\s*\())"),
      QRegularExpression::UseUnicodePropertiesOption};

  RedactionPatterns() {
    for (auto* pattern : {&shareLink, &userInfo, &bearer, &jwt, &keyValue, &ipv4, &ipv6})
      pattern->optimize();
  }
};

const RedactionPatterns& patterns() {
  static const auto* compiled = new RedactionPatterns;  // thread-safe one-time initialisation
  return *compiled;
}

// Replaces the noted ranges from the last to the first, so earlier positions stay valid.
void replaceRanges(QString& text, const QList<Range>& ranges, const QString& marker) {
  for (auto it = ranges.crbegin(); it != ranges.crend(); ++it)
    text.replace(it->first, it->second, marker);
}

bool isWordCodePoint(char32_t c) { return c == U'_' || QChar::isLetterOrNumber(c); }

// Whether the character that ends just before `at` is a letter, digit or underscore.
bool wordCharacterBefore(const QString& text, qsizetype at) {
  if (at <= 0) return false;
  const QChar c = text.at(at - 1);
  if (c.isLowSurrogate() && at >= 2 && text.at(at - 2).isHighSurrogate())
    return isWordCodePoint(QChar::surrogateToUcs4(text.at(at - 2), c));
  return isWordCodePoint(c.unicode());
}

// Whether the character that starts at `at` is a letter, digit or underscore.
bool wordCharacterAt(const QString& text, qsizetype at) {
  if (at >= text.size()) return false;
  const QChar c = text.at(at);
  if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate())
    return isWordCodePoint(QChar::surrogateToUcs4(c, text.at(at + 1)));
  return isWordCodePoint(c.unicode());
}

// Rule 1. Every occurrence is found in one pass; overlapping occurrences become one marker, so
// no tail of a longer value is left behind. A value of at most three characters counts only where
// no letter, digit or underscore touches it (an occurrence of a longer value beside it does not
// count as touching: that text is replaced too).
void redactRegisteredValues(QString& text, const QList<ListMatcher>& matchers) {
  QList<ValueMatcher::Hit> longHits;
  QList<ValueMatcher::Hit> shortHits;
  std::vector<const ValueMatcher*> used;  // lists of equal content share a matcher: one pass
  for (const ListMatcher& held : matchers) {
    if (std::find(used.cbegin(), used.cend(), held.matcher.get()) != used.cend()) continue;
    used.push_back(held.matcher.get());
    held.matcher->find(text, longHits, shortHits);
  }
  if (longHits.isEmpty() && shortHits.isEmpty()) return;

  const RecordLayout layout(text);
  QList<Range> spans;  // start, end
  for (const ValueMatcher::Hit& hit : std::as_const(longHits)) {
    if (const auto span = layout.replaceable(hit.start, hit.start + hit.length))
      spans.append(*span);
  }
  // Which characters the long values' occurrences cover, counted in one sweep.
  std::vector<int32_t> coverage;
  if (!shortHits.isEmpty() && !spans.isEmpty()) {
    coverage.assign(size_t(text.size()) + 1, 0);
    for (const Range& span : std::as_const(spans)) {
      ++coverage[size_t(span.first)];
      --coverage[size_t(span.second)];
    }
    for (size_t k = 1; k < coverage.size(); ++k) coverage[k] += coverage[k - 1];
  }
  auto coveredByLong = [&coverage](qsizetype at) {
    return !coverage.empty() && coverage[size_t(at)] > 0;
  };
  for (const ValueMatcher::Hit& hit : std::as_const(shortHits)) {
    const qsizetype end = hit.start + hit.length;
    if (wordCharacterBefore(text, hit.start) && !coveredByLong(hit.start - 1)) continue;
    if (wordCharacterAt(text, end) && !coveredByLong(end)) continue;
    if (const auto span = layout.replaceable(hit.start, end)) spans.append(*span);
  }
  std::sort(spans.begin(), spans.end());

  QList<Range> merged;  // start, length
  for (const Range& span : std::as_const(spans)) {
    if (!merged.isEmpty() && span.first < merged.last().first + merged.last().second) {
      Range& last = merged.last();
      last.second = std::max(last.first + last.second, span.second) - last.first;
    } else {
      merged.append({span.first, span.second - span.first});
    }
  }
  replaceRanges(text, merged, QStringLiteral("[redacted]"));
}

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// What the text holds that some patterns cannot match without, found in one pass. A case-blind
// pattern's word is looked for only in ASCII text: elsewhere the pattern may match it spelt
// with other letters (the Kelvin sign for "k"), so it is taken to be there.
struct PatternHints {
  bool schemeSeparator = false;  // "://" (share links)
  bool atSign = false;           // "@" (user-info)
  bool jwtStart = false;         // "eyJ" (JSON web tokens)
  bool bearer = false;           // "bearer" in any case
  bool secretKey = false;        // a word in every key of the key-value pattern, in any case
};

PatternHints patternHintsOf(QStringView text) {
  PatternHints hints;
  const char16_t* const units = text.utf16();
  const qsizetype size = text.size();
  bool ascii = true;
  // Whether `word` (lower-case letters, or exactly when `exact`) starts at `at`.
  auto startsAt = [units, size](qsizetype at, std::string_view word, bool exact = false) {
    if (size - at < qsizetype(word.size())) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      const char16_t unit = exact ? units[at + qsizetype(k)] : units[at + qsizetype(k)] | 0x20;
      if (unit != char16_t(word[k])) return false;
    }
    return true;
  };
  for (qsizetype i = 0; i < size; ++i) {
    const char16_t unit = units[i];
    if (unit >= 0x80) {
      ascii = false;
      continue;
    }
    if (unit == u'@') {
      hints.atSign = true;
    } else if (unit == u':') {
      hints.schemeSeparator = hints.schemeSeparator || startsAt(i, "://", true);
    } else {
      hints.jwtStart = hints.jwtStart || (unit == u'e' && startsAt(i, "eyJ", true));
      // The letters that start the words; "| 0x20" lowers an ASCII letter and makes no other
      // unit one.
      switch (unit | 0x20) {
        case u'b':
          hints.bearer = hints.bearer || startsAt(i, "bearer");
          break;
        case u't':
          hints.secretKey = hints.secretKey || startsAt(i, "token");
          break;
        case u'p':
          hints.secretKey = hints.secretKey || startsAt(i, "passw") || startsAt(i, "private");
          break;
        case u's':
          hints.secretKey = hints.secretKey || startsAt(i, "secret");
          break;
        case u'a':
          hints.secretKey = hints.secretKey || startsAt(i, "authorization");
          break;
        case u'u':
          hints.secretKey = hints.secretKey || startsAt(i, "uuid");
          break;
        default:
          break;
      }
    }
  }
  if (!ascii) hints.bearer = hints.secretKey = true;
  return hints;
}

bool isHexDigit(QChar c) {
  return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Whether the IPv6 pattern can match: a colon after at most four hex digits that follow nothing
// the pattern refuses there (an ASCII letter, digit or underscore, ':', '}', '.', '-'; any other
// character may be a word character to it, so it is not taken to refuse), then at most four hex
// digits and a second colon.
bool mayHoldIpv6(QStringView text) {
  for (qsizetype colon = text.indexOf(u':'); colon >= 0; colon = text.indexOf(u':', colon + 1)) {
    qsizetype start = colon;
    while (start > 0 && isHexDigit(text[start - 1])) --start;
    if (colon - start > 4) continue;
    if (start > 0) {
      const QChar before = text[start - 1];
      if (before.unicode() < 0x80 &&
          (before.isLetterOrNumber() || before == u'_' || before == u':' || before == u'}' ||
           before == u'.' || before == u'-'))
        continue;
    }
    qsizetype next = colon + 1;
    while (next < text.size() && next - colon <= 4 && isHexDigit(text[next])) ++next;
    if (next < text.size() && text[next] == u':') return true;
  }
  return false;
}

bool keepsIpv4(QStringView matched) {
  // The match is four runs of one to three ASCII digits joined by dots.
  int parts[2] = {0, 0};
  qsizetype at = 0;
  for (int& part : parts) {
    for (; at < matched.size() && isAsciiDigit(matched[at]); ++at)
      part = part * 10 + (matched[at].unicode() - u'0');
    ++at;  // the dot
  }
  const int a = parts[0];
  const int b = parts[1];
  return a == 0 || a == 10 || a == 127 || (a == 192 && b == 168) || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31);
}

bool isAsciiWordUnit(QChar c) { return c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'_'); }

// Whether the IPv4 step can replace anything: whether some place, match or not for the pattern
// (which takes no match inside another), holds what it matches with an address not kept: four
// runs of one to three ASCII digits joined by dots, no letter, digit or underscore on either
// side.
bool mayHoldPublicIpv4(QStringView text) {
  if (!text.contains(u'.')) return false;
  const qsizetype size = text.size();
  for (qsizetype start = 0; start < size; ++start) {
    if (!isAsciiDigit(text[start]) || (start > 0 && isAsciiWordUnit(text[start - 1]))) continue;
    qsizetype at = start;
    int parts = 0;
    while (parts < 4) {
      qsizetype digits = 0;
      while (at + digits < size && isAsciiDigit(text[at + digits])) ++digits;
      if (digits < 1 || digits > 3) break;
      at += digits;
      if (++parts < 4) {
        if (at >= size || text[at] != u'.') break;
        ++at;
      }
    }
    if (parts < 4 || (at < size && isAsciiWordUnit(text[at]))) continue;
    if (!keepsIpv4(text.sliced(start, at - start))) return true;
  }
  return false;
}

bool redactsIpv6(const QString& matched) {
  QHostAddress address;
  if (!address.setAddress(matched)) return false;
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
  return !address.isLoopback() && !address.isLinkLocal() &&
         address != QHostAddress(QHostAddress::AnyIPv6);
}

// The ranges of one capture group (or the whole match) of every match of the pattern.
QList<Range> capturedRanges(const QRegularExpression& pattern, const QString& text,
                            const std::function<int(const QRegularExpressionMatch&)>& group) {
  QList<Range> ranges;
  auto matches = pattern.globalMatch(text);
  while (matches.hasNext()) {
    const QRegularExpressionMatch match = matches.next();
    const int chosen = group(match);
    if (chosen >= 0) ranges.append({match.capturedStart(chosen), match.capturedLength(chosen)});
  }
  return ranges;
}

bool sameContent(const QList<QStringList>& a, const QList<QStringList>& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (a.at(i) != b.at(i)) return false;
  }
  return true;
}

void replaceScope(const QString& scope, QList<QStringList> lists) {
  lists.removeIf([](const QStringList& list) { return list.isEmpty(); });
  SensitiveValues& set = sensitiveValues();
  QList<QStringList> replaced;  // freed after the lock
  QMutexLocker locker(&set.mutex);
  auto it = set.scopes.find(scope);
  if (it == set.scopes.end()) {
    if (lists.isEmpty()) return;
    set.scopes.insert(scope, std::move(lists));
  } else if (sameContent(*it, lists)) {
    // The same values: the matchers stay, but the lists now held replace the earlier equal ones
    // (a refresh's), which would otherwise be kept here for as long as the values do not change.
    for (qsizetype i = 0; i < lists.size(); ++i) {
      const QStringList& before = it->at(i);
      for (ListMatcher& entry : set.matchers) {
        if (entry.list.isSharedWith(before)) entry.list = lists.at(i);
      }
    }
    replaced = std::exchange(*it, std::move(lists));
    return;
  } else if (lists.isEmpty()) {
    set.scopes.erase(it);
  } else {
    *it = std::move(lists);
  }
  ++set.version;
}

}  // namespace

void registerSensitiveValues(const QJsonValue& value) {
  QSet<QString> found;
  collectSensitiveValues(value, found);
  if (found.isEmpty()) return;
  SensitiveValues& set = sensitiveValues();
  QMutexLocker locker(&set.mutex);
  QList<QStringList>& scope = set.scopes[kPermanentScope];
  if (scope.isEmpty()) scope.append(QStringList());
  QStringList& permanent = scope.first();
  const qsizetype before = permanent.size();
  for (const QString& value : std::as_const(found)) {
    if (!permanent.contains(value)) permanent.append(value);
  }
  if (permanent.size() != before) ++set.version;
}

void replaceSensitiveValues(const QString& scope, const QJsonValue& value) {
  QSet<QString> found;
  collectSensitiveValues(value, found);
  replaceScope(scope, {found.values()});
}

void replaceSensitiveValues(const QString& scope, QStringList values) {
  replaceScope(scope, {std::move(values)});
}

void replaceSensitiveValues(const QString& scope, QList<QStringList> lists) {
  replaceScope(scope, std::move(lists));
}

quint64 preparedSensitiveValuesEpoch() {
  SensitiveValues& set = sensitiveValues();
  QMutexLocker locker(&set.mutex);
  return set.preparedEpoch;
}

namespace {

// The distinct matchers of the prepared lists, with (`registered`) or less those of the
// registered ones.
qsizetype matcherCount(bool registered) {
  SensitiveValues& set = sensitiveValues();
  QList<ListMatcher> released;
  QMutexLocker locker(&set.mutex);
  takeUnheldPrepared(set, released);
  QSet<const ValueMatcher*> distinct;
  for (const ListMatcher& entry : std::as_const(set.prepared)) distinct.insert(entry.matcher.get());
  for (const ListMatcher& entry : std::as_const(set.matchers)) {
    if (registered) {
      distinct.insert(entry.matcher.get());
    } else {
      distinct.remove(entry.matcher.get());
    }
  }
  return distinct.size();
}

}  // namespace

qsizetype preparedSensitiveValueListCount() { return matcherCount(false); }

qsizetype sensitiveValueMatcherCount() { return matcherCount(true); }

void dropPreparedSensitiveValues() {
  SensitiveValues& set = sensitiveValues();
  QList<ListMatcher> dropped;
  QMutexLocker locker(&set.mutex);
  dropped.swap(set.prepared);
  ++set.preparedEpoch;
}

QStringList prepareSensitiveValues(const QStringList& values, quint64 epoch) {
  if (values.isEmpty()) return values;
  SensitiveValues& set = sensitiveValues();
  QList<ListMatcher> released;
  // An equal list's matcher, noted as prepared too: a registered one may be let go before this
  // list is registered again, while the caller's result still holds it.
  const auto reuse = [&set, &values]() -> std::optional<QStringList> {
    const ListMatcher* found = keptFor(set, values);
    if (!found) return std::nullopt;
    const ListMatcher kept = *found;
    const bool noted =
        std::any_of(set.prepared.cbegin(), set.prepared.cend(),
                    [&kept](const ListMatcher& e) { return e.list.isSharedWith(kept.list); });
    if (!noted) set.prepared.append(kept);
    return kept.list;
  };
  {
    QMutexLocker locker(&set.mutex);
    if (epoch != 0 && epoch != set.preparedEpoch) return values;
    takeUnheldPrepared(set, released);
    if (std::optional<QStringList> kept = reuse()) return *kept;
  }
  auto built = std::make_shared<const ValueMatcher>(values, true);
  QMutexLocker locker(&set.mutex);
  // One cut short by its job's stop finds nothing: it is not kept.
  if (!built->complete() || (epoch != 0 && epoch != set.preparedEpoch)) return values;
  // Built meanwhile on another thread: that one is kept.
  if (std::optional<QStringList> kept = reuse()) return *kept;
  set.prepared.append({values, std::move(built)});
  return values;
}

QSet<QString> sensitiveValuesOf(const QJsonValue& value) {
  QSet<QString> found;
  collectSensitiveValues(value, found);
  return found;
}

bool isSensitiveMember(QStringView key, QStringView value) {
  return !value.isEmpty() && !isJsonLiteral(value) && isSensitiveKey(key);
}

bool isSensitiveMember(QLatin1StringView key, QStringView value) {
  return !value.isEmpty() && !isJsonLiteral(value) && isSensitiveKey(key);
}

qsizetype registeredSensitiveValueCount() {
  SensitiveValues& set = sensitiveValues();
  QMutexLocker locker(&set.mutex);
  QSet<QString> all;
  for (const QList<QStringList>& scope : std::as_const(set.scopes)) {
    for (const QStringList& list : scope) {
      for (const QString& value : list) all.insert(value);
    }
  }
  return all.size();
}

QString redactLogText(const QString& input) {
  QString text = input;
  const RedactionPatterns& rx = patterns();
  const QString redacted = QStringLiteral("[redacted]");
  const QString redactedAddress = QStringLiteral("[redacted address]");
  // A pattern runs only when the text holds what each of its matches must hold: most records
  // hold no link, credential or secret key, and running a pattern costs far more than one look
  // for all of them. While the text still shares the input's characters, nothing has been
  // replaced and the first look holds; after a replacement each look is taken anew.
  const PatternHints inputHints = patternHintsOf(input);
  auto hints = [&text, &input, &inputHints] {
    const bool unchanged = text.constData() == input.constData() && text.size() == input.size();
    return unchanged ? inputHints : patternHintsOf(text);
  };

  // 1. Registered values.
  redactRegisteredValues(text, currentMatchers());

  // 2. Share links; then the user-info of every other URL (the request itself keeps it).
  if (hints().schemeSeparator) text.replace(rx.shareLink, QStringLiteral("[redacted VPN URI]"));
  if (hints().atSign)
    replaceRanges(text, capturedRanges(rx.userInfo, text, [](const auto&) { return 1; }), redacted);

  // 3-4. Bearer credentials, JSON web tokens.
  if (hints().bearer) text.replace(rx.bearer, QStringLiteral("Bearer [redacted]"));
  if (hints().jwtStart) text.replace(rx.jwt, QStringLiteral("[redacted token]"));

  // 5. Key-value secrets: only the value is replaced; key, separator and quotes stay. This also
  // covers "token=" in URL queries such as "/api/subscribe?token=...".
  if (hints().secretKey)
    replaceRanges(text,
                  capturedRanges(rx.keyValue, text,
                                 [](const QRegularExpressionMatch& match) {
                                   for (int group = 1; group <= 3; ++group) {
                                     if (match.capturedStart(group) >= 0) return group;
                                   }
                                   return -1;
                                 }),
                  redacted);

  // 6. Public IPv4 addresses (private, loopback, link-local and 0.x stay).
  if (mayHoldPublicIpv4(text))
    replaceRanges(text,
                  capturedRanges(rx.ipv4, text,
                                 [](const QRegularExpressionMatch& match) {
                                   return keepsIpv4(match.capturedView()) ? -1 : 0;
                                 }),
                  redactedAddress);

  // 7. IPv6 addresses other than loopback, link-local and "::"; what does not parse stays.
  if (mayHoldIpv6(text))
    replaceRanges(text,
                  capturedRanges(rx.ipv6, text,
                                 [](const QRegularExpressionMatch& match) {
                                   return redactsIpv6(match.captured()) ? 0 : -1;
                                 }),
                  redactedAddress);
  return text;
}

QString loggableUrl(const QUrl& url) {
  return QString::fromUtf8(url.toEncoded(QUrl::RemoveUserInfo));
}

QString loggableUrl(const QByteArray& encoded) {
  return loggableUrl(QUrl::fromEncoded(encoded, QUrl::TolerantMode));
}
