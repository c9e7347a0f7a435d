/*
 * Decides whether a configuration document would be accepted, and returns either empty text or the
 * first failure worded as a core's message. Static schema tables describe which members may appear
 * and their JSON types; checkMembers() walks the document against them. After that,
 * checkDocument() gathers the tags of outbounds, rule sets and DNS servers in Names and resolves
 * the references to them, each list being filled before anything looks a name up in it. Rule-set
 * files are examined last, so the disk is touched only for a document that is otherwise
 * consistent.
 */
#include "configCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_set>
#include <vector>

#include "router.h"
#include "ruleSetFile.h"

namespace standin {

namespace {

// ---- the shape of the document: members, their JSON types and nested members ----

enum class Kind {
  String,
  Integer,
  Bool,
  Object,
  StringList,
  IntegerList,
  ObjectList,
  // A string or an integer, or an array mixing them: 443, "tcp" and [80, 443] all fit. The kind
  // does not say which of the two a member really wants.
  Listable,
  // Accepts whatever is there, null included, without looking inside.
  Any
};

// Declared ahead because the two types refer to each other: a Schema is a vector of Field, and a
// Field points to a nested Schema.
struct Field;
using Schema = std::vector<Field>;

// Lists a member as allowed, never as required. A member that must be present is demanded later by
// the checks on values, such as the server address in checkOutbound().
struct Field {
  const char* name;
  Kind kind;
  const Schema* nested = nullptr;  // members of an object, or of each object of a list
};

const Schema kUtls{{"enabled", Kind::Bool}, {"fingerprint", Kind::String}};
const Schema kReality{
    {"enabled", Kind::Bool}, {"public_key", Kind::String}, {"short_id", Kind::String}};
const Schema kTls{{"enabled", Kind::Bool},        {"server_name", Kind::String},
                  {"insecure", Kind::Bool},       {"alpn", Kind::StringList},
                  {"utls", Kind::Object, &kUtls}, {"reality", Kind::Object, &kReality}};
const Schema kObfs{{"type", Kind::String}, {"password", Kind::String}};

// Members every dialing outbound may carry besides its own.
const Schema kVless{{"type", Kind::String},
                    {"tag", Kind::String},
                    {"server", Kind::String},
                    {"server_port", Kind::Integer},
                    {"uuid", Kind::String},
                    {"flow", Kind::String},
                    {"packet_encoding", Kind::String},
                    {"network", Kind::String},
                    {"tls", Kind::Object, &kTls},
                    {"transport", Kind::Object},  // checked by its own type below
                    {"tcp_fast_open", Kind::Bool}};
// There is no "tls" or "transport" here, so either one on a shadowsocks outbound is reported as an
// unknown field.
const Schema kShadowsocks{{"type", Kind::String},    {"tag", Kind::String},
                          {"server", Kind::String},  {"server_port", Kind::Integer},
                          {"method", Kind::String},  {"password", Kind::String},
                          {"plugin", Kind::String},  {"plugin_opts", Kind::String},
                          {"network", Kind::String}, {"tcp_fast_open", Kind::Bool}};
const Schema kHysteria2{{"type", Kind::String},         {"tag", Kind::String},
                        {"server", Kind::String},       {"server_port", Kind::Integer},
                        {"password", Kind::String},     {"up_mbps", Kind::Integer},
                        {"down_mbps", Kind::Integer},   {"tls", Kind::Object, &kTls},
                        {"obfs", Kind::Object, &kObfs}, {"tcp_fast_open", Kind::Bool}};
// "outbounds" has to be an array even for one member; a plain string is refused. Whether the names
// exist is settled once all tags are known.
const Schema kSelector{{"type", Kind::String},
                       {"tag", Kind::String},
                       {"outbounds", Kind::StringList},
                       {"default", Kind::String},
                       {"interrupt_exist_connections", Kind::Bool}};
const Schema kDirect{{"type", Kind::String}, {"tag", Kind::String}};

// "headers" has no nested schema, so any header names and values inside the object pass.
const Schema kWs{{"type", Kind::String},
                 {"path", Kind::String},
                 {"headers", Kind::Object},
                 {"max_early_data", Kind::Integer},
                 {"early_data_header_name", Kind::String}};
const Schema kGrpc{{"type", Kind::String}, {"service_name", Kind::String}};
// "host" is a list for this transport, while "httpupgrade" takes a single string; exchanging the
// two forms fails the type check.
const Schema kHttp{{"type", Kind::String},
                   {"host", Kind::StringList},
                   {"path", Kind::String},
                   {"method", Kind::String},
                   {"headers", Kind::Object}};
const Schema kQuic{{"type", Kind::String}};
const Schema kHttpUpgrade{{"type", Kind::String},
                          {"host", Kind::String},
                          {"path", Kind::String},
                          {"headers", Kind::Object}};

const Schema kMixed{{"type", Kind::String},
                    {"tag", Kind::String},
                    {"listen", Kind::String},
                    {"listen_port", Kind::Integer}};
const Schema kTun{{"type", Kind::String},        {"tag", Kind::String},
                  {"address", Kind::StringList}, {"auto_route", Kind::Bool},
                  {"strict_route", Kind::Bool},  {"stack", Kind::String},
                  {"mtu", Kind::Integer}};

const Schema kLog{{"level", Kind::String},
                  {"timestamp", Kind::Bool},
                  {"output", Kind::String},
                  {"disabled", Kind::Bool}};
// One schema covers every server type, so "path" or "detour" is accepted whatever "type" says.
const Schema kDnsServer{{"tag", Kind::String},    {"type", Kind::String},
                        {"server", Kind::String}, {"server_port", Kind::Integer},
                        {"path", Kind::String},   {"detour", Kind::String}};
const Schema kDnsRule{{"rule_set", Kind::Listable},
                      {"server", Kind::String},
                      {"action", Kind::String},
                      {"domain", Kind::Listable},
                      {"domain_suffix", Kind::Listable}};
const Schema kDns{{"servers", Kind::ObjectList, &kDnsServer},
                  {"rules", Kind::ObjectList, &kDnsRule},
                  {"final", Kind::String},
                  {"strategy", Kind::String},
                  {"independent_cache", Kind::Bool},
                  {"disable_cache", Kind::Bool}};

// Holds the members of local and remote rule sets together; checkRuleSetFile() decides which of
// "path" and "url" is needed.
const Schema kRuleSet{{"tag", Kind::String},
                      {"type", Kind::String},
                      {"format", Kind::String},
                      {"path", Kind::String},
                      {"url", Kind::String}};
// Points to itself through "rules", so sub rules are checked with the same members to any depth.
// Taking the address inside its own initializer is fine, because the pointer is only followed
// after the tables are built.
const Schema kRouteRule{{"action", Kind::String},
                        {"outbound", Kind::String},
                        {"type", Kind::String},
                        {"mode", Kind::String},
                        {"rules", Kind::ObjectList, &kRouteRule},
                        {"invert", Kind::Bool},
                        {"inbound", Kind::Listable},
                        {"protocol", Kind::Listable},
                        {"network", Kind::Listable},
                        {"port", Kind::Listable},
                        {"ip_version", Kind::Integer},
                        {"ip_is_private", Kind::Bool},
                        {"ip_cidr", Kind::Listable},
                        {"source_ip_cidr", Kind::Listable},
                        {"domain", Kind::Listable},
                        {"domain_suffix", Kind::Listable},
                        {"process_name", Kind::Listable},
                        {"process_path", Kind::Listable},
                        {"process_path_regex", Kind::Listable},
                        {"rule_set", Kind::Listable}};
// kRoute takes the resolver only as an object, so a bare server tag in its place is a type error.
const Schema kResolver{{"server", Kind::String}, {"strategy", Kind::String}};
const Schema kRoute{{"rule_set", Kind::ObjectList, &kRuleSet},
                    {"rules", Kind::ObjectList, &kRouteRule},
                    {"final", Kind::String},
                    {"auto_detect_interface", Kind::Bool},
                    {"default_interface", Kind::String},
                    {"default_domain_resolver", Kind::Object, &kResolver}};
const Schema kCacheFile{{"enabled", Kind::Bool}, {"path", Kind::String}};
const Schema kClashApi{{"external_controller", Kind::String},
                       {"secret", Kind::String},
                       {"external_ui", Kind::String},
                       {"default_mode", Kind::String}};
const Schema kExperimental{{"cache_file", Kind::Object, &kCacheFile},
                           {"clash_api", Kind::Object, &kClashApi}};
// Sections outside this list fail the document. Those marked Any are accepted without being
// examined, so an error inside them goes unreported.
const Schema kTop{{"log", Kind::Object, &kLog},
                  {"dns", Kind::Object, &kDns},
                  {"ntp", Kind::Any},
                  {"certificate", Kind::Any},
                  {"endpoints", Kind::Any},
                  {"inbounds", Kind::ObjectList},   // by type below
                  {"outbounds", Kind::ObjectList},  // by type below
                  {"route", Kind::Object, &kRoute},
                  {"services", Kind::Any},
                  {"experimental", Kind::Object, &kExperimental}};

// The outbound types the program writes; a real core knows more, but a document naming another
// one was not made by the program.
const std::vector<std::pair<std::string, const Schema*>> kOutboundTypes{
    {"vless", &kVless},
    {"shadowsocks", &kShadowsocks},
    {"hysteria2", &kHysteria2},
    {"selector", &kSelector},
    {"direct", &kDirect}};
// A new inbound type needs both a schema and an entry here; checkDocument() refuses types it
// cannot find in the table.
const std::vector<std::pair<std::string, const Schema*>> kInboundTypes{{"mixed", &kMixed},
                                                                       {"tun", &kTun}};
const std::vector<std::pair<std::string, const Schema*>> kTransportTypes{
    {"ws", &kWs},
    {"grpc", &kGrpc},
    {"http", &kHttp},
    {"quic", &kQuic},
    {"httpupgrade", &kHttpUpgrade}};

const char* typeName(const Json& value) {
  switch (value.type()) {
    case Json::Type::Null:
      return "null";
    case Json::Type::Bool:
      return "bool";
    case Json::Type::Number:
      return "number";
    case Json::Type::String:
      return "string";
    case Json::Type::Array:
      return "array";
    case Json::Type::Object:
      return "object";
  }
  return "value";
}

// Judges the value, not the spelling: 443.0 passes and 443.5 does not. Ranges are not looked at,
// so a port of 70000 gets through here and is stopped in checkOutbound().
bool isInteger(const Json& value) {
  return value.isNumber() && std::floor(value.toNumber()) == value.toNumber();
}

// An empty list passes, so a rule that needs at least one element has to test for it separately.
// The test is a plain function pointer, which admits lambdas only without captures.
bool allOf(const Json& list, bool (*test)(const Json&)) {
  const Json::Array& items = list.array();
  return std::all_of(items.begin(), items.end(), test);
}

// Null fits no kind but Any, so writing a member as null is an error, unlike leaving it out.
bool matches(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::String:
      return value.isString();
    case Kind::Integer:
      return isInteger(value);
    case Kind::Bool:
      return value.isBool();
    case Kind::Object:
      return value.isObject();
    case Kind::StringList:
      return value.isArray() && allOf(value, [](const Json& v) { return v.isString(); });
    case Kind::IntegerList:
      return value.isArray() && allOf(value, isInteger);
    case Kind::ObjectList:
      return value.isArray() && allOf(value, [](const Json& v) { return v.isObject(); });
    case Kind::Listable:
      return value.isString() || isInteger(value) ||
             (value.isArray() &&
              allOf(value, [](const Json& v) { return v.isString() || isInteger(v); }));
    case Kind::Any:
      return true;
  }
  return false;
}

// Gives null for an unknown type, and also for a missing one, since the empty name is in none of
// the tables. Callers must test for it before using the schema.
const Schema* schemaFor(const std::vector<std::pair<std::string, const Schema*>>& table,
                        const std::string& type) {
  for (const auto& [name, schema] : table)
    if (name == type) return schema;
  return nullptr;
}

// Every member known and of its type, nested objects included.
bool checkMembers(const Json& object, const Schema& schema, const std::string& path,
                  std::string& error) {
  for (const auto& [key, value] : object.object()) {
    const auto field =
        std::find_if(schema.begin(), schema.end(), [&](const Field& f) { return key == f.name; });
    // Builds the place named in messages. Going down from the empty root through "route" and
    // "rules" to the third element gives "route.rules[2]", and a wrong port there is reported at
    // "route.rules[2].port".
    const std::string where = path.empty() ? key : path + "." + key;
    if (field == schema.end()) {
      // An unknown member is reported with the path of the object holding it, followed by the
      // member's own name; at the root there is no path to print.
      error = (path.empty() ? std::string() : path + ": ") + "json: unknown field \"" + key + "\"";
      return false;
    }
    if (!matches(value, field->kind)) {
      error = where + ": json: cannot unmarshal " + typeName(value) + " into this option";
      return false;
    }
    // Members without a nested schema end here. For inbounds, outbounds and transports the deeper
    // check comes later, when their "type" has selected a schema.
    if (field->nested == nullptr) continue;
    if (value.isObject() && !checkMembers(value, *field->nested, where, error)) return false;
    if (value.isArray()) {
      // matches() has already made sure that the elements are objects, so the recursion can treat
      // each one as such.
      const Json::Array& items = value.array();
      for (size_t i = 0; i < items.size(); ++i)
        if (!checkMembers(items[i], *field->nested, where + "[" + std::to_string(i) + "]", error))
          return false;
    }
  }
  return true;
}

// ---- names that must point at something ----

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  // A linear search, meant for short lists such as rule-set tags and action names; outbound tags
  // use the hashed overload.
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool contains(const std::unordered_set<std::string>& names, const std::string& value) {
  return names.count(value) != 0;
}

// Lets callers loop over a Listable member without caring about its form: "a" and ["a"] both give
// one entry.
std::vector<std::string> stringsOf(const Json& listable) {
  if (listable.isString()) return {listable.toString()};
  std::vector<std::string> out;
  for (const Json& item : listable.array()) out.push_back(item.toString());
  return out;
}

// The tags that references are resolved against. Adding a check that looks names up means placing
// it after the loop that fills the list concerned.
struct Names {
  // A large subscription's document names tens of thousands of outbounds, each looked up once.
  std::unordered_set<std::string> outbounds;
  std::vector<std::string> dnsServers;
  std::vector<std::string> ruleSets;
};

// Works in two stages, visible in the messages: "decode config" for shape and member types, then
// "initialize outbound" for values that are missing or unusable. The type is looked up first
// because it selects the schema. Empty text means accepted.
std::string checkOutbound(const Json& outbound, size_t index) {
  const std::string path = "outbounds[" + std::to_string(index) + "]";
  const std::string type = outbound["type"].toString();
  const Schema* schema = schemaFor(kOutboundTypes, type);
  if (schema == nullptr) return "decode config: " + path + ": unknown outbound type: " + type;
  std::string error;
  if (!checkMembers(outbound, *schema, path, error)) return "decode config: " + error;
  const Json& transport = outbound["transport"];
  // Only the vless schema allows a transport, and only as an object, so this test merely tells
  // present from absent.
  if (transport.isObject()) {
    const std::string transportType = transport["type"].toString();
    const Schema* transportSchema = schemaFor(kTransportTypes, transportType);
    if (transportSchema == nullptr)
      return "decode config: " + path + ".transport: unknown transport type: " + transportType;
    if (!checkMembers(transport, *transportSchema, path + ".transport", error))
      return "decode config: " + error;
  }

  const std::string where =
      "initialize outbound/" + type + "[" + outbound["tag"].toString() + "]: ";
  // These two types have no server of their own, so the address and port checks below would
  // wrongly fail them.
  if (type == "selector" || type == "direct") return {};
  if (outbound["server"].toString().empty()) return where + "missing server address";
  // A missing port reads as 0 and is refused along with negative values; 1 to 65535 remain.
  const int64_t port = outbound["server_port"].toInt(0);
  if (port <= 0 || port > 65535) return where + "invalid server port";
  const Json& tls = outbound["tls"];
  const Json& reality = tls["reality"];
  // The key is demanded only while Reality is enabled, so a disabled block may leave it empty.
  // Only its presence is tested, not its form.
  if (reality["enabled"].toBool() && reality["public_key"].toString().empty())
    return where + "invalid public_key";
  if (type == "vless") {
    if (outbound["uuid"].toString().empty()) return where + "missing uuid";
    const std::string flow = outbound["flow"].toString();
    // Flow is optional, but a value that is given must be this one.
    if (!flow.empty() && flow != "xtls-rprx-vision") return where + "unsupported flow: " + flow;
  } else if (type == "shadowsocks") {
    const std::string method = outbound["method"].toString();
    if (!isKnownShadowsocksMethod(method)) return where + "unknown method: " + method;
    // "none" is the only method that works without a password. A missing method never gets this
    // far, since empty text is not a known method.
    if (outbound["password"].toString().empty() && method != "none")
      return where + "missing password";
  } else if (type == "hysteria2") {
    if (!tls["enabled"].toBool()) return where + "TLS required";
    const std::string obfs = outbound["obfs"]["type"].toString();
    // Leaving out obfs is fine; once the object exists, its type must be "salamander", so an
    // object without a type fails too.
    if (outbound["obfs"].isObject() && obfs != "salamander")
      return where + "unknown obfs type: " + obfs;
  }
  return {};
}

// A rule's references: its outbound, its rule sets, and those of the rules inside a logical one.
std::string checkRouteRule(const Json& rule, const std::string& path, const Names& names,
                           bool nested) {
  // References are checked for nested rules as well, because a sub rule can name rule sets and
  // prefixes of its own.
  for (const std::string& set : stringsOf(rule["rule_set"]))
    if (!contains(names.ruleSets, set)) return path + ": rule-set not found: " + set;
  for (const char* key : {"ip_cidr", "source_ip_cidr"})
    for (const std::string& prefix : stringsOf(rule[key]))
      if (!isIpPrefix(prefix)) return path + ": parse " + key + ": invalid prefix: " + prefix;
  const std::string type = rule["type"].toString();
  if (type == "logical") {
    const std::string mode = rule["mode"].toString();
    if (mode != "and" && mode != "or") return path + ": unknown logical mode: " + mode;
    // A logical rule combines its sub rules, so one without any has nothing to combine and is
    // refused.
    if (rule["rules"].array().empty()) return path + ": missing sub rules";
  } else if (!type.empty() && type != "default") {
    return path + ": unknown rule type: " + type;
  }
  const Json::Array& inner = rule["rules"].array();
  // Sub rules extend the path, so a failure in the first one of rule 3 begins with "parse
  // rule[3].rules[0]".
  for (size_t i = 0; i < inner.size(); ++i) {
    const std::string failure =
        checkRouteRule(inner[i], path + ".rules[" + std::to_string(i) + "]", names, true);
    if (!failure.empty()) return failure;
  }
  // Sub rules only contribute conditions; the action and outbound belong to the outermost rule, so
  // demanding them here would reject valid logical rules.
  if (nested) return {};
  const std::string action = rule["action"].toString();
  static const std::vector<std::string> kActions{"route",      "route-options", "reject",
                                                 "hijack-dns", "sniff",         "resolve"};
  if (!action.empty() && !contains(kActions, action)) return path + ": unknown action: " + action;
  // An absent action means "route", which needs an existing outbound. Other actions pass without
  // one, so {"action": "reject"} is complete.
  if (action.empty() || action == "route") {
    const std::string outbound = rule["outbound"].toString();
    if (outbound.empty()) return path + ": missing outbound";
    if (!contains(names.outbounds, outbound)) return path + ": outbound not found: " + outbound;
  }
  return {};
}

std::string checkRuleSetFile(const Json& definition) {
  const std::string tag = definition["tag"].toString();
  const std::string type = definition["type"].toString();
  const std::string where = "initialize rule-set[" + tag + "]: ";
  const std::string format = definition["format"].toString();
  // Comes before the split by type, so a remote rule set must state its format as well.
  if (format != "binary" && format != "source") return where + "unknown rule-set format: " + format;
  if (type == "remote") {
    // Nothing is downloaded: for a remote rule set a non-empty URL is enough.
    return definition["url"].toString().empty() ? where + "missing url" : std::string();
  }
  if (type != "local" && !type.empty()) return where + "unknown rule-set type: " + type;
  const std::string path = definition["path"].toString();
  // Reports an empty path with the system's "no such file" text, without calling the file system.
  if (path.empty()) return where + "open : " + std::strerror(ENOENT);
  // Only binary files have their content examined. For source files the code below tests that the
  // path leads to a regular file, following symbolic links, and does not read it.
  if (format == "binary") {
    const std::string failure = checkBinaryRuleSet(path);
    return failure.empty() ? std::string() : where + failure;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return where + "open " + path + ": " + std::strerror(errno);
  if (!S_ISREG(info.st_mode))
    return where + "read " + path + ": " +
           (S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file");
  return {};
}

}  // namespace

// The comparison is exact, including case, so "AES-128-GCM" is unknown. "none" counts as a known
// method.
bool isKnownShadowsocksMethod(const std::string& method) {
  static const std::set<std::string> kMethods{"2022-blake3-aes-128-gcm",
                                              "2022-blake3-aes-256-gcm",
                                              "2022-blake3-chacha20-poly1305",
                                              "none",
                                              "aes-128-gcm",
                                              "aes-192-gcm",
                                              "aes-256-gcm",
                                              "chacha20-ietf-poly1305",
                                              "xchacha20-ietf-poly1305",
                                              "aes-128-ctr",
                                              "aes-192-ctr",
                                              "aes-256-ctr",
                                              "aes-128-cfb",
                                              "aes-192-cfb",
                                              "aes-256-cfb",
                                              "rc4-md5",
                                              "chacha20-ietf",
                                              "xchacha20"};
  return kMethods.count(method) != 0;
}

// Returns at the first failure, so the order of the steps decides which problem is reported when
// there are several.
std::string checkDocument(const Json& document) {
  if (!document.isObject()) return "decode config: the document is not a JSON object";
  std::string error;
  // From here on, the sections the schemas describe have the expected JSON types. Inbounds and
  // outbounds are so far only known to be lists of objects.
  if (!checkMembers(document, kTop, "", error)) return "decode config: " + error;

  Names names;
  const Json::Array& inbounds = document["inbounds"].array();
  std::vector<std::string> inboundTags;
  for (size_t i = 0; i < inbounds.size(); ++i) {
    const std::string path = "inbounds[" + std::to_string(i) + "]";
    const std::string type = inbounds[i]["type"].toString();
    const Schema* schema = schemaFor(kInboundTypes, type);
    if (schema == nullptr) return "decode config: " + path + ": unknown inbound type: " + type;
    if (!checkMembers(inbounds[i], *schema, path, error)) return "decode config: " + error;
    const std::string tag = inbounds[i]["tag"].toString();
    // Inbounds may go untagged, so empty tags are not compared with each other.
    if (!tag.empty() && contains(inboundTags, tag))
      return "initialize inbound[" + std::to_string(i) + "]: duplicate inbound tag: " + tag;
    inboundTags.push_back(tag);
  }

  const Json::Array& outbounds = document["outbounds"].array();
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const std::string failure = checkOutbound(outbounds[i], i);
    if (!failure.empty()) return failure;
    const std::string tag = outbounds[i]["tag"].toString();
    // Unlike with inbounds, an empty tag is compared too, so a second untagged outbound is a
    // duplicate.
    if (contains(names.outbounds, tag))
      return "initialize outbound[" + std::to_string(i) +
             "]: duplicate outbound/endpoint tag: " + tag;
    names.outbounds.insert(tag);
  }
  // Needs a second pass: a selector may name an outbound that stands later in the list, so its
  // members can be resolved only after every tag is collected.
  for (const Json& outbound : outbounds) {
    if (outbound["type"].toString() != "selector") continue;
    const std::string where = "initialize outbound/selector[" + outbound["tag"].toString() + "]: ";
    const std::vector<std::string> members = stringsOf(outbound["outbounds"]);
    if (members.empty()) return where + "missing tags";
    for (const std::string& member : members)
      if (!contains(names.outbounds, member)) return where + "outbound not found: " + member;
    const std::string chosen = outbound["default"].toString();
    // The default must be one of this selector's own members; existing elsewhere in the document
    // is not enough.
    if (!chosen.empty() && !contains(members, chosen))
      return where + "default outbound not found: " + chosen;
  }

  const Json& route = document["route"];
  const Json::Array& ruleSets = route["rule_set"].array();
  for (const Json& definition : ruleSets) {
    const std::string tag = definition["tag"].toString();
    if (contains(names.ruleSets, tag)) return "initialize router: duplicate rule-set tag: " + tag;
    // Collects only the tags at this point, for the DNS and route rules below; the definitions
    // themselves are checked at the end.
    names.ruleSets.push_back(tag);
  }

  const Json& dns = document["dns"];
  const Json::Array& servers = dns["servers"].array();
  for (const Json& server : servers) {
    const std::string tag = server["tag"].toString();
    const std::string type = server["type"].toString();
    static const std::vector<std::string> kServerTypes{"https", "h3",  "tls",  "quic",
                                                       "tcp",   "udp", "local"};
    if (!contains(kServerTypes, type))
      return "initialize dns/" + type + "[" + tag + "]: unknown DNS server type: " + type;
    if (contains(names.dnsServers, tag)) return "initialize dns: duplicate server tag: " + tag;
    const std::string detour = server["detour"].toString();
    // A detour names an outbound, not another DNS server, which is why the outbounds must be
    // collected before this loop.
    if (!detour.empty() && !contains(names.outbounds, detour))
      return "initialize dns/" + type + "[" + tag + "]: detour outbound not found: " + detour;
    names.dnsServers.push_back(tag);
  }
  const std::string finalServer = dns["final"].toString();
  if (!finalServer.empty() && !contains(names.dnsServers, finalServer))
    return "initialize dns: default server not found: " + finalServer;
  const Json::Array& dnsRules = dns["rules"].array();
  for (size_t i = 0; i < dnsRules.size(); ++i) {
    const std::string path = "initialize dns: parse rule[" + std::to_string(i) + "]";
    for (const std::string& set : stringsOf(dnsRules[i]["rule_set"]))
      if (!contains(names.ruleSets, set)) return path + ": rule-set not found: " + set;
    const std::string server = dnsRules[i]["server"].toString();
    // The server is not optional here: an empty name is looked up like any other, whereas an empty
    // "final" above is skipped.
    if (!contains(names.dnsServers, server)) return path + ": server not found: " + server;
  }

  const Json::Array& rules = route["rules"].array();
  for (size_t i = 0; i < rules.size(); ++i) {
    // Passing false marks the rule as outermost, so its action and outbound are checked too.
    const std::string failure = checkRouteRule(
        rules[i], "initialize router: parse rule[" + std::to_string(i) + "]", names, false);
    if (!failure.empty()) return failure;
  }
  const std::string finalOutbound = route["final"].toString();
  if (!finalOutbound.empty() && !contains(names.outbounds, finalOutbound))
    return "initialize router: default outbound not found: " + finalOutbound;
  // Tests for the member itself rather than for an empty name, so a resolver object without a
  // server is still looked up instead of being skipped.
  if (route.contains("default_domain_resolver")) {
    const std::string resolver = route["default_domain_resolver"]["server"].toString();
    if (!contains(names.dnsServers, resolver))
      return "initialize router: default domain resolver: server not found: " + resolver;
  }
  // Kept for last because it may open files; a mistake in tags or references is reported without
  // reading any of them.
  for (const Json& definition : ruleSets) {
    const std::string failure = checkRuleSetFile(definition);
    if (!failure.empty()) return failure;
  }
  return {};
}

}  // namespace standin
