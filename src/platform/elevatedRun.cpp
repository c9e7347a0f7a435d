#include "platform/elevatedRun.h"

#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace ElevatedRun {
namespace {

// Set once the run gave up its rights; AT_SECURE stays in the auxiliary vector.
bool dropped = false;

bool holdsCapabilities(bool permittedToo) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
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

bool plainPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '/' || c == '_' || c == '.' || c == '-';
}

bool hexText(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool refuse(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
  return false;
}

// The socket path of one plain "unix:path=..." address, or false.
bool plainSocketPath(std::string_view address, std::string* path, std::string* reason) {
  constexpr std::string_view kUnix = "unix:";
  if (address.substr(0, kUnix.size()) != kUnix || address.find(';') != std::string_view::npos)
    return refuse(reason, "not one plain unix:path= address");
  std::string_view rest = address.substr(kUnix.size());
  bool havePath = false;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if (key == "path" && !havePath) {
      havePath = true;
      *path = std::string(value);
    } else if (key == "guid" && hexText(value)) {
      continue;
    } else {
      return refuse(reason, "the address has a key other than one path and a guid");
    }
  }
  if (!havePath || path->empty() || path->front() != '/')
    return refuse(reason, "the address names no absolute socket path");
  for (const char c : *path)
    if (!plainPathCharacter(c)) return refuse(reason, "the socket path has escaped characters");
  return true;
}

}  // namespace

bool isElevated() {
  if (dropped) return false;
  if (::getauxval(AT_SECURE) != 0) return true;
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
  if (uid != 0 && ::syscall(SYS_capset, &header, data) != 0) return false;
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return false;
  if (e != uid || s != uid || eg != gid || sg != gid) return false;
  if (uid != 0 && holdsCapabilities(true)) return false;
  dropped = true;
  return true;
}

std::string userSessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::string bus = std::string(runtime) + "/bus";
  struct stat st {};
  return ::stat(bus.c_str(), &st) == 0 ? "unix:path=" + bus : std::string();
}

std::string checkedSessionBusAddress(std::string_view address, uid_t uid, std::string* reason,
                                     std::string_view top) {
  const auto fail = [reason](std::string text) {
    refuse(reason, std::move(text));
    return std::string();
  };
  // Folders above `top` are not ours to judge.
  const auto examined = [top](const std::string& folder) {
    return top == "/" || folder == top ||
           (folder.size() > top.size() && folder.compare(0, top.size(), top) == 0 &&
            folder[top.size()] == '/');
  };
  std::string path;
  if (!plainSocketPath(address, &path, reason)) return {};

  std::string folder = "/";
  for (size_t at = 1; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    const bool last = at > path.size();
    if (part.empty() || part == "." || part == "..")
      return fail("the socket path is not in its plain form");
    struct stat st {};
    if (examined(folder)) {
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(folder + " is not a folder");
      if ((st.st_uid != 0 && st.st_uid != uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail(folder + " can be changed by other users");
      if (last && st.st_uid != uid) return fail(folder + " is not the user's own folder");
    }
    const std::string next = (folder == "/" ? folder : folder + "/") + part;
    if (::lstat(next.c_str(), &st) != 0) return fail(next + " does not exist");
    if (last) {
      if (!S_ISSOCK(st.st_mode) || st.st_uid != uid)
        return fail(next + " is not a socket of the user");
    } else if (!S_ISDIR(st.st_mode) && examined(next)) {
      // A link could be pointed elsewhere by whoever owns the folder that holds it.
      return fail(next + " is not a plain folder");
    }
    folder = next;
  }
  return std::string(address);
}

}  // namespace ElevatedRun
