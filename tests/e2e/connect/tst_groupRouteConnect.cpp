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
#include "service/service.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

// The telephone account's "Game Booster" plan has routes in named groups only, so it has no
// automatic route: its route entry offers the plan's first route (Singapore, the first row of
// the Gaming tab), the picker offers no automatic route, and the power button connects on it.
class GroupRouteConnectTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  void connectsOnThePlansFirstRoute() {
    AppWindowFixture app;
    QVERIFY(app.load());
    service* connection = app.connection();
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("group-route-failure.png")); });

    QVERIFY(app.shownShell());
    // Local proxy mode: no capability needed.
    AppConfig::instance()->setTunEnabled(false);
    AuthHandler* auth = AuthHandler::instance();
    QVERIFY(auth->loginWithPhonePassword(QStringLiteral("13800138000"),
                                         QStringLiteral("Passw0rd!")));
    QVERIFY(app.waitUntilSignedIn());
    QVERIFY(app.waitUntilUsable());

    // The route entry shows the first route, with its flag, not "Auto".
    QQuickItem* label = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((label = app.visibleItem(QStringLiteral("nodeSelectorLabel"))),
                             20000);
    QTRY_COMPARE_WITH_TIMEOUT(label->property("text").toString(), QStringLiteral("Singapore"),
                              15000);
    QQuickItem* flag = app.visibleItem(QStringLiteral("nodeSelectorFlagImage"));
    QVERIFY(flag);
    QCOMPARE(flag->property("source").toUrl(), QUrl(QStringLiteral("qrc:/flags/sg.png")));

    // The picker opens on that route's group and offers no automatic route.
    QQuickItem* page = app.window()->findChild<QQuickItem*>(QStringLiteral("subscriptionsPage"));
    QVERIFY(page);
    QSignalSpy messages(page, SIGNAL(showMessage(QString, QString)));
    app.click(app.visibleItem(QStringLiteral("nodeSelectorButton")));
    QTRY_VERIFY(page->property("nodePickerOpen").toBool());
    QQuickItem* picker = app.window()->findChild<QQuickItem*>(QStringLiteral("nodePickerPage"));
    QVERIFY(picker);
    QTRY_COMPARE(picker->opacity(), 1.0);
    QCOMPARE(page->property("nodePickerGroup").toString(), QStringLiteral("group:game"));
    QQuickItem* autoRow = picker->findChild<QQuickItem*>(QStringLiteral("autoRouteRow"));
    QVERIFY(autoRow);
    QVERIFY(!autoRow->isVisible());
    QVERIFY(app.visibleItem(QStringLiteral("routeGroupTab-group:game")));
    QVERIFY(!app.saveScreenshot(QStringLiteral("group-route-picker.png")).isEmpty());
    app.click(app.visibleItem(QStringLiteral("nodePickerBackButton")));
    QTRY_VERIFY(!page->property("nodePickerOpen").toBool());
    QTRY_COMPARE(picker->opacity(), 0.0);

    // Connect on the default route: it connects at once, on that route.
    QVERIFY(app.pressPowerUntil(true));
    QCOMPARE(messages.count(), 0);
    QVERIFY(!connection->tunEnabled());
    QCOMPARE(connection->getSelectedProxy(), QStringLiteral("SG-Game-1"));
    QVERIFY(!connection->getAutoRoute());
    QCOMPARE(label->property("text").toString(), QStringLiteral("Singapore"));
    QQuickItem* status = app.visibleItem(QStringLiteral("powerStatusText"));
    QVERIFY(status);
    QTRY_VERIFY_WITH_TIMEOUT(
        status->property("text").toString().startsWith(QStringLiteral("Connected")), 5000);

    // Traffic goes through the running core's local proxy.
    CoreTestKit::OriginServer origin("game on");
    QVERIFY(origin.isListening());
    const CoreTestKit::CurlResult fetched =
        CoreTestKit::fetchThroughProxy(connection->getLocalProxyPort(), origin);
    QCOMPARE(fetched.exitCode, 0);
    QCOMPARE(fetched.output, QByteArray("game on"));
    QVERIFY(!app.saveScreenshot(QStringLiteral("group-route-connected.png")).isEmpty());

    QVERIFY(app.pressPowerUntil(false));
    auth->logout();
  }
};

QTEST_MAIN(GroupRouteConnectTest)
#include "tst_groupRouteConnect.moc"
