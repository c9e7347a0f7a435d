// What the resolver and the proxy leave in the stored (encrypted) application log.
#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "dns/appDnsProxy.h"
#include "fakeDnsServer.h"
#include "logCapture.h"
#include "logger/logging.h"

// Runs one accepted and one refused SOCKS5 session through a proxy whose resolver asks a fake DNS
// server, then reads the stored log back. Both sessions must finish before the log is read, since
// the checks cover what they left there. Hosts may appear only as a hash, the credentials not at
// all.
class TestAppDnsLogs : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName("tavlo");
    QCoreApplication::setApplicationName("tavlo");
    installLogging();
  }

  void noNamesOrCredentialsInStoredLogs() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    dns.setAddresses("private-panel.test", {QHostAddress("127.0.0.1")}, 60);
    QTcpServer destination;
    QVERIFY(destination.listen(QHostAddress::LocalHost, 0));
    AppDnsProxy proxy(dns.resolverOptions(), nullptr);
    proxy.start();
    QVERIFY(proxy.isListening());

    // Returns the bytes received until the full success reply or the close; a failed connection
    // gives an empty array, which fails the comparisons below.
    auto session = [&](const QByteArray& password, const QByteArray& host) {
      QTcpSocket client;
      client.connectToHost(QHostAddress::LocalHost, proxy.serverPort());
      if (!QTest::qWaitFor([&] { return client.state() == QAbstractSocket::ConnectedState; },
                           2000)) {
        return QByteArray();
      }
      QByteArray hello = QByteArray::fromHex("05010201") + char(proxy.userName().size()) +
                         proxy.userName() + char(password.size()) + password;
      hello += QByteArray::fromHex("05010003") + char(host.size()) + host;
      // The port goes high byte first: 8080 (0x1f90) is sent as 1f, 90.
      hello += char(destination.serverPort() >> 8);
      hello += char(destination.serverPort() & 0xff);
      client.write(hello);
      QByteArray received;
      QTest::qWaitFor(
          [&] {
            received += client.readAll();
            // A success is 2 bytes of method choice, 2 of authentication status and 10 of connect
            // reply; a refusal stops at 4 and ends by the close.
            return received.size() >= 14 || client.state() == QAbstractSocket::UnconnectedState;
          },
          3000);
      return received;
    };
    QCOMPARE(session(proxy.password(), "private-panel.test").toHex(),
             QByteArray("050201000500000100000000"
                        "0000"));
    QCOMPARE(session("wrong-password-wrong-password-00", "private-panel.test").toHex(),
             QByteArray("05020101"));

    const QStringList app = LogCapture::flushAndReadAll(QStringLiteral("app"));
    const QString all = app.join(QLatin1Char('\n'));
    // These matches also show that the log was really captured: on an empty one the absence checks
    // below would pass.
    QVERIFY2(
        all.contains("[Network][DNS]: app resolver initialized (primary/secondary IPv4 and IPv6)"),
        qPrintable(all));
    // Twelve hex digits are the first 6 bytes of the digest.
    const QString hostId = QString::fromLatin1(
        QCryptographicHash::hash("private-panel.test", QCryptographicHash::Sha256)
            .toHex()
            .left(12));
    QVERIFY2(all.contains("[Network][DNS]: hostId= " + hostId + "  source= configured"),
             qPrintable(all));
    QVERIFY(!LogCapture::anyRecordContains(QStringLiteral("private-panel")));
    QVERIFY(!LogCapture::anyRecordContains(QString::fromLatin1(proxy.userName())));
    QVERIFY(!LogCapture::anyRecordContains(QString::fromLatin1(proxy.password())));
  }
};

QTEST_GUILESS_MAIN(TestAppDnsLogs)
#include "tst_appDnsLogs.moc"
