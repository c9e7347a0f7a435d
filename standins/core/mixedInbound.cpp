#include "mixedInbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "coreSupport.h"

namespace standin {

namespace {

constexpr int kDialTimeoutMs = 10000;
constexpr size_t kMaxHeader = 64 * 1024;

bool readExact(int fd, void* out, size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A silent client must not pin a thread for ever during the handshake.
void setReceiveTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void sendText(int fd, const std::string& text) { sendAll(fd, text.data(), text.size()); }

void sendHttpError(int fd, const char* status) {
  sendText(
      fd, std::string("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// "host:port" or "[v6]:port" with a default port when none is given.
bool parseAuthority(const std::string& authority, int defaultPort, std::string& host, int& port) {
  std::string text = authority;
  const size_t at = text.rfind('@');
  if (at != std::string::npos) text = text.substr(at + 1);
  Endpoint ep;
  if (splitHostPort(text, ep)) {
    host = ep.host;
    port = ep.port;
  } else {
    if (text.find(':') != std::string::npos && text.front() != '[') return false;
    host = text;
    if (!host.empty() && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    port = defaultPort;
  }
  return !host.empty() && port > 0 && port <= 65535;
}

// Both ends of a TCP connection, as one end sees them.
struct Connection {
  sockaddr_storage local{};
  sockaddr_storage peer{};

  static Connection of(int fd) {
    Connection out;
    socklen_t length = sizeof out.local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.local), &length);
    length = sizeof out.peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&out.peer), &length);
    return out;
  }
  // As the other end sees it.
  Connection reversed() const { return {peer, local}; }
  std::string key() const { return endpointText(local) + ">" + endpointText(peer); }

  static std::string endpointText(const sockaddr_storage& address) {
    const int port = address.ss_family == AF_INET
                         ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
                         : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return textOf(ipAddressOf(address)) + "/" + std::to_string(port);
  }
};

// The connections this core has dialled and not yet closed, across its inbounds. They belong to
// the program's process: a client that is one of them is the core itself, relayed back into an
// inbound. A connection is known by both ends, since a local port may serve several, as they were
// when it was dialled (a closed peer has none).
class OwnDials {
 public:
  void note(int fd) {
    const std::string key = Connection::of(fd).key();
    std::lock_guard<std::mutex> lock(mutex_);
    keys_[fd] = key;
    dialled_.insert(key);
  }
  void forget(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = keys_.find(fd);
    if (entry == keys_.end()) return;
    dialled_.erase(entry->second);
    keys_.erase(entry);
  }
  bool contains(const Connection& connection) {
    const std::string key = connection.key();
    std::lock_guard<std::mutex> lock(mutex_);
    return dialled_.count(key) != 0;
  }

 private:
  std::mutex mutex_;
  std::map<int, std::string> keys_;
  std::set<std::string> dialled_;
};

OwnDials& ownDials() {
  static OwnDials dials;
  return dials;
}

std::string ownExecutable() {
  static const std::string path = [] {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

}  // namespace

void MixedInbound::handle(int fd) {
  setReceiveTimeout(fd, 60);
  unsigned char first = 0;
  if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
  if (first == 0x05)
    serveSocks5(fd);
  else
    serveHttp(fd);
}

int MixedInbound::dial(int fd, const std::string& host, int port) {
  const Connection client = Connection::of(fd);
  const std::string destination = host + ":" + std::to_string(port);
  const auto lookUp = [this](const std::string& name, std::vector<sockaddr_storage>& out,
                             std::string& error) {
    return lookUpHost(name, kDialTimeoutMs, cancelFd(), out, error);
  };
  // Asked once the client has sent its request, which a connection this core dialled sends only
  // after the dial below has noted it.
  const std::string process = ownDials().contains(client.reversed()) ? ownExecutable() : "";
  RouteDecision route = router_->route({tag_, ipAddressOf(client.peer), host, process}, lookUp);
  if (route.refusingRule >= 0) {
    logLine(LogLevel::Info, logTag(),
            "connection from " + textOf(ipAddressOf(client.peer)) + " to " + destination +
                " rejected by rule[" + std::to_string(route.refusingRule) + "]");
    return kRefused;
  }
  std::string error = route.failure;
  if (!route.resolved) lookUp(host, route.addresses, error);
  const int upstream = route.addresses.empty() ? -1
                                               : connectTcp(route.addresses, host, port,
                                                            kDialTimeoutMs, cancelFd(), error);
  if (upstream < 0) {
    logLine(LogLevel::Error, logTag(), "connection to " + destination + " failed: " + error);
    return -1;
  }
  track(upstream);
  ownDials().note(upstream);
  logLine(LogLevel::Info, logTag(), "inbound connection to " + destination);
  return upstream;
}

void MixedInbound::release(int upstream) {
  ownDials().forget(upstream);
  untrackAndClose(upstream);
}

void MixedInbound::serveSocks5(int fd) {
  unsigned char hello[2];
  if (!readExact(fd, hello, 2)) return;
  unsigned char methods[255];
  if (!readExact(fd, methods, hello[1])) return;
  if (std::find(methods, methods + hello[1], 0x00) == methods + hello[1]) {
    const unsigned char refuse[2] = {0x05, 0xFF};
    sendAll(fd, reinterpret_cast<const char*>(refuse), 2);
    return;
  }
  const unsigned char accept[2] = {0x05, 0x00};
  if (!sendAll(fd, reinterpret_cast<const char*>(accept), 2)) return;

  unsigned char head[4];
  if (!readExact(fd, head, 4) || head[0] != 0x05) return;
  std::string host;
  if (head[3] == 0x01) {
    unsigned char a[4];
    if (!readExact(fd, a, 4)) return;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, text, sizeof text);
    host = text;
  } else if (head[3] == 0x04) {
    unsigned char a[16];
    if (!readExact(fd, a, 16)) return;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, text, sizeof text);
    host = text;
  } else if (head[3] == 0x03) {
    unsigned char len = 0;
    if (!readExact(fd, &len, 1)) return;
    host.resize(len);
    if (!readExact(fd, host.data(), len)) return;
  } else {
    const unsigned char reply[10] = {0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    sendAll(fd, reinterpret_cast<const char*>(reply), sizeof reply);
    return;
  }
  unsigned char portBytes[2];
  if (!readExact(fd, portBytes, 2)) return;
  const int port = (portBytes[0] << 8) | portBytes[1];

  unsigned char reply[10] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  if (head[1] != 0x01) {  // only CONNECT; no UDP relay here
    reply[1] = 0x07;
    sendAll(fd, reinterpret_cast<const char*>(reply), sizeof reply);
    return;
  }
  const int upstream = dial(fd, host, port);
  if (upstream < 0) {
    reply[1] = upstream == kRefused ? 0x02 : 0x05;  // not allowed by the rules, or refused
    sendAll(fd, reinterpret_cast<const char*>(reply), sizeof reply);
    return;
  }
  if (sendAll(fd, reinterpret_cast<const char*>(reply), sizeof reply)) {
    setReceiveTimeout(fd, 0);
    relay(fd, upstream);
  }
  release(upstream);
}

void MixedInbound::serveHttp(int fd) {
  std::string data;
  size_t headerEnd = std::string::npos;
  char buffer[4096];
  while (headerEnd == std::string::npos) {
    if (data.size() > kMaxHeader) {
      sendHttpError(fd, "431 Request Header Fields Too Large");
      return;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.append(buffer, static_cast<size_t>(n));
    headerEnd = data.find("\r\n\r\n");
  }
  const std::string head = data.substr(0, headerEnd + 2);  // keeps the last header's CRLF
  const std::string rest = data.substr(headerEnd + 4);
  const size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) {
    sendHttpError(fd, "400 Bad Request");
    return;
  }
  const std::string method = requestLine.substr(0, sp1);
  const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = requestLine.substr(sp2 + 1);

  std::string host;
  int port = 0;
  if (method == "CONNECT") {
    if (!parseAuthority(target, 443, host, port)) {
      sendHttpError(fd, "400 Bad Request");
      return;
    }
    const int upstream = dial(fd, host, port);
    if (upstream < 0) {
      sendHttpError(fd, upstream == kRefused ? "403 Forbidden" : "502 Bad Gateway");
      return;
    }
    if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n", 39) &&
        (rest.empty() || sendAll(upstream, rest.data(), rest.size()))) {
      setReceiveTimeout(fd, 0);
      relay(fd, upstream);
    }
    release(upstream);
    return;
  }

  // Absolute-URI request: forward it in origin form, one request per connection.
  if (lower(target.substr(0, 7)) != "http://") {
    sendHttpError(fd, "400 Bad Request");
    return;
  }
  const size_t pathStart = target.find_first_of("/?", 7);
  const std::string authority =
      target.substr(7, pathStart == std::string::npos ? std::string::npos : pathStart - 7);
  std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
  if (path.front() == '?') path.insert(0, "/");
  if (!parseAuthority(authority, 80, host, port)) {
    sendHttpError(fd, "400 Bad Request");
    return;
  }
  std::string forwarded = method + " " + path + " " + version + "\r\n";
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    const size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::string name = lower(line.substr(0, line.find(':')));
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
        name == "keep-alive")
      continue;
    forwarded += line + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n";
  const int upstream = dial(fd, host, port);
  if (upstream < 0) {
    sendHttpError(fd, upstream == kRefused ? "403 Forbidden" : "502 Bad Gateway");
    return;
  }
  if (sendAll(upstream, forwarded.data(), forwarded.size()) &&
      (rest.empty() || sendAll(upstream, rest.data(), rest.size()))) {
    setReceiveTimeout(fd, 0);
    relay(fd, upstream);
  }
  release(upstream);
}

}  // namespace standin
