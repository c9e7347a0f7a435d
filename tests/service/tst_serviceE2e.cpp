// The main road, end to end: sign in to the development panel, fetch subscriptions, select one,
// connect through the stand-in core in local-proxy mode, browse through the mixed inbound, switch
// the route through the controller, disconnect.

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "../core/coreTestKit.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "network/remoteConfig.h"
#include "serviceTestKit.h"
#include "testEnvironment.h"

using namespace ServiceTestKit;

class ServiceEndToEndTest : public QObject {
  Q_OBJECT

  QProcess panel;

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    TestEnvironment::trustDevelopmentCa();
    panel.setProgram(QStringLiteral(TAVLO_DEVPANEL_BINARY));
    panel.setArguments({QStringLiteral("--port"), QStringLiteral("0")});
    panel.start();
    QVERIFY(panel.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(panel.canReadLine(), 10000);
    const QString first = QString::fromLatin1(panel.readLine()).trimmed();
    static const QRegularExpression kListening(QStringLiteral(R"(^listening (127\.0\.0\.1:\d+)$)"));
    const QRegularExpressionMatch match = kListening.match(first);
    QVERIFY2(match.hasMatch(), qPrintable(first));
    RemoteConfig::resetInstanceForTesting({match.captured(1)});
  }

  void cleanupTestCase() {
    panel.terminate();
    panel.waitForFinished(5000);
  }

  void signInSelectConnectBrowseSwitchDisconnect() {
    CoreTestKit::Knobs knobs;
    AuthHandler* auth = AuthHandler::instance();
    QVERIFY(auth->login(QStringLiteral("alice@tavlo.test"), QStringLiteral("Passw0rd!")));
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    QSignalSpy fetched(subscriptions, &SubscribeHandler::nodesFetched);
    QVERIFY(subscriptions->fetchNodes());
    QTRY_VERIFY_WITH_TIMEOUT(subscriptions->hasFetchedNodes(), 15000);

    // The paid subscription of the account.
    QString url;
    for (int i = 0; url.isEmpty() && !subscriptions->subscriptionUrlAt(i).isEmpty(); ++i) {
      if (subscriptions->subscriptionTier(i) == QLatin1String("vip")) {
        url = subscriptions->subscriptionUrlAt(i);
      }
    }
    QVERIFY(!url.isEmpty());
    const QStringList allTags = SubscriptionHandler::instance()->outboundsFor(url).tags;
    QVERIFY(allTags.size() >= 2);

    service s(nullptr);
    s.setTunEnabled(false);
    SignalOrder order(&s);
    QVERIFY(s.selectSubscription(url));
    QCOMPARE(s.getProxyTags(), subscriptions->tierEligibleTags(url, allTags));
    QCOMPARE(order.names.first(), QStringLiteral("proxyTagsChanged"));
    QCOMPARE(order.names.at(1), QStringLiteral("selectedSubscriptionChanged"));
    QVERIFY(s.getProxyTags().contains(s.getSelectedProxy()));

    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 15000);
    QCOMPARE(s.getConnectedSubscription(), url);
    QVERIFY(s.getConnectedSubscriptionId() > 0);

    CoreTestKit::OriginServer origin("hello through the tunnel");
    QVERIFY(origin.isListening());
    const CoreTestKit::CurlResult page =
        CoreTestKit::runCurl({QStringLiteral("--noproxy"), QString(), QStringLiteral("-x"),
                              QStringLiteral("http://127.0.0.1:%1").arg(s.getLocalProxyPort()),
                              QStringLiteral("http://127.0.0.1:%1/page").arg(origin.serverPort())});
    QCOMPARE(page.exitCode, 0);
    QCOMPARE(page.output, QByteArray("hello through the tunnel"));
    QCOMPARE(origin.requestLines.size(), 1);

    QString other;
    for (const QString& tag : s.getProxyTags()) {
      if (tag != s.getSelectedProxy()) other = tag;
    }
    QVERIFY(!other.isEmpty());
    knobs.clearRecords();
    QVERIFY(s.selectProxy(other));
    QCOMPARE(s.getSelectedProxy(), other);
    const QList<QJsonObject> records = knobs.records();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value("path").toString(), QStringLiteral("/proxies/proxy"));

    s.forceDisconnect(QStringLiteral("user_disconnect"));
    QVERIFY(!s.isConnected());
    QVERIFY(s.getProxyTags().isEmpty());
    QVERIFY(!LogCapture::anyRecordContains(s.controllerBearerSecret()));
    QVERIFY(!LogCapture::anyRecordContains(subscriptionTokenFromUrl(url)));
  }
};

QTEST_GUILESS_MAIN(ServiceEndToEndTest)
#include "tst_serviceE2e.moc"
