/*
 * Serves a small HTTP/1.1 control API through which a client lists outbounds and switches a
 * selector's choice. handle() works through one connection: it reads a request, records it as a
 * test event, applies the knobs, checks the bearer token, picks a route and answers in JSON.
 * ProxyTable holds the state that the routes read and change, and its mutex keeps concurrent calls
 * apart. Bytes received beyond the current request stay in a buffer for the connection, so
 * requests sent back to back are answered in order.
 */
#include "clashController.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "coreSupport.h"

namespace standin {

namespace {

// Bounds two things separately: the bytes gathered while looking for the end of the headers, and
// the declared body length. Exceeding either ends the connection without an answer.
constexpr size_t kMaxRequest = 1024 * 1024;
const char* const kTag = "clash-api";

// Types outside the table only get their first letter raised, so "tuic" becomes "Tuic"; "block"
// needs its entry because its reported name is a different word.
std::string clashType(const std::string& type) {
  static const std::pair<const char*, const char*> kNames[] = {{"selector", "Selector"},
                                                               {"direct", "Direct"},
                                                               {"block", "Reject"},
                                                               {"vless", "VLESS"},
                                                               {"vmess", "VMess"},
                                                               {"trojan", "Trojan"},
                                                               {"shadowsocks", "Shadowsocks"},
                                                               {"hysteria", "Hysteria"},
                                                               {"hysteria2", "Hysteria2"},
                                                               {"urltest", "URLTest"},
                                                               {"dns", "DNS"},
                                                               {"socks", "Socks"},
                                                               {"http", "HTTP"}};
  for (const auto& [from, to] : kNames)
    if (type == from) return to;
  std::string out = type;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Turns "My%20Node" into "My Node". A '%' without two hex digits after it is copied as it stands,
// and '+' is not treated as a space.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t");
  // Text made only of blanks has to leave here, because substr() throws when it starts at npos.
  if (b == std::string::npos) return {};
  const size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

Json message(const std::string& text) { return Json(Json::Object{{"message", Json(text)}}); }

// Headers keep their received spelling and order, so handle() can record them unchanged; lookups
// go through header(), which ignores case.
struct Request {
  std::string method;
  std::string target;
  Json::Object headers;
  std::string body;
  bool keepAlive = true;
};

// Reads one request; false at end of stream or on a malformed request.
bool readRequest(int fd, std::string& pending, Request& req) {
  char buffer[8192];
  size_t headerEnd;
  // The buffer is searched before recv() is called, so a request that already arrived behind the
  // previous one is served without waiting for more data.
  while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxRequest) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Only an interrupted call is retried; 0 means the peer closed, and errno says nothing in
      // that case.
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    pending.append(buffer, static_cast<size_t>(n));
  }
  const std::string head = pending.substr(0, headerEnd);
  pending.erase(0, headerEnd + 4);
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  // The method ends at the first space and the version starts after the last one. With a single
  // space both searches give the same position, and the line is rejected.
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req = Request{};
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // Persistence defaults from the version here; a Connection header read below overrides it.
  req.keepAlive = requestLine.substr(sp2 + 1) != "HTTP/1.0";
  size_t contentLength = 0;
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = trim(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    req.headers.emplace_back(name, Json(value));
    const std::string key = lower(name);
    // A missing length, or one that does not start with a number, counts as 0 and gives an empty
    // body.
    if (key == "content-length") contentLength = std::strtoul(value.c_str(), nullptr, 10);
    if (key == "connection") req.keepAlive = lower(value) != "close";
  }
  if (contentLength > kMaxRequest) return false;
  while (pending.size() < contentLength) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    pending.append(buffer, static_cast<size_t>(n));
  }
  req.body = pending.substr(0, contentLength);
  // Removes just this request's body; whatever follows belongs to the next call.
  pending.erase(0, contentLength);
  return true;
}

// `name` must be given in lower case, since only the stored key is lowered. The first match wins,
// and an absent header reads as empty text.
std::string header(const Request& req, const std::string& name) {
  for (const auto& [key, value] : req.headers)
    if (lower(key) == name) return value.toString();
  return {};
}

// Status 204 carries neither a body nor a Content-Length, even when a body is passed. With other
// statuses a null body is announced as length 0, so a client on a kept connection knows where the
// answer ends.
bool sendResponse(int fd, int status, const Json* body, bool keepAlive) {
  std::string text = body ? body->dump() : std::string();
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (status != 204) {
    out +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
  } else {
    text.clear();
  }
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += text;
  return sendAll(fd, out.data(), out.size());
}

}  // namespace

void ProxyTable::load(const Json& outbounds) {
  std::vector<Entry> entries;
  for (const Json& item : outbounds.array()) {
    Entry entry;
    entry.tag = item["tag"].toString();
    entry.type = item["type"].toString();
    if (entry.type == "selector" || entry.type == "urltest") {
      for (const Json& member : item["outbounds"].array())
        entry.members.push_back(member.toString());
      // Without a default the first member is current: members "a" and "b" give "a".
      entry.now = item["default"].toString();
      if (entry.now.empty() && !entry.members.empty()) entry.now = entry.members.front();
    }
    entries.push_back(std::move(entry));
  }
  // The new list is built before locking, so readers see either the old table or the complete new
  // one and are not held up by the parsing.
  std::lock_guard<std::mutex> lock(mutex_);
  entries_ = std::move(entries);
}

// Takes no lock itself: the callers already hold mutex_, which is not recursive, so locking here
// again would deadlock.
Json ProxyTable::entryJson(const Entry& entry) const {
  Json out(Json::Object{});
  out.set("type", Json(clashType(entry.type)));
  out.set("name", Json(entry.tag));
  out.set("udp", Json(entry.type != "block"));
  out.set("history", Json(Json::Array{}));
  if (!entry.members.empty() || entry.type == "selector") {
    Json all(Json::Array{});
    for (const std::string& member : entry.members) all.push(Json(member));
    out.set("all", all);
    out.set("now", Json(entry.now));
  }
  return out;
}

Json ProxyTable::proxiesJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json proxies(Json::Object{});
  for (const Entry& entry : entries_) proxies.set(entry.tag, entryJson(entry));
  return Json(Json::Object{{"proxies", proxies}});
}

bool ProxyTable::proxyJson(const std::string& tag, Json& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.tag == tag) {
      out = entryJson(entry);
      return true;
    }
  }
  return false;
}

// Succeeds only for a selector and one of its own members; a urltest group is refused with 400.
// The choice lives in memory, and the next load() replaces it. `messageText` is written only on
// failure.
int ProxyTable::select(const std::string& group, const std::string& member,
                       std::string& messageText) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.tag != group) continue;
    if (entry.type != "selector") {
      messageText = "Must be a Selector";
      return 400;
    }
    if (std::find(entry.members.begin(), entry.members.end(), member) == entry.members.end()) {
      messageText = "Selector update error: not found";
      return 400;
    }
    entry.now = member;
    return 0;
  }
  messageText = "Resource not found";
  return 404;
}

void ClashController::handle(int fd) {
  std::string pending;
  Request req;
  while (!stopping() && readRequest(fd, pending, req)) {
    // Knobs are read anew for each request, so a test can change them while a connection stays
    // open.
    const Json knobs = readKnobs();
    Json record(Json::Object{});
    record.set("event", Json("controller"));
    record.set("method", Json(req.method));
    record.set("path", Json(req.target));
    record.set("headers", Json(req.headers));
    record.set("body", Json(req.body));
    // Recorded ahead of the delay and the token check, so refused requests show up in the events
    // too.
    recordEvent(knobs, record);
    // A stop ends the wait and the connection, as a real core drops its handlers when it stops.
    for (int64_t left = knobs["controllerDelayMs"].toInt(0); left > 0 && !stopping(); left -= 10) {
      // Short steps let a stop be noticed quickly: a delay of 25 sleeps 10, 10 and 5.
      sleepMs(std::min<int64_t>(left, 10));
    }
    if (stopping()) break;

    std::string path = req.target.substr(0, req.target.find('?'));
    int status = 200;
    Json body;
    bool hasBody = true;
    // A forced status outranks both the token check and the routes, so no selector changes while
    // it is set.
    if (knobs["controllerStatus"].isNumber()) {
      status = static_cast<int>(knobs["controllerStatus"].toInt());
      // An empty secret turns authorisation off; otherwise the whole header value must match
      // exactly, including the case of "Bearer".
      body = message("forced by test knob");
    } else if (!secret_.empty() && header(req, "authorization") != "Bearer " + secret_) {
      status = 401;
      body = message("Unauthorized");
    } else if (path == "/") {
      body = Json(Json::Object{{"hello", Json("clash")}});
    } else if (path == "/version" && req.method == "GET") {
      body = Json(Json::Object{{"meta", Json(true)},
                               {"premium", Json(true)},
                               {"version", Json("sing-box development stand-in")}});
    } else if (path == "/proxies" && req.method == "GET") {
      body = table_->proxiesJson();
    } else if (path.rfind("/proxies/", 0) == 0 && path.size() > 9) {
      // Decoding happens after the query was cut off, so an encoded "%3F" inside a tag survives as
      // '?'. The prefix is 9 characters long, and a bare "/proxies/" ends as 404.
      const std::string name = percentDecode(path.substr(9));
      if (req.method == "GET") {
        if (!table_->proxyJson(name, body)) {
          status = 404;
          body = message("Resource not found");
        }
      } else if (req.method == "PUT") {
        Json doc;
        std::string error;
        if (!Json::parse(req.body, doc, error) || !doc["name"].isString()) {
          Json ignored;
          // An unusable body still distinguishes the cases: 400 for a known proxy, 404 for an
          // unknown tag.
          status = table_->proxyJson(name, ignored) ? 400 : 404;
          body = message(status == 400 ? "Body invalid" : "Resource not found");
        } else {
          std::string text;
          status = table_->select(name, doc["name"].toString(), text);
          // select() reports success as 0, which is no HTTP status and must be turned into 204
          // before answering.
          if (status == 0) {
            status = 204;
            hasBody = false;
            logLine(LogLevel::Info, "outbound/selector[" + name + "]",
                    "selected " + doc["name"].toString());
          } else {
            body = message(text);
          }
        }
      } else {
        status = 405;
        body = message("Method not allowed");
      }
    } else {
      status = 404;
      body = message("Resource not found");
    }
    logLine(LogLevel::Debug, kTag, req.method + " " + path + " " + std::to_string(status));
    if (!sendResponse(fd, status, hasBody ? &body : nullptr, req.keepAlive) || !req.keepAlive)
      break;
  }
}

}  // namespace standin
