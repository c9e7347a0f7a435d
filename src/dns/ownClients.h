#pragma once

#include <netinet/in.h>

#include <QString>
#include <vector>

// Internal to the local SOCKS5 proxy.
namespace AppDns {

// Tells the proxy's clients that the program's own request stack opened (Qt Network's sockets:
// those of the program's network managers and of its resolver) from every other client: those of
// other processes, and those that anything else in this process opens, such as the proxy core
// relaying a LAN host or another local user to the proxy.
//
// Qt Network connects its sockets through the C library's connect(), which the program defines
// over. When the caller is Qt Network and the destination a watched proxy, the socket is bound
// first and noted with its address, so the note exists before the proxy can accept the
// connection. A client is the program's own when a note names its address and the noted socket,
// still open, holds the other end of the connection. Nothing else in the process makes notes:
// the proxy core is another library (and the real one makes its system calls itself).
class OwnClients {
 public:
  // Between these, Qt Network's connections to `server` are noted.
  static void watch(const sockaddr_in& server);
  static void unwatch(const sockaddr_in& server);

  // For each of `peers` (the addresses the accepted connections of the proxy listening on
  // `server` came from), whether the program's own request stack holds the other end. Each note
  // serves one acceptance.
  static std::vector<bool> recognise(const sockaddr_in& server,
                                     const std::vector<sockaddr_in>& peers);

  // Empty when the process's connect() is the program's own; otherwise whose it is. Qt Network
  // reaches the program's definition only while the executable exports it (a link option that
  // hides the library's symbols would not), and without it no note is ever made: every one of
  // the program's own clients would be served as a stranger.
  static QString interpositionProblem();
};

}  // namespace AppDns
