#include "logger/logRedaction.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <utility>

namespace {

// One registered value as the redaction pass uses it; short values match only as whole words.
struct PreparedValue {
  QString text;
  QRegularExpression bounded;  // set for values of at most 3 characters
};

struct SensitiveValues {
  QMutex mutex;
  QSet<QString> values;
  // The values longest first, with their patterns; rebuilt only after the set changed, so a
  // record does not sort the set or compile patterns again.
  QList<PreparedValue> prepared;
  bool preparedStale = false;
};

QList<PreparedValue> prepareValues(const QSet<QString>& set) {
  QList<PreparedValue> values;
  values.reserve(set.size());
  for (const QString& value : set) {
    PreparedValue entry{value, {}};
    if (value.size() <= 3) {
      entry.bounded = QRegularExpression(
          QStringLiteral("(?<![\\p{L}\\p{N}_])%1(?![\\p{L}\\p{N}_])").arg(QRegularExpression::escape(value)),
          QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    }
    values.append(entry);
  }
  std::stable_sort(values.begin(), values.end(), [](const PreparedValue& a, const PreparedValue& b) {
    return a.text.size() > b.text.size();
  });
  return values;
}

SensitiveValues& sensitiveValues() {
  static auto* set = new SensitiveValues;  // lives until exit; records may be written very late
  return *set;
}

struct RedactionPatterns {
  QRegularExpression shareLink{QStringLiteral(
      R"((?i)\b(?:ssr?|vmess|vless|trojan|hysteria2?|hy2|tuic|socks5?)://[^\s"<>]+)")};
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
    for (auto* pattern : {&shareLink, &bearer, &jwt, &keyValue, &ipv4, &ipv6}) pattern->optimize();
  }
};

const RedactionPatterns& patterns() {
  static const auto* compiled = new RedactionPatterns;  // thread-safe one-time initialisation
  return *compiled;
}

bool isSensitiveKey(const QString& key) {
  const QString lower = key.toLower();
  return lower == u"server" || lower == u"password" || lower == u"uuid" ||
         lower == u"private_key" || lower == u"secret" || lower == u"token";
}

// Replaces the noted ranges from the last to the first, so earlier positions stay valid.
void replaceRanges(QString& text, const QList<std::pair<qsizetype, qsizetype>>& ranges,
                   const QString& marker) {
  for (auto it = ranges.crbegin(); it != ranges.crend(); ++it)
    text.replace(it->first, it->second, marker);
}

bool keepsIpv4(QStringView matched) {
  const auto parts = matched.split(u'.');
  const int a = parts.value(0).toInt();
  const int b = parts.value(1).toInt();
  return a == 0 || a == 10 || a == 127 || (a == 192 && b == 168) || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31);
}

bool redactsIpv6(const QString& matched) {
  QHostAddress address;
  if (!address.setAddress(matched)) return false;
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
  return !address.isLoopback() && !address.isLinkLocal() &&
         address != QHostAddress(QHostAddress::AnyIPv6);
}

}  // namespace

void registerSensitiveValues(const QJsonValue& value) {
  if (value.isArray()) {
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array) registerSensitiveValues(element);
    return;
  }
  if (!value.isObject()) return;
  const QJsonObject object = value.toObject();
  for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
    const QJsonValue member = it.value();
    if (isSensitiveKey(it.key()) && member.isString() && !member.toString().isEmpty()) {
      SensitiveValues& set = sensitiveValues();
      QMutexLocker locker(&set.mutex);
      const QString text = member.toString();
      if (!set.values.contains(text)) {
        set.values.insert(text);
        set.preparedStale = true;
      }
    }
    if (member.isArray() || member.isObject()) registerSensitiveValues(member);
  }
}

QString redactLogText(const QString& input) {
  QString text = input;
  const RedactionPatterns& rx = patterns();
  const QString redacted = QStringLiteral("[redacted]");
  const QString redactedAddress = QStringLiteral("[redacted address]");

  // 1. Registered values, longest first so a value that starts another leaves no tail behind.
  QList<PreparedValue> values;
  {
    SensitiveValues& set = sensitiveValues();
    QMutexLocker locker(&set.mutex);
    if (set.preparedStale) {
      set.prepared = prepareValues(set.values);
      set.preparedStale = false;
    }
    values = set.prepared;
  }
  for (const PreparedValue& value : std::as_const(values)) {
    if (value.text.size() <= 3) {
      text.replace(value.bounded, redacted);
    } else {
      text.replace(value.text, redacted, Qt::CaseInsensitive);
    }
  }

  // 2-4. Share links, bearer credentials, JSON web tokens.
  text.replace(rx.shareLink, QStringLiteral("[redacted VPN URI]"));
  text.replace(rx.bearer, QStringLiteral("Bearer [redacted]"));
  text.replace(rx.jwt, QStringLiteral("[redacted token]"));

  // 5. Key-value secrets: only the value is replaced; key, separator and quotes stay. This also
  // covers "token=" in URL queries such as "/api/subscribe?token=...".
  {
    QList<std::pair<qsizetype, qsizetype>> ranges;
    auto matches = rx.keyValue.globalMatch(text);
    while (matches.hasNext()) {
      const QRegularExpressionMatch match = matches.next();
      for (int group = 1; group <= 3; ++group) {
        if (match.capturedStart(group) >= 0) {
          ranges.append({match.capturedStart(group), match.capturedLength(group)});
          break;
        }
      }
    }
    replaceRanges(text, ranges, redacted);
  }

  // 6. Public IPv4 addresses (private, loopback, link-local and 0.x stay).
  {
    QList<std::pair<qsizetype, qsizetype>> ranges;
    auto matches = rx.ipv4.globalMatch(text);
    while (matches.hasNext()) {
      const QRegularExpressionMatch match = matches.next();
      if (!keepsIpv4(match.capturedView()))
        ranges.append({match.capturedStart(), match.capturedLength()});
    }
    replaceRanges(text, ranges, redactedAddress);
  }

  // 7. IPv6 addresses other than loopback, link-local and "::"; what does not parse stays.
  {
    QList<std::pair<qsizetype, qsizetype>> ranges;
    auto matches = rx.ipv6.globalMatch(text);
    while (matches.hasNext()) {
      const QRegularExpressionMatch match = matches.next();
      if (redactsIpv6(match.captured()))
        ranges.append({match.capturedStart(), match.capturedLength()});
    }
    replaceRanges(text, ranges, redactedAddress);
  }
  return text;
}
