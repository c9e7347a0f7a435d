/*
 * Buys plans through the real window and follows each order to its end, with the panel as server
 * and a recorder in place of the browser. One test pays on the checkout page, one pays after the
 * user has left the payment cover, and one meets a refused link and then redeems points. Each
 * signs in, opens the store and goes through openCheckout before submitting. Results are read from
 * three sides: the store page's properties, the addresses handed to the browser, and the panel's
 * request log.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include "appWindowFixture.h"
#include "dariro/storeHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "fakeXdgOpen.h"
#include "storeWindowKit.h"
#include "windowFrames.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

using namespace StoreWindowKit;

// The panel and the browser recorder live as long as the test object, so opened addresses and
// logged requests carry over from one test to the next. A test that counts either has to clear it
// first.
class StorePaymentFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  FakeXdgOpen browser;  // stands in for the browser: records what the program opens

  // What the browser does on the panel's checkout page: load it, then send its form.
  QByteArray fetch(const QByteArray& method, const QUrl& url) {
    // The spy's wait runs an event loop, so the application's window and timers go on working
    // during the request. No answer within 10 s gives an empty array, and the manager, as the
    // reply's parent, then deletes it.
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    QNetworkReply* reply = method == "POST" ? network.post(request, QByteArray())
                                            : network.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(10000)) return {};
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
  }

  static QObject* page(AppWindowFixture& app, const char* name) {
    return app.window()->findChild<QObject*>(QString::fromLatin1(name));
  }

  // A reply without a "requests" array comes out as an empty one, so callers can poll the size
  // without a separate error check.
  QJsonArray loggedRequests(const QString& path) {
    return panel.control("GET", QStringLiteral("/_control/requests?path=") + path)
        .body.object()
        .value(QStringLiteral("requests"))
        .toArray();
  }

  // Whether the user's subscription list, as the program last fetched it, holds the plan
  // unexpired.
  static bool holdsPlan(const QString& name) {
    // This reads the list the handler already has and does not start a fetch, so callers that
    // expect a change have to poll. Name and expiry must match in the same entry: a VIP Monthly
    // that has run out does not count, which lets a test tell a renewal from the old subscription.
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    const double now = double(QDateTime::currentMSecsSinceEpoch());
    for (int i = 0; i < subscriptions->subscriptionCount(); ++i) {
      const QVariantMap subscription = subscriptions->getSubscription(i);
      if (subscription.value(QStringLiteral("name")).toString() == name &&
          subscription.value(QStringLiteral("expire_time")).toDouble() > now)
        return true;
    }
    return false;
  }

  static QObject* member(QObject* owner, const char* name) {
    return owner->property(name).value<QObject*>();
  }

  // Chooses VIP Monthly for `quantity` and acknowledges the policy; the drawer is then open.
  static bool openCheckout(AppWindowFixture& app, int quantity) {
    QObject* store = page(app, "storePage");
    // The row name joins plan 2 and the quantity: 3 gives "storePlanOption-2-3".
    const QString row = QStringLiteral("storePlanOption-2-%1").arg(quantity);
    // The plans show once the account's eligibility is known, while the subscriptions may still
    // load under the connect page's veil, which lies over the store too; the traffic-reset card
    // that comes with them moves the rows down.
    if (!QTest::qWaitFor([&] { return app.visibleItem(row) != nullptr; }, 10000) ||
        !app.waitUntilUsable()) {
      // The caller's QVERIFY sees just false, so each way out names the step that failed.
      qWarning("openCheckout: no usable row %s", qPrintable(row));
      return false;
    }
    app.click(app.visibleItem(row));
    QQuickItem* understand = settledNoRefundButton(app);
    if (!understand) {
      qWarning("openCheckout: no no-refund dialog");
      return false;
    }
    app.click(understand);
    QObject* drawer = member(store, "purchaseDrawer");
    // Waiting for the fully open position keeps callers from clicking the submit button while it
    // is still sliding.
    if (QTest::qWaitFor([&] { return drawer->property("position").toDouble() == 1.0; }, 10000))
      return true;
    qWarning("openCheckout: the drawer did not open");
    return false;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(startPanel(panel, QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
    QVERIFY(browser.isValid());
  }

  // Quote, re-quote with another method, purchase, pay on the checkout page, see the plan.
  void purchasePaidInTheBrowser() {
    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("payment-failure.png")); });
    browser.clearOpenedUrls();

    QVERIFY(app.signInFromView(QStringLiteral("free@tavlo.test")));
    QVERIFY(openSection(app, 1));
    QVERIFY(openCheckout(app, 3));
    // This first quote has to arrive before the method is changed; it is the discounted total for
    // three months.
    QTRY_COMPARE_WITH_TIMEOUT(visibleText(app, QStringLiteral("totalValue")), QStringLiteral("¥53.97"),
                              10000);
    QCOMPARE(childText(app, QStringLiteral("paymentRow-1"), QStringLiteral("paymentTitle")),
             QStringLiteral("USDT"));
    app.click(app.visibleItem(QStringLiteral("paymentRow-1")));
    // Same plan and quantity, but 1.07 more than the first quote, so the wait can end only on a
    // total worked out anew for USDT.
    QTRY_COMPARE_WITH_TIMEOUT(visibleText(app, QStringLiteral("totalValue")), QStringLiteral("¥55.04"),
                              10000);
    QVERIFY(!app.saveScreenshot(QStringLiteral("payment-drawer-usdt.png")).isEmpty());

    QQuickItem* submit = app.visibleItem(QStringLiteral("submitButton"));
    QVERIFY(submit && submit->isEnabled());
    app.click(submit);
    QTRY_COMPARE_WITH_TIMEOUT(browser.openedUrls().size(), 1, 10000);
    const QRegularExpression payPage(
        QStringLiteral("^https://127\\.0\\.0\\.1:%1/pay/([0-9A-Za-z]+)$").arg(panel.address().section(u':', 1)));
    const QRegularExpressionMatch match = payPage.match(browser.openedUrls().first());
    QVERIFY2(match.hasMatch(), qPrintable(browser.openedUrls().first()));
    QObject* store = page(app, "storePage");
    QCOMPARE(store->property("paymentState").toString(), QStringLiteral("waiting"));
    QCOMPARE(store->property("paymentOrderNo").toString(), match.captured(1));
    QTRY_VERIFY(!member(store, "purchaseDrawer")->property("visible").toBool());
    QVERIFY(!app.saveScreenshot(QStringLiteral("payment-waiting.png")).isEmpty());

    const QByteArray checkoutPage = fetch("GET", QUrl(browser.openedUrls().first()));
    // The form's target is read from the page instead of being built here, so the test pays where
    // the page itself points.
    const QRegularExpression form(QStringLiteral("action=\"([^\"]+)\""));
    const QRegularExpressionMatch action = form.match(QString::fromUtf8(checkoutPage));
    QVERIFY2(action.hasMatch(), checkoutPage.constData());
    // Resolving against the page's address lets the action be relative: a path such as "/a/b"
    // keeps the scheme, host and port. The reply is not looked at, because the store page's state
    // shows whether the payment counted.
    fetch("POST", QUrl(browser.openedUrls().first()).resolved(QUrl(action.captured(1))));

    // Nothing in the window is clicked after the payment: the program has to find out by itself
    // that the order is paid.
    QTRY_COMPARE_WITH_TIMEOUT(store->property("paymentState").toString(), QStringLiteral("success"),
                              5000);
    QCOMPARE(visibleText(app, QStringLiteral("paymentOverlayTitle")), QStringLiteral("Payment successful"));
    QVERIFY(!app.saveScreenshot(QStringLiteral("payment-success.png")).isEmpty());
    // The new plan is awaited separately, since the success state can show before the subscription
    // list has been fetched again.
    QTRY_VERIFY_WITH_TIMEOUT(holdsPlan(QStringLiteral("VIP Monthly")), 10000);
    app.click(app.visibleItem(QStringLiteral("paymentOkButton")));
    QTRY_VERIFY(!store->property("paymentOverlayOpen").toBool());
    QVERIFY(signOut(app));
  }

  // The user goes back to the store while the payment is open and pays later (a link opened by
  // hand): the order is still followed, and its payment is told as the cover tells one, with the
  // subscription list fetched and the bought plan no longer checked.
  void paymentAfterReturnToStore() {
    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("return-failure.png")); });
    browser.clearOpenedUrls();
    // Set before the order exists, so that it is followed at the short interval and the checks
    // fall well within the 10 s waits below.
    StoreHandler::instance()->setOrderFollowIntervalForTesting(200);

    // Its VIP Monthly has run out: the payment renews it.
    QVERIFY(app.signInFromView(QStringLiteral("expired@tavlo.test")));
    QVERIFY(openSection(app, 1));
    QVERIFY(openCheckout(app, 1));
    // A click on a disabled button would do nothing, and the test would then fail later, at the
    // wait for the browser.
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("submitButton"))->isEnabled(), 10000);
    app.click(app.visibleItem(QStringLiteral("submitButton")));
    QTRY_COMPARE_WITH_TIMEOUT(browser.openedUrls().size(), 1, 10000);
    QObject* store = page(app, "storePage");
    QCOMPARE(store->property("paymentState").toString(), QStringLiteral("waiting"));
    // The number is kept now because the payment below is made by order number, without the
    // checkout page.
    const QString orderNo = store->property("paymentOrderNo").toString();
    QVERIFY(!orderNo.isEmpty());
    // The plan is still chosen while the order waits; this is the value that has to drop to 0 once
    // the payment is in.
    QCOMPARE(store->property("selectedCheckoutPlanId").toInt(), 2);
    QTRY_VERIFY(!member(store, "purchaseDrawer")->property("visible").toBool());

    app.click(app.visibleItem(QStringLiteral("paymentReturnButton")));
    QTRY_VERIFY(!store->property("paymentOverlayOpen").toBool());
    // Emptying the log here drops the queries sent while the cover was open. A detail request
    // found afterwards was therefore logged after the return to the store.
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
    // Still asked after, from the store.
    QTRY_VERIFY_WITH_TIMEOUT(
        loggedRequests(QStringLiteral("/v1/public/order/detail")).size() >= 1, 10000);
    QCOMPARE(loggedRequests(QStringLiteral("/v1/public/order/detail")).first()["query"].toString(),
             QStringLiteral("order_no=") + orderNo);
    // Both are checked before paying, so the cover and the plan seen later can come only from the
    // payment that follows.
    QVERIFY(!store->property("paymentOverlayOpen").toBool());
    QVERIFY(!holdsPlan(QStringLiteral("VIP Monthly")));

    QCOMPARE(panel
                 .control("POST", QStringLiteral("/_control/orders/pay"),
                          QJsonObject{{"order_no", orderNo}})
                 .status,
             200);
    QTRY_COMPARE_WITH_TIMEOUT(store->property("paymentState").toString(), QStringLiteral("success"),
                              10000);
    // The user closed the cover earlier; the payment has to open it again without a click.
    QVERIFY(store->property("paymentOverlayOpen").toBool());
    QCOMPARE(visibleText(app, QStringLiteral("paymentOverlayTitle")),
             QStringLiteral("Payment successful"));
    QCOMPARE(visibleText(app, QStringLiteral("paymentOverlayMessage")),
             QStringLiteral("Your payment was processed. Refreshing your subscription now..."));
    // Back at 0, no plan is chosen for checkout any more.
    QCOMPARE(store->property("selectedCheckoutPlanId").toInt(), 0);
    QVERIFY(!app.saveScreenshot(QStringLiteral("payment-after-return.png")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(holdsPlan(QStringLiteral("VIP Monthly")), 10000);
    app.click(app.visibleItem(QStringLiteral("paymentOkButton")));
    QTRY_VERIFY(!store->property("paymentOverlayOpen").toBool());
    QVERIFY(signOut(app));
  }

  // A renewal that waits 2 s keeps the window drawing; a checkout reply that offers only a file
  // address opens nothing; then points pay for a month of the plan.
  void waitingOrderRefusedLinkAndRedemption() {
    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("redeem-failure.png")); });
    browser.clearOpenedUrls();
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);

    QVERIFY(app.signInFromView(QStringLiteral("alice@tavlo.test")));
    QVERIFY(openSection(app, 1));
    QObject* store = page(app, "storePage");
    store->setProperty("paymentLinkCooldownDurationSeconds", 1);
    QVERIFY(openCheckout(app, 1));
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("submitButton"))->isEnabled(), 10000);
    // The delayed reply is scripted after the drawer is open and just before the order is sent. It
    // is not marked "sticky", so it serves this one order, and the redemption further down, which
    // uses the same path, gets the panel's own reply.
    QCOMPARE(panel
                 .control("POST", QStringLiteral("/_control/script"),
                          QJsonObject{{"path", "/v1/public/order/renewal"}, {"delay_ms", 2000},
                                      {"body", QJsonObject{{"code", 200}, {"msg", "success"},
                                                           {"data", QJsonObject{{"order_no", "W1"}}}}}})
                 .status,
             200);
    // The checkout reply is well formed and reports success; its address scheme is the one thing
    // the program has to object to.
    QCOMPARE(panel
                 .control("POST", QStringLiteral("/_control/script"),
                          QJsonObject{{"path", "/v1/public/portal/order/checkout"},
                                      {"body", QJsonObject{{"code", 200}, {"msg", "success"},
                                                           {"data", QJsonObject{{"type", "url"},
                                                                                {"checkout_url",
                                                                                 "file:///etc/passwd"}}}}}})
                 .status,
             200);
    FrameCounter counter(app.window());
    // This has to be registered before the click. Besides silencing the warning, it makes the test
    // fail if the warning is not logged. The pattern ends right after the scheme, so a message
    // that went on to print the address would not match.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Checkout link refused, scheme: file$")));
    QElapsedTimer clock;
    clock.start();
    // The click returns only when the order has been answered, so the clock and the frame counter
    // around it cover the whole wait. Frames can be drawn in that time only if the waiting code
    // keeps handling events.
    app.click(app.visibleItem(QStringLiteral("submitButton")));
    const qint64 elapsed = clock.elapsed();
    const int frames = counter.count();
    // The reply is held back for 2000 ms; the bound of 1900 leaves 100 ms for timer tolerance. A
    // shorter time would mean the click had not waited for the delayed order.
    QVERIFY2(elapsed >= 1900, qPrintable(QString::number(elapsed)));
    // The busy indicator turns while the order waits: frames keep coming, not one or two (how
    // many a loaded machine draws varies).
    QVERIFY2(frames >= 8, qPrintable(QStringLiteral("%1 frames in %2 ms").arg(frames).arg(elapsed)));
    qInfo("window drew %d frames during a %lld ms order call", frames, elapsed);

    // The refusal falls within the click, so these can be checked at once; just the error text is
    // polled for.
    QVERIFY(browser.openedUrls().isEmpty());
    QVERIFY(!store->property("paymentOverlayOpen").toBool());
    QTRY_COMPARE(visibleText(app, QStringLiteral("storeErrorText")),
                 QStringLiteral("Checkout link is unavailable. Please try again."));
    QVERIFY(!app.saveScreenshot(QStringLiteral("payment-refused-link.png")).isEmpty());

    // Points: 19.99 of the 50.00 balance for one month.
    QVERIFY(openSection(app, 3));
    QObject* rewards = page(app, "rewardPage");
    QTRY_COMPARE_WITH_TIMEOUT(visibleText(app, QStringLiteral("pointsBalanceText")),
                              QStringLiteral("50.00"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("redeemButton"))->isEnabled(), 10000);
    QCOMPARE(visibleText(app, QStringLiteral("redeemOptionCost")), QStringLiteral("19.99 points"));
    app.click(app.visibleItem(QStringLiteral("redeemButton")));
    QObject* drawer = member(rewards, "redeemCheckoutDrawer");
    QTRY_COMPARE(drawer->property("position").toDouble(), 1.0);
    QVERIFY(!app.saveScreenshot(QStringLiteral("redeem-drawer.png")).isEmpty());
    // The refused order above went to the same renewal path. Without emptying the log, the count
    // below would be two instead of one.
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
    app.click(app.visibleItem(QStringLiteral("submitButton")));
    QTRY_COMPARE_WITH_TIMEOUT(member(rewards, "redeemFlash")->property("title").toString(),
                              QStringLiteral("Redeemed"), 10000);
    // The balance shown has to follow the purchase: 50.00 − 19.99 = 30.01.
    QTRY_COMPARE_WITH_TIMEOUT(visibleText(app, QStringLiteral("pointsBalanceText")),
                              QStringLiteral("30.01"), 10000);
    const DevPanelProcess::ControlReply log =
        panel.control("GET", QStringLiteral("/_control/requests?path=/v1/public/order/renewal"));
    // Both shapes of the log are accepted: an object with a "requests" array, or the bare array.
    const QJsonArray requests = log.body.object().value(QStringLiteral("requests")).isArray()
                                    ? log.body.object().value(QStringLiteral("requests")).toArray()
                                    : log.body.array();
    QCOMPARE(requests.size(), 1);
    // The log keeps a request's body as text, so it is parsed a second time to reach its fields.
    const QJsonObject renewal =
        QJsonDocument::fromJson(requests.first().toObject().value(QStringLiteral("body")).toString().toUtf8())
            .object();
    QCOMPARE(renewal.value(QStringLiteral("payment")).toInt(), 1);
    QCOMPARE(renewal.value(QStringLiteral("user_subscribe_id")).toInt(), 5001);
    QCOMPARE(renewal.value(QStringLiteral("quantity")).toInt(), 1);
    // Points settle the order without a checkout page, and the list has not been cleared since the
    // test began, so this covers the refused link as well.
    QVERIFY(browser.openedUrls().isEmpty());
    QVERIFY(!app.saveScreenshot(QStringLiteral("redeem-done.png")).isEmpty());
    QVERIFY(signOut(app));
  }
};

QTEST_MAIN(StorePaymentFromWindowTest)
#include "tst_storePaymentFromWindow.moc"
