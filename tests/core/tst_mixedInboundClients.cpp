// The clients of the local mixed proxy as the program's core document has the core treat them,
// in proxy and in tunnel mode. With the LAN proxy on, a client from another host never reaches
// this machine's own services, however it names them: by an address of this machine, by a name
// that resolves to one, or through the proxy itself; a client on this machine still reaches
// loopback, and a LAN client the rest of the LAN. And a client that the core relays to the
// program's local SOCKS5 proxy is a stranger there, not one of the program's own.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QtTest>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/appConfig.h"
#include "config/configBuilder.h"
#include "coreTestKit.h"
#include "dns/appDnsProxy.h"
#include "service/nativeBridge.h"

using namespace CoreTestKit;

namespace {

// A LAN client's address, which is also this machine's address on the LAN (both on loopback).
const QHostAddress kLanAddress(QStringLiteral("192.0.2.10"));
// Another host of the LAN: delivered here by a local route, but held by no interface, so to the
// document it is not this machine.
const QHostAddress kLanHost(QStringLiteral("198.51.100.20"));
// The names this machine resolves, as an /etc/hosts of its own says.
const char kHosts[] =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "127.0.0.1 loopback.test\n"
    "::1 loopback6.test\n"
    "192.0.2.10 this-machine.test\n"
    "198.51.100.20 lan-host.test\n"
    // Two addresses, the one on this machine second.
    "198.51.100.20 two-faced.test\n"
    "192.0.2.10 two-faced.test\n";
QString privateNetworkFailure;

QString failure(const char* what) {
  return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                      QString::fromLocal8Bit(std::strerror(errno)));
}

// A route of type "local" for `prefix`/`length` through loopback: its addresses are delivered
// here without any interface holding them.
bool addLocalRoute(const char* prefix, unsigned char length) {
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_NEWROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = length;
  request.route.rtm_table = RT_TABLE_LOCAL;
  request.route.rtm_protocol = RTPROT_BOOT;
  request.route.rtm_scope = RT_SCOPE_HOST;
  request.route.rtm_type = RTN_LOCAL;
  const auto add = [&](unsigned short type, const void* data, size_t size) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len =
        NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  };
  in_addr destination{};
  ::inet_pton(AF_INET, prefix, &destination);
  const int loopback = static_cast<int>(::if_nametoindex("lo"));
  add(RTA_DST, &destination, sizeof destination);
  add(RTA_OIF, &loopback, sizeof loopback);
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    nlmsgerr error;
  } answer{};
  bool added = false;
  if (::send(fd, &request, request.header.nlmsg_len, 0) >= 0 &&
      ::recv(fd, &answer, sizeof answer, 0) >= ssize_t(sizeof answer)) {
    added = answer.header.nlmsg_type == NLMSG_ERROR && answer.error.error == 0;
    if (!added) errno = answer.error.error < 0 ? -answer.error.error : EPROTO;
  }
  ::close(fd);
  return added;
}

// Gives `/etc/hosts` the content kHosts in this mount namespace.
bool useOwnHostsFile() {
  char path[] = "/tmp/tst_mixedInboundClients-hosts-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return false;
  const bool written = ::write(fd, kHosts, sizeof kHosts - 1) == ssize_t(sizeof kHosts - 1);
  ::close(fd);
  // The mount keeps the file for as long as the namespace lives.
  const bool mounted = written && ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);
  return mounted;
}

// Runs before any thread exists: the process gets network and mount namespaces of its own
// (test.sh's are shared by every test running at once). Its loopback interface also carries
// kLanAddress, kLanHost is routed to it, and /etc/hosts is kHosts.
void enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    privateNetworkFailure = failure("no network and mount namespaces of its own");
    return;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    privateNetworkFailure = failure("cannot keep its mounts to itself");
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
  if (!up) privateNetworkFailure = failure("cannot set up the loopback interface");
  ::close(fd);
  if (up && !addLocalRoute("198.51.100.0", 24))
    privateNetworkFailure = failure("cannot route the LAN host's network to loopback");
  if (privateNetworkFailure.isEmpty() && !useOwnHostsFile())
    privateNetworkFailure = failure("cannot give /etc/hosts its own content");
}

enum class Ask { SocksAddress, SocksName, HttpConnect, HttpAbsolute };

QByteArray port16(quint16 port) { return QByteArray(1, char(port >> 8)) + char(port & 0xff); }

// What a client sends in one write: the handshake that opens a tunnel to `host`:`port`, then
// `payload` through it; for a plain HTTP request, the request for "/page".
QByteArray request(Ask ask, const QByteArray& host, quint16 port,
                   const QByteArray& payload = "GET /page HTTP/1.1\r\nHost: origin\r\n\r\n") {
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
      return QByteArray("\x05\x01\x00\x05\x01\x00", 6) + bytes + port16(port) + payload;
    }
    case Ask::SocksName:
      return QByteArray("\x05\x01\x00\x05\x01\x00\x03", 7) + char(host.size()) + host +
             port16(port) + payload;
    case Ask::HttpConnect:
      return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n" + payload;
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

// Origin servers on one port at each of this machine's addresses and the LAN host's, so a
// destination that lands on any of them shows.
class Origins {
 public:
  Origins() {
    for (const QHostAddress& address :
         {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6),
          kLanAddress, kLanHost}) {
      auto server = std::make_unique<OriginServer>();
      server->close();
      if (!server->listen(address, port_)) {
        failure = address.toString() + QStringLiteral(": ") + server->errorString();
        return;
      }
      port_ = server->serverPort();
      servers_.push_back(std::move(server));
    }
  }
  quint16 port() const { return port_; }
  int requests() const {
    int count = 0;
    for (const auto& server : servers_) count += server->requestLines.size();
    return count;
  }
  QString failure;

 private:
  quint16 port_ = 0;
  std::vector<std::unique_ptr<OriginServer>> servers_;
};

enum Mode { ProxyMode, TunnelMode };

const char* modeName(Mode mode) { return mode == ProxyMode ? "proxy" : "tunnel"; }

QHostAddress clientAddress(bool fromLan) {
  return fromLan ? kLanAddress : QHostAddress(QHostAddress::LocalHost);
}

}  // namespace

Q_DECLARE_METATYPE(Ask)
Q_DECLARE_METATYPE(Mode)

class MixedInboundClientsTest : public QObject {
  Q_OBJECT

  Knobs knobs_;
  quint16 mixedPort_ = 0;
  int runningMode_ = -1;

  static int state() {
    QString message;
    return queryNativeLifecycleState(message);
  }

  // Runs the core on the program's document for `mode`, built here with "Allow LAN" on.
  void runCore(Mode mode) {
    if (runningMode_ == mode) return;
    if (runningMode_ >= 0) {
      takeNativeString(desktopNativeApi().stop(), QString());
      runningMode_ = -1;
      QCOMPARE(state(), NativeLifecycleState::kStopped);
    }
    const QJsonObject node{{"type", "vless"},
                           {"tag", "HK-01"},
                           {"server", "192.0.2.20"},
                           {"server_port", 443},
                           {"uuid", "00000000-0000-4000-8000-000000000000"}};
    const QJsonObject document =
        buildConfig({node}, {QStringLiteral("HK-01")}, QString(), QString(),
                    QStringLiteral("proxy"), mode == TunnelMode, QString(), mixedPort_);
    QCOMPARE(document.value("inbounds").toArray().last().toObject().value("listen").toString(),
             QStringLiteral("0.0.0.0"));
    QCOMPARE(takeNativeString(desktopNativeApi().startConfig(
                                  QJsonDocument(document).toJson(QJsonDocument::Compact)),
                              QStringLiteral("null")),
             QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);
    runningMode_ = mode;
  }

 private slots:
  void initTestCase() {
    if (!privateNetworkFailure.isEmpty()) QSKIP(qPrintable(privateNetworkFailure));
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    AppConfig::instance()->setLanProxy(true);
    mixedPort_ = freePort();
  }

  void cleanupTestCase() {
    if (runningMode_ >= 0) takeNativeString(desktopNativeApi().stop(), QString());
  }

  void lanClientsNeverReachThisMachine_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<bool>("fromLan");
    QTest::addColumn<Ask>("ask");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("served");
    for (const Mode mode : {ProxyMode, TunnelMode}) {
      const auto row = [mode](const char* name, bool fromLan, Ask ask, const char* host,
                              bool served) {
        QTest::addRow("%s: %s", modeName(mode), name)
            << mode << fromLan << ask << QByteArray(host) << served;
      };
      // Each destination on this machine reaches a server unless it is refused.
      row("LAN, SOCKS5 to 127.0.0.1", true, Ask::SocksAddress, "127.0.0.1", false);
      row("LAN, SOCKS5 to 127.8.9.10", true, Ask::SocksAddress, "127.8.9.10", false);
      row("LAN, SOCKS5 to 0.0.0.0", true, Ask::SocksAddress, "0.0.0.0", false);
      row("LAN, SOCKS5 to ::1", true, Ask::SocksAddress, "::1", false);
      row("LAN, SOCKS5 to ::", true, Ask::SocksAddress, "::", false);
      row("LAN, SOCKS5 to ::ffff:127.0.0.1", true, Ask::SocksAddress, "::ffff:127.0.0.1", false);
      row("LAN, SOCKS5 to ::ffff:0.0.0.0", true, Ask::SocksAddress, "::ffff:0.0.0.0", false);
      row("LAN, SOCKS5 to the name localhost", true, Ask::SocksName, "localhost", false);
      row("LAN, SOCKS5 to the name LocalHost.", true, Ask::SocksName, "LocalHost.", false);
      row("LAN, SOCKS5 to the name app.localhost", true, Ask::SocksName, "app.localhost", false);
      row("LAN, SOCKS5 to 127.0.0.1 as a name", true, Ask::SocksName, "127.0.0.1", false);
      row("LAN, HTTP CONNECT to 127.0.0.1", true, Ask::HttpConnect, "127.0.0.1", false);
      row("LAN, HTTP CONNECT to ::1", true, Ask::HttpConnect, "::1", false);
      row("LAN, HTTP CONNECT to localhost", true, Ask::HttpConnect, "localhost", false);
      row("LAN, plain HTTP to localhost", true, Ask::HttpAbsolute, "localhost", false);
      row("LAN, plain HTTP to 0.0.0.0", true, Ask::HttpAbsolute, "0.0.0.0", false);
      // Judged by the address reached: names that resolve to this machine.
      row("LAN, SOCKS5 to a name of 127.0.0.1", true, Ask::SocksName, "loopback.test", false);
      row("LAN, HTTP CONNECT to a name of 127.0.0.1", true, Ask::HttpConnect, "loopback.test",
          false);
      row("LAN, SOCKS5 to a name of ::1", true, Ask::SocksName, "loopback6.test", false);
      row("LAN, plain HTTP to a name of ::1", true, Ask::HttpAbsolute, "loopback6.test", false);
      row("LAN, SOCKS5 to a name of this machine's LAN address", true, Ask::SocksName,
          "this-machine.test", false);
      row("LAN, SOCKS5 to a name of a LAN host and of this machine", true, Ask::SocksName,
          "two-faced.test", false);
      // This machine's own addresses beyond loopback.
      row("LAN, SOCKS5 to this machine's LAN address", true, Ask::SocksAddress, "192.0.2.10",
          false);
      row("LAN, SOCKS5 to it IPv4-mapped", true, Ask::SocksAddress, "::ffff:192.0.2.10", false);
      row("LAN, plain HTTP to this machine's LAN address", true, Ask::HttpAbsolute, "192.0.2.10",
          false);
      // The rest of the LAN stays open to the LAN.
      row("LAN, SOCKS5 to a LAN host", true, Ask::SocksAddress, "198.51.100.20", true);
      row("LAN, plain HTTP to a LAN host", true, Ask::HttpAbsolute, "198.51.100.20", true);
      row("LAN, HTTP CONNECT to a LAN host by name", true, Ask::HttpConnect, "lan-host.test", true);
      // Clients on this machine keep reaching loopback, by address and by name.
      row("local, SOCKS5 to 127.0.0.1", false, Ask::SocksAddress, "127.0.0.1", true);
      row("local, SOCKS5 to the name localhost", false, Ask::SocksName, "localhost", true);
      row("local, HTTP CONNECT to 127.0.0.1", false, Ask::HttpConnect, "127.0.0.1", true);
      row("local, plain HTTP to localhost", false, Ask::HttpAbsolute, "localhost", true);
      row("local, SOCKS5 to a name of 127.0.0.1", false, Ask::SocksName, "loopback.test", true);
      row("local, HTTP CONNECT to a name of ::1", false, Ask::HttpConnect, "loopback6.test", true);
    }
    // The tunnel's address exists once the core runs; the stand-in opens no device, so only the
    // refusal shows (not for want of a route).
    QTest::newRow("tunnel: LAN, SOCKS5 to the tunnel's address")
        << TunnelMode << true << Ask::SocksAddress << QByteArray("172.19.0.1") << false;
  }
  void lanClientsNeverReachThisMachine() {
    QFETCH(Mode, mode);
    QFETCH(bool, fromLan);
    QFETCH(Ask, ask);
    QFETCH(QByteArray, host);
    QFETCH(bool, served);
    runCore(mode);
    if (QTest::currentTestFailed()) return;
    const Origins origins;
    QVERIFY2(origins.failure.isEmpty(), qPrintable(origins.failure));
    const QHostAddress client = clientAddress(fromLan);

    const QByteArray received =
        exchange(client, client, mixedPort_, request(ask, host, origins.port()));
    if (served) {
      QVERIFY2(received.endsWith("hello from origin"), received.constData());
      QCOMPARE(origins.requests(), 1);
      return;
    }
    // Refused by the rule (not for want of a server), and nothing reached a server.
    const bool socks = ask == Ask::SocksAddress || ask == Ask::SocksName;
    const QByteArray refusal =
        socks ? QByteArray("\x05\x00\x05\x02", 4) : QByteArray("HTTP/1.1 403 Forbidden\r\n");
    QVERIFY2(received.startsWith(refusal), received.toHex().constData());
    QVERIFY(!received.contains("hello from origin"));
    QCOMPARE(origins.requests(), 0);
  }

  // A client that asks the proxy for the proxy, then inside that tunnel for 127.0.0.1 (whose
  // request then comes from this machine): a LAN client is refused the first step, and the
  // core's own connection into its inbound is refused on anyone's behalf.
  void loopsThroughTheProxyAreRefused_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<bool>("fromLan");
    QTest::addColumn<Ask>("ask");
    QTest::addColumn<QByteArray>("proxyHost");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray socksRefused =
        "0500"
        "05020001000000000000";
    const QByteArray socksOpen =
        "0500"
        "05000001000000000000";
    for (const Mode mode : {ProxyMode, TunnelMode}) {
      const auto row = [mode](const char* name, bool fromLan, Ask ask, const char* proxyHost,
                              const QByteArray& expected) {
        QTest::addRow("%s: %s", modeName(mode), name)
            << mode << fromLan << ask << QByteArray(proxyHost) << expected;
      };
      row("LAN, by a name of 127.0.0.1", true, Ask::SocksName, "loopback.test", socksRefused);
      row("LAN, by a name of this machine's LAN address", true, Ask::SocksName, "this-machine.test",
          socksRefused);
      row("LAN, by this machine's LAN address", true, Ask::SocksAddress, "192.0.2.10",
          socksRefused);
      row("LAN, by HTTP CONNECT to this machine's LAN address", true, Ask::HttpConnect,
          "192.0.2.10", QByteArray("HTTP/1.1 403 Forbidden\r\n").toHex());
      // The first step is open to a client on this machine; the second is the core's own.
      row("local, by 127.0.0.1", false, Ask::SocksAddress, "127.0.0.1", socksOpen + socksRefused);
    }
  }
  void loopsThroughTheProxyAreRefused() {
    QFETCH(Mode, mode);
    QFETCH(bool, fromLan);
    QFETCH(Ask, ask);
    QFETCH(QByteArray, proxyHost);
    QFETCH(QByteArray, expected);
    runCore(mode);
    if (QTest::currentTestFailed()) return;
    const Origins origins;
    QVERIFY2(origins.failure.isEmpty(), qPrintable(origins.failure));
    const QHostAddress client = clientAddress(fromLan);

    const QByteArray inner = request(Ask::SocksAddress, "127.0.0.1", origins.port());
    const QByteArray received =
        exchange(client, client, mixedPort_, request(ask, proxyHost, mixedPort_, inner));
    QVERIFY2(received.toHex().startsWith(expected), received.toHex().constData());
    QVERIFY(!received.contains("hello from origin"));
    QCOMPARE(origins.requests(), 0);
  }

  // The core relays a client on this machine to the program's local SOCKS5 proxy, from a socket
  // of this process that the program's request stack did not open: the proxy gives it a
  // stranger's short allowance, where the program's own idle client keeps its place.
  void relayedClientIsAStranger() {
    runCore(ProxyMode);
    if (QTest::currentTestFailed()) return;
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
