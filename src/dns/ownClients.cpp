#include "dns/ownClients.h"

#include <dirent.h>
#include <sys/socket.h>

#include <cstdlib>
#include <unordered_map>

namespace AppDns {

namespace {

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

std::vector<bool> OwnClients::recognise(const sockaddr_in& server,
                                        const std::vector<sockaddr_in>& peers,
                                        const std::unordered_set<int>& skip) {
  std::vector<bool> own(peers.size(), false);
  if (peers.empty()) return own;
  // The batch by client port, so each descriptor costs one look-up.
  std::unordered_multimap<in_port_t, size_t> byPort;
  for (size_t i = 0; i < peers.size(); ++i) byPort.emplace(peers[i].sin_port, i);
  // The kernel's list of this process's descriptors, which a process may read even when it is
  // not dumpable (a capability run).
  DIR* listing = ::opendir("/proc/self/fd");
  if (!listing) return own;
  const int listingFd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == listingFd || skip.count(int(fd)) != 0) {
      continue;
    }
    // Another thread may close or reuse the number meanwhile: what it holds at this moment is
    // what counts, and a socket made after the connection was accepted cannot be its other end.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    const auto [first, last] = byPort.equal_range(local.sin_port);
    for (auto match = first; match != last; ++match) {
      if (own[match->second] || !sameAddress(local, peers[match->second])) continue;
      // The same local address may also serve a connection elsewhere: only one to the proxy
      // is the client's other end.
      sockaddr_in remote{};
      length = sizeof remote;
      if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&remote), &length) == 0 &&
          sameAddress(remote, server)) {
        own[match->second] = true;
      }
    }
  }
  ::closedir(listing);
  return own;
}

}  // namespace AppDns
