#pragma once

// The route rules as far as the stand-in can see a connection: its inbound, the client's address
// and process, and the destination it asks for (an address, or a name). Rules are tried in order
// as a real core tries them; the first that matches decides: "reject" refuses the connection, any
// other decision relays it (directly: the stand-in has no real outbounds), and so does the end of
// the list. Of the non-final actions, "resolve" looks a name up once: the rules after it judge
// every address the name has (an address condition matches when any of them does) and the
// connection goes to those addresses only, never looked up again (a name without an address is
// judged by its name, and fails when relayed); "sniff" and "route-options" are passed over. A rule
// that names anything else (protocols, ports, networks, IP versions, rule sets) never matches here.
//
// A default rule matches when each kind of condition it has matches, invert then turning the
// result: the inbound, the source address, each process condition, and the destination, where
// "ip_cidr", "ip_is_private", "domain" and "domain_suffix" are alternatives. Addresses match
// prefixes of their own family only (an IPv4-mapped address matches IPv6 prefixes such as
// "::ffff:127.0.0.0/104", never "127.0.0.0/8"). Names compare without case and without a final
// dot. The stand-in knows a client's process only when the client is a connection it dialled
// itself (a relay that came back into an inbound): that is the program's process.

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "miniJson.h"

namespace standin {

struct IpAddress {
  int family = 0;  // 0 (none), AF_INET or AF_INET6
  unsigned char bytes[16] = {};
};

// A strict address literal (dotted quad or IPv6 text, no brackets); false for anything else.
bool parseIpAddress(const std::string& text, IpAddress& out);
IpAddress ipAddressOf(const sockaddr_storage& address);
std::string textOf(const IpAddress& address);
// "address/length", or an address alone for its whole length.
bool isIpPrefix(const std::string& text);

struct ConnectionFacts {
  std::string inbound;
  IpAddress source;
  std::string host;         // as the client asked: an address literal or a name
  std::string processPath;  // the client's executable, where the stand-in knows it
};

// Looks a host up once: false, with `error` set, when it has no address.
using NameLookup = std::function<bool(const std::string& host, std::vector<sockaddr_storage>& out,
                                      std::string& error)>;

struct RouteDecision {
  int refusingRule = -1;  // the rule that refused the connection, or -1
  // A "resolve" action looked the name up: a relayed connection goes to `addresses` only, and
  // fails with `failure` when there are none.
  bool resolved = false;
  std::vector<sockaddr_storage> addresses;
  std::string failure;
};

class Router {
 public:
  Router() = default;
  // `route` is the document's "route" member, as the document check accepted it.
  explicit Router(const Json& route) : rules_(route["rules"]) {}

  // The rules' decision; `lookUp` serves "resolve" actions.
  RouteDecision route(const ConnectionFacts& facts, const NameLookup& lookUp) const;

 private:
  Json rules_;
};

}  // namespace standin
