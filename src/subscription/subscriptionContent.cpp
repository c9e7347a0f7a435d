#include "subscription/subscriptionContent.h"

#include <QSet>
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

}  // namespace

bool configFromSubscriptionContent(const QByteArray& content, QJsonObject* config) {
  const std::string decoded =
      decodeBase64ToStdString(std::string_view(content.constData(), size_t(content.size())));
  const QString text = QString::fromUtf8(decoded.data(), qsizetype(decoded.size()));
  const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);

  QJsonArray outbounds;
  QStringList tags;
  int parsed = 0;
  int rejected = 0;
  int skipped = 0;
  for (const QString& rawLine : lines) {
    const QString line = rawLine.trimmed();
    const qsizetype separator = line.indexOf(u"://");
    if (separator < 0) {
      ++skipped;
      continue;
    }
    const QString schemeText = line.left(separator);
    const QUrl link = shareLinkUrl(line);
    if (!parseShareLink(link, outbounds, tags, schemeText)) {
      ++rejected;
      Logger() << "[Subscription][Parse]: code=invalid_proxy_uri scheme="
               << rejectedSchemeName(schemeText);
      continue;
    }
    // The document's own outbounds own these tags: a node taking one would replace the selector
    // or the direct route, so it is dropped like any unusable link.
    if (isReservedOutboundTag(tags.constLast())) {
      outbounds.removeLast();
      tags.removeLast();
      ++rejected;
      Logger() << "[Subscription][Parse]: code=reserved_tag scheme=" << schemeText.toLower();
      continue;
    }
    ++parsed;
  }
  Logger() << "[Subscription][Parse]: inputBytes=" << content.size() << " parsedEntries=" << parsed
           << " rejectedEntries=" << rejected << " skippedEntries=" << skipped;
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
