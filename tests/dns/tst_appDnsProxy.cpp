// The local SOCKS5 proxy seen by a raw client, the relay, and the network-manager wiring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "dns/appDnsProxy.h"
#include "dns/appDnsQmlFactory.h"
#include "dns/dnsProxyFactory.h"
#include "dns/ownClients.h"
#include "dns/relayThreads.h"
#include "fakeDnsServer.h"
#include "socksClient.h"
#include "strangerClients.h"

namespace {

QStringList* dnsLines = nullptr;
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (dnsLines && message.startsWith(QLatin1String("[Network][DNS]:"))) {
    dnsLines->append(message);
    return;
  }
  if (previousHandler) previousHandler(type, context, message);
}

QByteArray connectName(const QByteArray& host, quint16 port, quint8 command = 1) {
  return QByteArray::fromHex("05") + char(command) + QByteArray::fromHex("0003") +
         char(host.size()) + host + u16(port);
}

QByteArray connectIpv6(const QHostAddress& address, quint16 port) {
  const Q_IPV6ADDR ip = address.toIPv6Address();
  return QByteArray::fromHex("05010004") + QByteArray(reinterpret_cast<const char*>(ip.c), 16) +
         u16(port);
}

QByteArray reply(quint8 code) {
  QByteArray out = QByteArray::fromHex("05000001000000000000");
  out[1] = char(code);
  return out;
}

// Echoes everything on one accepted connection until its peer leaves, on a thread of its own;
// with an `answer`, sends it at the first bytes received and closes at once, so that the answer
// and the close arrive together.
class ThreadEchoServer {
 public:
  explicit ThreadEchoServer(QByteArray answer = {}) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread = std::thread([this, answer] {
      const int fd = ::accept(listener, nullptr, nullptr);
      char buffer[65536];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        if (!answer.isEmpty()) {
          (void)!::write(fd, answer.constData(), size_t(answer.size()));
          break;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t m = ::write(fd, buffer + sent, size_t(n - sent));
          if (m <= 0) break;
          sent += m;
        }
      }
      ::close(fd);
      closed = true;
    });
  }
  ~ThreadEchoServer() {
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    ::close(listener);
  }
  int listener = -1;
  quint16 port = 0;
  std::atomic<bool> closed{false};
  std::thread thread;
};

// A loopback TCP server that echoes, sends a fixed payload, or collects what it receives.
class TestServer : public QObject {
 public:
  enum class Mode { Echo, SendThenClose, Collect };
  explicit TestServer(Mode mode, QByteArray payload = {})
      : mode(mode), payload(std::move(payload)) {
    connect(&server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        ++accepted;
        if (this->mode == Mode::SendThenClose) {
          socket->write(this->payload);
          socket->disconnectFromHost();
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
          const QByteArray bytes = socket->readAll();
          received.append(bytes);
          if (this->mode == Mode::Echo) socket->write(bytes);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this] { ++closed; });
      }
    });
  }
  bool listen(const QHostAddress& address = QHostAddress::LocalHost) {
    return server.listen(address, 0);
  }
  quint16 port() const { return server.serverPort(); }

  QTcpServer server;
  Mode mode;
  QByteArray payload;
  QByteArray received;
  int accepted = 0;
  int closed = 0;
};

// A loopback HTTP server answering every request with "hello".
class HttpServer : public QObject {
 public:
  HttpServer() {
    connect(&server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
          buffer->append(socket->readAll());
          if (!buffer->contains("\r\n\r\n")) return;
          requests.append(*buffer);
          buffer->clear();
          socket->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
          socket->disconnectFromHost();
        });
      }
    });
  }
  QTcpServer server;
  QList<QByteArray> requests;
};

}  // namespace

class TestAppDnsProxy : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    previousHandler = qInstallMessageHandler(captureHandler);
    QVERIFY(dns.start());
    dns.setAddresses("echo.test", {QHostAddress("127.0.0.1")}, 60);
    dns.setAddresses("panel.test", {QHostAddress("127.0.0.1")}, 60);
    dnsLines = &lines;
    proxy = new AppDnsProxy(dns.resolverOptions(), this);
    proxy->start();
    QVERIFY(proxy->isListening());
    QVERIFY(lines.contains(
        "[Network][DNS]: app resolver initialized (primary/secondary IPv4 and IPv6)"));
    appDnsProxyHandle = proxy;
  }

  void cleanupTestCase() { dnsLines = nullptr; }

  void credentialsArePerProcessRandom() {
    const QRegularExpression hex32("^[0-9a-f]{32}$");
    QVERIFY(hex32.match(QString::fromLatin1(proxy->userName())).hasMatch());
    QVERIFY(hex32.match(QString::fromLatin1(proxy->password())).hasMatch());
    QVERIFY(proxy->userName() != proxy->password());
    AppDnsProxy other(dns.resolverOptions(), nullptr);
    QVERIFY(other.userName() != proxy->userName());
    QVERIFY(!other.isListening());  // nothing listens before start()
  }

  void handshakeReplies_data() {
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<int>(
        "auth");  // 0 none, 1 correct, 2 wrong password, 3 wrong user, 4 bad version
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray accepted = QByteArray::fromHex("0502");
    const QByteArray authOk = QByteArray::fromHex("0100");
    const QByteArray local = "127.0.0.1";
    QTest::newRow("method 0 only")
        << QByteArray::fromHex("050100") << 0 << QByteArray() << QByteArray::fromHex("05ff");
    QTest::newRow("greeting version 4")
        << QByteArray::fromHex("040102") << 0 << QByteArray() << reply(1);
    QTest::newRow("no methods") << QByteArray::fromHex("0500") << 0 << QByteArray() << reply(1);
    QTest::newRow("wrong password")
        << kGreeting << 2 << QByteArray() << accepted + QByteArray::fromHex("0101");
    QTest::newRow("wrong user") << kGreeting << 3 << QByteArray()
                                << accepted + QByteArray::fromHex("0101");
    QTest::newRow("auth version 2") << kGreeting << 4 << QByteArray() << accepted;
    QTest::newRow("BIND command") << kGreeting << 1 << connectName("echo.test", 80, 2)
                                  << accepted + authOk + reply(7);
    QTest::newRow("UDP associate")
        << kGreeting << 1 << connectName("echo.test", 80, 3) << accepted + authOk + reply(7);
    QTest::newRow("address type 2")
        << kGreeting << 1 << QByteArray::fromHex("0501000200") << accepted + authOk + reply(8);
    QTest::newRow("empty name") << kGreeting << 1 << QByteArray::fromHex("050100030000")
                                << accepted + authOk + reply(8);
    QTest::newRow("port 0") << kGreeting << 1 << connectName("echo.test", 0)
                            << accepted + authOk + reply(1);
    QTest::newRow("name without answer")
        << kGreeting << 1 << connectName("nx.test", 80) << accepted + authOk + reply(4);
    QTest::newRow("name the resolver refuses")
        << kGreeting << 1 << connectName("a_b.test", 80) << accepted + authOk + reply(4);
    QTest::newRow("closed port") << kGreeting << 1 << QByteArray("closed")
                                 << accepted + authOk + reply(5);
    QTest::newRow("handshake over 4096 bytes")
        << QByteArray::fromHex("05ff") + QByteArray(4096, 2) << 0 << QByteArray() << reply(1);
  }

  void handshakeReplies() {
    QFETCH(QByteArray, greeting);
    QFETCH(int, auth);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    if (request == "closed") {
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
      const quint16 closedPort = probe.serverPort();
      probe.close();
      request = connectName("echo.test", closedPort);
    }
    QByteArray sent = greeting;
    switch (auth) {
      case 1:
        sent += authMessage(proxy->userName(), proxy->password());
        break;
      case 2:
        sent += authMessage(proxy->userName(), "0123456789abcdef0123456789abcdef");
        break;
      case 3:
        sent += authMessage("0123456789abcdef0123456789abcdef", proxy->password());
        break;
      case 4:
        sent += QByteArray::fromHex("0201") + "u" + QByteArray::fromHex("01") + "p";
        break;
      default:
        break;
    }
    sent += request;

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, proxy->serverPort());
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 2000);
    client.write(sent);
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState, 5000);
    received += client.readAll();
    QCOMPARE(received.toHex(), expected.toHex());
    QTRY_COMPARE_WITH_TIMEOUT(proxy->connectionCount(), 0, 2000);
  }

  void allInOneWriteRelays_data() {
    QTest::addColumn<int>("kind");  // 0 name, 1 IPv4 literal, 2 IPv6 literal
    QTest::addColumn<QByteArray>("payload");
    const QByteArray request = "GET / HTTP/1.1\r\n\r\n";
    QTest::newRow("domain name") << 0 << request;
    QTest::newRow("IPv4 literal") << 1 << request;
    QTest::newRow("IPv6 literal") << 2 << request;
    // The handshake limit bounds the handshake, not the payload that follows it.
    QTest::newRow("16 KiB of payload behind the request") << 1 << QByteArray(16384, 'x');
  }

  void allInOneWriteRelays() {
    QFETCH(int, kind);
    QFETCH(QByteArray, payload);
    TestServer echo(TestServer::Mode::Echo);
    if (kind == 2) {
      if (!echo.listen(QHostAddress::LocalHostIPv6)) QSKIP("no IPv6 loopback here");
    } else {
      QVERIFY(echo.listen());
    }
    QByteArray request;
    if (kind == 0) request = connectName("echo.test", echo.port());
    if (kind == 1) request = connectIpv4(QHostAddress::LocalHost, echo.port());
    if (kind == 2) request = connectIpv6(QHostAddress::LocalHostIPv6, echo.port());
    flushAppDnsCache();
    dns.clearQuestions();
    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, proxy->serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 2000);
    // Greeting, authentication, request and payload in one segment.
    client.write(kGreeting + authMessage(proxy->userName(), proxy->password()) + request + payload);
    const QByteArray expected = QByteArray::fromHex("05020100") + reply(0) + payload;
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), expected.size(), 3000);
    QCOMPARE(received.toHex(), expected.toHex());
    QCOMPARE(echo.received, payload);
    // Literals never reach the DNS server.
    QCOMPARE(dns.questions().isEmpty(), kind != 0);

    // Later bytes flow both ways; the client leaving tears both sides down.
    client.write("more");
    QTRY_VERIFY_WITH_TIMEOUT(received.endsWith("more"), 2000);
    client.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(echo.closed, 1, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(proxy->connectionCount(), 0, 2000);
  }

  void destinationDataIsDrainedBeforeClose() {
    QByteArray big(3 * 1024 * 1024, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = char(i * 7 + (i >> 12));
    TestServer source(TestServer::Mode::SendThenClose, big);
    QVERIFY(source.listen());
    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, proxy->serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 2000);
    client.write(kGreeting + authMessage(proxy->userName(), proxy->password()) +
                 connectName("echo.test", source.port()));
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState, 10000);
    received += client.readAll();
    QCOMPARE(received.size(), 4 + 10 + big.size());
    QVERIFY(received.mid(14) == big);
  }

  void clientDataIsDeliveredWhenTheClientLeaves() {
    TestServer sink(TestServer::Mode::Collect);
    QVERIFY(sink.listen());
    QByteArray big(2 * 1024 * 1024, 'x');
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, proxy->serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 2000);
    client.write(kGreeting + authMessage(proxy->userName(), proxy->password()) +
                 connectName("echo.test", sink.port()));
    QTRY_COMPARE_WITH_TIMEOUT(client.bytesAvailable(), qint64(14), 3000);
    client.write(big);
    client.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(sink.received.size(), big.size(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(sink.closed, 1, 3000);
  }

  // A short answer sent together with the destination's close: the relay reads past the short
  // read to the end, so the client gets the answer and is closed.
  void answerWithCloseReachesTheClient() {
    for (int round = 0; round < 5; ++round) {
      ThreadEchoServer destination("bye");
      const int client = connectRelayed(*proxy, destination.port);
      QVERIFY(client >= 0);
      QByteArray received;
      bool ended = false;
      const auto readSome = [&] {
        char bytes[64];
        const ssize_t n = ::recv(client, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) received.append(bytes, n);
        ended = n == 0;
        return ended || received.size() >= 14;
      };
      QTRY_VERIFY_WITH_TIMEOUT(readSome(), 3000);
      // The request goes only once the relay thread has the connection.
      QCOMPARE(::write(client, "hi", 2), ssize_t(2));
      QTRY_VERIFY_WITH_TIMEOUT(readSome() && ended, 3000);
      QCOMPARE(received.toHex(), (QByteArray::fromHex("05020100") + reply(0) + "bye").toHex());
      ::close(client);
      QTRY_VERIFY_WITH_TIMEOUT(destination.closed, 3000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(proxy->connectionCount(), 0, 3000);
  }

  // Once relaying, the bytes move without this thread: a stream goes through and comes back
  // while the thread that owns the proxy runs no event loop at all.
  void relayNeedsNoEventLoop() {
    ThreadEchoServer echo;
    const int client = connectRelayed(*proxy, echo.port);
    QVERIFY(client >= 0);
    // The handshake's replies.
    QByteArray replies;
    const auto readReplies = [&] {
      char bytes[14];
      const ssize_t n = ::recv(client, bytes, size_t(14 - replies.size()), MSG_DONTWAIT);
      if (n > 0) replies.append(bytes, n);
      return replies.size() == 14;
    };
    QTRY_VERIFY_WITH_TIMEOUT(readReplies(), 3000);
    QCOMPARE(replies.toHex(), (QByteArray::fromHex("05020100") + reply(0)).toHex());

    QByteArray stream(4 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < stream.size(); ++i) stream[i] = char(i * 31 + (i >> 16));
    QByteArray back;
    back.reserve(stream.size());
    qsizetype sent = 0;
    QElapsedTimer deadline;
    deadline.start();
    char buffer[65536];
    while (back.size() < stream.size() && deadline.elapsed() < 10000) {
      pollfd ends{client, short(POLLIN | (sent < stream.size() ? POLLOUT : 0)), 0};
      if (::poll(&ends, 1, 100) <= 0) continue;
      if ((ends.revents & POLLOUT) && sent < stream.size()) {
        const ssize_t n =
            ::send(client, stream.constData() + sent,
                   size_t(std::min<qsizetype>(65536, stream.size() - sent)), MSG_DONTWAIT);
        if (n > 0) sent += n;
      }
      if (ends.revents & POLLIN) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        back.append(buffer, n);
      }
    }
    QCOMPARE(back.size(), stream.size());
    QVERIFY(back == stream);

    // The client leaving ends both sides.
    ::close(client);
    QTRY_VERIFY_WITH_TIMEOUT(echo.closed, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(proxy->connectionCount(), 0, 3000);
  }

  // A relay that cannot go on ends, both sides closed: a client that resets, and a client that
  // never reads what a destination sent before leaving (a small receive buffer keeps most of it
  // in the relay, which gives up after the grace period).
  void relayEndsWhenOneSideCannotGoOn_data() {
    QTest::addColumn<bool>("clientResets");
    QTest::newRow("client resets") << true;
    QTest::newRow("client never reads, destination gone") << false;
  }
  void relayEndsWhenOneSideCannotGoOn() {
    QFETCH(bool, clientResets);
    AppDnsProxy quick(dns.resolverOptions(), nullptr);
    AppDnsProxy::ConnectionTimings timings;
    timings.gracefulCloseMs = 300;
    quick.setConnectionTimingsForTesting(timings);
    quick.start();
    TestServer destination(
        clientResets ? TestServer::Mode::Collect : TestServer::Mode::SendThenClose,
        QByteArray(32 * 1024, 'd'));
    QVERIFY(destination.listen());
    const int client = connectRelayed(quick, destination.port(), clientResets ? 0 : 4096);
    QVERIFY(client >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(destination.accepted, 1, 3000);
    if (clientResets) {
      qsizetype replied = 0;
      const auto readReplies = [&] {
        char replies[14];
        const ssize_t n = ::recv(client, replies, size_t(14 - replied), MSG_DONTWAIT);
        if (n > 0) replied += n;
        return replied == 14;
      };
      QTRY_VERIFY_WITH_TIMEOUT(readReplies(), 3000);
      const linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client);
    }
    QTRY_COMPARE_WITH_TIMEOUT(destination.closed, 1, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(quick.connectionCount(), 0, 5000);
    if (!clientResets) ::close(client);
  }

  // The program's own clients of the proxy are those that its request stack, Qt Network,
  // connected and still holds. Not the program's own: a socket of this process that other code
  // connected (as the proxy core relays a LAN host or another user), a Qt client that has gone,
  // and another process's client.
  void ownClientsAreThoseQtNetworkConnected() {
    const int serverFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof server;
    QCOMPARE(::bind(serverFd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    QCOMPARE(::listen(serverFd, 64), 0);
    ::getsockname(serverFd, reinterpret_cast<sockaddr*>(&server), &length);
    const quint16 port = ntohs(server.sin_port);
    AppDns::OwnClients::watch(server);
    auto unwatch = qScopeGuard([&] {
      AppDns::OwnClients::unwatch(server);
      ::close(serverFd);
    });

    QTcpSocket own;
    own.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(own.waitForConnected(3000));
    QTcpSocket gone;
    gone.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(gone.waitForConnected(3000));
    const quint16 gonePort = gone.localPort();
    gone.abort();
    const int otherCode = connectRaw(port);
    QVERIFY(otherCode >= 0);
    auto closeOther = qScopeGuard([&] { ::close(otherCode); });
    StrangerClients stranger;
    QVERIFY2(stranger.hold(port, 1, {}), qPrintable(stranger.error()));

    std::vector<sockaddr_in> peers;
    for (int i = 0; i < 4; ++i) {
      sockaddr_in peer{};
      length = sizeof peer;
      const int accepted =
          ::accept4(serverFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      QVERIFY(accepted >= 0);
      peers.push_back(peer);
      ::close(accepted);
    }
    QCOMPARE(ntohs(peers[0].sin_port), own.localPort());
    QCOMPARE(ntohs(peers[1].sin_port), gonePort);
    const std::vector<bool> expected{true, false, false, false};
    QCOMPARE(AppDns::OwnClients::recognise(server, peers), expected);
    // A note serves one acceptance.
    QCOMPARE(AppDns::OwnClients::recognise(server, {peers[0]}), std::vector<bool>{false});
  }

  // Clients of other processes that have not authenticated are served in at most 256 slots,
  // each until its authentication deadline (an idle one then gets REP 4); those beyond are held
  // without a reply until the same deadline. The program's own clients take none of those
  // slots: one is served at any time, however slowly it answers.
  void strangersAreServedInAtMost256Slots() {
    AppDnsProxy patient(dns.resolverOptions(), nullptr);
    AppDnsProxy::ConnectionTimings timings;
    timings.authenticationMs = 4000;
    patient.setConnectionTimingsForTesting(timings);
    patient.start();
    StrangerClients served;
    QVERIFY2(served.hold(patient.serverPort(), 256, {}), qPrintable(served.error()));
    StrangerClients held;
    QVERIFY2(held.hold(patient.serverPort(), 16, kGreeting), qPrintable(held.error()));
    QTRY_COMPARE_WITH_TIMEOUT(patient.connectionCount(), 256 + 16, 5000);

    // The program's own client, idle at first as a busy window leaves it.
    QTcpSocket own;
    QByteArray received;
    connect(&own, &QTcpSocket::readyRead, &own, [&] { received += own.readAll(); });
    own.connectToHost(QHostAddress::LocalHost, patient.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(own.state() == QAbstractSocket::ConnectedState, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(patient.connectionCount(), 256 + 16 + 1, 3000);
    own.write(kGreeting + authMessage(patient.userName(), patient.password()));
    QTRY_COMPARE_WITH_TIMEOUT(received.toHex(), QByteArray("05020100"), 3000);
    QCOMPARE(patient.authenticatedConnections(), 1);
    QCOMPARE(served.ended().size() + held.ended().size(), 0);

    // At their deadline (the helper's clock starts a little after the proxy's under load).
    QTRY_COMPARE_WITH_TIMEOUT(served.ended().size(), 256, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(held.ended().size(), 16, 3000);
    for (const StrangerClients::Ended& idle : served.ended()) {
      QCOMPARE(idle.received.toHex(), reply(4).toHex());
      QVERIFY2(idle.afterMs >= 3500, qPrintable(QString::number(idle.afterMs)));
    }
    for (const StrangerClients::Ended& greeted : held.ended()) {
      QCOMPARE(greeted.received, QByteArray());
      QVERIFY2(greeted.afterMs >= 3500, qPrintable(QString::number(greeted.afterMs)));
    }
    own.abort();
    QTRY_COMPARE_WITH_TIMEOUT(patient.connectionCount(), 0, 3000);
  }

  // Another process keeps many connections to the proxy, idle, greeting and half greeting, and
  // opens each one the proxy closes again at once. The program's own requests through the proxy
  // meanwhile all succeed, promptly, and the thread that made the proxy (the GUI thread in the
  // program) spends nothing on the flood. A flood the proxy can hold (up to a quarter of the
  // open-file limit) waits for its deadlines instead of reconnecting; a bigger one reconnects
  // as fast as the proxy closes its clients.
  void floodOfStrangersNeverReachesTheProgram_data() {
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("openFiles");  // the process's limit during the flood
    QTest::addColumn<bool>("held");
    QTest::newRow("held") << 3000 << 16384 << true;
    // 256 served, 512 held, the rest closed at once.
    QTest::newRow("beyond what is held") << 1500 << 2048 << false;
  }
  void floodOfStrangersNeverReachesTheProgram() {
    QFETCH(int, clients);
    QFETCH(int, openFiles);
    QFETCH(bool, held);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < rlim_t(std::max(openFiles, clients + 1024)))
      QSKIP("too few open files allowed for the flood");
    const rlimit before = files;
    files.rlim_cur = rlim_t(openFiles);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &files), 0);
    auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
    HttpServer http;
    QVERIFY(http.server.listen(QHostAddress::LocalHost, 0));
    StrangerClients flood;
    QVERIFY2(flood.flood(proxy->serverPort(), clients), qPrintable(flood.error()));

    // What this thread does meanwhile is counted in its wake-ups, not its processor time: a
    // flood served here wakes it for every client, however fast or busy the machine is.
    const int acceptedBefore = proxy->acceptedConnections();
    int wakeUps = 0;
    const QMetaObject::Connection counting =
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this,
                [&wakeUps] { ++wakeUps; });
    QEventLoop idle;
    QTimer::singleShot(1000, &idle, &QEventLoop::quit);
    idle.exec();
    disconnect(counting);
    const int reconnected = proxy->acceptedConnections() - acceptedBefore;
    qInfo("%d clients reconnected %d times in 1 s; this thread woke %d times", clients, reconnected,
          wakeUps);
    QVERIFY2(wakeUps < 50, qPrintable(QString::number(wakeUps)));
    // Each held client ends at its deadline, 2 s after it came. Beyond what is held, the proxy
    // keeps no more than it serves and parks (256 and a quarter of the open-file limit) and
    // closes the rest at once, which come again: how often they do in a second is the machine's.
    if (held) QVERIFY2(reconnected <= clients, qPrintable(QString::number(reconnected)));
    if (!held) {
      QVERIFY(reconnected > 0);
      const int live = proxy->connectionCount();
      QVERIFY2(live <= 256 + openFiles / 4, qPrintable(QString::number(live)));
    }

    QNetworkAccessManager manager;
    configureNetworkAccessManager(&manager);
    for (int i = 0; i < 20; ++i) {
      QElapsedTimer clock;
      clock.start();
      // The server closes each connection: every request is a new client of the proxy.
      std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(
          QUrl(QStringLiteral("http://panel.test:%1/").arg(http.server.serverPort())))));
      QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
      QCOMPARE(reply->error(), QNetworkReply::NoError);
      QCOMPARE(reply->readAll(), QByteArray("hello"));
      QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    }
    QVERIFY(flood.stop() >= clients);
    QTRY_COMPARE_WITH_TIMEOUT(proxy->connectionCount(), 0, 6000);
    flushAppDnsCache();
  }

  void candidatesAlternateFamiliesUpToEight_data() {
    QTest::addColumn<QString>("listenOn");
    QTest::addColumn<bool>("reached");
    QTest::newRow("eighth candidate") << "127.0.0.6" << true;
    QTest::newRow("ninth address is never tried") << "127.0.0.7" << false;
  }

  void candidatesAlternateFamiliesUpToEight() {
    QFETCH(QString, listenOn);
    QFETCH(bool, reached);
    // Ten IPv4 and two IPv6 answers: tried as .1, ::1, .2, 2001:db8::1, .3, .4, .5, .6. Every other
    // address refuses (or is unreachable) at once, so only the listening one can succeed.
    QList<QHostAddress> answers;
    for (int i = 1; i <= 10; ++i) answers.append(QHostAddress(QStringLiteral("127.0.0.%1").arg(i)));
    answers.append(QHostAddress("::1"));
    answers.append(QHostAddress("2001:db8::1"));
    dns.setAddresses("many.test", answers, 60);
    // The order is under test, not the resolver's wait for the second family: with the default
    // 250 ms a stalled test process could settle on the IPv4 answer alone and try .7 seventh.
    AppDnsResolver::Options options = dns.resolverOptions();
    options.settleDelayMs = 2000;
    AppDnsProxy patient(options, nullptr);
    patient.start();
    QVERIFY(patient.isListening());
    // A port that no loopback address holds, so no other process's server answers for a refusing
    // candidate.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::Any, 0));
    const quint16 targetPort = probe.serverPort();
    probe.close();
    TestServer target(TestServer::Mode::Echo);
    QVERIFY(target.server.listen(QHostAddress(listenOn), targetPort));
    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, patient.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 2000);
    client.write(kGreeting + authMessage(patient.userName(), patient.password()) +
                 connectName("many.test", target.port()));
    const QByteArray expected = QByteArray::fromHex("05020100") + reply(reached ? 0 : 5);
    QTRY_COMPARE_WITH_TIMEOUT(received.toHex(), expected.toHex(), 5000);
    QCOMPARE(target.accepted, reached ? 1 : 0);
  }

  // The program's own client may answer slowly (its thread draws the window): it has the whole
  // handshake deadline to authenticate, where another process's client has the short one.
  void theProgramsOwnClientMayAuthenticateLate() {
    AppDnsProxy quick(dns.resolverOptions(), nullptr);
    AppDnsProxy::ConnectionTimings timings;
    timings.authenticationMs = 200;
    quick.setConnectionTimingsForTesting(timings);
    quick.start();
    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, quick.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 2000);
    client.write(kGreeting);
    QTRY_COMPARE_WITH_TIMEOUT(received.toHex(), QByteArray("0502"), 2000);
    // The client's thread stalls past the authentication deadline before it can answer.
    QThread::msleep(400);
    client.write(authMessage(quick.userName(), quick.password()));
    QTRY_COMPARE_WITH_TIMEOUT(received.toHex(), QByteArray("05020100"), 3000);
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
  }

  // A client must reach the destination within the handshake deadline, and another process's
  // client must authenticate within the shorter one; either way it gets REP 4 and is closed.
  void handshakeDeadlines_data() {
    QTest::addColumn<bool>("stranger");
    QTest::addColumn<bool>("authenticates");
    QTest::newRow("another process's greeting never completes") << true << false;
    QTest::newRow("own greeting never completes") << false << false;
    QTest::newRow("authenticated, request never completes") << false << true;
  }
  void handshakeDeadlines() {
    QFETCH(bool, stranger);
    QFETCH(bool, authenticates);
    AppDnsProxy quick(dns.resolverOptions(), nullptr);
    AppDnsProxy::ConnectionTimings timings;
    timings.authenticationMs = 200;
    // Far from the stranger's deadline, so a stranger held to this one shows on any machine.
    timings.handshakeMs = stranger ? 5000 : 700;
    quick.setConnectionTimingsForTesting(timings);
    quick.start();
    // A request that never completes, or a greeting that never does.
    const QByteArray sent = authenticates
                                ? kGreeting + authMessage(quick.userName(), quick.password()) +
                                      QByteArray::fromHex("0501")
                                : QByteArray::fromHex("0501");
    const QByteArray expected =
        (authenticates ? QByteArray::fromHex("05020100") : QByteArray()) + reply(4);
    const int deadline = stranger ? 200 : 700;
    if (stranger) {
      StrangerClients client;
      QVERIFY2(client.hold(quick.serverPort(), 1, sent), qPrintable(client.error()));
      QTRY_COMPARE_WITH_TIMEOUT(client.ended().size(), 1, 10000);
      const StrangerClients::Ended ended = client.ended().first();
      QCOMPARE(ended.received.toHex(), expected.toHex());
      // The helper's clock starts a little after the proxy's under load, and a busy machine
      // delays the proxy's timer: the stranger's deadline, not the handshake's.
      QVERIFY2(ended.afterMs >= deadline / 2 && ended.afterMs < 2500,
               qPrintable(QString::number(ended.afterMs)));
      return;
    }
    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
    QElapsedTimer clock;
    clock.start();
    client.connectToHost(QHostAddress::LocalHost, quick.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 2000);
    client.write(sent);
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState, 3000);
    received += client.readAll();
    QVERIFY2(clock.elapsed() >= deadline - 50, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(received.toHex(), expected.toHex());
  }

  void directHosts_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("direct");
    QTest::newRow("empty") << "" << true;
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("LOCALHOST") << "LOCALHOST" << true;
    QTest::newRow("sub.localhost") << "app.localhost" << true;
    QTest::newRow("IPv4 loopback") << "127.0.0.1" << true;
    QTest::newRow("IPv6 loopback") << "::1" << true;
    QTest::newRow("remote IPv4 literal") << "192.0.2.1" << true;
    QTest::newRow("remote IPv6 literal") << "2001:db8::1" << true;
    QTest::newRow("localhost.example") << "localhost.example" << false;
    QTest::newRow("panel name") << "panel.test" << false;
  }

  void directHosts() {
    QFETCH(QString, host);
    QFETCH(bool, direct);
    QNetworkProxy socks(QNetworkProxy::Socks5Proxy, "127.0.0.1", 1080);
    DnsProxyFactory factory(socks);
    QNetworkProxyQuery query;
    query.setPeerHostName(host);
    const QList<QNetworkProxy> answer = factory.queryProxy(query);
    QCOMPARE(answer.size(), 1);
    QCOMPARE(answer.first().type(), direct ? QNetworkProxy::NoProxy : QNetworkProxy::Socks5Proxy);
  }

  void configurers() {
    // Not listening: no proxy. Listening: a factory with the live port and credentials.
    AppDnsProxy idleProxy(dns.resolverOptions(), nullptr);
    QNetworkAccessManager manager;
    idleProxy.managerConfigurer()(&manager);
    QCOMPARE(manager.proxy().type(), QNetworkProxy::NoProxy);
    QVERIFY(manager.proxyFactory() == nullptr);

    proxy->managerConfigurer()(&manager);
    QVERIFY(manager.proxyFactory() != nullptr);
    QNetworkProxyQuery query;
    query.setPeerHostName("panel.test");
    const QNetworkProxy socks = manager.proxyFactory()->queryProxy(query).first();
    QCOMPARE(socks.type(), QNetworkProxy::Socks5Proxy);
    QCOMPARE(socks.hostName(), QStringLiteral("127.0.0.1"));
    QCOMPARE(socks.port(), proxy->serverPort());
    QCOMPARE(socks.user(), QString::fromLatin1(proxy->userName()));
    QCOMPARE(socks.password(), QString::fromLatin1(proxy->password()));
    QCOMPARE(int(socks.capabilities()), 17);
    configureNetworkAccessManager(&manager);  // a second factory replaces the first
    QVERIFY(manager.proxyFactory() != nullptr);

    AppDnsQmlFactory qmlFactory(AppDnsProxy::applicationManagerConfigurer());
    std::unique_ptr<QNetworkAccessManager> qmlManager(qmlFactory.create(nullptr));
    QVERIFY(qmlManager->proxyFactory() != nullptr);

    // Without an application proxy every manager stays direct.
    appDnsProxyHandle.clear();
    QNetworkAccessManager later;
    configureNetworkAccessManager(&later);
    QCOMPARE(later.proxy().type(), QNetworkProxy::NoProxy);
    QVERIFY(later.proxyFactory() == nullptr);
    appDnsProxyHandle = proxy;
  }

  void networkManagerThroughTheProxy() {
    HttpServer http;
    QVERIFY(http.server.listen(QHostAddress::LocalHost, 0));
    const quint16 port = http.server.serverPort();
    QNetworkAccessManager manager;
    configureNetworkAccessManager(&manager);
    dns.clearQuestions();
    const int acceptedBefore = proxy->acceptedConnections();

    auto fetch = [&](const QString& url) {
      std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
      QTest::qWaitFor([&] { return reply->isFinished(); }, 5000);
      return std::make_pair(reply->error(), reply->readAll());
    };

    const auto viaName = fetch(QStringLiteral("http://panel.test:%1/").arg(port));
    QCOMPARE(viaName.first, QNetworkReply::NoError);
    QCOMPARE(viaName.second, QByteArray("hello"));
    QCOMPARE(proxy->acceptedConnections(), acceptedBefore + 1);
    QVERIFY(!dns.questionsFor("panel.test").isEmpty());
    QVERIFY(http.requests.last().contains("Host: panel.test:"));

    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
      const auto direct = fetch(QStringLiteral("http://%1:%2/").arg(host).arg(port));
      QCOMPARE(direct.first, QNetworkReply::NoError);
      QCOMPARE(direct.second, QByteArray("hello"));
    }
    QCOMPARE(proxy->acceptedConnections(), acceptedBefore + 1);
    QVERIFY(dns.questionsFor("localhost").isEmpty());

    // A name the resolver cannot find fails the request instead of going direct.
    const auto missing = fetch(QStringLiteral("http://nx.test:%1/").arg(port));
    QVERIFY(missing.first != QNetworkReply::NoError);
  }

  // Connections end with the proxy, those in their handshake and those relaying alike.
  void destructionEndsConnections() {
    auto* doomed = new AppDnsProxy(dns.resolverOptions(), nullptr);
    doomed->start();
    TestServer echo(TestServer::Mode::Echo);
    QVERIFY(echo.listen());
    QTcpSocket waiting;
    waiting.connectToHost(QHostAddress::LocalHost, doomed->serverPort());
    QTcpSocket relayed;
    QByteArray received;
    connect(&relayed, &QTcpSocket::readyRead, &relayed, [&] { received += relayed.readAll(); });
    relayed.connectToHost(QHostAddress::LocalHost, doomed->serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(relayed.state() == QAbstractSocket::ConnectedState, 2000);
    relayed.write(kGreeting + authMessage(doomed->userName(), doomed->password()) +
                  connectIpv4(QHostAddress::LocalHost, echo.port()) + "ping");
    QTRY_VERIFY_WITH_TIMEOUT(received.endsWith("ping"), 3000);
    QCOMPARE(doomed->connectionCount(), 2);
    delete doomed;
    // Its relay's threads have left by then: none runs on past the program's end.
    QCOMPARE(AppDns::RelayThreads::shared().cancelledThreads(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(waiting.state() == QAbstractSocket::UnconnectedState, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(relayed.state() == QAbstractSocket::UnconnectedState, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(echo.closed, 1, 2000);
  }

  // At the program's end the proxy goes with the application object, and its connections and
  // relays with it: none runs on past main.
  void programEndEndsRelays() {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(TAVLO_PROXY_END_CHILD), {});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("relays 0"));
  }

 private:
  FakeDnsServer dns;
  AppDnsProxy* proxy = nullptr;
  QStringList lines;
};

QTEST_GUILESS_MAIN(TestAppDnsProxy)
#include "tst_appDnsProxy.moc"
