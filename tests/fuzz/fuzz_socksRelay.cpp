// The SOCKS5 relay: a client on one end of a socket pair connects through the local proxy's
// connection to an echo server on 127.0.0.1 and sends the payload, part of it together with the
// handshake and the rest in chunks. Everything comes back intact and in order, and the client
// leaving ends both sides.
#include <sys/socket.h>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include "dns/dnsConnection.h"
#include "fuzzSupport.h"

namespace {

const QByteArray kUser = "fuzz-user";
const QByteArray kPassword = "fuzz-password";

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
// byte mostly keeps the payload as given; from 0xf0 up it repeats the payload to 128 KiB times
// (size - 0xef), past the relay's write backlog and the sockets' buffers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static Setup& s = *new Setup;
  QByteArray payload = fuzzBytes(data + 3, size - 3);
  if (data[2] >= 0xf0 && !payload.isEmpty()) {
    const qsizetype wanted = qsizetype(data[2] - 0xef) * 131072;
    payload = payload.repeated((wanted + payload.size() - 1) / payload.size());
  }
  const qsizetype early = std::min<qsizetype>(payload.size(), qsizetype(data[0]) * 64);
  const qsizetype chunk = (qsizetype(data[1]) + 1) * 512;

  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  auto* served = new QTcpSocket;
  FUZZ_CHECK(served->setSocketDescriptor(pair[0]));
  QPointer<AppDns::DnsConnection> connection(
      new AppDns::DnsConnection(served, s.resolver, kUser, kPassword, {}, nullptr));
  QTcpSocket client;
  FUZZ_CHECK(client.setSocketDescriptor(pair[1]));

  const QByteArray replies =
      QByteArray::fromHex("05020100") + QByteArray::fromHex("05000001000000000000");
  const QByteArray expected = replies + payload;
  QByteArray received;
  qsizetype sent = early;
  client.write(handshake(s.echo.serverPort()) + payload.left(early));
  const bool complete = processEventsUntil(
      [&] {
        received += client.readAll();
        if (received.size() >= replies.size() && sent < payload.size() &&
            client.bytesToWrite() < chunk) {
          client.write(payload.mid(sent, chunk));
          sent += chunk;
        }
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
