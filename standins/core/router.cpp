/*
 * Decides whether a connection is relayed or refused by trying the route rules in order against
 * its inbound, source, process and destination. Router::route turns the requested host into a
 * Destination, then asks matches() about the rules one by one; that function recurses for logical
 * rules and hands the address and name tests to destinationMatches. A "resolve" rule adds
 * addresses to the same Destination, so later rules see more than earlier ones did. Prefixes and
 * patterns are parsed from their text at each test, and nothing is kept between calls.
 */
#include "router.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace standin {

namespace {

// Host bits may be set in the address, since within() compares only the leading `bits` bits. After
// a successful parse, bits lies in 0..32 for IPv4 and 0..128 for IPv6.
struct Prefix {
  IpAddress address;
  int bits = 0;
};

bool parsePrefix(const std::string& text, Prefix& out) {
  const size_t slash = text.find('/');
  // Without a slash, substr(0, npos) yields the whole text, so a bare address takes this path too.
  if (!parseIpAddress(text.substr(0, slash), out.address)) return false;
  const int width = out.address.family == AF_INET ? 32 : 128;
  if (slash == std::string::npos) {
    out.bits = width;
    return true;
  }
  const std::string length = text.substr(slash + 1);
  if (length.empty() || length.size() > 3 ||
      !std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  out.bits = std::stoi(length);
  return out.bits <= width;
}

bool within(const Prefix& prefix, const IpAddress& address) {
  if (address.family == 0 || address.family != prefix.address.family) return false;
  const int whole = prefix.bits / 8;
  if (std::memcmp(prefix.address.bytes, address.bytes, static_cast<size_t>(whole)) != 0)
    return false;
  const int rest = prefix.bits % 8;
  // Needed for full-length IPv6 prefixes as well: with /128, whole is 16 and bytes[whole] would
  // lie past the array.
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (prefix.address.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

// Lets a condition be written as one string or as a list of them.
std::vector<std::string> textsOf(const Json& value) {
  if (value.isString()) return {value.toString()};
  std::vector<std::string> out;
  for (const Json& item : value.array()) out.push_back(item.toString());
  return out;
}

// Text that does not parse as a prefix matches nothing and does not stop the others from being
// tried.
bool withinAny(const std::vector<std::string>& prefixes, const IpAddress& address) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& text) {
    Prefix prefix;
    return parsePrefix(text, prefix) && within(prefix, address);
  });
}

// What a real core counts as not public: unspecified, private, shared, loopback, link-local,
// multicast and reserved ranges, and their IPv6 counterparts.
const std::vector<std::string> kPrivateRanges{
    "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/3",   "::/128",      "::1/128",
    "fc00::/7",      "fe80::/10",      "ff00::/8"};

// "Example.COM." becomes "example.com". Only one final dot is removed. Both sides of a name
// comparison must pass through here.
std::string canonicalName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool endsWith(const std::string& text, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for a tail longer than
  // the text.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// An address literal leaves the name empty. A name starts with no addresses and gains them only
// from a "resolve" rule, after which both are judged.
struct Destination {
  std::vector<IpAddress> addresses;  // the address asked for, or those a name resolved to
  std::string name;                  // canonical; empty for an address
};

// False for an empty address list, so a name not yet resolved, or resolved to nothing, meets no
// address condition.
bool anyWithin(const std::vector<std::string>& prefixes, const std::vector<IpAddress>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const IpAddress& address) { return withinAny(prefixes, address); });
}

bool destinationMatches(const Json& rule, const Destination& to) {
  if (rule.contains("ip_cidr") && anyWithin(textsOf(rule["ip_cidr"]), to.addresses)) return true;
  if (rule["ip_is_private"].toBool() && anyWithin(kPrivateRanges, to.addresses)) return true;
  if (to.name.empty()) return false;
  for (const std::string& domain : textsOf(rule["domain"]))
    if (canonicalName(domain) == to.name) return true;
  for (std::string suffix : textsOf(rule["domain_suffix"])) {
    suffix = canonicalName(suffix);
    // front() below needs a non-empty string; a suffix of "." is also empty by now.
    if (suffix.empty()) continue;
    if (suffix.front() == '.' ? endsWith(to.name, suffix)
                              : to.name == suffix || endsWith(to.name, "." + suffix))
      return true;
  }
  return false;
}

// One process condition against the client's executable (unknown: no match). A pattern is
// searched for, as RE2 does, and may begin with the case-insensitive flag "(?i)".
bool processMatches(const std::string& key, const Json& values, const std::string& path) {
  if (path.empty()) return false;
  const std::vector<std::string> texts = textsOf(values);
  return std::any_of(texts.begin(), texts.end(), [&](std::string text) {
    if (key == "process_path") return text == path;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name.
    if (key == "process_name") return text == path.substr(path.rfind('/') + 1);
    auto flags = std::regex::ECMAScript;
    if (text.rfind("(?i)", 0) == 0) {
      text.erase(0, 4);
      flags |= std::regex::icase;
    }
    // std::regex throws on a pattern it cannot compile; such a pattern counts as not matching, and
    // the remaining ones are still tried.
    try {
      return std::regex_search(path, std::regex(text, flags));
    } catch (const std::regex_error&) {
      return false;
    }
  });
}

bool matches(const Json& rule, const ConnectionFacts& facts, const Destination& to) {
  bool result;
  if (rule["type"].toString() == "logical") {
    // Any mode other than "and" is handled as "or". The result starts at the value that stands if
    // no inner rule decides: true for "and", false for "or". So an empty list matches under "and"
    // and not under "or".
    const bool all = rule["mode"].toString() == "and";
    result = all;
    for (const Json& inner : rule["rules"].array()) {
      // The first inner rule that differs from the starting value settles the result: a miss under
      // "and", a match under "or".
      if (matches(inner, facts, to) != all) {
        result = !all;
        break;
      }
    }
  } else {
    static const std::vector<std::string> kNotConditions{"action", "outbound", "invert", "type"};
    static const std::vector<std::string> kDestination{"ip_cidr", "ip_is_private", "domain",
                                                       "domain_suffix"};
    static const std::vector<std::string> kProcess{"process_name", "process_path",
                                                   "process_path_regex"};
    // Process conditions are joined with "and" while the members are walked. Destination
    // conditions are only noted here and judged together afterwards, since one match among them is
    // enough.
    bool destination = false;
    bool process = true;
    for (const auto& member : rule.object()) {
      const std::string& key = member.first;
      if (std::find(kProcess.begin(), kProcess.end(), key) != kProcess.end()) {
        process = process && processMatches(key, member.second, facts.processPath);
        continue;
      }
      // The inbound and source conditions are evaluated after the loop. An "ip_is_private" of
      // false counts as absent, so it does not make the rule depend on the destination.
      if (std::find(kNotConditions.begin(), kNotConditions.end(), key) != kNotConditions.end() ||
          key == "inbound" || key == "source_ip_cidr" ||
          (key == "ip_is_private" && !member.second.toBool()))
        continue;
      // Returning here bypasses "invert", so an inverted rule with such a condition does not turn
      // into a match.
      if (std::find(kDestination.begin(), kDestination.end(), key) == kDestination.end())
        return false;  // a condition the stand-in cannot see
      destination = true;
    }
    const std::vector<std::string> inbounds = textsOf(rule["inbound"]);
    result = (!rule.contains("inbound") ||
              std::find(inbounds.begin(), inbounds.end(), facts.inbound) != inbounds.end()) &&
             (!rule.contains("source_ip_cidr") ||
              withinAny(textsOf(rule["source_ip_cidr"]), facts.source)) &&
             process && (!destination || destinationMatches(rule, to));
  }
  return rule["invert"].toBool() ? !result : result;
}

}  // namespace

bool parseIpAddress(const std::string& text, IpAddress& out) {
  // Cleared first, so the family stays 0 when neither form parses and a reused `out` keeps no
  // earlier result.
  out = IpAddress{};
  if (::inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
  }
  return out.family != 0;
}

// Copies the bytes in network order, as inet_pton writes them, so these addresses compare directly
// with parsed prefixes. Other families give family 0, which lies within no prefix.
IpAddress ipAddressOf(const sockaddr_storage& address) {
  IpAddress out;
  if (address.ss_family == AF_INET) {
    out.family = AF_INET;
    std::memcpy(out.bytes, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    out.family = AF_INET6;
    std::memcpy(out.bytes, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  }
  return out;
}

// Empty for an address of family 0.
std::string textOf(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.family != 0) ::inet_ntop(address.family, address.bytes, text, sizeof text);
  return text;
}

bool isIpPrefix(const std::string& text) {
  Prefix prefix;
  return parsePrefix(text, prefix);
}

RouteDecision Router::route(const ConnectionFacts& facts, const NameLookup& lookUp) const {
  RouteDecision decision;
  Destination to;
  IpAddress literal;
  if (parseIpAddress(facts.host, literal))
    to.addresses.push_back(literal);
  else
    to.name = canonicalName(facts.host);
  const Json::Array& rules = rules_.array();
  // The index counts skipped rules too, so refusingRule is the position in the configured list.
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string action = rules[i]["action"].toString();
    if (action == "sniff" || action == "route-options") continue;
    if (!matches(rules[i], facts, to)) continue;
    if (action == "resolve") {
      if (decision.resolved || !to.addresses.empty()) continue;  // looked up, or an address
      // A name without an address goes on being judged by its name: a refusal still refuses it,
      // and a relay fails, never looking it up again.
      decision.resolved = true;
      if (lookUp(facts.host, decision.addresses, decision.failure)) {
        for (const sockaddr_storage& address : decision.addresses)
          to.addresses.push_back(ipAddressOf(address));
      }
      continue;
    }
    // Any other final action leaves refusingRule at -1, which means relay, as does running out of
    // rules.
    if (action == "reject") decision.refusingRule = static_cast<int>(i);
    return decision;
  }
  return decision;
}

}  // namespace standin
