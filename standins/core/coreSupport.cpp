/*
 * Prints filtered log lines to stdout, reads the test knobs, and opens, resolves and connects TCP
 * sockets. The log level and the timestamp flag are process-wide atomics: configureLog sets them,
 * later log calls read them, and before that Info with timestamps applies. An outgoing connection
 * takes two steps: lookUpHost turns a host into addresses with port 0, then connectTcp fills in
 * the port and tries them in order. Both take a descriptor that ends the wait early once it is
 * readable, so a stop need not sit out the time-out.
 */
#include "coreSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

namespace standin {

namespace {

std::mutex gLogMutex;
std::atomic<int> gLogLevel{static_cast<int>(LogLevel::Info)};
std::atomic<bool> gLogTimestamp{true};

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Fatal:
      return "FATAL";
    case LogLevel::Panic:
      return "PANIC";
    default:
      return "";
  }
}

// Assembles the whole line before taking the lock, so threads contend only for the write. With
// timestamps on, the line reads as offset, date, time, level, then the tag with a colon if there
// is one, then the message.
void printLine(LogLevel level, const std::string& tag, const std::string& message) {
  std::string line;
  if (gLogTimestamp.load()) {
    char stamp[48];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // UTC is required here because the format string below prints a fixed +0000 offset.
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "+0000 %Y-%m-%d %H:%M:%S ", &tm);
    line += stamp;
  }
  line += levelName(level);
  line += ' ';
  if (!tag.empty()) line += tag + ": ";
  line += message;
  line += '\n';
  // One write per line: the program captures stdout through a pipe and splits on line feeds.
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // A piped stdout is fully buffered, so without the flush a reader would see lines late.
  std::fflush(stdout);
}

std::string errnoText(int err) { return std::strerror(err); }

// Accepts address literals and "localhost" without asking a resolver, so it cannot block. An empty
// host means every IPv4 interface. IPv4 is tried before IPv6, and any other name gives false.
bool fillAddress(const std::string& host, int port, sockaddr_storage& storage, socklen_t& len) {
  std::memset(&storage, 0, sizeof storage);
  const std::string h = host.empty() ? std::string("0.0.0.0") : host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  if (h == "localhost") return fillAddress("127.0.0.1", port, storage, len);
  return false;
}

}  // namespace

void configureLog(const Json& logSection) {
  // A name not matched below, "info" included, keeps this default.
  LogLevel level = LogLevel::Info;
  const std::string name = logSection["level"].toString();
  if (name == "trace")
    level = LogLevel::Trace;
  else if (name == "debug")
    level = LogLevel::Debug;
  else if (name == "warn")
    level = LogLevel::Warn;
  else if (name == "error")
    level = LogLevel::Error;
  else if (name == "fatal")
    level = LogLevel::Fatal;
  else if (name == "panic")
    level = LogLevel::Panic;
  // Tested after the name so that "disabled" wins over whatever level was given.
  if (logSection["disabled"].toBool(false)) level = LogLevel::Disabled;
  gLogLevel = static_cast<int>(level);
  gLogTimestamp = logSection["timestamp"].toBool(true);
}

void logLine(LogLevel level, const std::string& tag, const std::string& message) {
  // Relies on the order of the LogLevel values: with Warn (3) set, Info (2) is dropped and Error
  // (4) passes. Disabled is the highest, so it drops even Panic.
  if (static_cast<int>(level) < gLogLevel.load()) return;
  printLine(level, tag, message);
}

void logAlways(LogLevel level, const std::string& tag, const std::string& message) {
  printLine(level, tag, message);
}

void logLifecycle(const std::string& tag, const std::string& message) {
  logAlways(LogLevel::Info, tag, message);
}

// Returns an empty object when the variable is unset or empty, or the file cannot be opened,
// cannot be parsed or holds no object, so callers can look up members without checking first.
Json readKnobs() {
  const char* path = std::getenv("TAVLO_STANDIN_CORE_KNOBS");
  if (path == nullptr || *path == '\0') return Json(Json::Object{});
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json(Json::Object{});
  std::stringstream text;
  text << in.rdbuf();
  Json knobs;
  std::string error;
  if (!Json::parse(text.str(), knobs, error) || !knobs.isObject()) {
    logLine(LogLevel::Warn, "standin", "ignoring unreadable knobs file: " + error);
    return Json(Json::Object{});
  }
  return knobs;
}

void recordEvent(const Json& knobs, const Json& event) {
  const std::string path = knobs["recordFile"].toString();
  if (path.empty()) return;
  static std::mutex recordMutex;
  // Keeps lines from concurrent threads whole. The stream is declared after the lock and so is
  // closed, and flushed, before the lock is released.
  std::lock_guard<std::mutex> lock(recordMutex);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << event.dump() << '\n';
}

void sleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Writes to the result only on success; after a failure it keeps its earlier values. An empty host
// is accepted, so ":80" gives "" and 80.
bool splitHostPort(const std::string& text, Endpoint& out) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // For "[::1]:80" the bracket closes at index 4 and the colon must be at 5, which leaves host
    // "::1" and port "80".
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A bare IPv6 address is ambiguous: "::1:80" would split into "::1" and "80", so it must be
    // written in brackets.
    if (host.find(':') != std::string::npos) return false;
  }
  // At most five digits keeps the atoi below within 99999, so it cannot overflow before the range
  // check. Port 0 passes.
  if (port.empty() || port.size() > 5) return false;
  for (const char c : port)
    if (c < '0' || c > '9') return false;
  const int value = std::atoi(port.c_str());
  if (value > 65535) return false;
  out.host = host;
  out.port = value;
  return true;
}

// Returns a blocking socket that the caller must close. With port 0 the kernel picks a free port,
// which boundPort can then report.
int listenTcp(const std::string& host, int port, std::string& error) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  const std::string where = "listen tcp " + host + ":" + std::to_string(port);
  if (!fillAddress(host, port, addr, len)) {
    error = where + ": invalid listen address";
    return -1;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = where + ": socket: " + errnoText(errno);
    return -1;
  }
  // Lets a restarted listener bind its port while old connections linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // The text is built before the close, which may overwrite errno.
    error = where + ": bind: " + errnoText(errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 512) != 0) {
    error = where + ": listen: " + errnoText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

namespace {

// One name lookup on a thread of its own, which the asking thread may abandon: getaddrinfo
// cannot be interrupted, and a stop must not wait for a resolver that never answers. Whichever
// side lets go last releases the answer.
struct Lookup {
  // Guards the done flag, the result code and the list. The descriptor is set before the thread
  // starts and does not change afterwards.
  std::mutex mutex;
  bool done = false;
  int rc = EAI_AGAIN;
  addrinfo* list = nullptr;
  int readyFd = -1;

  // Runs when the last shared_ptr goes. The list is still set here only if the asking thread gave
  // up before taking it.
  ~Lookup() {
    if (list != nullptr) ::freeaddrinfo(list);
    if (readyFd >= 0) ::close(readyFd);
  }
};

bool isAddressLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Resolves a name within `timeoutMs`, giving up when `cancelFd` becomes readable. Returns the
// getaddrinfo code (EAI_CANCELED, EAI_AGAIN on time-out) and, on 0, a list the caller frees.
int resolve(const std::string& host, int timeoutMs, int cancelFd, addrinfo** out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  auto lookup = std::make_shared<Lookup>();
  lookup->readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookup->readyFd < 0) return EAI_SYSTEM;
  try {
    // The thread captures copies and its own share of the Lookup, so a late answer still finds
    // valid memory and an open descriptor after the caller has left.
    std::thread([lookup, host, hints] {
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &list);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->done = true;
      lookup->rc = rc;
      lookup->list = list;
      const uint64_t one = 1;
      // Written under the mutex after done is set, so a caller woken by this descriptor finds done
      // true once it gets the lock.
      [[maybe_unused]] const ssize_t written = ::write(lookup->readyFd, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    return EAI_SYSTEM;
  }
  pollfd fds[2] = {{lookup->readyFd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
  const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeoutMs);
  std::lock_guard<std::mutex> lock(lookup->mutex);
  // Decides by done, not by what poll reported, so an answer that arrives together with a cancel
  // or time-out is still used. If done is false and poll counted a ready descriptor, it can only
  // be the cancel one.
  if (!lookup->done) return n > 0 ? EAI_CANCELED : EAI_AGAIN;
  *out = lookup->list;
  // Ownership passes to the caller; without this the destructor would free the list a second time.
  lookup->list = nullptr;
  return lookup->rc;
}

}  // namespace

bool lookUpHost(const std::string& host, int timeoutMs, int cancelFd,
                std::vector<sockaddr_storage>& out, std::string& error) {
  out.clear();
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  // Limits the first call to numeric forms, so it does no name lookup and can run on this thread.
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "0", &numeric, &list);
  // The system parser takes "127.1" but inet_pton does not, so such a host is refused here instead
  // of being connected to.
  if (rc == 0 && !isAddressLiteral(host)) {
    ::freeaddrinfo(list);
    error = "lookup " + host + ": no such host";
    return false;
  }
  if (rc != 0) rc = resolve(host, timeoutMs, cancelFd, &list);
  if (rc != 0) {
    error = "lookup " + host + ": " +
            (rc == EAI_CANCELED ? std::string("operation was canceled") : gai_strerror(rc));
    return false;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // connectTcp treats anything that is not AF_INET as IPv6, so other families must not get into
    // the list.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
    out.push_back(address);
  }
  ::freeaddrinfo(list);
  if (out.empty()) error = "lookup " + host + ": no address";
  return !out.empty();
}

int connectTcp(const std::vector<sockaddr_storage>& addresses, const std::string& host, int port,
               int timeoutMs, int cancelFd, std::string& error) {
  const std::string where = "dial tcp " + host + ":" + std::to_string(port);
  error = where + ": no address";
  // Iterates over copies, so setting the port leaves the caller's list unchanged. The time-out
  // applies to each address: three silent ones at 1000 ms can take about 3 seconds. After failures
  // the error text describes the last attempt that recorded one.
  for (sockaddr_storage address : addresses) {
    socklen_t length = sizeof(sockaddr_in6);
    if (address.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(address).sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof(sockaddr_in);
    } else {
      reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(static_cast<uint16_t>(port));
    }
    // Non-blocking so that connect returns at once and the poll below can bound the wait.
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
        const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeoutMs);
        if (n == 0) {
          err = ETIMEDOUT;
        } else if (n < 0) {
          err = errno;
        } else if (cancelFd >= 0 && (fds[1].revents & POLLIN)) {
          err = ECANCELED;
        } else {
          // A writable socket only means the attempt has ended; SO_ERROR tells whether it
          // succeeded, with 0 for connected.
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err == 0) {
      // Back to blocking mode, because sendAll treats EAGAIN from a full send buffer as a failure.
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      setNoDelay(fd);
      return fd;
    }
    error = where + ": " + errnoText(err);
    ::close(fd);
    // A cancel ends the whole dial, while other errors move on to the next address.
    if (err == ECANCELED) break;
  }
  return -1;
}

// Loops because send may take only part of the data. On false, some bytes may already have been
// sent.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // With MSG_NOSIGNAL a closed peer gives an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Turns off Nagle's algorithm so small writes go out without waiting for earlier ones to be
// acknowledged. A failure is ignored, as the connection works without it.
void setNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace standin
