/*
 * Answers two questions: whether the process holds more than its real user's rights, and whether a
 * session bus address may be used in such a run. isElevated() reads kernel state afresh on each
 * call until dropElevation() succeeds and sets the shared flag, which from then on decides the
 * answer. An address passes through three stages in checkedSessionBusAddress(): it is parsed into
 * a BusSocket, connected, and judged by the peer's user id. The first stage that fails stops the
 * rest and leaves its explanation in `reason`.
 */
#include "platform/elevatedRun.h"

#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace ElevatedRun {
namespace {

// Set once the run gave up its rights; AT_SECURE stays in the auxiliary vector.
bool dropped = false;

// A failed query counts as holding capabilities, so dropElevation() cannot report success on an
// unknown state.
bool holdsCapabilities(bool permittedToo) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 spreads each 64-bit capability set over two 32-bit words, so the kernel fills two
  // elements and both must be examined.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  for (const auto& word : data)
    if (word.effective != 0 || (permittedToo && word.permitted != 0)) return true;
  return false;
}

bool holdsEffectiveCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const auto& word : data)
    if (word.effective != 0) return true;
  return false;
}

// Ranges are spelled out so that the locale has no say. '%' is left out, which keeps D-Bus escapes
// from giving a name two readings.
bool plainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '/' || c == '_' || c == '.' || c == '-';
}

bool hexText(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Returns false so that a check can end with `return refuse(...)`; a null `reason` drops the text.
bool refuse(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
  return false;
}

// The socket of one unix address: a path, or the name of an abstract socket.
struct BusSocket {
  bool abstract = false;
  std::string name;
  std::string describe() const { return (abstract ? "abstract socket " : "socket ") + name; }
};

// Splits the part after "unix:" at commas into key=value pairs. For
// "unix:path=/run/user/1000/bus,guid=ab12" the first round stores the path and the second accepts
// the guid without keeping it. A second path or abstract key fails the `named` test and ends in
// the refusal, as does an empty pair between two commas. On refusal `socket` may already be partly
// filled.
bool busSocketOf(std::string_view address, BusSocket* socket, std::string* reason) {
  constexpr std::string_view kUnix = "unix:";
  if (address.find(';') != std::string_view::npos)
    return refuse(reason, "a list of addresses, not one");
  if (address.substr(0, kUnix.size()) != kUnix)
    return refuse(reason, "not a unix socket address");
  std::string_view rest = address.substr(kUnix.size());
  bool named = false;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if ((key == "path" || key == "abstract") && !named) {
      named = true;
      socket->abstract = key == "abstract";
      socket->name = std::string(value);
    } else if (key == "guid" && hexText(value)) {
      continue;
    } else {
      return refuse(reason, "the address has keys other than one path or abstract name and a guid");
    }
  }
  if (!named || socket->name.empty() || (!socket->abstract && socket->name.front() != '/'))
    return refuse(reason, "the address names no absolute socket path and no abstract socket");
  for (const char c : socket->name)
    if (!plainCharacter(c)) return refuse(reason, "the socket name has escaped characters");
  // libdbus's own limit, below the kernel's 108 bytes.
  if (socket->name.size() > 99) return refuse(reason, "the socket name is too long");
  return true;
}

// A connected socket to `socket`, or -1 with `reason`. Never waits: a bus whose queue is full
// counts as absent.
int connectTo(const BusSocket& socket, std::string* reason) {
  // Zeroed, so a path is already terminated and an abstract name has its leading zero byte. The
  // copies below check no bounds: they rely on busSocketOf() having limited the name to 99 bytes.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = offsetof(sockaddr_un, sun_path);
  if (socket.abstract) {
    std::memcpy(address.sun_path + 1, socket.name.data(), socket.name.size());
    // Every byte counted here belongs to an abstract name, so the leading zero is included but no
    // terminator: "bus" adds 4. A trailing zero would name a different socket.
    length += 1 + socket.name.size();
  } else {
    std::memcpy(address.sun_path, socket.name.data(), socket.name.size());
    length += socket.name.size() + 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    refuse(reason, std::string("no socket (") + std::strerror(errno) + ")");
    return -1;
  }
  int result = -1;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), socklen_t(length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // The text is built before close(), which may overwrite errno.
    refuse(reason, "cannot connect to the " + socket.describe() + " (" + std::strerror(errno) + ")");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool isElevated() {
  if (dropped) return false;
  if (::getauxval(AT_SECURE) != 0) return true;
  // Root is exempt only from the capability test below; differing ids count for root too.
  if (::geteuid() != ::getuid() || ::getegid() != ::getgid()) return true;
  return ::getuid() != 0 && holdsEffectiveCapabilities();
}

bool dropElevation() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // Groups first: without the user id's rights the group ids could no longer be changed.
  if (::getegid() != gid && ::setresgid(gid, gid, gid) != 0) return false;
  if (::geteuid() != uid && ::setresuid(uid, uid, uid) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // The zeroed data empties the effective, permitted and inheritable sets. Pid 0 in the header
  // means the calling thread alone, so this belongs before other threads start. Root keeps its
  // sets.
  if (uid != 0 && ::syscall(SYS_capset, &header, data) != 0) return false;
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  // The ids are read back instead of relying on the calls above; a saved id left at the old value
  // would let the process switch back.
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return false;
  if (e != uid || s != uid || eg != gid || sg != gid) return false;
  // Permitted capabilities count too, since a process can raise them to effective again.
  if (uid != 0 && holdsCapabilities(true)) return false;
  dropped = true;
  return true;
}

std::string userSessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The address that stands for "none" is not a bus to ask.
  if (address != nullptr && std::string_view(address) == kNoSessionBus) return {};
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::string bus = std::string(runtime) + "/bus";
  struct stat st {};
  // Only existence is tested here; whether a bus listens there, and as whom, is for
  // checkedSessionBusAddress() to find out.
  return ::stat(bus.c_str(), &st) == 0 ? "unix:path=" + bus : std::string();
}

std::string checkedSessionBusAddress(std::string_view address, uid_t uid, std::string* reason) {
  BusSocket socket;
  if (!busSocketOf(address, &socket, reason)) return {};
  // This connection serves only to identify the daemon and is closed again; the caller gets the
  // address text back unchanged, guid included.
  const int fd = connectTo(socket, reason);
  if (fd < 0) return {};
  std::string why;
  const bool trusted = busPeerTrusted(fd, uid, &why);
  ::close(fd);
  if (!trusted) {
    refuse(reason, "the bus at the " + socket.describe() + ' ' + why);
    return {};
  }
  return std::string(address);
}

bool busPeerTrusted(int fd, uid_t uid, std::string* reason) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  // For a connecting socket the kernel reports the credentials the listener had when it called
  // listen(), so nothing has to be sent or read first.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer))
    return refuse(reason, std::string("does not say who runs it (") + std::strerror(errno) + ")");
  if (peer.uid != uid && peer.uid != 0)
    return refuse(reason, "runs as user " + std::to_string(peer.uid) + ", not as the user " +
                              std::to_string(uid) + " or root");
  return true;
}

}  // namespace ElevatedRun
