// The SOCKS5 relay: a client on one end of a socket pair connects through the local proxy's
// connection to an echo server on 127.0.0.1 and sends the payload, part of it together with the
// handshake and the rest in chunks. Everything comes back intact and in order, and the client
// leaving ends both sides. A client that reads only once it has sent everything makes the
// relay's write backlog towards it reach its limit, so the relay stops reading the destination
// and starts again.
#include <sys/socket.h>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include "dns/dnsConnection.h"
#include "fuzzSupport.h"

namespace {

const QByteArray kUser = "fuzz-user";
const QByteArray kPassword = "fuzz-password";
// The kernel's and the client's buffers towards the client: together far less than the relay's
// write backlog towards it (1 MiB), so what the client leaves unread piles up in the relay.
constexpr int kClientBuffer = 65536;
// More than the backlog and the buffers after it hold.
constexpr qsizetype kPastTheBacklog = 1536 * 1024;

// Built once: the resolver (literals only here) and the echo server on 127.0.0.1.
struct Setup {
  Setup() {
    requireLoopbackOnlyNetwork();
    AppDnsResolver::Options options;
    options.systemFallback = false;
    resolver = new AppDnsResolver(options);
    FUZZ_CHECK(echo.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&echo, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = echo.nextPendingConnection()) {
        ++openEchoSockets;
        // An echo answers at once: with Nagle's algorithm each small answer would wait for the
        // delayed acknowledgement of the last.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QObject::connect(socket, &QTcpSocket::readyRead,
                         [socket] { socket->write(socket->readAll()); });
        QObject::connect(socket, &QTcpSocket::disconnected, [this, socket] {
          --openEchoSockets;
          socket->deleteLater();
        });
      }
    });
  }
  AppDnsResolver* resolver = nullptr;
  QTcpServer echo;
  int openEchoSockets = 0;
};

QByteArray handshake(quint16 port) {
  QByteArray bytes = QByteArray::fromHex("050102") + char(1) + char(kUser.size()) + kUser +
                     char(kPassword.size()) + kPassword + QByteArray::fromHex("050100017f000001");
  bytes.append(char(port >> 8));
  bytes.append(char(port & 0xff));
  return bytes;
}

}  // namespace

// Input: [bytes sent with the handshake / 64] [chunk size / 512 - 1] [size] payload... The size
// byte mostly keeps the payload as given; from 0xf0 up the client reads the echo only once it has
// sent all of the payload, repeated to 4 KiB times (size - 0xef), or for 0xff to more than the
// relay's write backlog holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static Setup& s = *new Setup;
  QByteArray payload = fuzzBytes(data + 3, size - 3);
  const bool readAfterSending = data[2] >= 0xf0 && !payload.isEmpty();
  if (readAfterSending) {
    const qsizetype wanted = data[2] == 0xff ? kPastTheBacklog : qsizetype(data[2] - 0xef) * 4096;
    payload = payload.repeated((wanted + payload.size() - 1) / payload.size());
  }
  const qsizetype early = std::min<qsizetype>(payload.size(), qsizetype(data[0]) * 64);
  const qsizetype chunk = (qsizetype(data[1]) + 1) * 512;

  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  FUZZ_CHECK(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &kClientBuffer, sizeof kClientBuffer) ==
             0);
  auto* served = new QTcpSocket;
  FUZZ_CHECK(served->setSocketDescriptor(pair[0]));
  QPointer<AppDns::DnsConnection> connection(new AppDns::DnsConnection(
      served, AppDns::DnsConnection::resolveWith(s.resolver), kUser, kPassword, {},
      [](AppDns::DnsConnection*) { return true; }, nullptr));
  QTcpSocket client;
  FUZZ_CHECK(client.setSocketDescriptor(pair[1]));
  client.setReadBufferSize(kClientBuffer);

  const QByteArray replies =
      QByteArray::fromHex("05020100") + QByteArray::fromHex("05000001000000000000");
  const QByteArray expected = replies + payload;
  QByteArray received;
  received.reserve(expected.size());
  qsizetype sent = early;
  client.write(handshake(s.echo.serverPort()) + payload.left(early));
  const bool complete = processEventsUntil(
      [&] {
        if (received.size() < replies.size())
          received += client.read(replies.size() - received.size());
        const bool connected = received.size() >= replies.size();
        // Chunk by chunk, each its own write, as long as the socket takes them.
        while (connected && sent < payload.size() && client.bytesToWrite() == 0) {
          const qsizetype length = std::min(chunk, payload.size() - sent);
          client.write(payload.constData() + sent, length);
          sent += length;
          client.flush();
        }
        if (connected && (!readAfterSending || sent >= payload.size()))
          received += client.readAll();
        return received.size() >= expected.size() ||
               client.state() != QAbstractSocket::ConnectedState;
      },
      10000);
  FUZZ_CHECK(complete);
  FUZZ_CHECK(received == expected);

  client.disconnectFromHost();
  FUZZ_CHECK(
      processEventsUntil([&] { return connection.isNull() && s.openEchoSockets == 0; }, 5000));
  return 0;
}
