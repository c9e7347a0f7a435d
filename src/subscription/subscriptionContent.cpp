#include "subscription/subscriptionContent.h"

#include <QSet>
#include <QStringTokenizer>
#include <QUrlQuery>

#include "config/configBuilder.h"
#include "logger/logger.h"
#include "subscription/shareLinks.h"
#include "utils/utils.h"

namespace {

QString rejectedSchemeName(const QString& schemeText) {
  const ShareLinkKind kind = shareLinkKindOf(schemeText);
  return kind == ShareLinkKind::Unknown ? QStringLiteral("unsupported") : schemeText.toLower();
}

// Refused lines of one content, and the records written for them: a hostile body of unusable
// lines must not turn into as many log records, so only the first few are written.
class RejectionLog {
 public:
  void reject(const char* code, const QString& scheme, const QString& reason = QString()) {
    ++rejected_;
    if (rejected_ > kSubscriptionLoggedRejections) return;
    Logger logger;
    logger << "[Subscription][Parse]: code=" << code << " scheme=" << scheme;
    if (!reason.isEmpty()) logger << " reason=" << reason;
  }
  int rejected() const { return rejected_; }
  int logged() const { return qMin(rejected_, kSubscriptionLoggedRejections); }

 private:
  int rejected_ = 0;
};

}  // namespace

bool configFromSubscriptionContent(const QByteArray& content, QJsonObject* config) {
  const std::string decoded =
      decodeBase64ToStdString(std::string_view(content.constData(), size_t(content.size())));
  const QString text = QString::fromUtf8(decoded.data(), qsizetype(decoded.size()));

  QJsonArray outbounds;
  QStringList tags;
  int parsed = 0;
  int skipped = 0;
  RejectionLog rejections;
  for (const QStringView rawLine : QStringTokenizer(text, u'\n', Qt::SkipEmptyParts)) {
    const QStringView line = rawLine.trimmed();
    const qsizetype separator = line.indexOf(u"://");
    if (separator < 0) {
      ++skipped;
      continue;
    }
    const QString schemeText = line.left(separator).toString();
    // Schemes refused whatever the link holds need no URL parsing.
    QString refusal;
    if (!hasShareLinkParser(schemeText) ||
        !parseShareLink(shareLinkUrl(line.toString()), outbounds, tags, schemeText, &refusal)) {
      rejections.reject("invalid_proxy_uri", rejectedSchemeName(schemeText), refusal);
      continue;
    }
    // The document's own outbounds own these tags: a node taking one would replace the selector
    // or the direct route, so it is dropped like any unusable link.
    if (isReservedOutboundTag(tags.constLast())) {
      outbounds.removeLast();
      tags.removeLast();
      rejections.reject("reserved_tag", schemeText.toLower());
      continue;
    }
    ++parsed;
  }
  {
    Logger counts;
    counts << "[Subscription][Parse]: inputBytes=" << content.size() << " parsedEntries=" << parsed
           << " rejectedEntries=" << rejections.rejected() << " skippedEntries=" << skipped;
    if (rejections.logged() < rejections.rejected()) {
      counts << " loggedRejections=" << rejections.logged();
    }
  }
  if (outbounds.isEmpty()) {
    Logger() << "[Subscription][Parse]: code=no_valid_proxy_entries";
    return false;
  }
  const QJsonObject built =
      buildConfig(outbounds, tags, QString(), QString(), QString(), false, QString(), 1080);
  *config = built;
  return !built.isEmpty();
}

SubscriptionOutbounds extractProxyOutbounds(const QJsonObject& config) {
  static const QSet<QString> skipped{QStringLiteral("selector"), QStringLiteral("urltest"),
                                     QStringLiteral("direct"), QStringLiteral("block"),
                                     QStringLiteral("dns")};
  SubscriptionOutbounds result;
  QSet<QString> seenTags;
  const QJsonValue outbounds = config.value(QStringLiteral("outbounds"));
  if (!outbounds.isArray()) {
    return result;
  }
  for (const QJsonValue& element : outbounds.toArray()) {
    if (!element.isObject()) {
      continue;
    }
    const QJsonObject outbound = element.toObject();
    if (skipped.contains(outbound.value(QStringLiteral("type")).toString().toLower())) {
      continue;
    }
    const QString tag = outbound.value(QStringLiteral("tag")).toString();
    if (!tag.isEmpty() && !seenTags.contains(tag)) {
      seenTags.insert(tag);
      result.tags.append(tag);
    }
    result.outbounds.append(outbound);
  }
  return result;
}

QUrl subscriptionConfigUrl(const QString& base, const QString& token) {
  if (token.isEmpty()) {
    return QUrl();
  }
  QUrl url(base, QUrl::TolerantMode);
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("token"), token);
  url.setQuery(query);
  return url;
}

QString subscriptionTokenFromUrl(const QString& url) {
  if (url.isEmpty()) {
    return QString();
  }
  const QUrl parsed(url, QUrl::TolerantMode);
  if (!parsed.isValid()) {
    return QString();
  }
  const QUrlQuery query(parsed);
  if (!query.hasQueryItem(QStringLiteral("token"))) {
    return QString();
  }
  return query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
}
