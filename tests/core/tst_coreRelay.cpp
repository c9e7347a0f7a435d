// The stand-in core's mixed inbound under pressure: a stop is never held up by the name lookup of
// a relayed connection, and relayed connections are capped.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <cstring>
#include <memory>
#include <vector>

#include "coreTestKit.h"
#include "fakeDnsServer.h"
#include "service/nativeBridge.h"

using namespace CoreTestKit;

namespace {

// Empty while the private resolver is in place. Otherwise it holds the reason, which the name
// lookup test gives when it skips itself.
QString resolverIsolationFailure;

// Runs before any thread exists: this process gets a mount namespace of its own in which the
// system resolver asks 127.0.0.1, where the test's DNS stub listens and never answers.
void isolateResolver() {
  char path[] = "/tmp/tavlo-resolv-XXXXXX";
  // mkstemp writes the real name over the X's in path, so from here on path names the file that is
  // mounted and then unlinked.
  const int fd = ::mkstemp(path);
  const char text[] = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  const bool written = fd >= 0 && ::write(fd, text, sizeof text - 1) == sizeof text - 1;
  if (fd >= 0) ::close(fd);
  // The order of the calls matters. The mounts are made private before the bind, because a shared
  // mount would carry the new resolv.conf out to the parent namespace. The bind mount holds the
  // file itself, so its name can go afterwards.
  if (!written) {
    resolverIsolationFailure = QStringLiteral("cannot write %1").arg(path);
  } else if (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    // The || chain stops at the first call that fails, so errno still belongs to that call.
    resolverIsolationFailure = QStringLiteral("no private resolver configuration: %1")
                                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
  }
  ::unlink(path);
}

// Four descriptors per relayed connection here and as many in the core, plus its pipes.
void raiseDescriptorLimit() {
  // By the count above, the 512 relays of the cap test need 512 * 8 = 4096 descriptors, more than
  // the common soft limit of 1024. A process may raise its soft limit up to the hard one without
  // privileges.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Joins two SOCKS5 messages into one write: the greeting 05 01 00 (one method, no authentication)
// and a CONNECT request. `address` must begin with its type byte. The port goes high byte first,
// so 80 becomes 00 50. The explicit length 6 is needed because the literal contains NUL bytes.
QByteArray socksConnect(const QByteArray& address, quint16 port) {
  QByteArray request("\x05\x01\x00\x05\x01\x00", 6);
  request += address;
  request.append(char(port >> 8)).append(char(port & 0xff));
  return request;
}

// A name is sent as type 3, one length byte and the text, so it may have at most 255 bytes.
// "hang.tavlo.test" gets the length 15.
QByteArray socksToName(const QByteArray& name, quint16 port) {
  return socksConnect(QByteArray(1, '\x03') + char(name.size()) + name, port);
}

QByteArray socksToLoopback(quint16 port) {
  return socksConnect(QByteArray("\x01\x7f\x00\x00\x01", 5), port);
}

}  // namespace

// Each test row starts the core in this process on two free ports, and cleanup() stops it even
// after a failed check, so the next row does not meet a running core.
class CoreRelayTest : public QObject {
  Q_OBJECT

  Knobs knobs_;

  // An empty result means that the start was accepted, not that the core is running. A null result
  // turns into the text "null", so it cannot pass for success.
  static QString startCore(const QJsonObject& document) {
    return takeNativeString(
        desktopNativeApi().startConfig(QJsonDocument(document).toJson(QJsonDocument::Compact)),
        QStringLiteral("null"));
  }
  static int state() {
    QString message;
    return queryNativeLifecycleState(message);
  }

 private slots:
  void cleanup() { takeNativeString(desktopNativeApi().stop(), QString()); }

  void stopIsNotHeldByANameLookup_data() {
    QTest::addColumn<bool>("stillStarting");
    QTest::newRow("running") << false;
    // The listeners are open but the start has not finished: the stop must end the connection
    // threads before the servers go away.
    QTest::newRow("still starting") << true;
  }
  void stopIsNotHeldByANameLookup() {
    QFETCH(bool, stillStarting);
    if (!resolverIsolationFailure.isEmpty()) QSKIP(qPrintable(resolverIsolationFailure));
    FakeDnsServer dns;
    // A nameserver line in resolv.conf carries no port, so the stub has to listen on 53 itself.
    QVERIFY2(dns.start(QHostAddress::LocalHost, 53), "port 53 of 127.0.0.1 is taken");
    FakeDnsServer::Response silence;
    silence.drop = true;
    dns.setUnknownNameReply(silence);

    Knobs knobs;
    // Two minutes outlast the waits of this test together, so the core is still starting when the
    // stop arrives.
    if (stillStarting) knobs.set({{QStringLiteral("listeningDelayMs"), 120000}});
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(startCore(coreDocument(ports[0], ports[1], QStringLiteral("s3cret"))), QString());
    if (!stillStarting) QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);
    QTcpSocket client;
    // The start returns before the listeners need be open, so this is tried repeatedly. abort()
    // puts the socket back to unconnected, which connectToHost() requires.
    const auto connected = [&client, port = ports[0]] {
      client.abort();
      client.connectToHost(QHostAddress::LocalHost, port);
      return client.waitForConnected(1000);
    };
    QTRY_VERIFY_WITH_TIMEOUT(connected(), 5000);
    if (stillStarting) QCOMPARE(state(), NativeLifecycleState::kStarting);
    client.write(socksToName("hang.tavlo.test", 80));
    // Once the question has reached the stub, the lookup is under way. A stop sent earlier could
    // return quickly without having met a pending lookup.
    QTRY_VERIFY_WITH_TIMEOUT(!dns.questions().isEmpty(), 5000);
    QCOMPARE(dns.questions().first().name, QStringLiteral("hang.tavlo.test"));

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(takeNativeString(desktopNativeApi().stop(), QStringLiteral("null")), QString());
    // The lookup would hold a waiting stop for its 30 s; a loaded machine may take a few.
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(state(), NativeLifecycleState::kStopped);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 2000);
  }

  void relayedConnectionsAreCapped() {
    // Must equal the core's own limit: 512 connections are served and the next one is turned away.
    constexpr int kCap = 512;
    QTcpServer echo;
    QVERIFY(echo.listen(QHostAddress::LocalHost));
    connect(&echo, &QTcpServer::newConnection, &echo, [&echo] {
      while (QTcpSocket* socket = echo.nextPendingConnection())
        connect(socket, &QTcpSocket::readyRead, socket,
                [socket] { socket->write(socket->readAll()); });
    });
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(startCore(coreDocument(ports[0], ports[1], QStringLiteral("s3cret"))), QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);

    // Each relay gets the method choice and the CONNECT reply, 12 bytes, before anything else.
    std::vector<std::unique_ptr<QTcpSocket>> relays;
    // The writes are buffered until each socket connects, which happens while the wait below runs
    // the event loop.
    for (int i = 0; i < kCap; ++i) {
      relays.push_back(std::make_unique<QTcpSocket>());
      relays.back()->connectToHost(QHostAddress::LocalHost, ports[0]);
      relays.back()->write(socksToLoopback(echo.serverPort()));
    }
    const auto allHave = [&relays](qint64 bytes) {
      for (const auto& relay : relays)
        if (relay->bytesAvailable() < bytes) return false;
      return true;
    };
    // The 12 bytes are 2 for the method choice and 10 for the reply with an IPv4 address. Once
    // every relay has them, all 512 places are taken.
    QTRY_VERIFY_WITH_TIMEOUT(allHave(12), 30000);
    // Taking these bytes out leaves the buffers empty, so the later counts see only echoed data.
    for (const auto& relay : relays)
      QCOMPARE(relay->read(12).left(4), QByteArray("\x05\x00\x05\x00", 4));

    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, ports[0]);
    refused.write(socksToLoopback(echo.serverPort()));
    QTRY_COMPARE_WITH_TIMEOUT(refused.state(), QAbstractSocket::UnconnectedState, 5000);
    // The connection over the cap is closed without even a method choice.
    QVERIFY(refused.readAll().isEmpty());

    // The relays must still work after the refusal. The echoes are 6 bytes ("ping 0") to 8 ("ping
    // 511") long, so waiting for 5 is only a first pass, and the loop below waits for each exact
    // length.
    for (int i = 0; i < kCap; ++i) relays[i]->write("ping " + QByteArray::number(i));
    QTRY_VERIFY_WITH_TIMEOUT(allHave(5), 30000);
    for (int i = 0; i < kCap; ++i) {
      QTRY_COMPARE_WITH_TIMEOUT(relays[i]->bytesAvailable(),
                                qint64(5 + QByteArray::number(i).size()), 5000);
      QCOMPARE(relays[i]->readAll(), "ping " + QByteArray::number(i));
    }
  }
};

int main(int argc, char* argv[]) {
  // unshare() moves only the calling thread into the new mount namespace. Threads created later
  // inherit it, so this must come before anything that may start one.
  isolateResolver();
  raiseDescriptorLimit();
  QCoreApplication app(argc, argv);
  CoreRelayTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_coreRelay.moc"
