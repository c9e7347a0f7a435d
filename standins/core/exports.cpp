// The C exports of the development core and its lifecycle:
//   0 stopped, 1 starting, 2 running, 3 stopping, 4 failed (with a message).
// Returned strings are malloc'ed; the caller releases them with singbox_free_string.
//
// Test knobs (a JSON object in the file named by TAVLO_STANDIN_CORE_KNOBS, read at every call):
//   "startResult": null or text   forced result of the start call (text "" starts normally)
//   "startDelayMs": n             the state stays 1 (starting) this long
//   "startFailure": text          after the delay the state becomes 4 with this message
//   "listeningDelayMs": n         the state stays 1 this long after the listeners opened
//   "statusValue": n              forced result of singbox_status
//   "statusMessage": text         bytes written into the status buffer with "statusValue"
//   "statusDelayMs": n            every status call takes this long before its answer
//   "stopResult": null or text    forced result of stop (text "" stops normally)
//   "stopResults": [...]          the same per stop call since the last start, the last repeating
//   "stopDelayMs": n              the state stays 3 (stopping) this long after stop
//   "controllerDelayMs": n        every controller request waits this long before its answer
//   "controllerStatus": n         every controller request is answered with this status
//   "recordFile": path            JSON lines: each received document and controller request

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clashController.h"
#include "configCheck.h"
#include "coreSupport.h"
#include "mixedInbound.h"

#define SINGBOX_EXPORT extern "C" __attribute__((visibility("default")))

namespace standin {
namespace {

char* dupString(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Servers are stopped before they are destroyed: a server's threads call its virtual handlers,
// which must not outlive the derived part of the object.
struct StopThenDelete {
  void operator()(TcpServer* server) const {
    server->stop();
    delete server;
  }
};
using ServerPtr = std::unique_ptr<TcpServer, StopThenDelete>;

struct Plan {
  struct Mixed {
    std::string tag;
    std::string listen;
    int port = 0;
  };
  std::vector<Mixed> mixed;
  std::vector<std::string> tunTags;
  std::shared_ptr<const Router> router;
  bool hasController = false;
  Endpoint controller;
  std::string secret;
  std::shared_ptr<ProxyTable> table = std::make_shared<ProxyTable>();
};

// Reads what the stand-in acts on, from a document checkDocument() accepted.
bool readPlan(const Json& doc, Plan& plan, std::string& error) {
  plan.table->load(doc["outbounds"]);
  plan.router = std::make_shared<Router>(doc["route"]);
  const Json::Array& inbounds = doc["inbounds"].array();
  for (size_t i = 0; i < inbounds.size(); ++i) {
    const Json& in = inbounds[i];
    const std::string type = in["type"].toString();
    const std::string tag = in["tag"].toString();
    if (type == "mixed") {
      const int64_t port = in["listen_port"].toInt(-1);
      if (port < 0 || port > 65535) {
        error = "parse inbound[" + std::to_string(i) + "]: invalid listen_port";
        return false;
      }
      std::string listen = in["listen"].toString();
      if (listen.empty()) listen = "127.0.0.1";
      plan.mixed.push_back({tag, listen, static_cast<int>(port)});
    } else if (type == "tun") {
      plan.tunTags.push_back(tag);
    } else {
      error = "parse inbound[" + std::to_string(i) + "]: unknown inbound type: " + type;
      return false;
    }
  }
  const Json& clash = doc["experimental"]["clash_api"];
  const std::string controller = clash["external_controller"].toString();
  if (!controller.empty()) {
    if (!splitHostPort(controller, plan.controller)) {
      error = "parse clash_api: invalid external_controller: " + controller;
      return false;
    }
    if (plan.controller.host.empty()) plan.controller.host = "0.0.0.0";
    plan.hasController = true;
    plan.secret = clash["secret"].toString();
  }
  return true;
}

class Core {
 public:
  char* startConfig(const char* text);
  int status(char* buffer, int size);
  char* stop();

 private:
  void run(Plan plan, int64_t delayMs, int64_t listeningDelayMs, std::string forcedFailure,
           uint64_t generation);
  // Waits `ms` or until a stop cancels the start; false when the start was cancelled.
  bool waitUnlessCancelled(int64_t ms, uint64_t generation);
  void fail(const std::string& message);
  void closeServers();

  std::mutex lifecycle_;  // one start or stop at a time
  std::mutex stateMutex_;
  std::condition_variable wake_;
  int state_ = 0;
  std::string failure_;
  uint64_t generation_ = 0;
  bool cancel_ = false;
  std::thread starter_;
  std::vector<ServerPtr> servers_;
  int stopCalls_ = 0;
};

char* Core::startConfig(const char* text) {
  std::lock_guard<std::mutex> serial(lifecycle_);
  const Json knobs = readKnobs();
  stopCalls_ = 0;
  const std::string document = text ? text : "";
  recordEvent(knobs,
              Json(Json::Object{{"event", Json("start_config")}, {"document", Json(document)}}));
  if (knobs.contains("startResult")) {
    const Json& forced = knobs["startResult"];
    if (forced.isNull()) return nullptr;
    if (!forced.toString().empty()) return dupString(forced.toString());
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (state_ == 1 || state_ == 2 || state_ == 3) return dupString("sing-box is already running");
  }
  if (starter_.joinable()) starter_.join();

  Json doc;
  std::string error;
  Plan plan;
  if (!Json::parse(document, doc, error)) {
    error = "decode config: " + error;
  } else {
    error = checkDocument(doc);
    if (error.empty() && readPlan(doc, plan, error)) error.clear();
  }
  if (!error.empty()) {
    fail(error);
    return dupString(error);
  }
  configureLog(doc["log"]);

  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_ = 1;
    failure_.clear();
    cancel_ = false;
    generation = ++generation_;
  }
  logLifecycle("", "sing-box development stand-in: starting");
  starter_ = std::thread(&Core::run, this, std::move(plan), knobs["startDelayMs"].toInt(0),
                         knobs["listeningDelayMs"].toInt(0), knobs["startFailure"].toString(),
                         generation);
  return dupString("");
}

bool Core::waitUnlessCancelled(int64_t ms, uint64_t generation) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return cancel_; });
  return !cancel_ && generation == generation_;
}

void Core::run(Plan plan, int64_t delayMs, int64_t listeningDelayMs, std::string forcedFailure,
               uint64_t generation) {
  // Every thread of the running core descends from this one and inherits the mask: a peer that
  // goes away while splice() writes must not raise SIGPIPE in the host program.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  const auto begin = std::chrono::steady_clock::now();
  if (!waitUnlessCancelled(delayMs, generation)) return;
  if (!forcedFailure.empty()) {
    fail(forcedFailure);
    return;
  }
  std::vector<ServerPtr> servers;
  std::string error;
  for (const Plan::Mixed& mixed : plan.mixed) {
    ServerPtr server(new MixedInbound(mixed.tag, plan.router));
    if (!server->listen(mixed.listen, mixed.port, error)) {
      error = "start inbound/mixed[" + mixed.tag + "]: " + error;
      break;
    }
    logLine(LogLevel::Info, server->logTag(),
            "tcp server started at " + mixed.listen + ":" + std::to_string(server->port()));
    servers.push_back(std::move(server));
  }
  if (error.empty() && plan.hasController) {
    ServerPtr server(new ClashController(plan.table, plan.secret));
    if (!server->listen(plan.controller.host, plan.controller.port, error)) {
      error = "start clash-api: " + error;
    } else {
      logLine(LogLevel::Info, "clash-api",
              "restful api listening at " + plan.controller.host + ":" +
                  std::to_string(server->port()));
      servers.push_back(std::move(server));
    }
  }
  for (const std::string& tag : plan.tunTags)
    logLifecycle(
        "inbound/tun[" + tag + "]",
        "development stand-in: no TUN device is created; reporting the inbound as running");
  if (!error.empty()) {
    servers.clear();  // closes what was opened
    fail(error);
    return;
  }
  for (auto& server : servers) server->start();
  if (listeningDelayMs > 0 && !waitUnlessCancelled(listeningDelayMs, generation)) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (cancel_ || generation != generation_) return;  // stop() came first: servers close here
  servers_ = std::move(servers);
  state_ = 2;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
  logLifecycle("", "sing-box started (" + std::to_string(ms) + "ms)");
}

void Core::fail(const std::string& message) {
  // Whatever the document's log level: a program reads why its core did not start here.
  logAlways(LogLevel::Error, "", message);
  std::lock_guard<std::mutex> lock(stateMutex_);
  state_ = 4;
  failure_ = message;
}

int Core::status(char* buffer, int size) {
  const Json knobs = readKnobs();
  if (knobs["statusDelayMs"].isNumber())
    std::this_thread::sleep_for(std::chrono::milliseconds(knobs["statusDelayMs"].toInt()));
  int value;
  std::string message;
  if (knobs["statusValue"].isNumber()) {
    value = static_cast<int>(knobs["statusValue"].toInt());
    message = knobs["statusMessage"].toString();
  } else {
    std::lock_guard<std::mutex> lock(stateMutex_);
    value = state_;
    if (value == 4) message = failure_;
  }
  // Like a plain C core: copy what fits and terminate only when there is room left.
  if (buffer != nullptr && size > 0 && !message.empty()) {
    const size_t n = std::min(message.size(), static_cast<size_t>(size));
    std::memcpy(buffer, message.data(), n);
    if (n < static_cast<size_t>(size)) buffer[n] = '\0';
  }
  return value;
}

char* Core::stop() {
  std::lock_guard<std::mutex> serial(lifecycle_);
  const Json knobs = readKnobs();
  const int call = stopCalls_++;
  const Json* forced = nullptr;
  if (knobs["stopResults"].isArray() && !knobs["stopResults"].array().empty()) {
    const Json::Array& results = knobs["stopResults"].array();
    forced = &results[std::min(static_cast<size_t>(call), results.size() - 1)];
  } else if (knobs.contains("stopResult")) {
    forced = &knobs["stopResult"];
  }
  if (forced != nullptr) {
    if (forced->isNull()) return nullptr;
    if (!forced->toString().empty()) return dupString(forced->toString());
  }

  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (state_ == 0) return dupString("");
    state_ = 3;
    cancel_ = true;
    generation = ++generation_;
  }
  wake_.notify_all();
  if (starter_.joinable()) starter_.join();
  closeServers();
  const int64_t delayMs = knobs["stopDelayMs"].toInt(0);
  auto finish = [this, generation] {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (generation != generation_) return;
    state_ = 0;
    failure_.clear();
  };
  logLifecycle("", "sing-box stopped");
  if (delayMs > 0) {
    starter_ = std::thread([finish, delayMs] {
      sleepMs(delayMs);
      finish();
    });
  } else {
    finish();
  }
  return dupString("");
}

void Core::closeServers() {
  std::vector<ServerPtr> servers;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    servers.swap(servers_);
  }
  for (auto& server : servers) server->stop();
}

// Never destroyed: threads of a running core may outlive static destruction at process exit.
Core& core() {
  static Core* instance = new Core;
  return *instance;
}

}  // namespace
}  // namespace standin

// Kept for the loader: the program links it to find this file; the in-memory start replaces it.
SINGBOX_EXPORT char* start(const char* config) { return standin::core().startConfig(config); }

SINGBOX_EXPORT char* stop(void) { return standin::core().stop(); }

#ifndef STANDIN_WITHOUT_START_CONFIG
SINGBOX_EXPORT char* singbox_start_config(const char* config) {
  return standin::core().startConfig(config);
}
#endif

#ifndef STANDIN_WITHOUT_STATUS
SINGBOX_EXPORT int singbox_status(char* buffer, int size) {
  return standin::core().status(buffer, size);
}
#endif

#ifndef STANDIN_WITHOUT_FREE_STRING
SINGBOX_EXPORT void singbox_free_string(char* text) { std::free(text); }
#endif
