// The clients of the local mixed proxy as the program's core document has the core treat them.
// With the LAN proxy on, a client from another host never reaches a service that listens only on
// this machine's loopback, however it names it, while a client on this machine still does. And a
// client that the core relays to the program's local SOCKS5 proxy is a stranger there, not one of
// the program's own.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QtTest>
#include <cerrno>
#include <cstring>

#include "app/appConfig.h"
#include "config/configBuilder.h"
#include "coreTestKit.h"
#include "dns/appDnsProxy.h"
#include "service/nativeBridge.h"

using namespace CoreTestKit;

namespace {

// A LAN host's address, and this machine's address on the LAN.
const QHostAddress kLanAddress(QStringLiteral("192.0.2.10"));
QString privateNetworkFailure;

// Runs before any thread exists: the process gets a network namespace of its own (test.sh's
// namespace is shared by every test running at once), whose loopback interface also carries
// kLanAddress.
void enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    privateNetworkFailure = QStringLiteral("no network namespace of its own: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  ifreq lan{};
  std::strcpy(lan.ifr_name, "lo:lan");
  auto* address = reinterpret_cast<sockaddr_in*>(&lan.ifr_addr);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(kLanAddress.toIPv4Address());
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 &&
                  (loopback.ifr_flags = short(loopback.ifr_flags | IFF_UP),
                   ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0) &&
                  ::ioctl(fd, SIOCSIFADDR, &lan) == 0;
  if (!up) {
    privateNetworkFailure = QStringLiteral("cannot set up the loopback interface: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(errno)));
  }
  ::close(fd);
}

enum class Ask { SocksAddress, SocksName, HttpConnect, HttpAbsolute };

QByteArray port16(quint16 port) { return QByteArray(1, char(port >> 8)) + char(port & 0xff); }

// What a client sends in one write: the whole handshake, then a request for "/page" to relay.
QByteArray request(Ask ask, const QByteArray& host, quint16 port) {
  const QByteArray page = "GET /page HTTP/1.1\r\nHost: origin\r\n\r\n";
  const QByteArray authority =
      (host.contains(':') ? '[' + host + ']' : host) + ':' + QByteArray::number(port);
  switch (ask) {
    case Ask::SocksAddress: {
      const QHostAddress address(QString::fromLatin1(host));
      QByteArray bytes;
      if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 ip = address.toIPv4Address();
        bytes = QByteArray(1, '\x01') + port16(quint16(ip >> 16)) + port16(quint16(ip));
      } else {
        const Q_IPV6ADDR ip = address.toIPv6Address();
        bytes = QByteArray(1, '\x04') + QByteArray(reinterpret_cast<const char*>(ip.c), 16);
      }
      return QByteArray("\x05\x01\x00\x05\x01\x00", 6) + bytes + port16(port) + page;
    }
    case Ask::SocksName:
      return QByteArray("\x05\x01\x00\x05\x01\x00\x03", 7) + char(host.size()) + host +
             port16(port) + page;
    case Ask::HttpConnect:
      return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n" + page;
    case Ask::HttpAbsolute:
      return "GET http://" + authority + "/page HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  }
  return {};
}

// Everything a client bound to `source` receives from the proxy at `proxy`:`port` after sending
// `bytes`, until the connection ends.
QByteArray exchange(const QHostAddress& source, const QHostAddress& proxy, quint16 port,
                    const QByteArray& bytes) {
  QTcpSocket client;
  if (!client.bind(source)) return "bind: " + client.errorString().toUtf8();
  QByteArray received;
  QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
  QObject::connect(&client, &QTcpSocket::connected, &client, [&] { client.write(bytes); });
  client.connectToHost(proxy, port);
  if (!QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 10000))
    return received + " (still open)";
  return received + client.readAll();
}

}  // namespace

Q_DECLARE_METATYPE(Ask)

class MixedInboundClientsTest : public QObject {
  Q_OBJECT

  Knobs knobs_;
  quint16 mixedPort_ = 0;

  static int state() {
    QString message;
    return queryNativeLifecycleState(message);
  }

 private slots:
  void initTestCase() {
    if (!privateNetworkFailure.isEmpty()) QSKIP(qPrintable(privateNetworkFailure));
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    AppConfig::instance()->setLanProxy(true);
    mixedPort_ = freePort();
    const QJsonObject node{{"type", "vless"},
                           {"tag", "HK-01"},
                           {"server", "192.0.2.20"},
                           {"server_port", 443},
                           {"uuid", "00000000-0000-4000-8000-000000000000"}};
    const QJsonObject document =
        buildConfig({node}, {QStringLiteral("HK-01")}, QString(), QString(),
                    QStringLiteral("proxy"), false, QString(), mixedPort_);
    QCOMPARE(document.value("inbounds").toArray().at(0).toObject().value("listen").toString(),
             QStringLiteral("0.0.0.0"));
    QCOMPARE(takeNativeString(desktopNativeApi().startConfig(
                                  QJsonDocument(document).toJson(QJsonDocument::Compact)),
                              QStringLiteral("null")),
             QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);
  }

  void cleanupTestCase() { takeNativeString(desktopNativeApi().stop(), QString()); }

  void lanClientsNeverReachLoopback_data() {
    QTest::addColumn<bool>("fromLan");
    QTest::addColumn<Ask>("ask");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("served");
    // Each loopback destination reaches the server on 127.0.0.1 unless it is refused.
    QTest::newRow("LAN, SOCKS5 to 127.0.0.1")
        << true << Ask::SocksAddress << QByteArray("127.0.0.1") << false;
    QTest::newRow("LAN, SOCKS5 to 127.8.9.10")
        << true << Ask::SocksAddress << QByteArray("127.8.9.10") << false;
    QTest::newRow("LAN, SOCKS5 to 0.0.0.0")
        << true << Ask::SocksAddress << QByteArray("0.0.0.0") << false;
    QTest::newRow("LAN, SOCKS5 to ::1") << true << Ask::SocksAddress << QByteArray("::1") << false;
    QTest::newRow("LAN, SOCKS5 to ::") << true << Ask::SocksAddress << QByteArray("::") << false;
    QTest::newRow("LAN, SOCKS5 to ::ffff:127.0.0.1")
        << true << Ask::SocksAddress << QByteArray("::ffff:127.0.0.1") << false;
    QTest::newRow("LAN, SOCKS5 to ::ffff:0.0.0.0")
        << true << Ask::SocksAddress << QByteArray("::ffff:0.0.0.0") << false;
    QTest::newRow("LAN, SOCKS5 to the name localhost")
        << true << Ask::SocksName << QByteArray("localhost") << false;
    QTest::newRow("LAN, SOCKS5 to the name LocalHost.")
        << true << Ask::SocksName << QByteArray("LocalHost.") << false;
    QTest::newRow("LAN, SOCKS5 to the name app.localhost")
        << true << Ask::SocksName << QByteArray("app.localhost") << false;
    QTest::newRow("LAN, SOCKS5 to 127.0.0.1 as a name")
        << true << Ask::SocksName << QByteArray("127.0.0.1") << false;
    QTest::newRow("LAN, HTTP CONNECT to 127.0.0.1")
        << true << Ask::HttpConnect << QByteArray("127.0.0.1") << false;
    QTest::newRow("LAN, HTTP CONNECT to ::1")
        << true << Ask::HttpConnect << QByteArray("::1") << false;
    QTest::newRow("LAN, HTTP CONNECT to localhost")
        << true << Ask::HttpConnect << QByteArray("localhost") << false;
    QTest::newRow("LAN, plain HTTP to localhost")
        << true << Ask::HttpAbsolute << QByteArray("localhost") << false;
    QTest::newRow("LAN, plain HTTP to 0.0.0.0")
        << true << Ask::HttpAbsolute << QByteArray("0.0.0.0") << false;
    // Other destinations stay open to the LAN: here a server on this machine's LAN address.
    QTest::newRow("LAN, SOCKS5 to a LAN address")
        << true << Ask::SocksAddress << QByteArray("192.0.2.10") << true;
    QTest::newRow("LAN, plain HTTP to a LAN address")
        << true << Ask::HttpAbsolute << QByteArray("192.0.2.10") << true;
    // Clients on this machine keep reaching loopback.
    QTest::newRow("local, SOCKS5 to 127.0.0.1")
        << false << Ask::SocksAddress << QByteArray("127.0.0.1") << true;
    QTest::newRow("local, SOCKS5 to the name localhost")
        << false << Ask::SocksName << QByteArray("localhost") << true;
    QTest::newRow("local, HTTP CONNECT to 127.0.0.1")
        << false << Ask::HttpConnect << QByteArray("127.0.0.1") << true;
    QTest::newRow("local, plain HTTP to localhost")
        << false << Ask::HttpAbsolute << QByteArray("localhost") << true;
  }
  void lanClientsNeverReachLoopback() {
    QFETCH(bool, fromLan);
    QFETCH(Ask, ask);
    QFETCH(QByteArray, host);
    QFETCH(bool, served);
    // Both servers on one port, so a destination that lands on the other one shows too.
    OriginServer loopbackOrigin;
    QVERIFY(loopbackOrigin.isListening());
    OriginServer lanOrigin;
    lanOrigin.close();
    QVERIFY(lanOrigin.listen(kLanAddress, loopbackOrigin.serverPort()));
    const QHostAddress client = fromLan ? kLanAddress : QHostAddress(QHostAddress::LocalHost);

    const QByteArray received =
        exchange(client, client, mixedPort_, request(ask, host, loopbackOrigin.serverPort()));
    const int requests = loopbackOrigin.requestLines.size() + lanOrigin.requestLines.size();
    if (served) {
      QVERIFY2(received.endsWith("hello from origin"), received.constData());
      QCOMPARE(requests, 1);
      return;
    }
    // Refused by the rule (not for want of a server), and nothing reached a server.
    const bool socks = ask == Ask::SocksAddress || ask == Ask::SocksName;
    const QByteArray refusal =
        socks ? QByteArray("\x05\x00\x05\x02", 4) : QByteArray("HTTP/1.1 403 Forbidden\r\n");
    QVERIFY2(received.startsWith(refusal), received.toHex().constData());
    QVERIFY(!received.contains("hello from origin"));
    QCOMPARE(requests, 0);
  }

  // The core relays a client on this machine to the program's local SOCKS5 proxy, from a socket
  // of this process that the program's request stack did not open: the proxy gives it a
  // stranger's short allowance, where the program's own idle client keeps its place.
  void relayedClientIsAStranger() {
    AppDnsProxy proxy;
    AppDnsProxy::ConnectionTimings timings;
    timings.authenticationMs = 300;
    timings.handshakeMs = 30000;
    proxy.setConnectionTimingsForTesting(timings);
    proxy.start();
    QVERIFY(proxy.isListening());
    QTcpSocket own;
    own.connectToHost(QHostAddress::LocalHost, proxy.serverPort());
    QVERIFY(own.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(proxy.connectionCount(), 1, 5000);

    QElapsedTimer clock;
    clock.start();
    const QByteArray received =
        exchange(QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHost),
                 mixedPort_, request(Ask::SocksAddress, "127.0.0.1", proxy.serverPort()).left(13));
    // The core's greeting and success, then the proxy's answer to an idle stranger at its
    // deadline.
    QCOMPARE(received.toHex(), QByteArray("0500"
                                          "05000001000000000000"
                                          "05040001000000000000"));
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(own.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(own.bytesAvailable(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(proxy.connectionCount(), 1, 3000);
  }
};

int main(int argc, char* argv[]) {
  enterPrivateNetwork();
  QCoreApplication app(argc, argv);
  MixedInboundClientsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_mixedInboundClients.moc"
