#pragma once

// Logging, test knobs and socket helpers shared by the stand-in core's parts.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "miniJson.h"

namespace standin {

// ---- log lines on stdout, in the shape a real core prints them ----
enum class LogLevel { Trace, Debug, Info, Warn, Error, Fatal, Panic, Disabled };
// Applies the document's "log" section ("level", "timestamp", "disabled").
void configureLog(const Json& logSection);
void logLine(LogLevel level, const std::string& tag, const std::string& message);
// Printed whatever the level; lifecycle lines are Info ones, so a program always sees start and
// stop.
void logAlways(LogLevel level, const std::string& tag, const std::string& message);
void logLifecycle(const std::string& tag, const std::string& message);

// ---- test knobs: a JSON file named by TAVLO_STANDIN_CORE_KNOBS, read again at every call ----
Json readKnobs();
// Appends one compact JSON line to the knobs' "recordFile", when one is named.
void recordEvent(const Json& knobs, const Json& event);
void sleepMs(int64_t ms);

// ---- sockets ----
struct Endpoint {
  std::string host;
  int port = -1;
};
// Splits "host:port", "[v6]:port" or ":port"; false when the text has no usable port.
bool splitHostPort(const std::string& text, Endpoint& out);
// Binds and listens; returns the socket or -1 with `error` set in the usual "listen tcp" wording.
int listenTcp(const std::string& host, int port, std::string& error);
int boundPort(int fd);
// The addresses of `host`, looked up once within `timeoutMs` (given up when `cancelFd` becomes
// readable). A strict address literal stands for itself; anything else is a name, which a real
// core asks its DNS servers for, so a host that only the system's resolver reads as an address
// ("127.1", "2130706433", "fe80::1%lo") is no such host. False with `error` set when there is none.
bool lookUpHost(const std::string& host, int timeoutMs, int cancelFd,
                std::vector<sockaddr_storage>& out, std::string& error);
// Connects to the first of `addresses` (at `port`) that answers, each within `timeoutMs`; gives up
// early when `cancelFd` becomes readable. `host` names the destination in `error`.
int connectTcp(const std::vector<sockaddr_storage>& addresses, const std::string& host, int port,
               int timeoutMs, int cancelFd, std::string& error);
bool sendAll(int fd, const char* data, size_t size);
void setNoDelay(int fd);

}  // namespace standin
