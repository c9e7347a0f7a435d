#include "dns/relayThreads.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/signalStack.h"

namespace AppDns {

namespace {

// Per direction: the most bytes read and not yet written, which bounds what a slow reader makes
// the relay hold. Copying through a buffer this size moves more than splicing through a pipe:
// each side's pages are freed as soon as the next hop has them, so they stay in the cache.
constexpr size_t kBufferBytes = 1048576;
// What one blocking read takes on the thread's own stack; a read that fills it goes on into a
// pooled buffer of the size above, so a small flow needs none.
constexpr size_t kChunkBytes = 65536;
// Buffers kept for the next flow that has bytes to move.
constexpr size_t kSpareBuffers = 4;

using Clock = std::chrono::steady_clock;

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Empties a socket that is about to be closed, so the close sends no reset (a bounded amount:
// a peer that keeps sending gets its reset).
void discardInput(int fd) {
  char sink[16384];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

using Buffer = std::unique_ptr<char[]>;

// The relays' buffers: a direction holds one only while it moves a bulk of bytes, so an idle
// connection (a kept-alive one after a download) costs none.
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

// One relayed connection and its two threads, one per direction. Each blocks in a read of its
// own source and writes what it read before reading again, so a direction holds at most one
// buffer of bytes; the two meet only when the relay ends.
struct Worker {
  enum class Phase {
    Relaying,
    ToClient,    // the destination ended: deliver what it sent, then close
    ToUpstream,  // the client ended: deliver what it sent, then close
  };

  std::mutex mutex;
  int client = -1;  // open until both threads have left
  int upstream = -1;
  int gracefulCloseMs = 1000;
  BufferPool* pool = nullptr;
  Phase phase = Phase::Relaying;  // under `mutex`
  Clock::time_point deadline;     // of a closing relay, under `mutex`
  std::atomic<bool> over{false};  // the relay has ended: both threads leave
  bool cancelled = false;         // under `mutex`
  int running = 0;                // threads still in the relay, under `mutex`
  QObject* context = nullptr;
  std::function<void()> finished;

  ~Worker() {
    closeDescriptor(client);
    closeDescriptor(upstream);
  }

  // Ends the relay: every read, write and wait of both threads returns at once. The descriptors
  // stay open (their numbers cannot be reused under a thread) until the last thread leaves.
  void stop() {
    if (over.exchange(true)) return;
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }

  void enter(Phase next) {
    std::lock_guard<std::mutex> lock(mutex);
    if (phase != Phase::Relaying) return;
    phase = next;
    deadline = Clock::now() + std::chrono::milliseconds(gracefulCloseMs);
  }

  // How long a blocked write may wait: for ever while relaying, the rest of the grace period
  // once the relay closes.
  int waitMs() {
    std::lock_guard<std::mutex> lock(mutex);
    if (phase == Phase::Relaying) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<qint64>(left.count(), 0, 60000));
  }

  // Writes all of `data` to `to`; false when `to` failed or the relay ended. While a full socket
  // holds the write up, the end of `from` is watched for, which starts the grace period.
  bool sendAll(int to, int from, bool down, const char* data, size_t size) {
    bool fromEnded = false;
    while (size > 0) {
      if (over) return false;
      const ssize_t n = ::send(to, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        size -= size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !wouldBlock()) return false;
      const int timeout = waitMs();
      if (timeout == 0) {
        // The closing relay could not deliver in time.
        stop();
        return false;
      }
      pollfd ends[2] = {{to, POLLOUT, 0}, {fromEnded ? -1 : from, POLLRDHUP, 0}};
      if (::poll(ends, 2, timeout) > 0 && ends[1].revents != 0) {
        fromEnded = true;
        enter(down ? Phase::ToClient : Phase::ToUpstream);
      }
    }
    return true;
  }

  // The source of a direction reached its end or failed, and everything read from it was
  // written: the other end gets the close, and the relay is over.
  void finish(int to) {
    ::shutdown(to, SHUT_WR);
    discardInput(to);
    stop();
  }

  void relay(bool down, QByteArray head) {
    const int from = down ? upstream : client;
    const int to = down ? client : upstream;
    const auto writeFailed = [&] {
      if (down) {
        stop();  // the client failed: both close at once
        return;
      }
      // The destination failed: what it sent still reaches the client. The other direction's
      // wait for the destination ends at once; a write it has started may finish.
      enter(Phase::ToClient);
      ::shutdown(upstream, SHUT_RD);
    };
    if (!head.isEmpty() && !sendAll(to, from, down, head.constData(), size_t(head.size()))) {
      writeFailed();
      return;
    }
    head = QByteArray();
    char chunk[kChunkBytes];
    while (!over) {
      const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
      if (over) return;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        finish(to);
        return;
      }
      // A full read means more is waiting (a bulk transfer): gather it in one larger write.
      Buffer buffer;
      const char* data = chunk;
      size_t size = size_t(n);
      bool ended = false;
      if (size == sizeof chunk) {
        buffer = pool->take();
        std::memcpy(buffer.get(), chunk, size);
        data = buffer.get();
        while (size < kBufferBytes) {
          const ssize_t more = ::recv(from, buffer.get() + size, kBufferBytes - size, MSG_DONTWAIT);
          if (more > 0) {
            size += size_t(more);
            continue;
          }
          if (more < 0 && errno == EINTR) continue;
          // The end or a failure is reported once: it ends the direction after this write.
          ended = more == 0 || !wouldBlock();
          break;
        }
      }
      const bool written = sendAll(to, from, down, data, size);
      pool->give(std::move(buffer));
      if (over) return;
      if (!written) {
        writeFailed();
        return;
      }
      if (ended) {
        finish(to);
        return;
      }
    }
  }
};

}  // namespace

struct RelayThreads::State {
  mutable std::mutex mutex;
  BufferPool buffers;
  quint64 lastId = 0;
  std::unordered_map<quint64, std::shared_ptr<Worker>> workers;
  // Threads of cancelled relays not yet out of the relay, under `mutex` (for a moment below 0
  // when one leaves before cancel() has counted it); `leftCancelled` tells each that leaves.
  int cancelledThreads = 0;
  std::condition_variable leftCancelled;

  void forget(quint64 id) {
    std::lock_guard<std::mutex> lock(mutex);
    workers.erase(id);
  }

  // One direction's thread; the last of the two to leave closes the descriptors and reports.
  // A direction leaves having ended the relay, except after the destination failed a write:
  // then the other one still delivers what it holds.
  void run(quint64 id, const std::shared_ptr<Worker>& worker, bool down, QByteArray head) {
    // Named so that top and perf show where the proxy's bytes cost time.
    pthread_setname_np(pthread_self(), "tavlo-relay");
    worker->relay(down, std::move(head));
    leave(id, worker);
  }

  void leave(quint64 id, const std::shared_ptr<Worker>& worker) {
    bool last = false;
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(worker->mutex);
      cancelled = worker->cancelled;
      last = --worker->running == 0;
      if (last) {
        closeDescriptor(worker->client);
        closeDescriptor(worker->upstream);
        // Posted under the lock: cancel() from the owner's destructor cannot pass it.
        if (!cancelled) {
          QMetaObject::invokeMethod(worker->context, std::move(worker->finished),
                                    Qt::QueuedConnection);
        }
      }
    }
    if (last) forget(id);
    if (cancelled) {
      std::lock_guard<std::mutex> lock(mutex);
      --cancelledThreads;
      leftCancelled.notify_all();
    }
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
  worker->client = relay.client;
  worker->upstream = relay.upstream;
  if (relay.client < 0 || relay.upstream < 0) return 0;
  for (const int fd : {relay.client, relay.upstream}) {
    // Reads block (a small round trip then wakes the thread straight from the socket, on the
    // CPU of the writer that woke it); writes never do.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Each end already chose how it coalesces its writes; the relay passes them on at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  worker->gracefulCloseMs = relay.gracefulCloseMs;
  worker->pool = &d->buffers;
  worker->context = context;
  worker->finished = std::move(finished);
  worker->running = 2;
  quint64 id = 0;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    id = ++d->lastId;
    d->workers.emplace(id, worker);
  }
  try {
    std::thread([state = d.get(), id, worker, head = std::move(relay.toUpstream)]() mutable {
      useAlternateSignalStack();
      state->run(id, worker, false, std::move(head));
    }).detach();
  } catch (const std::system_error&) {
    d->forget(id);
    return 0;
  }
  try {
    std::thread([state = d.get(), id, worker, head = std::move(relay.toClient)]() mutable {
      useAlternateSignalStack();
      state->run(id, worker, true, std::move(head));
    }).detach();
  } catch (const std::system_error&) {
    // The other direction sees the relay end and reports it.
    worker->stop();
    d->leave(id, worker);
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
  int running = 0;
  {
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->cancelled = true;
    running = worker->running;
  }
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->cancelledThreads += running;
  }
  worker->stop();
}

bool RelayThreads::waitForCancelled(int budgetMs) {
  std::unique_lock<std::mutex> lock(d->mutex);
  return d->leftCancelled.wait_for(lock, std::chrono::milliseconds(budgetMs),
                                   [this] { return d->cancelledThreads <= 0; });
}

int RelayThreads::cancelledThreads() const {
  std::lock_guard<std::mutex> lock(d->mutex);
  return std::max(0, d->cancelledThreads);
}

int RelayThreads::activeRelays() const {
  std::lock_guard<std::mutex> lock(d->mutex);
  return int(d->workers.size());
}

}  // namespace AppDns
