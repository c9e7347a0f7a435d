#pragma once

#include <netinet/in.h>

#include <vector>

// Internal to the local SOCKS5 proxy.
namespace AppDns {

// Tells the proxy's clients that are this process from those of any other process, the user's
// own included: a client is this process's when this process holds the other end of the
// connection, a socket whose own address is the client's and whose peer is the proxy. Only one
// live connection can have those two addresses, so no other process can pass for this one.
class OwnClients {
 public:
  // For each of `peers` (the addresses the accepted connections of the proxy listening on
  // `server` came from), whether this process holds the other end now. One pass over the
  // process's descriptors for the whole batch, leaving out those marked in `skip` (by number:
  // the caller's own accepted sockets, which no other thread closes meanwhile); nothing is
  // recognised when the descriptors cannot be listed.
  static std::vector<bool> recognise(const sockaddr_in& server,
                                     const std::vector<sockaddr_in>& peers,
                                     const std::vector<bool>& skip = {});
};

}  // namespace AppDns
