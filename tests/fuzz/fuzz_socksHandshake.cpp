// SOCKS5 handshakes: the input is what a client writes to the local proxy's connection (on one
// end of a socket pair) before it half-closes. Every input ends in a closed connection, and the
// password step succeeds only with the proxy's own credentials.
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QTcpSocket>

#include "dns/dnsConnection.h"
#include "fuzzSupport.h"

namespace {

const QByteArray kUser = "fuzz-user";
const QByteArray kPassword = "fuzz-password";

// No resolver servers and no system fallback: names fail at once, literals are used as they are.
AppDnsResolver* resolver() {
  static AppDnsResolver* instance = [] {
    requireLoopbackOnlyNetwork();
    AppDnsResolver::Options options;
    options.systemFallback = false;
    options.settleDelayMs = 0;
    options.diagnostics = false;
    return new AppDnsResolver(options);
  }();
  return instance;
}

AppDnsProxy::ConnectionTimings timings() {
  AppDnsProxy::ConnectionTimings shortened;
  shortened.handshakeMs = 2000;
  shortened.attemptStaggerMs = 50;
  shortened.attemptMs = 500;
  shortened.gracefulCloseMs = 200;
  return shortened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;  // the proxy refuses a handshake over 4096 bytes
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  auto* served = new QTcpSocket;
  FUZZ_CHECK(served->setSocketDescriptor(pair[0]));
  QPointer<AppDns::DnsConnection> connection(new AppDns::DnsConnection(
      served, AppDns::DnsConnection::resolveWith(resolver()), kUser, kPassword, timings(),
      [](AppDns::DnsConnection*) { return true; }, nullptr));

  FUZZ_CHECK(::send(pair[1], data, size, MSG_NOSIGNAL) == ssize_t(size));
  ::shutdown(pair[1], SHUT_WR);
  FUZZ_CHECK(processEventsUntil([&] { return connection.isNull(); }, 5000));

  QByteArray replies;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    replies.append(buffer, n);
  }
  ::close(pair[1]);
  if (replies.startsWith(QByteArray("\x05\x02\x01\x00", 4))) {
    const QByteArray input = fuzzBytes(data, size);
    FUZZ_CHECK(input.contains(char(kUser.size()) + kUser + char(kPassword.size()) + kPassword));
  }
  return 0;
}
