#include "subscription/subscriptionContent.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QSet>
#include <QStringDecoder>
#include <QThread>
#include <QUrlQuery>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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
#include "utils/signalStack.h"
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

// How a content is cut for its threads: a thread for every `lines` lines, at most one per core
// unless `threads` says otherwise (tests), and pieces of an eighth of that, which the threads
// take in turn.
struct StretchPlan {
  static constexpr int kLines = 4096;
  int lines = kLines;
  int threads = 0;
  // Test faults: the decode of this piece throws std::bad_alloc; no worker thread starts.
  int throwingPiece = -1;
  bool refuseThreads = false;
  // Test hook: called on a thread of the decode (the caller's too) that took a piece, before it
  // decodes it.
  std::function<void(int)> tookPiece;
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
// them: the last of a tag takes the place of the first. A step stopped with its job leaves what it
// built meanwhile (megabytes for a large content) to an undivided step, as the decode does its own.
class MergedObjects {
 public:
  // Takes the stretches' objects, in the order of the stretches.
  // The first stretch's text opens the array ("[") and is kept as the array's own, so a content
  // without repeats is handed on with the later stretches appended and nothing else copied. False
  // when its background job was asked to stop meanwhile.
  bool join(std::vector<DecodedLines>& stretches) {
    qsizetype bytes = 1;
    for (const DecodedLines& stretch : stretches) bytes += stretch.text.size();
    for (size_t i = 0; i < stretches.size(); ++i) {
      if (backgroundStopRequested()) return false;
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
        // Moved, not shared: the stretches' lists then cost nothing to free.
        tags_ += std::move(stretch.tags);
        secrets_ += std::move(stretch.secrets);
      }
    }
    return true;
  }

  // Every accepted object's tag and secrets, in order.
  const QStringList& tags() const { return tags_; }
  const QStringList& secrets() const { return secrets_; }

  // Merges the accepted objects. Sorting them by tag finds the repeats in n log n steps whatever
  // the tags are, where a hash of every tag would cost more than the rest of the decoding. False
  // when its background job was asked to stop meanwhile.
  bool merge() {
    std::vector<std::pair<QStringView, int32_t>> byTag;
    const FreeUndividedIfStopped freeIfStopped(byTag);
    byTag.reserve(spans_.size());
    for (qsizetype i = 0; i < qsizetype(spans_.size()); ++i) {
      if (size_t(i) % kStep == 0 && backgroundStopRequested()) return false;
      byTag.emplace_back(tags_.at(i), i);
    }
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
    for (size_t run = 0, checked = 0; run < byTag.size();) {
      if (run >= checked) {
        if (backgroundStopRequested()) return false;
        checked = run + kStep;
      }
      size_t next = run + 1;
      while (next < byTag.size() && byTag[next].first == byTag[run].first) ++next;
      winner_[size_t(byTag[run].second)] = byTag[next - 1].second;
      if (next - run > 1) replaced_ = true;
      run = next;
    }
    distinctTags_.clear();
    distinctTags_.reserve(tags_.size());
    for (size_t i = 0; i < winner_.size(); ++i) {
      if (i % kStep == 0 && backgroundStopRequested()) return false;
      if (winner_[i] >= 0) distinctTags_.append(tags_.at(qsizetype(i)));
    }
    return true;
  }

  // After merge():
  const QStringList& distinctTags() const { return distinctTags_; }
  qsizetype count() const { return distinctTags_.size(); }
  // The merged objects as the text of one JSON array; takes the text. Cut short (empty) when the
  // background job was asked to stop meanwhile, as mergedSecrets() is.
  QByteArray takeArrayText() {
    if (!replaced_) {
      // "[a,b,c," holds the objects in order: its last comma ends the array.
      if (spans_.empty()) {
        text_ += ']';
      } else {
        text_.back() = ']';
      }
      // It is kept with the subscription. Shrinking copies nothing in place, but where the
      // allocator moves it (the sanitizers' does) it is one uncut copy of the whole text.
      undividedStep([this] { text_.squeeze(); });
      return std::move(text_);
    }
    QByteArray json;
    const FreeUndividedIfStopped freeIfStopped(json);
    json.reserve(text_.size() + qsizetype(spans_.size()) + 2);
    json += '[';
    bool first = true;
    for (size_t at = 0; at < winner_.size(); ++at) {
      if (at % kStep == 0 && backgroundStopRequested()) return QByteArray();
      const int32_t winner = winner_[at];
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
    const FreeUndividedIfStopped freeIfStopped(result);
    result.reserve(secrets_.size());
    for (size_t at = 0; at < winner_.size(); ++at) {
      if (at % kStep == 0 && backgroundStopRequested()) return QStringList();
      const int32_t winner = winner_[at];
      if (winner < 0) continue;
      const ObjectSpan& span = spans_[size_t(winner)];
      for (qsizetype i = span.firstSecret; i < span.endSecret; ++i) result.append(secrets_.at(i));
    }
    return result;
  }

 private:
  static constexpr size_t kStep = 4096;  // items between two looks at the job's stop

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

// Decodes the pieces into `out`, in order, on this thread and on up to `threads` - 1 workers of
// their own. Each thread takes the next piece nobody took (a shared counter); once none is left,
// this thread also decodes every piece taken but not yet handed in, and the first result of a
// piece is the one kept. Every thread here runs at the lowered priority, beside whatever else the
// machine runs: a worker the scheduler starves, or one that never starts, holds back no piece.
// The workers' stop request is asked once every piece is in, so each ends at its next line and
// the join waits for none of them longer than the scheduler takes to run it once; the workers are
// parts of the job, which the program's end waits for, so a stop waits for every thread of the
// decode at once, not for this one and then for the workers it joins. A piece that
// throws (a huge body can exhaust memory) fails the whole content: nothing escapes a worker. A
// stop asked of the job ends every thread at its next line, and the content then fails without a
// record.
bool decodePieces(const std::vector<std::string_view>& cut, int threads,
                  std::vector<DecodedLines>& out) {
  const StretchPlan& plan = stretchPlan();
  const size_t count = cut.size();
  // Each piece's result, handed in by whichever thread finished it first.
  std::vector<std::atomic<DecodedLines*>> results(count);
  for (std::atomic<DecodedLines*>& result : results) result.store(nullptr);
  // Pieces cut short, freed here with the results: the end waits for a worker to its very end,
  // but not for this thread's undivided step.
  std::mutex cutShortMutex;
  std::vector<std::unique_ptr<DecodedLines>> cutShort;
  const auto freeResults = qScopeGuard([&results, &cutShort] {
    std::vector<std::unique_ptr<DecodedLines>> owned = std::move(cutShort);
    for (std::atomic<DecodedLines*>& result : results) owned.emplace_back(result.load());
    if (backgroundStopRequested()) freeUndivided(owned);
  });
  std::atomic<size_t> next{0};
  std::stop_source finished;  // no piece is left to decode, one failed, or the job was stopped
  const std::stop_callback forwardStop(BackgroundStopScope::current(),
                                       [&finished] { finished.request_stop(); });
  std::mutex failureMutex;
  std::string failure;
  const auto fail = [&](const char* reason) {
    const std::lock_guard lock(failureMutex);
    if (failure.empty()) failure = reason;
    finished.request_stop();
  };
  const auto decodePiece = [&](size_t i) {
    try {
      if (int(i) == plan.throwingPiece) throw std::bad_alloc();
      auto piece = std::make_unique<DecodedLines>();
      if (i == 0) piece->text = QByteArrayLiteral("[");
      decodeLines(cut[i], i == 0, piece.get());
      if (backgroundStopRequested()) {  // cut short
        const std::lock_guard lock(cutShortMutex);
        cutShort.push_back(std::move(piece));
        return;
      }
      DecodedLines* none = nullptr;
      if (results[i].compare_exchange_strong(none, piece.get())) piece.release();
    } catch (const std::exception& error) {
      fail(error.what());
    } catch (...) {
      fail("unknown exception");
    }
  };
  const auto takePieces = [&] {
    for (size_t i = 0; !backgroundStopRequested() && (i = next.fetch_add(1)) < count;) {
      backgroundWorkPasses("subscription pieces", qint64(i));
      if (plan.tookPiece) plan.tookPiece(int(i));
      decodePiece(i);
    }
  };
  std::vector<std::thread> workers;
  for (size_t i = 1; i < size_t(threads) && i < count; ++i) {
    try {
      if (plan.refuseThreads)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      workers.emplace_back([&] {
        useAlternateSignalStack();
        const BackgroundJobPart part(finished.get_token());
        if (!part.started()) return;
        lowerCurrentThreadPriority();
        takePieces();
      });
    } catch (const std::system_error&) {
      break;  // fewer hands: the pieces are shared among those there are
    }
  }
  {
    BackgroundStopScope scope(finished.get_token());
    takePieces();
    for (size_t i = 0; i < count && !backgroundStopRequested(); ++i) {
      if (results[i].load() == nullptr) decodePiece(i);
    }
    finished.request_stop();
  }
  // The program's end waits for the workers themselves, each to its next line.
  undividedStep([&workers] {
    for (std::thread& worker : workers) worker.join();
  });
  if (backgroundStopRequested()) return false;
  if (!failure.empty()) {
    Logger() << "[Subscription][Parse]: code=decode_failed reason="
             << QString::fromStdString(failure);
    return false;
  }
  out.clear();
  out.reserve(std::max<size_t>(count, 1));
  for (std::atomic<DecodedLines*>& result : results) out.push_back(std::move(*result.load()));
  if (out.empty()) out.emplace_back().text = QByteArrayLiteral("[");
  return true;
}

// The lines of `text`, counted a stretch at a time: 0 once its background job was asked to stop.
qsizetype lineCountUnlessStopped(std::string_view text) {
  constexpr size_t kStretch = 256 * 1024;
  qsizetype lines = 1;
  for (size_t at = 0; at < text.size(); at += kStretch) {
    if (backgroundStopRequested()) return 0;
    const char* from = text.data() + at;
    const char* const end = from + std::min(kStretch, text.size() - at);
    while ((from = static_cast<const char*>(std::memchr(from, '\n', size_t(end - from))))) {
      ++lines;
      ++from;
    }
  }
  return lines;
}

// Decodes the content's links (and logs what was refused); false when none was usable or its
// background job was asked to stop.
bool decodeNodes(const QByteArray& content, DecodedNodes* nodes) {
  std::string decoded;
  std::vector<DecodedLines> stretches;
  MergedObjects objects;
  const FreeUndividedIfStopped freeIfStopped(decoded, stretches, objects);
  // Its own bytes alone: the program's end need not wait for these.
  const qsizetype lines = undividedStep([&] {
    decoded =
        decodeBase64ToStdString(std::string_view(content.constData(), size_t(content.size())));
    return lineCountUnlessStopped(decoded);
  });
  if (backgroundStopRequested()) return false;

  // A large content is decoded in pieces on threads of their own (links are independent); the
  // pieces are joined in order, so the result is the same as one pass over the lines.
  const StretchPlan& plan = stretchPlan();
  const int cores = std::max(1, plan.threads > 0 ? plan.threads : backgroundThreadCount());
  const int threads = int(std::clamp<qsizetype>(lines / plan.lines, 1, cores));
  const qsizetype pieceLines = std::max(1, plan.lines / 8);
  const qsizetype pieces = threads == 1 ? 1 : lines / pieceLines;
  const std::vector<std::string_view> cut =
      stretchesOf(decoded, int(std::min<qsizetype>(pieces, std::numeric_limits<int>::max())));
  if (!decodePieces(cut, threads, stretches)) return false;

  int skipped = 0;
  int rejected = 0;
  std::vector<const Rejections*> refusals;
  for (const DecodedLines& stretch : stretches) {
    skipped += stretch.skipped;
    rejected += stretch.rejections.count();
    refusals.push_back(&stretch.rejections);
  }
  const int logged = Rejections::write(refusals);
  if (!objects.join(stretches)) return false;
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
  return !backgroundStopRequested();  // else what was taken may be cut short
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

void setSubscriptionDecodeFaultsForTesting(int throwingPiece, bool refuseThreads,
                                           std::function<void(int)> tookPiece) {
  stretchPlan().throwingPiece = throwingPiece;
  stretchPlan().refuseThreads = refuseThreads;
  stretchPlan().tookPiece = std::move(tookPiece);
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
  const FreeUndividedIfStopped freeIfStopped(decoded);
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
