#pragma once

// The "mixed" inbound: SOCKS5 (CONNECT, no authentication) and HTTP proxy requests (CONNECT and
// absolute-URI requests) on one port, each connection relayed directly to its destination.

#include <string>

#include "tcpServer.h"

namespace standin {

class MixedInbound : public TcpServer {
 public:
  explicit MixedInbound(std::string tag) : tag_(std::move(tag)) {}
  std::string logTag() const override { return "inbound/mixed[" + tag_ + "]"; }

 protected:
  void handle(int fd) override;

 private:
  void serveSocks5(int fd);
  void serveHttp(int fd);
  // Connects to the destination and tracks the socket; -1 after logging why not.
  int dial(const std::string& host, int port);

  std::string tag_;
};

}  // namespace standin
