#include "subscription/subscriptionContent.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QSet>
#include <QStringDecoder>
#include <QThread>
#include <QUrlQuery>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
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

// Room for a list of strings that several threads fill at once, each its own ranges, before it is
// taken whole. Sizing a QStringList writes every item on one thread first, and on a fresh block
// that is mostly the cost of its pages' first writes (megabytes for a large content): here each
// page is first written by the thread that fills it.
class StringSlots {
 public:
  StringSlots() = default;
  // Range i begins at starts[i] and ends where the next begins, the last at `size`.
  StringSlots(std::vector<qsizetype> starts, qsizetype size)
      : starts_(std::move(starts)), filled_(starts_.size(), 0), size_(size) {
    starts_.push_back(size);
    if (size == 0) return;
    std::tie(header_, items_) = QTypedArrayData<QString>::allocate(size);
    if (header_ == nullptr) throw std::bad_alloc();
  }
  StringSlots(StringSlots&& other) noexcept { swap(other); }
  StringSlots& operator=(StringSlots&& other) noexcept {
    StringSlots(std::move(other)).swap(*this);
    return *this;
  }
  StringSlots(const StringSlots&) = delete;
  StringSlots& operator=(const StringSlots&) = delete;
  ~StringSlots() {
    if (header_ == nullptr) return;
    for (size_t range = 0; range < filled_.size(); ++range) {
      if (filled_[range]) std::destroy(items_ + starts_[range], items_ + starts_[range + 1]);
    }
    QTypedArrayData<QString>::deallocate(header_);
  }

  // Moves `from`, as many items as range `range` holds, into it. Any thread; each range once.
  void fill(size_t range, QStringList& from) {
    Q_ASSERT(from.size() == starts_[range + 1] - starts_[range]);
    QString* to = items_ + starts_[range];
    for (QString& item : from) new (to++) QString(std::move(item));
    from = QStringList();
    filled_[range] = 1;
  }
  // The list, once every range is filled.
  QStringList take() {
    Q_ASSERT(std::all_of(filled_.cbegin(), filled_.cend(), [](char filled) { return filled; }));
    if (header_ == nullptr) return QStringList();
    QStringList list{QArrayDataPointer<QString>(header_, items_, size_)};
    header_ = nullptr;
    items_ = nullptr;
    return list;
  }

 private:
  void swap(StringSlots& other) noexcept {
    std::swap(starts_, other.starts_);
    std::swap(filled_, other.filled_);
    std::swap(size_, other.size_);
    std::swap(header_, other.header_);
    std::swap(items_, other.items_);
  }

  std::vector<qsizetype> starts_;
  std::vector<char> filled_;  // a flag per range: each written by the thread that filled it
  qsizetype size_ = 0;
  QTypedArrayData<QString>* header_ = nullptr;
  QString* items_ = nullptr;
};

// Accepted outbounds of one content as JSON object texts, merged by tag as the document merges
// them: the last of a tag takes the place of the first. A step stopped with its job leaves what it
// built meanwhile (megabytes for a large content) to an undivided step, as the decode does its own.
class MergedObjects {
 public:
  // Takes the objects of a content decoded as one piece, as they are: nothing is copied.
  void take(DecodedLines& piece) {
    text_ = std::move(piece.text);
    tags_ = std::move(piece.tags);
    secrets_ = std::move(piece.secrets);
    spans_.clear();
    spans_.push_back(std::move(piece.spans));
    objectAt_ = {0, tags_.size()};
    secretAt_ = {0};
    textAt_ = {0};
  }

  // The join of a content decoded in pieces, in their order (the first piece's text opens the
  // array, "["), done by the decode's threads: layOut() works out where each piece's objects go
  // and sizes the joined text and lists without writing them; joinPiece() then moves one piece
  // there, on any thread, each piece once (the threads take the pieces in turn, so the pages of the
  // joined text and lists are first written by all of them, not by one); finishJoin() takes the
  // lists once every piece is in. The pieces' spans are kept as they are, with where they begin.
  void layOut(const std::vector<std::atomic<DecodedLines*>>& pieces) {
    const size_t count = pieces.size();
    objectAt_.assign(count + 1, 0);
    secretAt_.assign(count + 1, 0);
    textAt_.assign(count + 1, 0);
    for (size_t i = 0; i < count; ++i) {
      const DecodedLines& piece = *pieces[i].load();
      objectAt_[i + 1] = objectAt_[i] + piece.tags.size();
      secretAt_[i + 1] = secretAt_[i] + piece.secrets.size();
      textAt_[i + 1] = textAt_[i] + piece.text.size();
    }
    spans_.assign(count, {});
    text_ = QByteArray(textAt_.back(), Qt::Uninitialized);
    joinedText_ = text_.data();
    tagSlots_ = StringSlots(std::vector<qsizetype>(objectAt_.cbegin(), objectAt_.cend() - 1),
                            objectAt_.back());
    secretSlots_ = StringSlots(std::vector<qsizetype>(secretAt_.cbegin(), secretAt_.cend() - 1),
                               secretAt_.back());
  }
  void joinPiece(size_t i, DecodedLines& piece) {
    std::memcpy(joinedText_ + textAt_[i], piece.text.constData(), size_t(piece.text.size()));
    piece.text = QByteArray();
    spans_[i] = std::move(piece.spans);
    tagSlots_.fill(i, piece.tags);
    secretSlots_.fill(i, piece.secrets);
  }
  void finishJoin() {
    tags_ = tagSlots_.take();
    secrets_ = secretSlots_.take();
    joinedText_ = nullptr;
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
    byTag.reserve(size_t(objectCount()));
    for (qsizetype i = 0; i < objectCount(); ++i) {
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
    winner_.assign(size_t(objectCount()), -1);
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
      if (objectCount() == 0) {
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
    json.reserve(text_.size() + objectCount() + 2);
    json += '[';
    bool first = true;
    for (size_t at = 0; at < winner_.size(); ++at) {
      if (at % kStep == 0 && backgroundStopRequested()) return QByteArray();
      const int32_t winner = winner_[at];
      if (winner < 0) continue;
      if (!first) json += ',';
      first = false;
      const ObjectSpan span = spanOf(winner);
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
      const ObjectSpan span = spanOf(winner);
      for (qsizetype i = span.firstSecret; i < span.endSecret; ++i) result.append(secrets_.at(i));
    }
    return result;
  }

 private:
  static constexpr size_t kStep = 4096;  // items between two looks at the job's stop

  qsizetype objectCount() const { return objectAt_.empty() ? 0 : objectAt_.back(); }
  // Where accepted object `object` lies in the joined text and secrets.
  ObjectSpan spanOf(qsizetype object) const {
    // The last piece that begins at or before it (a piece without objects begins where the next
    // does).
    const auto after = std::upper_bound(objectAt_.cbegin(), objectAt_.cend(), object);
    const size_t piece = size_t(after - objectAt_.cbegin()) - 1;
    const ObjectSpan& span = spans_[piece][size_t(object - objectAt_[piece])];
    return {span.start + textAt_[piece], span.length, span.firstSecret + secretAt_[piece],
            span.endSecret + secretAt_[piece]};
  }

  QByteArray text_;
  // Each piece's objects (spans within its own text and secrets), and where each piece's objects,
  // secrets and text begin in the joined ones (with their ends last).
  std::vector<std::vector<ObjectSpan>> spans_;
  std::vector<qsizetype> objectAt_;
  std::vector<qsizetype> secretAt_;
  std::vector<qsizetype> textAt_;
  // While the pieces are joined.
  char* joinedText_ = nullptr;
  StringSlots tagSlots_;
  StringSlots secretSlots_;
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

// Decodes the pieces into `out`, in order, and joins their objects into `objects`, on this thread
// and on up to `threads` - 1 workers of their own. Each thread takes the next piece nobody took (a
// shared counter); once none is left, this thread also decodes every piece taken but not yet
// handed in, and the first result of a piece is the one kept. Every thread here runs at the
// lowered priority, beside whatever else the machine runs: a worker the scheduler starves, or one
// that never starts, holds back no piece. The pieces are then joined the same way, from a second
// counter, this thread too: joining a piece copies its text and moves its lists, far less than
// decoding it, and a starved worker holds the join by at most the piece it took (one that never
// gets there takes none). The workers' stop request is asked once every piece is joined, so each
// ends at its next line, and waiting for them takes no longer than the scheduler takes to run
// each once; the workers are parts of the job, which the program's end waits for, so a stop waits
// for every thread of the decode at once, not for this one and then for the workers it waits for.
// A piece that throws (a huge body can exhaust memory) fails the whole content: nothing escapes a
// worker. A stop asked of the job ends every thread at its next line, or at its next piece of the
// join, and the content then fails without a record.
bool decodePieces(const std::vector<std::string_view>& cut, int threads,
                  std::vector<DecodedLines>& out, MergedObjects& objects) {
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
  // The join: laid out by this thread once every piece is in, then taken piece by piece.
  std::mutex joinMutex;
  std::condition_variable_any joinChanged;
  bool laidOut = false;
  size_t joined = 0;
  std::atomic<size_t> nextJoin{0};
  // Joins piece `i` (taken from the counter), then the next ones nobody took.
  const auto joinPieces = [&](size_t i) {
    for (; i < count; i = nextJoin.fetch_add(1)) {
      backgroundWorkPasses("joining pieces", qint64(i));
      if (backgroundStopRequested()) return;
      objects.joinPiece(i, *results[i].load());
      const std::lock_guard lock(joinMutex);
      if (++joined == count) joinChanged.notify_all();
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
        {
          std::unique_lock lock(joinMutex);
          joinChanged.wait(lock, finished.get_token(), [&laidOut] { return laidOut; });
        }
        if (!backgroundStopRequested()) joinPieces(nextJoin.fetch_add(1));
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
    if (count > 1 && !backgroundStopRequested()) {
      try {
        objects.layOut(results);
        // Its own first piece before it wakes the workers: it runs already, they have yet to be
        // scheduled.
        const size_t own = nextJoin.fetch_add(1);
        {
          const std::lock_guard lock(joinMutex);
          laidOut = true;
        }
        joinChanged.notify_all();
        joinPieces(own);
        std::unique_lock lock(joinMutex);
        joinChanged.wait(lock, finished.get_token(), [&] { return joined == count; });
      } catch (const std::exception& error) {
        fail(error.what());
      }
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
  if (out.size() == 1) {
    objects.take(out.front());
  } else {
    objects.finishJoin();
  }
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
  if (!decodePieces(cut, threads, stretches, objects)) return false;

  int skipped = 0;
  int rejected = 0;
  std::vector<const Rejections*> refusals;
  for (const DecodedLines& stretch : stretches) {
    skipped += stretch.skipped;
    rejected += stretch.rejections.count();
    refusals.push_back(&stretch.rejections);
  }
  const int logged = Rejections::write(refusals);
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
