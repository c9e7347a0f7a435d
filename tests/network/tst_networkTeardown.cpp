// After the application object is gone (objects it owns are destroyed after the dispatcher let go
// of its network manager), late calls reach an inert dispatcher instead of a null one.
#include <QCoreApplication>
#include <QTest>

#include "network/networkError.h"
#include "network/networkHandler.h"

class TestNetworkTeardown : public QObject {
  Q_OBJECT

 private slots:
  void lateCallsAreHarmless() {
    int argc = 1;
    char name[] = "tst_networkTeardown";
    char* argv[] = {name, nullptr};
    {
      QCoreApplication app(argc, argv);
      QVERIFY(NetworkHandler::instance()->sharedManager());
    }
    NetworkHandler* handler = NetworkHandler::instance();
    QVERIFY(handler);
    QVERIFY(!handler->sharedManager());
    handler->resetConnections();
    handler->abortActiveRequests();

    NetworkRequest request;
    request.method = "GET";
    request.url = QUrl(QStringLiteral("http://127.0.0.1:9/late"));
    bool called = false;
    handler->send(request, nullptr, [&called](const NetworkResult&) { called = true; });
    QVERIFY(!called);
    try {
      handler->sendBlocking(request);
      QFAIL("a blocking send after teardown returned a result");
    } catch (const NetworkError& error) {
      QCOMPARE(error.qtErrorCode, 5);
      QCOMPARE(error.message, QByteArray("Request interrupted"));
    }
  }
};

QTEST_APPLESS_MAIN(TestNetworkTeardown)
#include "tst_networkTeardown.moc"
