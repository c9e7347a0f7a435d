/*
 * Signs in two users one after the other in a single window and checks what the store offers each.
 * The free user's pass reads tabs, prices and labels, then walks from a plan row through the
 * no-refund dialog to the purchase drawer and leaves it with Escape, so no order is placed. The
 * subscriber's pass then checks that the catalogue has shrunk to the renewal. Both depend on the
 * panel started in initTestCase and on signing out in between.
 */
#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "storeWindowKit.h"

// The QML module is linked in statically and has to be imported by name, or the engine would not
// find its types at run time.
Q_IMPORT_QML_PLUGIN(appclientPlugin)

using namespace StoreWindowKit;

// The store in the real window against the development panel.
class StoreFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

 private slots:
  void initTestCase() {
    QVERIFY2(startPanel(panel, QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  // A free user sees the groups of the presentation document; a duration opens the no-refund
  // acknowledgement and then the drawer. A paid subscriber sees only the renewal.
  void catalogueByGroupAndRenewal() {
    AppWindowFixture app;
    QVERIFY(app.load());
    // A failing QVERIFY returns from the function at once. The guard is declared after `app`, so
    // it runs while the window still exists to be reported on.
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("store-failure.png")); });

    QVERIFY(app.signInFromView(QStringLiteral("free@tavlo.test")));
    QVERIFY(openSection(app, 1));
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("storePlanTab-group:game")) != nullptr,
                             20000);
    QCOMPARE(childText(app, QStringLiteral("storePlanTab-group:vip"),
                       QStringLiteral("storePlanTabLabel")),
             QStringLiteral("VIP"));
    QCOMPARE(childText(app, QStringLiteral("storePlanTab-group:game"),
                       QStringLiteral("storePlanTabLabel")),
             QStringLiteral("Gaming"));
    // No tab is clicked first: the rows of plan 2 have to show on entering the store.
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("storePlanOption-2-12")) != nullptr,
                             10000);
    const QStringList prices{"¥19.99", "¥53.97", "¥101.94", "¥191.90"};
    const QList<int> quantities{1, 3, 6, 12};
    for (int i = 0; i < quantities.size(); ++i) {
      const QString row = QStringLiteral("storePlanOption-2-%1").arg(quantities[i]);
      QCOMPARE(childText(app, row, QStringLiteral("planRowPrice")), prices[i]);
      // The pill is expected in each row and differs just in visibility, so its existence and its
      // visibility are checked apart.
      QQuickItem* pill = app.visibleItem(row)->findChild<QQuickItem*>(QStringLiteral("bestValuePill"));
      QVERIFY(pill);
      QCOMPARE(pill->isVisible(), quantities[i] == 12);
    }
    QQuickItem* struck = app.visibleItem(QStringLiteral("storePlanOption-2-3"))
                             ->findChild<QQuickItem*>(QStringLiteral("planRowOriginalPrice"));
    QVERIFY(struck && struck->isVisible());
    // The struck price is the undiscounted one: 3 × 19.99 = 59.97, against 53.97 to pay.
    QCOMPARE(struck->property("text").toString(), QStringLiteral("¥59.97"));
    // The daily price follows the discounted total: 53.97 over 90 days is 0.5997, shown as 0.60.
    QCOMPARE(childText(app, QStringLiteral("storePlanOption-2-3"), QStringLiteral("planRowSubLabel")),
             QStringLiteral("3 Months · ¥0.60 / day"));

    // The loading covers take clicks until the store's data and the subscriptions are complete.
    QObject* storePage = app.window()->findChild<QObject*>(QStringLiteral("storePage"));
    QVERIFY(storePage);
    QTRY_VERIFY_WITH_TIMEOUT(!storePage->property("showingPageLoading").toBool(), 10000);
    QVERIFY(app.waitUntilUsable());
    QVERIFY(!app.saveScreenshot(QStringLiteral("store-free-vip.png")).isEmpty());
    app.click(app.visibleItem(QStringLiteral("storePlanOption-2-3")));
    QQuickItem* understand = settledNoRefundButton(app);
    QVERIFY(understand);
    QVERIFY(!app.saveScreenshot(QStringLiteral("store-no-refund.png")).isEmpty());
    app.click(understand);
    QQuickItem* alipay = nullptr;
    // The assignment inside the condition is repeated on each poll and leaves the row found for
    // the checks below.
    QTRY_VERIFY_WITH_TIMEOUT((alipay = app.visibleItem(QStringLiteral("paymentRow-0"))) != nullptr,
                             5000);
    QQuickItem* drawer = app.visibleItem(QStringLiteral("submitButton"));
    QVERIFY(drawer);
    // Nothing has clicked a payment row yet, so this one has to be selected by default.
    QTRY_VERIFY(alipay->property("selected").toBool());
    QCOMPARE(alipay->findChild<QObject*>(QStringLiteral("paymentTitle"))->property("text").toString(),
             QStringLiteral("Alipay"));
    QObject* drawerObject = storePage->property("purchaseDrawer").value<QObject*>();
    // Position 1.0 means the drawer has slid in completely; the screenshot and the Escape key wait
    // for that.
    QTRY_COMPARE(drawerObject->property("position").toDouble(), 1.0);
    QVERIFY(!app.saveScreenshot(QStringLiteral("store-drawer.png")).isEmpty());
    QTest::keyClick(app.window(), Qt::Key_Escape);
    QTRY_VERIFY(app.visibleItem(QStringLiteral("submitButton")) == nullptr);

    // A paid subscriber: no tabs, the own plan only, the traffic reset and the notice.
    QVERIFY(signOut(app));
    QVERIFY(app.signInFromView(QStringLiteral("alice@tavlo.test")));
    QVERIFY(openSection(app, 1));
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("resetTrafficCard")) != nullptr, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("storePlanSection-2")) != nullptr, 10000);
    // These absences mean something only after the waits above: before the catalogue has loaded,
    // no section would be there either.
    QVERIFY(app.visibleItem(QStringLiteral("storePlanTabs")) == nullptr);
    QVERIFY(app.visibleItem(QStringLiteral("storePlanSection-3")) == nullptr);
    QVERIFY(app.visibleItem(QStringLiteral("storePlanSection-4")) == nullptr);
    QTRY_COMPARE(visibleText(app, QStringLiteral("resetTrafficPrice")), QStringLiteral("¥5.00"));
    QTRY_COMPARE_WITH_TIMEOUT(visibleText(app, QStringLiteral("storeCatalogNotice")),
                              QStringLiteral("Renew your current plan only, switch plans after expiry."),
                              10000);
    QVERIFY(!app.saveScreenshot(QStringLiteral("store-paid.png")).isEmpty());
    QVERIFY(signOut(app));
  }
};

QTEST_MAIN(StoreFromWindowTest)
#include "tst_storeFromWindow.moc"
