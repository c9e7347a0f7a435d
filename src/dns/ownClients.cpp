#include "dns/ownClients.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QNetworkProxy>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace AppDns {

namespace {

struct Note {
  int fd = -1;
  // The socket itself: its descriptor's number may be closed and reused meanwhile.
  dev_t device = 0;
  ino_t inode = 0;
  sockaddr_in server{};
};

// Kept to the program's end: Qt Network may connect while static objects are destroyed.
struct Registry {
  std::mutex mutex;
  std::vector<sockaddr_in> servers;
  // By the client's address: only one socket can be bound to it at a time.
  std::unordered_map<quint64, Note> notes;
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// Past this many notes, each new one first drops those whose socket has gone (a connection that
// failed before the proxy accepted it leaves its note behind).
constexpr size_t kSweepAt = 64;

quint64 keyOf(const sockaddr_in& address) {
  return (quint64(address.sin_addr.s_addr) << 16) | address.sin_port;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool isSocket(const Note& note) {
  struct stat info {};
  return ::fstat(note.fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == note.device &&
         info.st_ino == note.inode;
}

// Whether the noted socket holds the other end of the connection from `peer` to `server` now.
// Its identity is checked last: a descriptor that names the noted socket then named it during
// the address checks too, since a closed socket never comes back under any number.
bool holdsOtherEnd(const Note& note, const sockaddr_in& peer, const sockaddr_in& server) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t length = sizeof local;
  if (::getsockname(note.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      !sameAddress(local, peer)) {
    return false;
  }
  length = sizeof remote;
  if (::getpeername(note.fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0 ||
      !sameAddress(remote, server)) {
    return false;
  }
  return sameAddress(note.server, server) && isSocket(note);
}

bool isWatched(const sockaddr_in& destination) {
  Registry& state = registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  return std::any_of(state.servers.begin(), state.servers.end(),
                     [&](const sockaddr_in& server) { return sameAddress(server, destination); });
}

bool isQtNetwork(const void* code) {
  // A function of Qt Network: the program is position-independent, as Qt requires, so its
  // address is the library's own.
  static const void* const library = [] {
    Dl_info info{};
    return ::dladdr(reinterpret_cast<void*>(&QNetworkProxy::applicationProxy), &info) != 0
               ? info.dli_fbase
               : nullptr;
  }();
  Dl_info info{};
  return library != nullptr && ::dladdr(code, &info) != 0 && info.dli_fbase == library;
}

// Binds a stream socket that is about to connect to `server` (unless it is bound already) and
// notes it under its address.
void note(int fd, const sockaddr_in& server) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return;
  // Qt calls connect() again to learn how a connection that was in progress ended.
  sockaddr_in peer{};
  length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return;
  sockaddr_in local{};
  length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return;
  }
  if (local.sin_port == 0) {
    // The connection's own source address, with a port taken now instead of at connect().
    local = sockaddr_in{};
    local.sin_family = AF_INET;
    local.sin_addr = server.sin_addr;
    length = sizeof local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return;  // then it connects unnoted, as any other client
    }
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  Registry& state = registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.notes.size() >= kSweepAt) {
    for (auto it = state.notes.begin(); it != state.notes.end();) {
      it = isSocket(it->second) ? std::next(it) : state.notes.erase(it);
    }
  }
  state.notes[keyOf(local)] = Note{fd, info.st_dev, info.st_ino, server};
}

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

ConnectFunction systemConnect() {
  static const auto function = reinterpret_cast<ConnectFunction>(::dlsym(RTLD_NEXT, "connect"));
  return function;
}

}  // namespace

void OwnClients::watch(const sockaddr_in& server) {
  Registry& state = registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.servers.push_back(server);
}

void OwnClients::unwatch(const sockaddr_in& server) {
  Registry& state = registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  const auto found = std::find_if(state.servers.begin(), state.servers.end(),
                                  [&](const sockaddr_in& s) { return sameAddress(s, server); });
  if (found != state.servers.end()) state.servers.erase(found);
  for (auto it = state.notes.begin(); it != state.notes.end();) {
    it = sameAddress(it->second.server, server) ? state.notes.erase(it) : std::next(it);
  }
}

QString OwnClients::interpositionProblem() {
  void* const found = ::dlsym(RTLD_DEFAULT, "connect");
  if (found == reinterpret_cast<void*>(&::connect)) return {};
  Dl_info info{};
  const QString owner = found != nullptr && ::dladdr(found, &info) != 0 && info.dli_fname
                            ? QString::fromLocal8Bit(info.dli_fname)
                            : QStringLiteral("nobody");
  return QStringLiteral("connect() is %1's, not the program's").arg(owner);
}

std::vector<bool> OwnClients::recognise(const sockaddr_in& server,
                                        const std::vector<sockaddr_in>& peers) {
  std::vector<bool> own(peers.size(), false);
  Registry& state = registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto found = state.notes.find(keyOf(peers[i]));
    if (found == state.notes.end()) continue;
    own[i] = holdsOtherEnd(found->second, peers[i], server);
    state.notes.erase(found);
  }
  return own;
}

}  // namespace AppDns

// Every connect() of the process comes here (the program's definition takes the place of the C
// library's for the libraries it loads); it only notes Qt Network's connections to a watched
// proxy, then connects as the C library does.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  const void* caller = __builtin_return_address(0);
  if (address != nullptr && length >= socklen_t(sizeof(sockaddr_in)) &&
      address->sa_family == AF_INET) {
    sockaddr_in destination{};
    std::memcpy(&destination, address, sizeof destination);
    if (AppDns::isWatched(destination) && AppDns::isQtNetwork(caller)) {
      AppDns::note(fd, destination);
    }
  }
  if (const AppDns::ConnectFunction function = AppDns::systemConnect()) {
    return function(fd, address, length);
  }
  return int(::syscall(SYS_connect, fd, address, length));
}
