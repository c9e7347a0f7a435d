#include "dns/relayThreads.h"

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
// Rounds of moving bytes before the relay looks for new events (and for a cancellation).
constexpr int kRoundsPerTurn = 4;
constexpr quint64 kWakeKey = 0;
constexpr quint64 kClientKey = 1;
constexpr quint64 kUpstreamKey = 2;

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

// The relays' buffers: a flow holds one only while it holds bytes, so an idle connection (a
// kept-alive one after a download) costs none.
class BufferPool {
 public:
  Buffer take() {
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.empty()) return Buffer(new char[kBufferBytes]);
    Buffer buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }
  void give(Buffer buffer) {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.size() < kSpareBuffers) spare.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex;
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

  ~Flow() { release(); }

  void release() {
    if (pool) pool->give(std::move(buffer));
    bufferStart = bufferEnd = 0;
  }

  size_t waiting() const { return size_t(head.size() - headWritten) + (bufferEnd - bufferStart); }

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

// One relayed connection.
struct Pair {
  enum class Phase {
    Relaying,
    ToClient,    // the destination ended: deliver what it sent, then close
    ToUpstream,  // the client ended: deliver what it sent, then close
  };
  enum class Turn { Idle, More, Over };
  Socket client;
  Socket upstream;
  Flow up;    // client to destination
  Flow down;  // destination to client
  Phase phase = Phase::Relaying;
  int gracefulCloseMs = 1000;
  Clock::time_point deadline;

  void enter(Phase next) {
    phase = next;
    deadline = Clock::now() + std::chrono::milliseconds(gracefulCloseMs);
  }

  // Moves what can move without waiting, a number of rounds at most, so that a busy relay still
  // looks at its events (and a cancellation) now and then.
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

  // Milliseconds until the grace period ends, -1 while relaying.
  int waitMs() const {
    if (phase == Phase::Relaying) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<qint64>(left.count(), 0, 60000));
  }
  bool expired() const { return phase != Phase::Relaying && deadline <= Clock::now(); }

  // Closes both sockets and gives the buffers back.
  void release() {
    closeDescriptor(client.fd);
    closeDescriptor(upstream.fd);
    up.release();
    down.release();
  }
};

// One relay and its thread. The thread holds the lock while it moves bytes and lets go of it
// while it waits for its sockets, so that cancel() never closes a descriptor under a send.
struct Worker {
  std::mutex mutex;
  Pair pair;
  int epoll = -1;
  int wake = -1;
  bool over = false;  // finished or cancelled: the thread leaves
  QObject* context = nullptr;
  std::function<void()> finished;

  ~Worker() {
    closeDescriptor(epoll);
    closeDescriptor(wake);
  }

  bool watch(int fd, quint64 key, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
  }

  bool prepare() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    constexpr uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    return epoll >= 0 && wake >= 0 && watch(wake, kWakeKey, EPOLLIN) &&
           watch(pair.client.fd, kClientKey, kSocketEvents) &&
           watch(pair.upstream.fd, kUpstreamKey, kSocketEvents);
  }
};

}  // namespace

struct RelayThreads::State {
  mutable std::mutex mutex;
  BufferPool buffers;
  quint64 lastId = 0;
  std::unordered_map<quint64, std::shared_ptr<Worker>> workers;

  void forget(quint64 id) {
    std::lock_guard<std::mutex> lock(mutex);
    workers.erase(id);
  }

  void run(quint64 id, const std::shared_ptr<Worker>& worker) {
    // Named so that top and perf show where the proxy's bytes cost time.
    pthread_setname_np(pthread_self(), "tavlo-relay");
    Pair& pair = worker->pair;
    epoll_event events[3];
    std::unique_lock<std::mutex> lock(worker->mutex);
    // Its first turn comes with the sockets' first events.
    bool again = false;
    while (!worker->over) {
      const int timeout = again ? 0 : pair.waitMs();
      lock.unlock();
      const int count = ::epoll_wait(worker->epoll, events, 3, timeout);
      lock.lock();
      if (worker->over) break;
      for (int i = 0; i < count; ++i) {
        switch (events[i].data.u64) {
          case kClientKey:
            pair.client.note(events[i].events);
            break;
          case kUpstreamKey:
            pair.upstream.note(events[i].events);
            break;
          default: {
            quint64 drained = 0;
            while (::read(worker->wake, &drained, sizeof drained) > 0) {
            }
          }
        }
      }
      const Pair::Turn turn = pair.service();
      if (turn == Pair::Turn::Over || pair.expired()) {
        pair.release();
        worker->over = true;
        // Posted under the lock: cancel() from the owner's destructor cannot pass it.
        QMetaObject::invokeMethod(worker->context, std::move(worker->finished),
                                  Qt::QueuedConnection);
        break;
      }
      again = turn == Pair::Turn::More;
    }
    lock.unlock();
    forget(id);
  }
};

RelayThreads& RelayThreads::shared() {
  static RelayThreads* const relays = new RelayThreads;
  return *relays;
}

RelayThreads::RelayThreads() : d(std::make_unique<State>()) {}

RelayThreads::~RelayThreads() = default;

quint64 RelayThreads::start(Relay relay, QObject* context, std::function<void()> finished) {
  auto worker = std::make_shared<Worker>();
  Pair& pair = worker->pair;
  pair.up.pool = pair.down.pool = &d->buffers;
  pair.client.fd = relay.client;
  pair.upstream.fd = relay.upstream;
  if (relay.client < 0 || relay.upstream < 0) return 0;
  for (const int fd : {relay.client, relay.upstream}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Each end already chose how it coalesces its writes; the relay passes them on at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  pair.gracefulCloseMs = relay.gracefulCloseMs;
  pair.up.from = pair.down.to = &pair.client;
  pair.up.to = pair.down.from = &pair.upstream;
  pair.up.head = std::move(relay.toUpstream);
  pair.down.head = std::move(relay.toClient);
  worker->context = context;
  worker->finished = std::move(finished);
  if (!worker->prepare()) return 0;
  quint64 id = 0;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    id = ++d->lastId;
    d->workers.emplace(id, worker);
  }
  try {
    std::thread([state = d.get(), id, worker] { state->run(id, worker); }).detach();
  } catch (const std::system_error&) {
    d->forget(id);
    return 0;
  }
  return id;
}

void RelayThreads::cancel(quint64 id) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto found = d->workers.find(id);
    if (found == d->workers.end()) return;
    worker = found->second;
    d->workers.erase(found);
  }
  std::lock_guard<std::mutex> lock(worker->mutex);
  if (worker->over) return;
  worker->over = true;
  worker->pair.release();
  const quint64 one = 1;
  (void)!::write(worker->wake, &one, sizeof one);
}

int RelayThreads::activeRelays() const {
  std::lock_guard<std::mutex> lock(d->mutex);
  return int(d->workers.size());
}

}  // namespace AppDns
