#pragma once

// The "mixed" inbound: SOCKS5 (CONNECT, no authentication) and HTTP proxy requests (CONNECT and
// absolute-URI requests) on one port, each connection relayed directly to its destination unless
// the route rules refuse it; a destination the rules resolved is reached at the addresses they
// judged.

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

  void serveSocks5(int fd);
  void serveHttp(int fd);
  // Connects the client on `fd` to the destination as the route rules decide and tracks the
  // socket; -1 after logging why not, kRefused when a rule refuses the connection.
  int dial(int fd, const std::string& host, int port);
  // Closes a socket dial() returned.
  void release(int upstream);

  std::string tag_;
  std::shared_ptr<const Router> router_;
};

}  // namespace standin
