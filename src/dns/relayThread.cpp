#include "dns/relayThread.h"

#include <fcntl.h>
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

// Per direction: as much as the event-loop relay let wait in a socket's write backlog.
constexpr int kPipeBytes = 262144;
constexpr size_t kBufferBytes = 262144;
constexpr int kMaxEvents = 64;
constexpr int kRoundsPerEvent = 8;
constexpr quint64 kWakeKey = 0;

using Clock = std::chrono::steady_clock;

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// One direction of a relay: bytes read from `from` wait in a pipe (spliced, never copied into
// this process) or, where splice cannot serve the descriptors, in a buffer, until `to` takes them.
// Reading waits until everything read before has been written: a pipe can run out of slots
// before bytes, and an empty one leaves no doubt what a refused splice means.
struct Flow {
  int from = -1;
  int to = -1;
  QByteArray head;
  qsizetype headWritten = 0;
  int pipeOut = -1;  // read end
  int pipeIn = -1;   // write end
  size_t inPipe = 0;
  bool spliced = false;  // something went through the pipe: splice works for these descriptors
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
    ::fcntl(pipeIn, F_SETPIPE_SZ, kPipeBytes);  // refused over the user's pipe quota: default size
  }

  void dropPipe() {
    closeDescriptor(pipeOut);
    closeDescriptor(pipeIn);
  }

  // Writes what waits to `to`; false when `to` failed.
  bool flush() {
    while (headWritten < head.size()) {
      const ssize_t n = ::send(to, head.constData() + headWritten, size_t(head.size() - headWritten),
                               MSG_NOSIGNAL);
      if (n > 0) {
        headWritten += n;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && wouldBlock();
      }
    }
    if (!head.isEmpty()) {
      head = QByteArray();
      headWritten = 0;
    }
    while (inPipe > 0) {
      const ssize_t n =
          ::splice(pipeOut, nullptr, to, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe -= size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && wouldBlock();
      }
    }
    while (bufferEnd > bufferStart) {
      const ssize_t n =
          ::send(to, buffer.data() + bufferStart, bufferEnd - bufferStart, MSG_NOSIGNAL);
      if (n > 0) {
        bufferStart += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && wouldBlock();
      }
    }
    bufferStart = bufferEnd = 0;
    return true;
  }

  enum class Read { Open, Ended, Failed };

  // Reads from `from` while the pipe or buffer takes more; `moved` when something was read.
  Read fill(bool* moved) {
    while (!usesBuffer()) {
      const ssize_t n = ::splice(from, nullptr, pipeIn, nullptr, size_t(kPipeBytes),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe += size_t(n);
        spliced = true;
        *moved = true;
        continue;
      }
      if (n == 0) return Read::Ended;
      if (errno == EINTR) continue;
      // A pipe that already holds bytes may be out of slots; the socket is read again once
      // they are written.
      if (wouldBlock()) return Read::Open;
      if (errno == EINVAL && !spliced && inPipe == 0) {
        dropPipe();
        break;
      }
      return Read::Failed;
    }
    if (buffer.empty()) buffer.resize(kBufferBytes);
    while (bufferEnd < buffer.size()) {
      const ssize_t n = ::recv(from, buffer.data() + bufferEnd, buffer.size() - bufferEnd, 0);
      if (n > 0) {
        bufferEnd += size_t(n);
        *moved = true;
        continue;
      }
      if (n == 0) return Read::Ended;
      if (errno == EINTR) continue;
      return wouldBlock() ? Read::Open : Read::Failed;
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
    quint64 id = 0;
    int client = -1;
    int upstream = -1;
    Flow up;    // client to destination
    Flow down;  // destination to client
    Phase phase = Phase::Relaying;
    int gracefulCloseMs = 1000;
    Clock::time_point deadline;
    uint32_t clientEvents = 0;
    uint32_t upstreamEvents = 0;
    QObject* context = nullptr;
    std::function<void()> finished;

    ~Pair() {
      closeDescriptor(client);
      closeDescriptor(upstream);
    }
  };

  std::mutex mutex;
  int epoll = -1;
  int wake = -1;
  std::thread thread;
  bool stopping = false;
  quint64 lastId = 0;
  std::unordered_map<quint64, std::unique_ptr<Pair>> pairs;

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

  void watch(int fd, quint64 eventKey, uint32_t wanted, uint32_t* current) {
    if (wanted == *current) return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = eventKey;
    // A socket nothing is wanted of is taken out: a closed peer would keep reporting it.
    const int op = wanted == 0 ? EPOLL_CTL_DEL : *current == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    ::epoll_ctl(epoll, op, fd, &event);
    *current = wanted;
  }

  void updateInterest(Pair& pair) {
    const bool relaying = pair.phase == Pair::Phase::Relaying;
    const auto reads = [relaying](const Flow& flow) {
      return relaying && !flow.ended && flow.waiting() == 0;
    };
    const bool deliverDown = pair.phase != Pair::Phase::ToUpstream;
    const bool deliverUp = pair.phase != Pair::Phase::ToClient;
    uint32_t client = 0;
    uint32_t upstream = 0;
    if (reads(pair.up)) client |= EPOLLIN;
    if (reads(pair.down)) upstream |= EPOLLIN;
    if (deliverDown && pair.down.waiting() > 0) client |= EPOLLOUT;
    if (deliverUp && pair.up.waiting() > 0) upstream |= EPOLLOUT;
    watch(pair.client, key(pair.id, false), client, &pair.clientEvents);
    watch(pair.upstream, key(pair.id, true), upstream, &pair.upstreamEvents);
  }

  void enter(Pair& pair, Pair::Phase phase) {
    pair.phase = phase;
    pair.deadline = Clock::now() + std::chrono::milliseconds(pair.gracefulCloseMs);
  }

  // Moves what can move without waiting, a few rounds at most so that one busy relay does not
  // hold up the others (the sockets are reported again while they can still move bytes). False
  // when the relay is over.
  bool service(Pair& pair) {
    bool progress = true;
    for (int round = 0; progress && round < kRoundsPerEvent; ++round) {
      progress = false;
      if (pair.phase != Pair::Phase::ToUpstream) {
        const size_t before = pair.down.waiting();
        if (!pair.down.flush()) return false;  // the client failed: both close at once
        progress = progress || pair.down.waiting() < before;
        if (pair.phase == Pair::Phase::Relaying && pair.down.waiting() == 0 && !pair.down.ended) {
          const Flow::Read read = pair.down.fill(&progress);
          if (read != Flow::Read::Open) {
            pair.down.ended = true;
            enter(pair, Pair::Phase::ToClient);
            progress = true;
          }
        }
      }
      if (pair.phase != Pair::Phase::ToClient) {
        const size_t before = pair.up.waiting();
        if (!pair.up.flush()) {
          // The destination failed: what it sent still reaches the client.
          enter(pair, Pair::Phase::ToClient);
          progress = true;
          continue;
        }
        progress = progress || pair.up.waiting() < before;
        if (pair.phase == Pair::Phase::Relaying && pair.up.waiting() == 0 && !pair.up.ended) {
          const Flow::Read read = pair.up.fill(&progress);
          if (read != Flow::Read::Open) {
            pair.up.ended = true;
            enter(pair, Pair::Phase::ToUpstream);
            progress = true;
          }
        }
      }
    }
    switch (pair.phase) {
      case Pair::Phase::Relaying:
        break;
      case Pair::Phase::ToClient:
        if (pair.down.waiting() == 0) {
          ::shutdown(pair.client, SHUT_WR);
          Flow::discardInput(pair.client);
          return false;
        }
        break;
      case Pair::Phase::ToUpstream:
        if (pair.up.waiting() == 0) {
          ::shutdown(pair.upstream, SHUT_WR);
          Flow::discardInput(pair.upstream);
          return false;
        }
        break;
    }
    updateInterest(pair);
    return true;
  }

  // Closes the relay's sockets and tells its owner; the caller holds the lock.
  void finish(quint64 id) {
    const auto found = pairs.find(id);
    if (found == pairs.end()) return;
    std::unique_ptr<Pair> pair = std::move(found->second);
    pairs.erase(found);
    watch(pair->client, 0, 0, &pair->clientEvents);
    watch(pair->upstream, 0, 0, &pair->upstreamEvents);
    QObject* context = pair->context;
    std::function<void()> finished = std::move(pair->finished);
    pair.reset();
    // Posted under the lock: cancel() from the owner's destructor cannot pass it.
    QMetaObject::invokeMethod(context, std::move(finished), Qt::QueuedConnection);
  }

  int waitMs() {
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
      for (int i = 0; i < count; ++i) {
        const quint64 eventKey = events[i].data.u64;
        if (eventKey == kWakeKey) {
          quint64 drained = 0;
          while (::read(wake, &drained, sizeof drained) > 0) {
          }
          continue;
        }
        const auto found = pairs.find(eventKey >> 1);
        if (found == pairs.end()) continue;  // cancelled meanwhile
        if (!service(*found->second)) finish(eventKey >> 1);
      }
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
  pair->client = relay.client;
  pair->upstream = relay.upstream;
  if (!d->ensureRunning() || relay.client < 0 || relay.upstream < 0) return 0;
  for (const int fd : {relay.client, relay.upstream}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  pair->id = ++d->lastId;
  pair->gracefulCloseMs = relay.gracefulCloseMs;
  pair->context = context;
  pair->finished = std::move(finished);
  pair->up.from = pair->down.to = relay.client;
  pair->up.to = pair->down.from = relay.upstream;
  pair->up.head = std::move(relay.toUpstream);
  pair->down.head = std::move(relay.toClient);
  pair->up.openPipe();
  pair->down.openPipe();
  const quint64 id = pair->id;
  State::Pair& added = *pair;
  d->pairs.emplace(id, std::move(pair));
  d->updateInterest(added);
  return id;
}

void RelayThread::cancel(quint64 id) {
  std::lock_guard<std::mutex> lock(d->mutex);
  const auto found = d->pairs.find(id);
  if (found == d->pairs.end()) return;
  State::Pair& pair = *found->second;
  d->watch(pair.client, 0, 0, &pair.clientEvents);
  d->watch(pair.upstream, 0, 0, &pair.upstreamEvents);
  d->pairs.erase(found);
}

int RelayThread::activeRelays() const {
  std::lock_guard<std::mutex> lock(d->mutex);
  return int(d->pairs.size());
}

}  // namespace AppDns
