// The program tells its own clients of the local proxy from others through its definition of
// connect(), which takes the C library's place only while the executable exports it. Built twice:
// as every program here is linked, and (TAVLO_CONNECT_HIDDEN) with the static libraries' symbols
// kept out of the executable's exports, as a careless link option would: the check at the proxy's
// start must then say so in the stored log, and otherwise say nothing.
#include <QtTest>

#include "dns/appDnsProxy.h"
#include "dns/ownClients.h"
#include "fakeDnsServer.h"
#include "logCapture.h"
#include "logger/logging.h"

class ConnectInterpositionTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName("tavlo");
    QCoreApplication::setApplicationName("tavlo");
    installLogging();
  }

  void proxyStartSaysWhoseConnectRuns() {
#ifdef TAVLO_CONNECT_HIDDEN
    const bool exported = false;
#else
    const bool exported = true;
#endif
    const QString problem = AppDns::OwnClients::interpositionProblem();
    QCOMPARE(problem.isEmpty(), exported);
    if (!exported) QVERIFY2(problem.contains(QStringLiteral(".so")), qPrintable(problem));

    FakeDnsServer dns;
    QVERIFY(dns.start());
    AppDnsProxy proxy(dns.resolverOptions(), nullptr);
    proxy.start();
    QVERIFY(proxy.isListening());
    const QStringList records = LogCapture::flushAndReadAll(QStringLiteral("app")).filter(
        QStringLiteral("own clients cannot be told from others"));
    QCOMPARE(records.size(), exported ? 0 : 1);
    if (!exported) QVERIFY2(records.first().contains(problem), qPrintable(records.first()));
  }
};

QTEST_GUILESS_MAIN(ConnectInterpositionTest)
#include "tst_connectInterposition.moc"
