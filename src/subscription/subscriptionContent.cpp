#include "subscription/subscriptionContent.h"

#include <QJsonDocument>
#include <QSet>
#include <QStringDecoder>
#include <QUrlQuery>
#include <algorithm>
#include <cstring>
#include <vector>

#include "config/configBuilder.h"
#include "config/outboundGroups.h"
#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "subscription/shareLinks.h"
#include "utils/utils.h"

namespace {

QString rejectedSchemeName(QStringView schemeText, ShareLinkKind kind) {
  return kind == ShareLinkKind::Unknown ? QStringLiteral("unsupported")
                                        : schemeText.toString().toLower();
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
    // The text is kept as the array's own, so without repeats it is handed on uncopied.
    text_ += '[';
  }

  QByteArray& text() { return text_; }
  // The object written to text() since `start` is the next accepted one; its sensitive values
  // are those of the decoder's list in [firstSecret, endSecret).
  void accept(qsizetype start, qsizetype firstSecret, qsizetype endSecret) {
    spans_.push_back({start, text_.size() - start, firstSecret, endSecret});
    text_ += ',';
  }

  // Merges the accepted objects, whose tags are `tags` in the order accepted. Sorting the
  // objects by tag finds the repeats in n log n steps whatever the tags are, where a hash of
  // every tag would cost more than the rest of the decoding.
  void merge(const QStringList& tags) {
    std::vector<std::pair<QStringView, int32_t>> byTag;
    byTag.reserve(spans_.size());
    for (qsizetype i = 0; i < qsizetype(spans_.size()); ++i) byTag.emplace_back(tags.at(i), i);
    // Any strict order groups equal tags; length and then raw units is the cheapest.
    std::sort(byTag.begin(), byTag.end(), [](const auto& a, const auto& b) {
      if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
      const int order =
          std::memcmp(a.first.data(), b.first.data(), size_t(a.first.size()) * sizeof(QChar));
      return order != 0 ? order < 0 : a.second < b.second;
    });
    // winner_[i]: the object that takes the place of object i, or -1 where i is a later repeat.
    winner_.assign(spans_.size(), -1);
    for (size_t run = 0; run < byTag.size();) {
      size_t next = run + 1;
      while (next < byTag.size() && byTag[next].first == byTag[run].first) ++next;
      winner_[size_t(byTag[run].second)] = byTag[next - 1].second;
      if (next - run > 1) replaced_ = true;
      run = next;
    }
    distinctTags_.clear();
    distinctTags_.reserve(tags.size());
    for (size_t i = 0; i < winner_.size(); ++i) {
      if (winner_[i] >= 0) distinctTags_.append(tags.at(qsizetype(i)));
    }
  }

  // After merge():
  const QStringList& distinctTags() const { return distinctTags_; }
  qsizetype count() const { return distinctTags_.size(); }
  // The merged objects as the text of one JSON array; takes the text.
  QByteArray takeArrayText() {
    if (!replaced_) {
      // "[a,b,c," holds the objects in order: its last comma ends the array.
      if (spans_.empty()) {
        text_ += ']';
      } else {
        text_.back() = ']';
      }
      text_.squeeze();  // it is kept with the subscription; shrinking in place copies nothing
      return std::move(text_);
    }
    QByteArray json;
    json.reserve(text_.size() + qsizetype(spans_.size()) + 2);
    json += '[';
    bool first = true;
    for (const int32_t winner : winner_) {
      if (winner < 0) continue;
      if (!first) json += ',';
      first = false;
      const Span& span = spans_[size_t(winner)];
      json.append(text_.constData() + span.start, span.length);
    }
    json += ']';
    return json;
  }
  // The sensitive values of the merged objects, from those of every accepted object.
  QStringList mergedSecrets(const QStringList& secrets) const {
    if (!replaced_) return secrets;
    QStringList result;
    result.reserve(secrets.size());
    for (const int32_t winner : winner_) {
      if (winner < 0) continue;
      const Span& span = spans_[size_t(winner)];
      for (qsizetype i = span.firstSecret; i < span.endSecret; ++i) result.append(secrets.at(i));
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
  std::vector<int32_t> winner_;
  QStringList distinctTags_;
  bool replaced_ = false;
};

// The accepted nodes of one content in the document's form (see DocumentNodes), as text.
struct DecodedNodes {
  QByteArray arrayText;
  qsizetype count = 0;
  QStringList tags;
  QStringList distinctTags;
  QStringList sensitiveValues;
  QStringList mergedSensitiveValues;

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

  // Every accepted link's outbound becomes JSON object text in the document's form here, its
  // sensitive values noted as it is written; the objects are read only when a caller needs them.
  const qsizetype lineCount = qsizetype(std::count(decoded.cbegin(), decoded.cend(), '\n')) + 1;
  // An outbound's text is about 2.2 times its link's.
  MergedObjects objects(qsizetype(decoded.size()) * 3, lineCount);
  QByteArray& objectsText = objects.text();
  QStringList sensitiveValues;
  sensitiveValues.reserve(lineCount * 3);
  QStringList tags;
  tags.reserve(lineCount);
  int parsed = 0;
  int skipped = 0;
  RejectionLog rejections;
  // Lines are decoded one by one, only those that may be links, each as decoding the whole text
  // would give it (a byte-order mark is dropped only at the very start).
  QStringDecoder laterLine(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
  for (size_t at = 0; at < decoded.size();) {
    const size_t newline = std::min(decoded.find('\n', at), decoded.size());
    const std::string_view raw(decoded.data() + at, newline - at);
    const bool firstLine = at == 0;
    at = newline + 1;
    if (raw.empty()) continue;
    // "://" is plain ASCII, so whether a line holds it does not depend on its decoding.
    if (raw.find("://") == std::string_view::npos) {
      ++skipped;
      continue;
    }
    const QByteArrayView bytes(raw.data(), qsizetype(raw.size()));
    const QString line =
        (firstLine ? QString::fromUtf8(bytes) : QString(laterLine.decode(bytes))).trimmed();
    const qsizetype separator = line.indexOf(u"://");
    const QStringView schemeText = QStringView(line).left(separator);
    const ShareLinkKind kind = shareLinkKindOf(schemeText);
    const qsizetype mark = objectsText.size();
    const qsizetype noted = sensitiveValues.size();
    QString tag;
    QString refusal;
    // Schemes refused whatever the link holds need no URL parsing.
    if (!hasShareLinkParser(kind) || !writeDocumentOutbound(shareLinkUrl(line), kind, objectsText,
                                                            tag, sensitiveValues, &refusal)) {
      rejections.reject("invalid_proxy_uri", rejectedSchemeName(schemeText, kind), refusal);
      continue;
    }
    // The document's own outbounds own these tags: a node taking one would replace the selector
    // or the direct route, so it is dropped like any unusable link.
    if (isReservedOutboundTag(tag)) {
      objectsText.truncate(mark);
      sensitiveValues.resize(noted);
      rejections.reject("reserved_tag", schemeText.toString().toLower());
      continue;
    }
    objects.accept(mark, noted, sensitiveValues.size());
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
  objects.merge(tags);
  nodes->arrayText = objects.takeArrayText();
  nodes->count = objects.count();
  nodes->tags = std::move(tags);
  nodes->distinctTags = objects.distinctTags();
  nodes->mergedSensitiveValues = objects.mergedSecrets(sensitiveValues);
  nodes->sensitiveValues = std::move(sensitiveValues);
  return true;
}

}  // namespace

QJsonArray SubscriptionOutbounds::nodes() const {
  if (outboundsText.isEmpty()) return outbounds;
  return QJsonDocument::fromJson(outboundsText).array();
}

QStringList SubscriptionOutbounds::sensitiveValues() const {
  if (outboundsText.isEmpty()) return sensitiveValuesOf(outbounds).values();
  return textSensitiveValues;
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
