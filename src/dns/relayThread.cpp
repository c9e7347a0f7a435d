#include "dns/relayThread.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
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

// Per direction: the most a pipe holds (less where the user's pipe quota says so), and the
// buffer of a trickle (or of descriptors splice cannot serve).
constexpr int kPipeBytes = 1048576;
constexpr size_t kBufferBytes = 65536;
constexpr int kMaxEvents = 64;
// Rounds of moving bytes one relay gets before the others' turn.
constexpr int kRoundsPerTurn = 16;
constexpr quint64 kWakeKey = 0;

using Clock = std::chrono::steady_clock;

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// A relayed socket and what edge-triggered epoll last said of it: set by an event, cleared when
// an operation would block.
struct Socket {
  int fd = -1;
  bool readable = true;
  bool writable = true;

  ~Socket() { closeDescriptor(fd); }

  void note(uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable = true;
  }
};

// One direction of a relay: bytes read from `from` wait in a pipe (spliced, never copied into
// this process) or in a buffer (a trickle, or descriptors splice cannot serve) until `to` takes
// them.
struct Flow {
  Socket* from = nullptr;
  Socket* to = nullptr;
  QByteArray head;
  qsizetype headWritten = 0;
  int pipeOut = -1;  // read end
  int pipeIn = -1;   // write end
  size_t inPipe = 0;
  size_t pipeCapacity = 0;
  bool spliced = false;  // something went through the pipe: splice works for these descriptors
  bool bulk = false;     // bytes come in bulk: the pipe takes them
  std::vector<char> buffer;
  size_t bufferStart = 0;
  size_t bufferEnd = 0;
  bool ended = false;  // `from` reached its end or failed

  ~Flow() {
    closeDescriptor(pipeOut);
    closeDescriptor(pipeIn);
  }

  size_t waiting() const {
    return size_t(head.size() - headWritten) + inPipe + (bufferEnd - bufferStart);
  }
  bool usesBuffer() const { return pipeIn < 0; }

  void openPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // out of descriptors: a buffer serves
    pipeOut = fds[0];
    pipeIn = fds[1];
    ::fcntl(pipeIn, F_SETPIPE_SZ, kPipeBytes);  // refused over the user's pipe quota
    const int capacity = ::fcntl(pipeIn, F_GETPIPE_SZ);
    pipeCapacity = capacity > 0 ? size_t(capacity) : size_t(65536);
  }

  void dropPipe() {
    closeDescriptor(pipeOut);
    closeDescriptor(pipeIn);
  }

  // Writes what waits while `to` takes it; false when `to` failed.
  bool flush(bool* moved) {
    // One write: true when it moved bytes; false when `to` is full (noted) or failed (`failed`).
    bool failed = false;
    const auto wrote = [this, moved, &failed](ssize_t n) {
      if (n > 0) {
        *moved = true;
        return true;
      }
      if (n < 0 && errno == EINTR) return true;
      if (n < 0 && wouldBlock()) {
        to->writable = false;
      } else {
        failed = true;
      }
      return false;
    };
    while (to->writable && headWritten < head.size()) {
      const ssize_t n = ::send(to->fd, head.constData() + headWritten,
                               size_t(head.size() - headWritten), MSG_NOSIGNAL);
      if (!wrote(n)) return !failed;
      if (n > 0) headWritten += n;
    }
    if (!head.isEmpty() && headWritten == head.size()) {
      head = QByteArray();
      headWritten = 0;
    }
    while (to->writable && inPipe > 0) {
      const ssize_t n =
          ::splice(pipeOut, nullptr, to->fd, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (!wrote(n)) return !failed;
      if (n > 0) inPipe -= size_t(n);
    }
    while (to->writable && bufferEnd > bufferStart) {
      const ssize_t n =
          ::send(to->fd, buffer.data() + bufferStart, bufferEnd - bufferStart, MSG_NOSIGNAL);
      if (!wrote(n)) return !failed;
      if (n > 0) bufferStart += size_t(n);
    }
    if (bufferStart == bufferEnd) bufferStart = bufferEnd = 0;
    return true;
  }

  enum class Read { Open, Ended, Failed };

  // Reads from `from` while there is room; `moved` when something was read. Bytes that come in
  // bulk (a read that fills the buffer) go through the pipe, never copied; a trickle goes through
  // the buffer, which takes fewer calls and less delay per message. Only one of the two holds
  // bytes at a time, so they leave in the order they came.
  Read fill(bool* moved) {
    if (bulk && !usesBuffer() && bufferStart == bufferEnd) {
      while (from->readable && inPipe < pipeCapacity) {
        const ssize_t n = ::splice(from->fd, nullptr, pipeIn, nullptr, pipeCapacity - inPipe,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          inPipe += size_t(n);
          spliced = true;
          *moved = true;
          if (size_t(n) < kBufferBytes) bulk = false;
          continue;
        }
        if (n == 0) return Read::Ended;
        if (errno == EINTR) continue;
        if (wouldBlock()) {
          // Into an empty pipe only the socket can refuse; a pipe that holds bytes may be out
          // of slots, and is filled again once it has drained.
          if (inPipe == 0) from->readable = false;
          return Read::Open;
        }
        if (errno == EINVAL && !spliced && inPipe == 0) {
          dropPipe();
          break;
        }
        return Read::Failed;
      }
      if (!usesBuffer()) return Read::Open;
    }
    if (inPipe > 0) return Read::Open;  // the pipe's bytes leave first
    if (buffer.empty()) buffer.resize(kBufferBytes);
    while (from->readable && bufferEnd < buffer.size()) {
      const ssize_t n = ::recv(from->fd, buffer.data() + bufferEnd, buffer.size() - bufferEnd, 0);
      if (n > 0) {
        bufferEnd += size_t(n);
        *moved = true;
        if (bufferEnd == buffer.size() && !usesBuffer()) bulk = true;
        continue;
      }
      if (n == 0) return Read::Ended;
      if (errno == EINTR) continue;
      if (!wouldBlock()) return Read::Failed;
      from->readable = false;
    }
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
        if (phase != Phase::ToUpstream) {
          if (!down.flush(&progress)) return Turn::Over;  // the client failed: both close at once
          if (phase == Phase::Relaying && down.fill(&progress) != Flow::Read::Open) {
            down.ended = true;
            enter(Phase::ToClient);
            progress = true;
          }
        }
        if (phase != Phase::ToClient) {
          if (!up.flush(&progress)) {
            // The destination failed: what it sent still reaches the client.
            enter(Phase::ToClient);
            continue;
          }
          if (phase == Phase::Relaying && up.fill(&progress) != Flow::Read::Open) {
            up.ended = true;
            enter(Phase::ToUpstream);
            progress = true;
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
    // A peer that goes away while splice() writes to it must not raise SIGPIPE in the program.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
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
  pair->up.openPipe();
  pair->down.openPipe();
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
