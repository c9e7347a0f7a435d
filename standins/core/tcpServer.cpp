/*
 * Accepts TCP connections on one thread and serves each accepted one on a detached thread that
 * runs handle(), with relay() copying bytes both ways between two sockets. The mutex guards the
 * set of open sockets and the thread count, through which stop() ends blocked threads and waits
 * for them. listen() must succeed before start(). An eventfd wakes the accept loop when the server
 * stops.
 */
#include "tcpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "coreSupport.h"

namespace standin {

namespace {

constexpr size_t kRelayBuffer = 256 * 1024;
// Both the pipe capacity asked for and the most one splice takes. The kernel may grant less; each
// round then moves fewer bytes.
constexpr int kPipeBytes = 1024 * 1024;

// Copies src to dst through a pipe with splice(), so the bytes never enter user space. Returns
// false when splice is not available for these descriptors and nothing was moved yet.
bool splicePump(int src, int dst) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  ::fcntl(pipeFds[1], F_SETPIPE_SZ, kPipeBytes);
  bool moved = false;
  bool ok = true;
  while (true) {
    ssize_t n = ::splice(src, nullptr, pipeFds[1], nullptr, kPipeBytes, SPLICE_F_MOVE);
    // End of stream closes only the sending side of dst, so the opposite direction can go on.
    if (n == 0) {
      ::shutdown(dst, SHUT_WR);
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // Falling back to the copying loop is possible only while no byte has left src.
      if (!moved && errno == EINVAL) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
      }
      ok = false;
      break;
    }
    moved = true;
    // The pipe must be emptied before the next read: this thread is its only reader, so filling a
    // full pipe would block forever.
    while (n > 0) {
      const ssize_t m =
          ::splice(pipeFds[0], nullptr, dst, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) {
        ok = false;
        break;
      }
      n -= m;
    }
    if (!ok) break;
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  // Shutting down both sockets also wakes the pump of the opposite direction. The descriptors stay
  // open for their owner to close.
  if (!ok) {
    ::shutdown(src, SHUT_RDWR);
    ::shutdown(dst, SHUT_RDWR);
  }
  return true;
}

// Copies src to dst until end of stream; a failure on either side ends both directions.
void pump(int src, int dst) {
  // True also covers a transfer that failed midway; splicePump has then already shut both sockets
  // down.
  if (splicePump(src, dst)) return;
  std::vector<char> buffer(kRelayBuffer);
  while (true) {
    const ssize_t n = ::recv(src, buffer.data(), buffer.size(), 0);
    if (n == 0) {
      ::shutdown(dst, SHUT_WR);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!sendAll(dst, buffer.data(), static_cast<size_t>(n))) break;
  }
  ::shutdown(src, SHUT_RDWR);
  ::shutdown(dst, SHUT_RDWR);
}

}  // namespace

TcpServer::~TcpServer() { stop(); }

bool TcpServer::listen(const std::string& host, int port, std::string& error) {
  listenFd_ = listenTcp(host, port, error);
  if (listenFd_ < 0) return false;
  host_ = host;
  port_ = boundPort(listenFd_);
  cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return true;
}

void TcpServer::start() {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// A second call returns at once. The accept thread is joined before the listening socket closes
// and before the sweep over open_, so no connection can be added after the sweep by that thread.
void TcpServer::stop() {
  if (listenFd_ < 0 && cancelFd_ < 0) return;
  stopping_ = true;
  if (cancelFd_ >= 0) {
    // The eventfd is never read, so it stays readable and the accept loop sees it even if it was
    // not yet in poll().
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(cancelFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  std::unique_lock<std::mutex> lock(mutex_);
  // Shut down rather than closed: blocked reads return, while the connection threads still own and
  // close the descriptors.
  for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  // Waiting releases the mutex, which the finishing threads need to untrack their sockets and
  // lower the count.
  idle_.wait(lock, [this] { return activeThreads_ == 0; });
  lock.unlock();
  if (cancelFd_ >= 0) ::close(cancelFd_);
  cancelFd_ = -1;
}

void TcpServer::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setNoDelay(fd);
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    if (activeThreads_ >= kMaxConnections) {
      ::close(fd);
      // One warning per full spell; full_ is cleared when a connection is next admitted.
      const bool first = !full_;
      full_ = true;
      lock.unlock();
      if (first)
        logLine(LogLevel::Warn, logTag(),
                "too many open connections (" + std::to_string(kMaxConnections) +
                    "); refusing new ones");
      continue;
    }
    full_ = false;
    // Registered and counted before the thread exists, so stop() cannot see zero while a
    // connection is about to start.
    open_.insert(fd);
    ++activeThreads_;
    std::thread([this, fd] { runConnection(fd); }).detach();
  }
}

void TcpServer::runConnection(int fd) {
  handle(fd);
  untrackAndClose(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  --activeThreads_;
  // Notify under the lock: stop() may destroy this object as soon as it sees zero.
  idle_.notify_all();
}

void TcpServer::track(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.insert(fd);
  // The sweep in stop() may already have passed, so a socket added late is shut down here.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void TcpServer::untrackAndClose(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erased before closing, because the kernel may reuse the number at once and the erase would
    // then drop another connection's entry.
    open_.erase(fd);
  }
  ::close(fd);
}

// Returns once both directions have ended; the caller still has to close a and b.
void TcpServer::relay(int a, int b) {
  std::thread back([a, b] { pump(b, a); });
  pump(a, b);
  back.join();
}

}  // namespace standin
