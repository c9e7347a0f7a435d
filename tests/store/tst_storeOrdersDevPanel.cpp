// Orders end to end against the development panel, started as a child process: renewals and
// purchases for the seeded accounts, the restriction of a user with a paid plan, the checkout
// page that marks an order paid, an order followed until it is paid, a balance order and a
// traffic reset.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include "../subscribe/subscribeTestKit.h"
#include "app/appSettings.h"
#include "dariro/storeHandler.h"
#include "logCapture.h"
#include "logger/logging.h"
#include "storeTestKit.h"
#include "testEnvironment.h"

using namespace StoreTestKit;
using SubscribeTestKit::SignalLog;

// Runs the auth, subscription and store handlers in this process against a real panel in a child
// process, and checks both the signals they emit and the requests the panel logged. Before each
// test the panel is reset; openStoreAs then signs a seeded user in, loads subscriptions and store
// data, and empties the request log, so later counts cover the test's own requests. The handlers
// are singletons shared by all the tests. The token check stands last because Qt Test runs slots
// in declaration order and it needs the tokens the earlier tests collected.
class TestStoreOrdersDevPanel : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  AuthHandler* auth = nullptr;
  StoreHandler* store = nullptr;
  // Filled by openStoreAs at each sign-in and read by the last test, which fails on an empty list
  // instead of passing with nothing to look for.
  QStringList tokensSeen;

  // Signs in, fetches the user's subscriptions and the store's data, then forgets the requests.
  void openStoreAs(const QString& email) {
    // The singletons outlive a test, so the previous user's session is ended before the next one
    // starts.
    auth->logout();
    QVERIFY(auth->login(email, kPassword));
    tokensSeen << auth->token();
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    // The spy is attached before the request so that no emission is missed. wait() counts only
    // signals that arrive while it runs, so this relies on the reply coming in through the event
    // loop.
    QSignalSpy fetched(subscriptions, &SubscribeHandler::nodesFetched);
    QVERIFY(subscriptions->fetchNodes());
    QVERIFY(fetched.wait(15000));
    QSignalSpy done(store, &StoreHandler::storeDataChanged);
    QVERIFY(store->ensureStoreData());
    QVERIFY(done.wait(15000));
    QVERIFY(store->hasPurchaseEligibility());
    // Drops the requests made by the sign-in and the loading above; without this the exact counts
    // in the tests would include them.
    QCOMPARE(panel.control("DELETE", "/_control/requests").status, 200);
  }

  // Anything but exactly one request gives an object holding just the count. With two requests,
  // for instance, ["body"] is undefined and reads as an empty string, so the caller's comparison
  // fails.
  QJsonObject onlyRequestTo(const QString& path) {
    const QJsonArray sent = loggedRequests(panel, path);
    return sent.size() == 1 ? sent.first().toObject() : QJsonObject{{"count", sent.size()}};
  }

  // Gives the order number, or an empty string when the store refuses the order or does not emit
  // orderCreated exactly once. The count is read without waiting, so createOrder has to finish its
  // exchange with the panel before it returns.
  QString orderFor(int planId, int quantity, int paymentId) {
    QSignalSpy created(store, &StoreHandler::orderCreated);
    if (!store->createOrder(planId, quantity, paymentId) || created.count() != 1) return {};
    return created.first().first().toString();
  }

 private slots:
  void initTestCase() {
    QVERIFY2(startDevPanel(panel, QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
    auth = AuthHandler::instance();
    store = StoreHandler::instance();
  }

  // Keeps an order, a payment or a spent balance from leaking into the next test; several tests
  // use the same account.
  void init() { QCOMPARE(panel.control("POST", "/_control/reset").status, 200); }

  void paidUserRenewsOnlyTheirPlan() {
    openStoreAs(QStringLiteral("alice@tavlo.test"));
    SignalLog log(store);
    const QString orderNo = orderFor(2, 1, 2);
    QVERIFY(!orderNo.isEmpty());
    const QJsonArray sent = panel.control("GET", "/_control/requests").body["requests"].toArray();
    // The store reads the subscriptions again before it orders, so one order costs two requests.
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent.at(0)["path"].toString(), QString("/v1/public/user/subscribe"));
    QCOMPARE(sent.at(1)["path"].toString(), QString("/v1/public/order/renewal"));
    // The renewal names the user's subscription, 5001, and not plan 2 that was asked for.
    // Comparing raw text also pins the compact form and the sorted keys.
    QCOMPARE(sent.at(1)["body"].toString(),
             QString(R"({"payment":2,"quantity":1,"user_subscribe_id":5001})"));
    QCOMPARE(headerOf(sent.at(1).toObject(), "Authorization"), auth->token());
    // Just the last three signals are compared, which leaves room for others before them.
    QCOMPARE(log.names.mid(log.names.size() - 3),
             QStringList({"isLoadingChanged", "storeDataChanged", "orderCreated"}));
    // A created order leaves the store without its data, so it has to be loaded again before it
    // can be shown.
    QVERIFY(!store->hasStoreData());

    QSignalSpy failed(store, &StoreHandler::operationFailed);
    // Plan 3 is not the one this user pays for. The refusal is made locally: the request count
    // below stays at 2.
    QVERIFY(!store->createOrder(3, 1, 2));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), QString("store_plan_restricted"));
    QCOMPARE(panel.control("GET", "/_control/requests").body["requests"].toArray().size(), 2);
  }

  void userWithoutAPaidPlanPurchases() {
    openStoreAs(QStringLiteral("free@tavlo.test"));
    QVERIFY(!orderFor(2, 3, 2).isEmpty());
    // A purchase names the plan in subscribe_id, where a renewal names the subscription in
    // user_subscribe_id.
    QCOMPARE(onlyRequestTo("/v1/public/order/purchase")["body"].toString(),
             QString(R"({"payment":2,"quantity":3,"subscribe_id":2})"));
  }

  void expiredPaidPlanIsRenewed() {
    openStoreAs(QStringLiteral("expired@tavlo.test"));
    QVERIFY(!orderFor(2, 1, 2).isEmpty());
    // An expired subscription, 5005, is still renewed rather than bought anew.
    QCOMPARE(onlyRequestTo("/v1/public/order/renewal")["body"].toString(),
             QString(R"({"payment":2,"quantity":1,"user_subscribe_id":5005})"));
  }

  void checkoutPageMarksTheOrderPaid() {
    openStoreAs(QStringLiteral("alice@tavlo.test"));
    const QString orderNo = orderFor(2, 1, 2);
    QVERIFY(!orderNo.isEmpty());
    QSignalSpy ready(store, &StoreHandler::checkoutReady);
    // The blanks around the device are there to be trimmed: the body below carries "jump".
    QVERIFY(store->checkoutOrder(orderNo, "  jump "));
    QCOMPARE(onlyRequestTo("/v1/public/portal/order/checkout")["body"].toString(),
             QStringLiteral(R"({"device":"jump","orderNo":"%1","returnUrl":"%2/payment/return"})")
                 .arg(orderNo, panel.origin()));
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.first(), QVariantList({panel.origin() + "/pay/" + orderNo, "url", "", "", ""}));

    // The user pays on the panel's page.
    QNetworkAccessManager browser;
    // A separate manager stands in for the browser, so the confirmation carries no header from the
    // signed-in session.
    QNetworkReply* paid = browser.post(
        QNetworkRequest(QUrl(panel.origin() + "/pay/" + orderNo + "/confirm")), QByteArray());
    // Attaching the spy after post() misses nothing, because the reply finishes from the event
    // loop.
    QSignalSpy finished(paid, &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(paid->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    paid->deleteLater();

    QSignalSpy status(store, &StoreHandler::orderStatusUpdated);
    QVERIFY(store->fetchOrderStatus(orderNo));
    QVERIFY(status.wait(5000));
    QCOMPARE(status.first(), QVariantList({orderNo, 5}));
    QCOMPARE(onlyRequestTo("/v1/public/order/detail")["query"].toString(), "order_no=" + orderNo);
  }

  // An order the pages let go unpaid is still asked after; paid on the panel later, it is
  // announced and the user's subscriptions then hold the plan.
  void followedOrderPaidLater() {
    openStoreAs(QStringLiteral("free@tavlo.test"));
    const QString orderNo = orderFor(2, 1, 2);
    QVERIFY(!orderNo.isEmpty());
    store->setOrderFollowIntervalForTesting(50);
    QSignalSpy paid(store, &StoreHandler::followedOrderPaid);
    // Every tick spends a check, a request in flight or not: on a busy machine, where the panel
    // is slow to answer, a hundred ran out before the pay. This row is about the paid order;
    // the follow's end is tst_storeOrders'.
    store->followOrder(orderNo, 1000000);
    // Two checks prove that the follow goes on after an unpaid answer; the zero count after them
    // proves that such an answer is not announced.
    QTRY_VERIFY_WITH_TIMEOUT(loggedRequests(panel, "/v1/public/order/detail").size() >= 2, 10000);
    QCOMPARE(paid.count(), 0);
    QCOMPARE(panel.control("POST", "/_control/orders/pay", QJsonObject{{"order_no", orderNo}}).status,
             200);
    QVERIFY(paid.wait(10000));
    QCOMPARE(paid.first().first().toString(), orderNo);
    QVERIFY(store->followedOrdersForTesting().isEmpty());
    for (const QJsonValue& request : loggedRequests(panel, "/v1/public/order/detail"))
      QCOMPARE(request["query"].toString(), "order_no=" + orderNo);

    // The subscriptions held so far were fetched before the payment, so they are read again.
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    QSignalSpy fetched(subscriptions, &SubscribeHandler::nodesFetched);
    QVERIFY(subscriptions->fetchNodes());
    QVERIFY(fetched.wait(15000));
    QStringList names;
    for (int i = 0; i < subscriptions->subscriptionCount(); ++i)
      names << subscriptions->getSubscription(i).value("name").toString();
    QVERIFY2(names.contains("VIP Monthly"), qPrintable(names.join(", ")));
  }

  void balanceOrderIsPaidAtCheckout() {
    openStoreAs(QStringLiteral("alice@tavlo.test"));
    QSignalSpy created(store, &StoreHandler::orderCreated);
    // No payment method is passed in; the body must still carry payment 1. As this user holds plan
    // 2, the order goes out as a renewal.
    QVERIFY(store->createBalanceOrder(2, 1));
    const QString orderNo = created.first().first().toString();
    QCOMPARE(QJsonDocument::fromJson(
                 onlyRequestTo("/v1/public/order/renewal")["body"].toString().toUtf8())["payment"]
                 .toInt(),
             1);
    QSignalSpy completed(store, &StoreHandler::balanceCheckoutCompleted);
    // Completion is counted straight after the call, so a balance checkout has to be over when
    // checkoutOrder returns.
    QVERIFY(store->checkoutOrder(orderNo));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.first().first().toString(), orderNo);

    auth->refreshUserInfo();
    // The refreshed balance arrives later, hence the polling instead of a direct comparison.
    QTRY_COMPARE_WITH_TIMEOUT(auth->userBalance(), 30.01, 5000);
  }

  void trafficResetOrder() {
    openStoreAs(QStringLiteral("alice@tavlo.test"));
    QSignalSpy created(store, &StoreHandler::orderCreated);
    QSignalSpy data(store, &StoreHandler::storeDataChanged);
    QVERIFY(store->createResetTrafficOrder(5001, 2));
    QCOMPARE(created.count(), 1);
    // Unlike a renewal, a traffic reset leaves the store's data alone.
    QCOMPARE(data.count(), 0);
    QCOMPARE(onlyRequestTo("/v1/public/order/reset")["body"].toString(),
             QString(R"({"payment":2,"user_subscribe_id":5001})"));

    QSignalSpy failed(store, &StoreHandler::operationFailed);
    // Subscription id 0 is refused before anything is sent, so the log still shows the one earlier
    // request.
    QVERIFY(!store->createResetTrafficOrder(0, 2));
    QCOMPARE(failed.first().first().toString(), QString("Failed to create order"));
    QCOMPARE(loggedRequests(panel, "/v1/public/order/reset").size(), 1);
  }

  void noSessionTokenInStoredLogs() {
    QVERIFY(!tokensSeen.isEmpty());
    // On failure the message shows just the first 12 characters, which keeps the whole token out
    // of the test output.
    for (const QString& token : std::as_const(tokensSeen))
      QVERIFY2(!LogCapture::anyRecordContains(token), qPrintable(token.left(12)));
  }
};

// Provides a QCoreApplication, whose event loop the waits and the network need, without a GUI. The
// moc output is included below because the Q_OBJECT class lives in a .cpp file.
QTEST_GUILESS_MAIN(TestStoreOrdersDevPanel)
#include "tst_storeOrdersDevPanel.moc"
