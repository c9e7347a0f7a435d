#include "subscription/subscriptionContent.h"

#include <QJsonDocument>
#include <QSet>
#include <QStringDecoder>
#include <QThread>
#include <QUrlQuery>
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "config/configBuilder.h"
#include "config/outboundGroups.h"
#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "subscription/shareLinks.h"
#include "utils/backgroundWork.h"
#include "utils/utils.h"

namespace {

QString rejectedSchemeName(QStringView schemeText, ShareLinkKind kind) {
  return kind == ShareLinkKind::Unknown ? QStringLiteral("unsupported")
                                        : schemeText.toString().toLower();
}

// Refused lines of one stretch of a content. A hostile body of unusable lines must not turn into
// as many log records, so only the first few are kept for writing; all are counted.
class Rejections {
 public:
  void reject(const char* code, QString scheme, QString reason = QString()) {
    if (++count_ <= kSubscriptionLoggedRejections) {
      kept_.push_back({code, std::move(scheme), std::move(reason)});
    }
  }
  int count() const { return count_; }

  // Writes the kept refusals of the stretches in order, up to the bound over all of them.
  static int write(const std::vector<const Rejections*>& stretches) {
    int written = 0;
    for (const Rejections* stretch : stretches) {
      for (const Refusal& refusal : stretch->kept_) {
        if (written == kSubscriptionLoggedRejections) return written;
        Logger logger;
        logger << "[Subscription][Parse]: code=" << refusal.code << " scheme=" << refusal.scheme;
        if (!refusal.reason.isEmpty()) logger << " reason=" << refusal.reason;
        ++written;
      }
    }
    return written;
  }

 private:
  struct Refusal {
    const char* code;
    QString scheme;
    QString reason;
  };
  int count_ = 0;
  std::vector<Refusal> kept_;
};

// Where an accepted object's text lies, and its sensitive values: a range of the decoder's list,
// so those of the merged objects can be told apart.
struct ObjectSpan {
  qsizetype start;
  qsizetype length;
  qsizetype firstSecret;
  qsizetype endSecret;
};

// What one stretch of a content's lines decodes to: the accepted objects as JSON text, each
// followed by a comma, with their spans, tags and secrets, and what was refused or skipped.
struct DecodedLines {
  QByteArray text;
  std::vector<ObjectSpan> spans;
  QStringList tags;
  QStringList secrets;
  int skipped = 0;
  Rejections rejections;
};

// Decodes the lines of `stretch` (whole lines of the decoded content; `atStart` when it begins
// the content). Every accepted link's outbound becomes JSON object text in the document's form,
// its sensitive values noted as it is written; the objects are read only when a caller needs them.
// A stop asked of its background job ends it before the next line.
void decodeLines(std::string_view stretch, bool atStart, DecodedLines* out) {
  const qsizetype lines = qsizetype(std::count(stretch.cbegin(), stretch.cend(), '\n')) + 1;
  // An outbound's text is about 2.2 times its link's.
  out->text.reserve(out->text.size() + qsizetype(stretch.size()) * 3);
  out->spans.reserve(size_t(lines));
  out->tags.reserve(lines);
  out->secrets.reserve(lines * 3);
  QByteArray& text = out->text;
  QStringList& secrets = out->secrets;
  // Lines are decoded one by one, only those that may be links, each as decoding the whole text
  // would give it (a byte-order mark is dropped only at the very start).
  QStringDecoder laterLine(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
  for (size_t at = 0; at < stretch.size() && !backgroundStopRequested();) {
    const size_t newline = std::min(stretch.find('\n', at), stretch.size());
    const std::string_view raw(stretch.data() + at, newline - at);
    const bool firstLine = atStart && at == 0;
    at = newline + 1;
    if (raw.empty()) continue;
    // "://" is plain ASCII, so whether a line holds it does not depend on its decoding.
    if (raw.find("://") == std::string_view::npos) {
      ++out->skipped;
      continue;
    }
    const QByteArrayView bytes(raw.data(), qsizetype(raw.size()));
    const QString line =
        (firstLine ? QString::fromUtf8(bytes) : QString(laterLine.decode(bytes))).trimmed();
    const qsizetype separator = line.indexOf(u"://");
    const QStringView schemeText = QStringView(line).left(separator);
    const ShareLinkKind kind = shareLinkKindOf(schemeText);
    const qsizetype mark = text.size();
    const qsizetype noted = secrets.size();
    QString tag;
    QString refusal;
    // Schemes refused whatever the link holds need no URL parsing.
    if (!hasShareLinkParser(kind) ||
        !writeDocumentOutbound(shareLinkUrl(line), kind, text, tag, secrets, &refusal)) {
      out->rejections.reject("invalid_proxy_uri", rejectedSchemeName(schemeText, kind), refusal);
      continue;
    }
    // The document's own outbounds own these tags: a node taking one would replace the selector
    // or the direct route, so it is dropped like any unusable link.
    if (isReservedOutboundTag(tag)) {
      text.truncate(mark);
      secrets.resize(noted);
      out->rejections.reject("reserved_tag", schemeText.toString().toLower());
      continue;
    }
    out->spans.push_back({mark, text.size() - mark, noted, secrets.size()});
    text += ',';
    out->tags.append(tag);
  }
}

// How a content is cut for its threads: stretches of at least `lines` lines, at most one per
// core unless `threads` says otherwise (tests).
struct StretchPlan {
  static constexpr int kLines = 4096;
  int lines = kLines;
  int threads = 0;
  // Test faults: the decode of this stretch throws std::bad_alloc; no worker thread starts.
  int throwingStretch = -1;
  bool refuseThreads = false;
};
StretchPlan& stretchPlan() {
  static StretchPlan plan;
  return plan;
}

// The content's whole lines cut into at most `count` stretches of about equal size.
std::vector<std::string_view> stretchesOf(std::string_view content, int count) {
  std::vector<std::string_view> stretches;
  size_t begin = 0;
  for (int i = 1; i <= count && begin < content.size(); ++i) {
    size_t end = i == count ? content.size() : content.size() / size_t(count) * size_t(i);
    end = end < begin ? begin : end;
    end = std::min(content.find('\n', end), content.size());
    if (end < content.size()) ++end;  // the newline ends this stretch's last line
    stretches.push_back(content.substr(begin, end - begin));
    begin = end;
  }
  if (begin < content.size()) stretches.push_back(content.substr(begin));
  return stretches;
}

// Accepted outbounds of one content as JSON object texts, merged by tag as the document merges
// them: the last of a tag takes the place of the first.
class MergedObjects {
 public:
  // Takes the stretches' objects, in the order of the stretches.
  // The first stretch's text opens the array ("[") and is kept as the array's own, so a content
  // without repeats is handed on with the later stretches appended and nothing else copied.
  explicit MergedObjects(std::vector<DecodedLines>& stretches) {
    qsizetype bytes = 1;
    for (const DecodedLines& stretch : stretches) bytes += stretch.text.size();
    for (size_t i = 0; i < stretches.size(); ++i) {
      DecodedLines& stretch = stretches[i];
      const qsizetype textOffset = text_.size();
      const qsizetype secretOffset = secrets_.size();
      if (i == 0) {
        text_ = std::move(stretch.text);
        text_.reserve(bytes);
      } else {
        text_ += stretch.text;
        stretch.text = QByteArray();
      }
      for (const ObjectSpan& span : stretch.spans) {
        spans_.push_back({span.start + textOffset, span.length, span.firstSecret + secretOffset,
                          span.endSecret + secretOffset});
      }
      if (i == 0) {
        tags_ = std::move(stretch.tags);
        secrets_ = std::move(stretch.secrets);
      } else {
        tags_ += stretch.tags;
        secrets_ += stretch.secrets;
      }
    }
  }

  // Every accepted object's tag and secrets, in order.
  const QStringList& tags() const { return tags_; }
  const QStringList& secrets() const { return secrets_; }

  // Merges the accepted objects. Sorting them by tag finds the repeats in n log n steps whatever
  // the tags are, where a hash of every tag would cost more than the rest of the decoding. False
  // when its background job was asked to stop meanwhile.
  bool merge() {
    std::vector<std::pair<QStringView, int32_t>> byTag;
    byTag.reserve(spans_.size());
    for (qsizetype i = 0; i < qsizetype(spans_.size()); ++i) byTag.emplace_back(tags_.at(i), i);
    // Any strict order groups equal tags; length and then raw units is the cheapest.
    const bool sorted =
        sortUnlessStopped(byTag.begin(), byTag.end(), [](const auto& a, const auto& b) {
          if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
          const int order =
              std::memcmp(a.first.data(), b.first.data(), size_t(a.first.size()) * sizeof(QChar));
          return order != 0 ? order < 0 : a.second < b.second;
        });
    if (!sorted) return false;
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
    distinctTags_.reserve(tags_.size());
    for (size_t i = 0; i < winner_.size(); ++i) {
      if (winner_[i] >= 0) distinctTags_.append(tags_.at(qsizetype(i)));
    }
    return true;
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
      const ObjectSpan& span = spans_[size_t(winner)];
      json.append(text_.constData() + span.start, span.length);
    }
    json += ']';
    return json;
  }
  // The sensitive values of the merged objects, from those of every accepted object.
  QStringList mergedSecrets() const {
    if (!replaced_) return secrets_;
    QStringList result;
    result.reserve(secrets_.size());
    for (const int32_t winner : winner_) {
      if (winner < 0) continue;
      const ObjectSpan& span = spans_[size_t(winner)];
      for (qsizetype i = span.firstSecret; i < span.endSecret; ++i) result.append(secrets_.at(i));
    }
    return result;
  }

 private:
  QByteArray text_;
  std::vector<ObjectSpan> spans_;
  QStringList tags_;
  QStringList secrets_;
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

// Decodes each stretch into its slot, the first on this thread and the others on threads of their
// own. A stretch that throws (a huge body can exhaust memory) or a thread that cannot be started
// fails the whole content: nothing escapes a worker, and every started worker is joined. A stop
// asked of the job ends every stretch at its next line (the threads share the job's request),
// and the content then fails without a record.
bool decodeStretches(const std::vector<std::string_view>& cut, std::vector<DecodedLines>& out) {
  const StretchPlan& plan = stretchPlan();
  const std::stop_token stop = BackgroundStopScope::current();
  std::vector<std::string> failures(cut.size());
  const auto decode = [&](size_t i) {
    BackgroundStopScope scope(stop);
    if (i > 0) lowerCurrentThreadPriority();
    try {
      if (int(i) == plan.throwingStretch) throw std::bad_alloc();
      decodeLines(cut[i], i == 0, &out[i]);
    } catch (const std::exception& error) {
      failures[i] = error.what();
    } catch (...) {
      failures[i] = "unknown exception";
    }
  };
  std::vector<std::thread> workers;
  std::string startFailure;
  for (size_t i = 1; i < cut.size() && startFailure.empty(); ++i) {
    try {
      if (plan.refuseThreads)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      workers.emplace_back(decode, i);
    } catch (const std::system_error& error) {
      startFailure = error.what();
    }
  }
  if (startFailure.empty() && !cut.empty()) decode(0);
  for (std::thread& worker : workers) worker.join();
  if (backgroundStopRequested()) return false;
  QString reason = QString::fromStdString(startFailure);
  for (const std::string& failure : failures) {
    if (reason.isEmpty() && !failure.empty()) reason = QString::fromStdString(failure);
  }
  if (reason.isEmpty()) return true;
  Logger() << "[Subscription][Parse]: code=decode_failed reason=" << reason;
  return false;
}

// Decodes the content's links (and logs what was refused); false when none was usable or its
// background job was asked to stop.
bool decodeNodes(const QByteArray& content, DecodedNodes* nodes) {
  const std::string decoded =
      decodeBase64ToStdString(std::string_view(content.constData(), size_t(content.size())));
  if (backgroundStopRequested()) return false;

  // A large content is decoded in stretches on threads of their own (links are independent);
  // the stretches are joined in order, so the result is the same as one pass over the lines.
  const qsizetype lines = qsizetype(std::count(decoded.cbegin(), decoded.cend(), '\n')) + 1;
  const StretchPlan& plan = stretchPlan();
  const int threads = std::max(1, plan.threads > 0 ? plan.threads : backgroundThreadCount());
  const int wanted = int(std::clamp<qsizetype>(lines / plan.lines, 1, threads));
  const std::vector<std::string_view> cut = stretchesOf(decoded, wanted);
  std::vector<DecodedLines> stretches(std::max<size_t>(cut.size(), 1));
  stretches.front().text = QByteArrayLiteral("[");
  if (!decodeStretches(cut, stretches)) return false;

  int skipped = 0;
  int rejected = 0;
  std::vector<const Rejections*> refusals;
  for (const DecodedLines& stretch : stretches) {
    skipped += stretch.skipped;
    rejected += stretch.rejections.count();
    refusals.push_back(&stretch.rejections);
  }
  const int logged = Rejections::write(refusals);
  MergedObjects objects(stretches);
  const int parsed = int(objects.tags().size());
  {
    Logger counts;
    counts << "[Subscription][Parse]: inputBytes=" << content.size() << " parsedEntries=" << parsed
           << " rejectedEntries=" << rejected << " skippedEntries=" << skipped;
    if (logged < rejected) counts << " loggedRejections=" << logged;
  }
  if (parsed == 0) {
    Logger() << "[Subscription][Parse]: code=no_valid_proxy_entries";
    return false;
  }
  if (backgroundStopRequested() || !objects.merge()) return false;
  nodes->arrayText = objects.takeArrayText();
  nodes->count = objects.count();
  nodes->tags = objects.tags();
  nodes->distinctTags = objects.distinctTags();
  nodes->mergedSensitiveValues = objects.mergedSecrets();
  nodes->sensitiveValues = objects.secrets();
  return true;
}

}  // namespace

QJsonArray SubscriptionOutbounds::nodes() const {
  if (outboundsText.isEmpty()) return outbounds;
  return QJsonDocument::fromJson(outboundsText).array();
}

void setSubscriptionDecodeThreadsForTesting(int linesPerThread, int threads) {
  stretchPlan().lines = linesPerThread > 0 ? linesPerThread : StretchPlan::kLines;
  stretchPlan().threads = std::max(0, threads);
}

void setSubscriptionDecodeFaultsForTesting(int throwingStretch, bool refuseThreads) {
  stretchPlan().throwingStretch = throwingStretch;
  stretchPlan().refuseThreads = refuseThreads;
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
  // The masking of the nodes' secrets is built here, on the decoding thread, before the list is
  // registered (the check below registers it): otherwise the next record builds it. The document
  // holds the merged nodes, so theirs is the one list registered; an equal list held already is
  // handed on instead.
  decoded.mergedSensitiveValues = prepareSensitiveValues(decoded.mergedSensitiveValues);
  if (!checkConfigBuildable(
          DocumentNodes{QJsonArray(), decoded.tags, decoded.mergedSensitiveValues}, QString(),
          QString())) {
    return false;
  }
  decoded.handOut(proxies);
  return true;
}

bool decodeSubscriptionContent(const QByteArray& content, SubscriptionOutbounds* proxies,
                               const ContentDecodeInputs& inputs) {
  DecodedNodes decoded;
  if (!decodeNodes(content, &decoded)) return false;
  decoded.mergedSensitiveValues =
      prepareSensitiveValues(decoded.mergedSensitiveValues, inputs.maskingEpoch);
  if (backgroundStopRequested()) return false;
  if (!checkOutboundsBuildable(
          DocumentNodes{QJsonArray(), decoded.tags, decoded.mergedSensitiveValues}, QString(),
          inputs.routeAvailable)) {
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
