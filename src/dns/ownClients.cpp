#include "dns/ownClients.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_map>

namespace AppDns {

namespace {

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The descriptor an entry of /proc/self/fd names; -1 for "." and "..".
int descriptorOf(const char* name) {
  if (*name < '0' || *name > '9') return -1;
  int fd = 0;
  for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + (*name - '0');
  return *name == '\0' ? fd : -1;
}

}  // namespace

std::vector<bool> OwnClients::recognise(const sockaddr_in& server,
                                        const std::vector<sockaddr_in>& peers,
                                        const std::vector<bool>& skip) {
  std::vector<bool> own(peers.size(), false);
  if (peers.empty()) return own;
  // The batch by client port, so each descriptor costs one look-up.
  std::unordered_multimap<in_port_t, size_t> byPort;
  for (size_t i = 0; i < peers.size(); ++i) byPort.emplace(peers[i].sin_port, i);
  // The kernel's list of this process's descriptors, which a process may read even when it is
  // not dumpable (a capability run). Read in large chunks: a flood holds thousands.
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return own;
  alignas(dirent64) char entries[65536];
  for (ssize_t length; (length = ::getdents64(listing, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const int fd = descriptorOf(entry->d_name);
      if (fd < 0 || fd == listing || (size_t(fd) < skip.size() && skip[size_t(fd)])) continue;
      // Another thread may close or reuse the number meanwhile: what it holds at this moment is
      // what counts, and a socket made after the connection was accepted cannot be its other
      // end.
      sockaddr_in local{};
      socklen_t size = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
          local.sin_family != AF_INET) {
        continue;
      }
      const auto [first, last] = byPort.equal_range(local.sin_port);
      for (auto match = first; match != last; ++match) {
        if (own[match->second] || !sameAddress(local, peers[match->second])) continue;
        // The same local address may also serve a connection elsewhere: only one to the proxy
        // is the client's other end.
        sockaddr_in remote{};
        size = sizeof remote;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) == 0 &&
            sameAddress(remote, server)) {
          own[match->second] = true;
        }
      }
    }
  }
  ::close(listing);
  return own;
}

}  // namespace AppDns
