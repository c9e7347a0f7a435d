#pragma once

// The "mixed" inbound: SOCKS5 (CONNECT, no authentication) and HTTP proxy requests (CONNECT and
// absolute-URI requests) on one port, each connection relayed directly to its destination unless
// the route rules refuse it.

#include <memory>
#include <string>

#include "router.h"
#include "tcpServer.h"

namespace standin {

class MixedInbound : public TcpServer {
 public:
  MixedInbound(std::string tag, std::shared_ptr<const Router> router)
      : tag_(std::move(tag)), router_(std::move(router)) {}
  std::string logTag() const override { return "inbound/mixed[" + tag_ + "]"; }

 protected:
  void handle(int fd) override;

 private:
  static constexpr int kRefused = -2;

  void serveSocks5(int fd, const IpAddress& client);
  void serveHttp(int fd, const IpAddress& client);
  // Connects to the destination and tracks the socket; -1 after logging why not, kRefused when a
  // rule refuses the connection.
  int dial(const IpAddress& client, const std::string& host, int port);

  std::string tag_;
  std::shared_ptr<const Router> router_;
};

}  // namespace standin
