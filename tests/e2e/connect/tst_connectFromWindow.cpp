#include <QApplication>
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
#include "logCapture.h"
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
    // What the window showed, and the last log lines, when a step failed.
    auto onFailure = qScopeGuard([&app] {
      if (!QTest::currentTestFailed()) return;
      app.saveScreenshot(QStringLiteral("connect-failure.png"));
      const QStringList lines = LogCapture::flushAndReadAll();
      for (const QString& line : lines.mid(qMax(0, lines.size() - 60)))
        qInfo("log: %s", qPrintable(line));
    });

    // Sign in from the sign-in view.
    QQuickItem* shell = app.window()->findChild<QQuickItem*>(QStringLiteral("mainContent"));
    QVERIFY(shell);
    QTRY_VERIFY_WITH_TIMEOUT(shell->isVisible(), 10000);
    QVERIFY(QMetaObject::invokeMethod(shell, "showLoginPage"));
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("emailField")) != nullptr, 5000);
    QVERIFY(app.visibleItem(QStringLiteral("emailField"))
                ->setProperty("text", QStringLiteral("alice@tavlo.test")));
    QVERIFY(app.visibleItem(QStringLiteral("passwordField"))
                ->setProperty("text", QStringLiteral("Passw0rd!")));
    QQuickItem* login = app.visibleItem(QStringLiteral("loginButton"));
    QVERIFY(login);
    QTRY_VERIFY_WITH_TIMEOUT(login->isEnabled(), 5000);
    QVERIFY(QMetaObject::invokeMethod(login, "clicked"));
    QTRY_VERIFY_WITH_TIMEOUT(AuthHandler::instance()->isLoggedIn(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(shell->property("authPage").toString(), QString(), 10000);

    // The plan card of the first subscription, in proxy mode (the user's choice the page applies
    // before it connects).
    AppConfig::instance()->setTunEnabled(false);
    QQuickItem* power = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((power = app.visibleItem(QStringLiteral("powerMouseArea"))) != nullptr,
                             20000);
    // The window's start-up curtain takes clicks until the version check and the session settle.
    QTRY_VERIFY_WITH_TIMEOUT(app.startupCurtainLifted(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(power->isEnabled() && !connection->connectionTransitionActive(),
                             10000);
    app.click(power);
    QTRY_VERIFY_WITH_TIMEOUT(connection->isConnected(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!connection->connectionTransitionActive(), 10000);
    QVERIFY(!connection->tunEnabled());
    QQuickItem* status = app.visibleItem(QStringLiteral("powerStatusText"));
    QVERIFY(status);
    // "Connected", or with the route: "Connected - VIP".
    QTRY_VERIFY_WITH_TIMEOUT(
        status->property("text").toString().startsWith(QStringLiteral("Connected")), 5000);

    // A page from a loopback web server through the local mixed proxy.
    CoreTestKit::OriginServer origin("hello through the proxy");
    QVERIFY(origin.isListening());
    const CoreTestKit::CurlResult page = CoreTestKit::runCurl(
        {QStringLiteral("--noproxy"), QString(), QStringLiteral("-x"),
         QStringLiteral("http://127.0.0.1:%1").arg(connection->getLocalProxyPort()),
         QStringLiteral("http://127.0.0.1:%1/page").arg(origin.serverPort())});
    QCOMPARE(page.exitCode, 0);
    QCOMPARE(page.output, QByteArray("hello through the proxy"));
    QVERIFY(!app.saveScreenshot(QStringLiteral("connect-connected.png")).isEmpty());

    // Press again: disconnected.
    app.click(power);
    QTRY_VERIFY_WITH_TIMEOUT(!connection->isConnected(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!connection->connectionTransitionActive(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        !status->property("text").toString().startsWith(QStringLiteral("Connected")), 5000);
    QVERIFY(!app.saveScreenshot(QStringLiteral("connect-disconnected.png")).isEmpty());
    AuthHandler::instance()->logout();
  }

  // The first plan list cannot be loaded (the panel answers 503): the connect page says so and
  // offers a retry, not a planless account with the free plan or a purchase; once the panel
  // answers again, a click on retry shows the plan.
  void planListThatCannotBeLoaded() {
    QCOMPARE(panel.control("POST", QStringLiteral("/_control/reset")).status, 200);
    QCOMPARE(panel
                 .control("POST", QStringLiteral("/_control/script"),
                          {{"path", "/v1/public/user/subscribe"},
                           {"status", 503},
                           {"body", "{}"},
                           {"sticky", true}})
                 .status,
             200);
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
    auto onFailure = qScopeGuard([&app] {
      if (QTest::currentTestFailed()) app.saveScreenshot(QStringLiteral("plans-failure.png"));
    });
    auto signOut = qScopeGuard([] { AuthHandler::instance()->logout(); });
    QTRY_VERIFY_WITH_TIMEOUT(app.startupCurtainLifted(), 20000);
    QVERIFY(AuthHandler::instance()->login(QStringLiteral("alice@tavlo.test"),
                                           QStringLiteral("Passw0rd!")));

    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("listLoadRetryButton")) != nullptr,
                             30000);
    QVERIFY(app.waitUntilUsable());
    for (const char* name : {"freeTimeButton", "noPlanSummaryCard", "emptyNodeSelectorButton",
                             "emptyPowerMouseArea", "fetchErrorText", "powerMouseArea"})
      QVERIFY2(!app.visibleItem(QString::fromLatin1(name)), name);
    QVERIFY(!app.visibleItem(QStringLiteral("listLoadFailedReason"))
                 ->property("text")
                 .toString()
                 .isEmpty());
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
