#pragma once

// The Clash-compatible controller: GET /version, GET /proxies, GET and PUT /proxies/{name}, each
// request authorised with "Authorization: Bearer <secret>" when the document sets a secret.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "miniJson.h"
#include "tcpServer.h"

namespace standin {

// The document's outbounds and the selectors' current choices.
class ProxyTable {
 public:
  struct Entry {
    std::string tag;
    std::string type;
    std::vector<std::string> members;  // selectors only
    std::string now;                   // selectors only
  };

  // Reads "outbounds" of a checked document.
  void load(const Json& outbounds);
  Json proxiesJson() const;
  // The proxy object for `tag`; false when there is none.
  bool proxyJson(const std::string& tag, Json& out) const;
  // 0 on success, else the HTTP status to answer with (and `message`).
  int select(const std::string& group, const std::string& member, std::string& message);

 private:
  Json entryJson(const Entry& entry) const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

class ClashController : public TcpServer {
 public:
  ClashController(std::shared_ptr<ProxyTable> table, std::string secret)
      : table_(std::move(table)), secret_(std::move(secret)) {}

  std::string logTag() const override { return "clash-api"; }

 protected:
  void handle(int fd) override;

 private:
  std::shared_ptr<ProxyTable> table_;
  std::string secret_;
};

}  // namespace standin
