#include <QApplication>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include "../../core/coreTestKit.h"
#include "app/appConfig.h"
#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "service/service.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

// The product's main road in the real window: sign in from the sign-in view, connect with the
// power button in proxy mode, fetch a page through the local proxy, disconnect; and a plan list
// that cannot be loaded at first, retried from the connect page.
class ConnectFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  void signInConnectBrowseDisconnect() {
    AppWindowFixture app;
    QVERIFY(app.load());
    service* connection = app.connection();
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("connect-failure.png")); });

    // Signed in from the sign-in view; the start-up curtain no longer takes clicks.
    QVERIFY(app.signInFromView(QStringLiteral("alice@tavlo.test")));

    // The plan card of the first subscription, in proxy mode (the user's choice the page applies
    // before it connects).
    AppConfig::instance()->setTunEnabled(false);
    QVERIFY(app.pressPowerUntil(true));
    QVERIFY(!connection->tunEnabled());
    QQuickItem* status = app.visibleItem(QStringLiteral("powerStatusText"));
    QVERIFY(status);
    // "Connected", or with the route: "Connected - VIP".
    QTRY_VERIFY_WITH_TIMEOUT(
        status->property("text").toString().startsWith(QStringLiteral("Connected")), 5000);

    // A page from a loopback web server through the local mixed proxy.
    CoreTestKit::OriginServer origin("hello through the proxy");
    QVERIFY(origin.isListening());
    const CoreTestKit::CurlResult page =
        CoreTestKit::fetchThroughProxy(connection->getLocalProxyPort(), origin);
    QCOMPARE(page.exitCode, 0);
    QCOMPARE(page.output, QByteArray("hello through the proxy"));
    QVERIFY(!app.saveScreenshot(QStringLiteral("connect-connected.png")).isEmpty());

    // Press again: disconnected.
    QVERIFY(app.pressPowerUntil(false));
    QTRY_VERIFY_WITH_TIMEOUT(
        !status->property("text").toString().startsWith(QStringLiteral("Connected")), 5000);
    QVERIFY(!app.saveScreenshot(QStringLiteral("connect-disconnected.png")).isEmpty());
    AuthHandler::instance()->logout();
  }

  // The first plan list cannot be loaded (the panel answers 503, or never: the fetch's 15 s
  // deadline): while it loads the connect page says so and offers nothing; then it says that
  // the list could not be loaded, and why, and offers a retry, not a planless account with the
  // free plan or a purchase; once the panel answers again, a click on retry shows the plan.
  void planListThatCannotBeLoaded_data() {
    QTest::addColumn<QJsonObject>("script");
    QTest::addColumn<QString>("reason");
    QTest::newRow("503") << QJsonObject{{"status", 503}, {"body", "{}"}} << QString();
    QTest::newRow("no answer") << QJsonObject{{"never_answer", true}}
                               << QStringLiteral("Connection timed out");
  }
  void planListThatCannotBeLoaded() {
    QFETCH(QJsonObject, script);
    QFETCH(QString, reason);
    QCOMPARE(panel.control("POST", QStringLiteral("/_control/reset")).status, 200);
    script.insert("path", "/v1/public/user/subscribe");
    script.insert("sticky", true);
    QCOMPARE(panel.control("POST", QStringLiteral("/_control/script"), script).status, 200);
    // No pop-up announcement over the page.
    const QJsonObject noAnnouncements{
        {"code", 200},
        {"msg", "success"},
        {"data", QJsonObject{{"announcements", QJsonArray()}, {"total", 0}}}};
    QCOMPARE(panel
                 .control("POST", QStringLiteral("/_control/script"),
                          {{"path", "/v1/public/announcement/list"},
                           {"body", noAnnouncements},
                           {"sticky", true}})
                 .status,
             200);
    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("plans-failure.png")); });
    auto signOut = qScopeGuard([] { AuthHandler::instance()->logout(); });
    QTRY_VERIFY_WITH_TIMEOUT(app.startupCurtainLifted(), 20000);
    QVERIFY(AuthHandler::instance()->login(QStringLiteral("alice@tavlo.test"),
                                           QStringLiteral("Passw0rd!")));
    const char* const planless[] = {"freeTimeButton", "noPlanSummaryCard",
                                    "emptyNodeSelectorButton", "emptyPowerMouseArea",
                                    "fetchErrorText", "powerMouseArea"};
    if (script.contains("never_answer")) {
      QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("listLoadingPanel")) != nullptr,
                               10000);
      for (const char* name : planless) QVERIFY2(!app.visibleItem(QString::fromLatin1(name)), name);
      QVERIFY(!app.saveScreenshot(QStringLiteral("plans-loading.png")).isEmpty());
    }

    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("listLoadRetryButton")) != nullptr,
                             30000);
    QVERIFY(app.waitUntilUsable());
    for (const char* name : planless) QVERIFY2(!app.visibleItem(QString::fromLatin1(name)), name);
    QVERIFY(!app.visibleItem(QStringLiteral("listLoadingPanel")));
    QQuickItem* shownReason = app.visibleItem(QStringLiteral("listLoadFailedReason"));
    QVERIFY(shownReason);
    QVERIFY(!shownReason->property("text").toString().isEmpty());
    if (!reason.isEmpty()) QCOMPARE(shownReason->property("text").toString(), reason);
    QVERIFY(!app.saveScreenshot(QStringLiteral("plans-load-failed.png")).isEmpty());

    QCOMPARE(
        panel.control("DELETE", QStringLiteral("/_control/script?path=/v1/public/user/subscribe"))
            .status,
        200);
    QQuickItem* retry = app.visibleItem(QStringLiteral("listLoadRetryButton"));
    QTRY_VERIFY_WITH_TIMEOUT(retry->isEnabled(), 10000);
    // The click loads the list in the foreground (the back end's own retries are silent).
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    QVERIFY(subscriptions->listLoadFailed());
    QSignalSpy loading(subscriptions, &SubscribeHandler::isLoadingChanged);
    app.click(retry);
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("powerMouseArea")) != nullptr, 30000);
    QVERIFY(!app.visibleItem(QStringLiteral("listLoadFailedPanel")));
    QVERIFY2(loading.count() >= 2, qPrintable(QString::number(loading.count())));
    QVERIFY(!subscriptions->listLoadFailed());
  }
};

QTEST_MAIN(ConnectFromWindowTest)
#include "tst_connectFromWindow.moc"
