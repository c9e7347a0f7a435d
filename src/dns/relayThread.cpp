#include "dns/relayThread.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace AppDns {

namespace {

// Per direction: the most bytes read and not yet written, which bounds what a slow reader makes
// the relay hold. Copying through a buffer this size moves more than splicing through a pipe:
// each side's pages are freed as soon as the next hop has them, so they stay in the cache.
constexpr size_t kBufferBytes = 1048576;
// Buffers kept for the next flow that has bytes to move.
constexpr size_t kSpareBuffers = 4;
constexpr int kMaxEvents = 64;
// Rounds of moving bytes one relay gets before the others' turn.
constexpr int kRoundsPerTurn = 4;
constexpr quint64 kWakeKey = 0;

using Clock = std::chrono::steady_clock;

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// A relayed socket and what edge-triggered epoll last said of it: set by an event, cleared when
// an operation would block or moved fewer bytes than asked (the socket is then drained or full,
// and its next change brings an event).
struct Socket {
  int fd = -1;
  bool readable = true;
  bool writable = true;
  // The peer closed or the socket failed: no event follows a short read any more, so reading
  // goes on until the end shows.
  bool hungUp = false;

  ~Socket() { closeDescriptor(fd); }

  void note(uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hungUp = true;
  }
};

using Buffer = std::unique_ptr<char[]>;

// The relay thread's buffers: a flow holds one only while it holds bytes, so an idle connection
// (a kept-alive one after a download) costs none.
class BufferPool {
 public:
  Buffer take() {
    if (spare.empty()) return Buffer(new char[kBufferBytes]);
    Buffer buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }
  void give(Buffer buffer) {
    if (buffer && spare.size() < kSpareBuffers) spare.push_back(std::move(buffer));
  }

 private:
  std::vector<Buffer> spare;
};

// One direction of a relay: bytes read from `from` wait in a buffer until `to` takes them.
struct Flow {
  Socket* from = nullptr;
  Socket* to = nullptr;
  BufferPool* pool = nullptr;
  QByteArray head;
  qsizetype headWritten = 0;
  Buffer buffer;
  size_t bufferStart = 0;
  size_t bufferEnd = 0;
  bool ended = false;  // `from` reached its end or failed

  ~Flow() { pool->give(std::move(buffer)); }

  size_t waiting() const {
    return size_t(head.size() - headWritten) + (bufferEnd - bufferStart);
  }

  // Sends as much of `data` as `to` takes: the bytes sent, or -1 when `to` failed.
  ssize_t sendSome(const char* data, size_t size, bool* moved) {
    while (true) {
      const ssize_t n = ::send(to->fd, data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        if (n > 0) *moved = true;
        if (size_t(n) < size) to->writable = false;
        return n;
      }
      if (errno == EINTR) continue;
      if (!wouldBlock()) return -1;
      to->writable = false;
      return 0;
    }
  }

  // Writes what waits while `to` takes it; false when `to` failed.
  bool flush(bool* moved) {
    while (to->writable && headWritten < head.size()) {
      const ssize_t n =
          sendSome(head.constData() + headWritten, size_t(head.size() - headWritten), moved);
      if (n < 0) return false;
      headWritten += n;
    }
    if (!head.isEmpty() && headWritten == head.size()) {
      head = QByteArray();
      headWritten = 0;
    }
    while (to->writable && bufferEnd > bufferStart) {
      const ssize_t n = sendSome(buffer.get() + bufferStart, bufferEnd - bufferStart, moved);
      if (n < 0) return false;
      bufferStart += size_t(n);
    }
    if (bufferStart == bufferEnd) {
      bufferStart = bufferEnd = 0;
      pool->give(std::move(buffer));
    }
    return true;
  }

  enum class Read { Open, Ended, Failed };

  // Reads from `from` while there is room; `moved` when something was read.
  Read fill(bool* moved) {
    while (from->readable && bufferEnd < kBufferBytes) {
      if (!buffer) buffer = pool->take();
      const size_t room = kBufferBytes - bufferEnd;
      const ssize_t n = ::recv(from->fd, buffer.get() + bufferEnd, room, 0);
      if (n > 0) {
        bufferEnd += size_t(n);
        *moved = true;
        if (size_t(n) < room && !from->hungUp) from->readable = false;
        continue;
      }
      if (n == 0) return Read::Ended;
      if (errno == EINTR) continue;
      if (!wouldBlock()) return Read::Failed;
      from->readable = false;
    }
    if (bufferEnd == 0) pool->give(std::move(buffer));
    return Read::Open;
  }

  // Empties a socket that is about to be closed, so the close sends no reset (a bounded amount:
  // a peer that keeps sending gets its reset).
  static void discardInput(int fd) {
    char sink[16384];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  }
};

}  // namespace

struct RelayThread::State {
  // One relayed connection.
  struct Pair {
    enum class Phase {
      Relaying,
      ToClient,    // the destination ended: deliver what it sent, then close
      ToUpstream,  // the client ended: deliver what it sent, then close
    };
    enum class Turn { Idle, More, Over };
    quint64 id = 0;
    Socket client;
    Socket upstream;
    Flow up;    // client to destination
    Flow down;  // destination to client
    Phase phase = Phase::Relaying;
    int gracefulCloseMs = 1000;
    Clock::time_point deadline;
    QObject* context = nullptr;
    std::function<void()> finished;

    void enter(Phase next) {
      phase = next;
      deadline = Clock::now() + std::chrono::milliseconds(gracefulCloseMs);
    }

    // Moves what can move without waiting, a number of rounds at most so that one busy relay
    // does not hold up the others.
    Turn service() {
      for (int round = 0; round < kRoundsPerTurn; ++round) {
        bool progress = false;
        // Each direction reads, then passes on what it read in the same round.
        if (phase != Phase::ToUpstream) {
          if (phase == Phase::Relaying && down.fill(&progress) != Flow::Read::Open) {
            down.ended = true;
            enter(Phase::ToClient);
            progress = true;
          }
          if (!down.flush(&progress)) return Turn::Over;  // the client failed: both close at once
        }
        if (phase != Phase::ToClient) {
          if (phase == Phase::Relaying && up.fill(&progress) != Flow::Read::Open) {
            up.ended = true;
            enter(Phase::ToUpstream);
            progress = true;
          }
          if (!up.flush(&progress)) {
            // The destination failed: what it sent still reaches the client.
            enter(Phase::ToClient);
            continue;
          }
        }
        if (phase == Phase::ToClient && down.waiting() == 0) {
          ::shutdown(client.fd, SHUT_WR);
          Flow::discardInput(client.fd);
          return Turn::Over;
        }
        if (phase == Phase::ToUpstream && up.waiting() == 0) {
          ::shutdown(upstream.fd, SHUT_WR);
          Flow::discardInput(upstream.fd);
          return Turn::Over;
        }
        if (!progress) return Turn::Idle;
      }
      return Turn::More;
    }
  };

  std::mutex mutex;
  BufferPool buffers;  // declared before the relays, which give their buffers back
  int epoll = -1;
  int wake = -1;
  std::thread thread;
  bool stopping = false;
  quint64 lastId = 0;
  std::unordered_map<quint64, std::unique_ptr<Pair>> pairs;
  // Relays whose turn ended with bytes still moving: served again without waiting for an event.
  std::vector<quint64> again;

  ~State() {
    closeDescriptor(epoll);
    closeDescriptor(wake);
  }

  bool ensureRunning() {
    if (thread.joinable()) return true;
    if (epoll < 0) epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (wake < 0) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || wake < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0 && errno != EEXIST) return false;
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  static quint64 key(quint64 id, bool upstreamSide) { return (id << 1) | (upstreamSide ? 1 : 0); }

  bool watch(const Pair& pair) {
    for (const bool upstreamSide : {false, true}) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      event.data.u64 = key(pair.id, upstreamSide);
      const int fd = upstreamSide ? pair.upstream.fd : pair.client.fd;
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    }
    return true;
  }

  void unwatch(const Pair& pair) {
    for (const int fd : {pair.client.fd, pair.upstream.fd}) {
      epoll_event unused{};
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, &unused);
    }
  }

  // Closes the relay's sockets and tells its owner; the caller holds the lock.
  void finish(quint64 id) {
    const auto found = pairs.find(id);
    if (found == pairs.end()) return;
    std::unique_ptr<Pair> pair = std::move(found->second);
    pairs.erase(found);
    unwatch(*pair);
    QObject* context = pair->context;
    std::function<void()> finished = std::move(pair->finished);
    pair.reset();
    // Posted under the lock: cancel() from the owner's destructor cannot pass it.
    QMetaObject::invokeMethod(context, std::move(finished), Qt::QueuedConnection);
  }

  void serve(quint64 id, std::vector<quint64>* more) {
    const auto found = pairs.find(id);
    if (found == pairs.end()) return;  // cancelled or finished meanwhile
    switch (found->second->service()) {
      case Pair::Turn::Idle:
        break;
      case Pair::Turn::More:
        more->push_back(id);
        break;
      case Pair::Turn::Over:
        finish(id);
        break;
    }
  }

  int waitMs() const {
    if (!again.empty()) return 0;
    int wait = -1;
    const Clock::time_point now = Clock::now();
    for (const auto& [id, pair] : pairs) {
      if (pair->phase == Pair::Phase::Relaying) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(pair->deadline - now).count();
      const int ms = int(std::clamp<qint64>(left, 0, 60000));
      wait = wait < 0 ? ms : std::min(wait, ms);
    }
    return wait;
  }

  void run() {
    // Named so that top and perf show where the proxy's bytes cost time.
    pthread_setname_np(pthread_self(), "tavlo-relay");
    epoll_event events[kMaxEvents];
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      const int timeout = waitMs();
      lock.unlock();
      const int count = ::epoll_wait(epoll, events, kMaxEvents, timeout);
      lock.lock();
      if (stopping) break;
      std::vector<quint64> turn = std::exchange(again, {});
      for (int i = 0; i < count; ++i) {
        const quint64 eventKey = events[i].data.u64;
        if (eventKey == kWakeKey) {
          quint64 drained = 0;
          while (::read(wake, &drained, sizeof drained) > 0) {
          }
          continue;
        }
        const auto found = pairs.find(eventKey >> 1);
        if (found == pairs.end()) continue;
        Pair& pair = *found->second;
        ((eventKey & 1) ? pair.upstream : pair.client).note(events[i].events);
        turn.push_back(eventKey >> 1);
      }
      std::sort(turn.begin(), turn.end());
      turn.erase(std::unique(turn.begin(), turn.end()), turn.end());
      for (const quint64 id : turn) serve(id, &again);
      const Clock::time_point now = Clock::now();
      std::vector<quint64> expired;
      for (const auto& [id, pair] : pairs) {
        if (pair->phase != Pair::Phase::Relaying && pair->deadline <= now) expired.push_back(id);
      }
      for (const quint64 id : expired) finish(id);
    }
  }
};

RelayThread& RelayThread::shared() {
  // Never destroyed: connections may end during the program's own teardown.
  static RelayThread* const relays = new RelayThread;
  return *relays;
}

RelayThread::RelayThread() : d(std::make_unique<State>()) {}

RelayThread::~RelayThread() {
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->stopping = true;
    const quint64 one = 1;
    if (d->wake >= 0) (void)!::write(d->wake, &one, sizeof one);
  }
  if (d->thread.joinable()) d->thread.join();
}

quint64 RelayThread::start(Relay relay, QObject* context, std::function<void()> finished) {
  std::lock_guard<std::mutex> lock(d->mutex);
  auto pair = std::make_unique<State::Pair>();
  pair->up.pool = pair->down.pool = &d->buffers;
  pair->client.fd = relay.client;
  pair->upstream.fd = relay.upstream;
  if (!d->ensureRunning() || relay.client < 0 || relay.upstream < 0) return 0;
  for (const int fd : {relay.client, relay.upstream}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Each end already chose how it coalesces its writes; the relay passes them on at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  pair->id = ++d->lastId;
  pair->gracefulCloseMs = relay.gracefulCloseMs;
  pair->context = context;
  pair->finished = std::move(finished);
  pair->up.from = pair->down.to = &pair->client;
  pair->up.to = pair->down.from = &pair->upstream;
  pair->up.head = std::move(relay.toUpstream);
  pair->down.head = std::move(relay.toClient);
  if (!d->watch(*pair)) {
    d->unwatch(*pair);
    return 0;
  }
  const quint64 id = pair->id;
  d->pairs.emplace(id, std::move(pair));
  // Its first turn comes with the sockets' first events.
  return id;
}

void RelayThread::cancel(quint64 id) {
  std::lock_guard<std::mutex> lock(d->mutex);
  const auto found = d->pairs.find(id);
  if (found == d->pairs.end()) return;
  d->unwatch(*found->second);
  d->pairs.erase(found);
}

int RelayThread::activeRelays() const {
  std::lock_guard<std::mutex> lock(d->mutex);
  return int(d->pairs.size());
}

}  // namespace AppDns
