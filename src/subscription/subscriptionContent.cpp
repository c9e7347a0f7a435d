#include "subscription/subscriptionContent.h"

#include <QHash>
#include <QJsonDocument>
#include <QSet>
#include <QStringTokenizer>
#include <QUrlQuery>
#include <algorithm>
#include <vector>

#include "config/configBuilder.h"
#include "config/outboundGroups.h"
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

// Accepted outbounds of one content as JSON object texts, merged by tag as the document merges
// them: the last of a tag takes the place of the first. Each object's sensitive values are a
// range of the decoder's list, so those of the merged objects can be told apart.
class MergedObjects {
 public:
  MergedObjects(qsizetype expectedBytes, qsizetype expectedObjects) {
    text_.reserve(expectedBytes);
    spans_.reserve(size_t(expectedObjects));
    positionOfTag_.reserve(expectedObjects);
    distinctTags_.reserve(expectedObjects);
  }

  QByteArray& text() { return text_; }
  // The object written to text() since `start` belongs to `tag`; its sensitive values are
  // those of the decoder's list from `firstSecret` on.
  void accept(qsizetype start, const QString& tag, qsizetype firstSecret, qsizetype endSecret) {
    const Span span{start, text_.size() - start, firstSecret, endSecret};
    const auto known = positionOfTag_.constFind(tag);
    if (known != positionOfTag_.constEnd()) {
      spans_[size_t(*known)] = span;
      replaced_ = true;
      return;
    }
    positionOfTag_.insert(tag, qsizetype(spans_.size()));
    spans_.push_back(span);
    distinctTags_.append(tag);
  }
  const QStringList& distinctTags() const { return distinctTags_; }
  qsizetype count() const { return qsizetype(spans_.size()); }
  // The merged objects as the text of one JSON array.
  QByteArray arrayText() const {
    QByteArray json;
    json.reserve(text_.size() + qsizetype(spans_.size()) + 2);
    json += '[';
    for (size_t i = 0; i < spans_.size(); ++i) {
      if (i > 0) json += ',';
      json.append(text_.constData() + spans_[i].start, spans_[i].length);
    }
    json += ']';
    return json;
  }
  // The sensitive values of the merged objects, from those of every accepted object.
  QSet<QString> mergedSecrets(const QStringList& secrets, const QSet<QString>& all) const {
    if (!replaced_) return all;
    QSet<QString> result;
    result.reserve(secrets.size());
    for (const Span& span : spans_) {
      for (qsizetype i = span.firstSecret; i < span.endSecret; ++i) result.insert(secrets.at(i));
    }
    return result;
  }

 private:
  struct Span {
    qsizetype start;
    qsizetype length;
    qsizetype firstSecret;
    qsizetype endSecret;
  };
  QByteArray text_;
  std::vector<Span> spans_;
  QHash<QString, qsizetype> positionOfTag_;
  QStringList distinctTags_;
  bool replaced_ = false;
};

// The accepted nodes of one content in the document's form (see DocumentNodes), as text.
struct DecodedNodes {
  QByteArray arrayText;
  qsizetype count = 0;
  QStringList tags;
  QStringList distinctTags;
  QSet<QString> sensitiveValues;
  QSet<QString> mergedSensitiveValues;

  void handOut(SubscriptionOutbounds* proxies) const {
    // What extractProxyOutbounds would read back from the document: the nodes before the
    // selector and the direct outbound.
    proxies->outbounds = QJsonArray();
    proxies->tags = distinctTags;
    proxies->outboundsText = arrayText;
    proxies->textCount = count;
    proxies->textSensitiveValues = mergedSensitiveValues;
  }
};

// Decodes the content's links (and logs what was refused); false when none was usable.
bool decodeNodes(const QByteArray& content, DecodedNodes* nodes) {
  const std::string decoded =
      decodeBase64ToStdString(std::string_view(content.constData(), size_t(content.size())));
  const QString text = QString::fromUtf8(decoded.data(), qsizetype(decoded.size()));

  // Every accepted link's outbound becomes JSON object text in the document's form here, its
  // sensitive values noted as it is written; the objects are read only when a caller needs them.
  const qsizetype lineCount = qsizetype(std::count(decoded.cbegin(), decoded.cend(), '\n')) + 1;
  MergedObjects objects(qsizetype(decoded.size()) * 2, lineCount);
  QByteArray& objectsText = objects.text();
  QStringList sensitiveValues;
  sensitiveValues.reserve(lineCount * 3);
  QStringList tags;
  tags.reserve(lineCount);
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
    const qsizetype mark = objectsText.size();
    const qsizetype noted = sensitiveValues.size();
    QString tag;
    QString refusal;
    // Schemes refused whatever the link holds need no URL parsing.
    if (!hasShareLinkParser(schemeText) ||
        !writeDocumentOutbound(shareLinkUrl(line.toString()), schemeText, objectsText, tag,
                               sensitiveValues, &refusal)) {
      rejections.reject("invalid_proxy_uri", rejectedSchemeName(schemeText), refusal);
      continue;
    }
    // The document's own outbounds own these tags: a node taking one would replace the selector
    // or the direct route, so it is dropped like any unusable link.
    if (isReservedOutboundTag(tag)) {
      objectsText.truncate(mark);
      sensitiveValues.resize(noted);
      rejections.reject("reserved_tag", schemeText.toLower());
      continue;
    }
    objects.accept(mark, tag, noted, sensitiveValues.size());
    tags.append(tag);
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
  if (parsed == 0) {
    Logger() << "[Subscription][Parse]: code=no_valid_proxy_entries";
    return false;
  }
  nodes->arrayText = objects.arrayText();
  nodes->count = objects.count();
  nodes->tags = std::move(tags);
  nodes->distinctTags = objects.distinctTags();
  nodes->sensitiveValues = QSet<QString>(sensitiveValues.constBegin(), sensitiveValues.constEnd());
  nodes->mergedSensitiveValues = objects.mergedSecrets(sensitiveValues, nodes->sensitiveValues);
  return true;
}

}  // namespace

QJsonArray SubscriptionOutbounds::nodes() const {
  if (outboundsText.isEmpty()) return outbounds;
  return QJsonDocument::fromJson(outboundsText).array();
}

bool configFromSubscriptionContent(const QByteArray& content, QJsonObject* config,
                                   SubscriptionOutbounds* proxies) {
  DecodedNodes decoded;
  if (!decodeNodes(content, &decoded)) return false;
  // The selector's tag is empty and "direct" is reserved, so no node takes either.
  const DocumentNodes nodes{QJsonDocument::fromJson(decoded.arrayText).array(), decoded.tags,
                            decoded.sensitiveValues};
  const QJsonObject built =
      buildConfig(nodes, QString(), QString(), QString(), false, QString(), 1080);
  *config = built;
  if (built.isEmpty()) {
    return false;
  }
  if (proxies) decoded.handOut(proxies);
  return true;
}

bool decodeSubscriptionContent(const QByteArray& content, SubscriptionOutbounds* proxies) {
  DecodedNodes decoded;
  if (!decodeNodes(content, &decoded)) return false;
  if (!checkConfigBuildable(DocumentNodes{QJsonArray(), decoded.tags, decoded.sensitiveValues},
                            QString(), QString())) {
    return false;
  }
  decoded.handOut(proxies);
  return true;
}

bool configFromSubscriptionContent(const QByteArray& content, QJsonObject* config) {
  return configFromSubscriptionContent(content, config, nullptr);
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
