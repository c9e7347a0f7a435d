#pragma once

// The route rules as far as the stand-in can see a connection: its inbound, the client's address
// and the destination it asks for (an address, or a name it has not resolved). Rules are tried in
// order as a real core tries them; the first that matches decides: "reject" refuses the
// connection, any other decision relays it (directly: the stand-in has no real outbounds), and so
// does the end of the list. Non-final actions ("sniff", "resolve", "route-options") are passed
// over. A rule that names anything else (processes, protocols, ports, networks, IP versions, rule
// sets) never matches here.
//
// A default rule matches when each kind of condition it has matches, invert then turning the
// result: the inbound, the source address, and the destination, where "ip_cidr",
// "ip_is_private", "domain" and "domain_suffix" are alternatives. Addresses match prefixes of
// their own family only (an IPv4-mapped address matches IPv6 prefixes such as
// "::ffff:127.0.0.0/104", never "127.0.0.0/8"). Names compare without case and without a final
// dot.

#include <sys/socket.h>

#include <string>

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
  std::string host;  // as the client asked: an address literal or a name
};

class Router {
 public:
  Router() = default;
  // `route` is the document's "route" member, as the document check accepted it.
  explicit Router(const Json& route) : rules_(route["rules"]) {}

  // The index of the rule that refuses the connection, or -1 when it is relayed.
  int refusingRule(const ConnectionFacts& facts) const;

 private:
  Json rules_;
};

}  // namespace standin
