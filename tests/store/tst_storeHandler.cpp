// The store object against the test kit's fake panel: its meta-object, the state of a fresh
// store, the site configuration's replies and a sign-out during their wait, the blocking catalogue
// load, and purchase eligibility from the subscription snapshot, with the timer that lifts a
// restriction when a paid plan runs out.
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "../dariro/authTestKit.h"
#include "../subscribe/subscribeTestKit.h"
#include "dariro/storeHandler.h"
#include "fakeHttpServer.h"
#include "storeTestKit.h"

using namespace StoreTestKit;

// The tests share one store and run in the order of declaration, and some depend on it.
// freshStoreHasNothing has to come before the first load, and siteConfigReplies starts from the
// signed-out state that the test before it leaves. The server's request log also grows over the
// run, so tests compare counts taken before and after.
class TestStoreHandler : public QObject {
  Q_OBJECT

  FakeHttpServer server;
  // Read by the route when a request arrives, so assigning here changes the next reply but not one
  // already on its way.
  QJsonObject catalog = catalogReply({});
  // Read together with the catalogue at each request. A test that raises it has to set it back to
  // 0.
  int catalogDelayMs = 0;
  StoreHandler* store = nullptr;

  // Loads the current catalogue (and the other two parts) through the store.
  void refresh() {
    QSignalSpy done(store, &StoreHandler::storeDataChanged);
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    // Like the other checks in this helper, a failure here returns from the helper alone and not
    // from the calling test.
    QVERIFY(store->refreshStoreData());
    QVERIFY(done.wait(10000));
    // The condition keeps first() from being called on an empty spy, and a failure shows the
    // store's own text.
    QVERIFY2(failed.isEmpty(),
             failed.isEmpty() ? "" : qPrintable(failed.first().first().toString()));
  }

 private slots:
  void initTestCase() {
    QVERIFY(AuthTestKit::startPanel(server));
    // The handler reads the members through "this" at request time, which lets each test change
    // the catalogue without a new route.
    server.route("GET", "/v1/public/subscribe/list", [this](const FakeHttpServer::Request&) {
      FakeHttpServer::Response response = FakeHttpServer::json(200, compact(catalog));
      response.delayMs = catalogDelayMs;
      return response;
    });
    server.route("GET", "/v1/public/portal/payment-method",
                 FakeHttpServer::json(200, compact(envelope(QJsonObject{{"list", QJsonArray{}}}))));
    store = StoreHandler::instance();
  }

  void freshStoreHasNothing() {
    // "$" is the default before a configuration is loaded, so the symbol says nothing about
    // whether one is; hasSiteConfig does.
    QCOMPARE(store->currencySymbol(), QString("$"));
    QVERIFY(!store->hasSiteConfig());
    QVERIFY(!store->hasStoreData());
    QCOMPARE(store->purchasablePlans(), QVariantList());
    QVERIFY(!store->hasPurchaseEligibility());
    QVERIFY(!store->hasActivePaidSubscription());
    QCOMPARE(store->getSubscription(0), QVariantMap());
    QCOMPARE(store->getPaymentMethod(0), QVariantMap());
  }

  void metaObjectListsTheInterfaceInOrder() {
    const QMetaObject* meta = store->metaObject();
    QStringList properties;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
      const QMetaProperty property = meta->property(i);
      // Every property has to be read-only, so pages can change the store only by calling it.
      QVERIFY(!property.isWritable());
      properties << QString::fromLatin1(property.typeName()) + u' ' +
                        QString::fromLatin1(property.name()) + u':' +
                        QString::fromLatin1(property.notifySignal().name());
    }
    // The lists are compared with their order. A property that is added, renamed, moved or given
    // another notify signal fails here until this list is changed as well.
    QCOMPARE(
        properties,
        QStringList(
            {"bool isLoading:isLoadingChanged",
             "QStringList subscriptionNames:subscriptionsChanged",
             "QStringList paymentMethodNames:paymentMethodsChanged",
             "bool hasSiteConfig:siteConfigChanged",
             "bool hasStoreSubscriptions:subscriptionsChanged",
             "bool hasPaymentMethods:paymentMethodsChanged", "bool hasStoreData:storeDataChanged",
             "bool hasBalancePaymentMethod:paymentMethodsChanged",
             "double calculatedAmount:preOrderChanged", "double calculatedPrice:preOrderChanged",
             "double couponDiscount:preOrderChanged", "QString currencySymbol:siteConfigChanged",
             "int purchaseEligibilityRevision:purchaseEligibilityChanged",
             "bool hasPurchaseEligibility:purchaseEligibilityChanged",
             "bool hasActivePaidSubscription:purchaseEligibilityChanged",
             "double planDiscount:preOrderChanged", "double feeAmount:preOrderChanged"}));
    // The trailing underscores avoid Qt's keywords "signals" and "slots", which are macros.
    QStringList signals_;
    QStringList slots_;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      const QMetaMethod method = meta->method(i);
      const QString text = QString::fromLatin1(method.typeName()) + u' ' +
                           QString::fromLatin1(method.methodSignature());
      // An invokable method would report the type Method; the interface has to consist of signals
      // and slots alone.
      QVERIFY2(method.methodType() != QMetaMethod::Method, qPrintable(text));
      (method.methodType() == QMetaMethod::Signal ? signals_ : slots_) << text;
    }
    QCOMPARE(
        signals_,
        QStringList(
            {"void isLoadingChanged()", "void siteConfigChanged()", "void subscriptionsChanged()",
             "void paymentMethodsChanged()", "void storeDataChanged()", "void preOrderChanged()",
             "void purchaseEligibilityChanged()", "void orderCreated(QString)",
             "void checkoutReady(QString,QString,QString,QString,QString)",
             "void balanceCheckoutCompleted(QString)", "void orderStatusUpdated(QString,int)",
             "void orderStatusFailed(QString,QString)", "void operationFailed(QString)",
             "void followedOrderPaid(QString)"}));
    // A slot with a default argument is listed twice, in full and without that argument, because
    // moc adds a clone. verifyPlanPurchasable is missing since it is called from C++ only.
    QCOMPARE(slots_, QStringList({"bool fetchSiteConfig()",
                                  "bool fetchSubscriptions()",
                                  "bool fetchPaymentMethods()",
                                  "bool ensureSiteConfig()",
                                  "bool ensureStoreData()",
                                  "bool refreshStoreData()",
                                  "bool preCreateOrder(int,int,int,QString)",
                                  "bool preCreateOrder(int,int,int)",
                                  "bool createOrder(int,int,int,QString)",
                                  "bool createOrder(int,int,int)",
                                  "bool createResetTrafficOrder(qlonglong,int)",
                                  "bool createBalanceOrder(int,int)",
                                  "bool checkoutOrder(QString,QString)",
                                  "bool checkoutOrder(QString)",
                                  "bool fetchOrderStatus(QString)",
                                  "void cancelOrderStatusPolling()",
                                  "QVariantMap getSubscription(int)",
                                  "QVariantList purchasablePlans()",
                                  "bool canPurchasePlan(int)",
                                  "bool supportsPlanQuantity(int,int)",
                                  "QVariantMap getPaymentMethod(int)",
                                  "void followOrder(QString,int)"}));
  }

  // A sign-out ends a site-configuration wait at once and silently, the busy flag with it.
  void signOutEndsASiteConfigWait() {
    FakeHttpServer::Response silent;
    // With no answer coming, the wait can end by the sign-out or by a time-out. The limit of 3 s
    // below tells the two apart.
    silent.neverAnswer = true;
    server.route("GET", "/v1/common/site/config", silent);
    SubscribeTestKit::signInLocally(QStringLiteral("7"));
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    // Scheduled before the blocking call, it fires from the event loop that the call runs while it
    // waits.
    QTimer::singleShot(200, AuthHandler::instance(), &AuthHandler::logout);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!store->fetchSiteConfig());
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(failed.count(), 0);
    QVERIFY(!store->isLoading());
    QVERIFY(!store->hasSiteConfig());
  }

  void siteConfigReplies() {
    // Refused without a session it is the generic sentence; with one, the session sentence.
    server.route("GET", "/v1/common/site/config", FakeHttpServer::json(403, "{}"));
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    // The test before this one ended signed out, so there is no session yet. After the local
    // sign-in the same 403 gives the other sentence.
    QVERIFY(!store->fetchSiteConfig());
    SubscribeTestKit::signInLocally(QStringLiteral("7"));
    // No configuration has been loaded so far, so ensureSiteConfig has to send a request too.
    QVERIFY(!store->ensureSiteConfig());
    QCOMPARE(failed.count(), 2);
    QCOMPARE(failed.at(0).first().toString(),
             QString("Authentication expired, please log in again"));
    QCOMPARE(failed.at(1).first().toString(),
             QString("Session verification temporarily unavailable. Please try again."));

    server.route("GET", "/v1/common/site/config",
                 FakeHttpServer::json(200, R"({"code":200,"msg":"site closed","data":{}})"));
    // Status 200 and code 200 do not make this a success: "msg" is not "success", and its text
    // becomes the failure reported.
    QVERIFY(!store->fetchSiteConfig());
    QCOMPARE(failed.last().first().toString(), QString("site closed"));
    QVERIFY(!store->hasSiteConfig());

    // "msg" alone decides; a configuration without a currency has an empty symbol.
    server.route("GET", "/v1/common/site/config",
                 FakeHttpServer::json(200, R"({"code":500,"msg":"success","data":{}})"));
    QSignalSpy loading(store, &StoreHandler::isLoadingChanged);
    QSignalSpy changed(store, &StoreHandler::siteConfigChanged);
    QVERIFY(store->fetchSiteConfig());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(loading.count(), 2);
    // The loaded configuration replaces the default "$" even with an empty symbol.
    QCOMPARE(store->currencySymbol(), QString());
    QVERIFY(store->hasSiteConfig());
    const int sent = int(server.requestsTo("/v1/common/site/config").size());
    // The configuration is fresh now, so the call returns true without a request, and the busy
    // flag does not move: the count stays at 2.
    QVERIFY(store->fetchSiteConfig());
    QCOMPARE(server.requestsTo("/v1/common/site/config").size(), sent);
    QCOMPARE(loading.count(), 2);
  }

  void eligibilityFollowsTheSnapshot_data() {
    // Expiry times may be given in seconds or milliseconds, and both have to lead to the same
    // behaviour.
    QTest::addColumn<bool>("milliseconds");
    QTest::newRow("expiry in seconds") << false;
    QTest::newRow("expiry in milliseconds") << true;
  }
  void eligibilityFollowsTheSnapshot() {
    QFETCH(bool, milliseconds);
    // Plan 7 is hidden but will be the one the user has paid for; plan 8 is on general sale.
    catalog = catalogReply({planJson({.id = 7, .name = "Hidden", .show = false}),
                            planJson({.id = 8, .name = "Shown"})});
    refresh();

    // Long enough for the checks while the plan is active, short enough to wait for. The seconds
    // form is cut to whole seconds and may leave little more than one: at 10.9 s the expiry is 12,
    // which is 1.1 s away.
    const qint64 expiry = milliseconds ? QDateTime::currentMSecsSinceEpoch() + 2000
                                       : QDateTime::currentSecsSinceEpoch() + 2;
    QSignalSpy eligibility(store, &StoreHandler::purchaseEligibilityChanged);
    // Puts the subscription in place without a request. It counts as paid, since the default
    // plan's name says neither free nor trial.
    SubscribeHandler::instance()->setValidationSnapshotForTesting(
        {item({.id = 70, .planId = 7, .expireTime = expiry})});
    QVERIFY(store->hasPurchaseEligibility());
    QVERIFY(store->hasActivePaidSubscription());
    // While plan 7 runs it can be bought again although it is hidden, and plan 8 cannot although
    // it is shown.
    QVERIFY(store->canPurchasePlan(7));
    QVERIFY(!store->canPurchasePlan(8));
    QCOMPARE(store->purchasablePlans().size(), 1);
    QCOMPARE(store->purchasablePlans().first().toMap().value("catalog_index").toInt(), 0);

    QSignalSpy failed(store, &StoreHandler::operationFailed);
    // Plan 8 itself is in order; the text names the restriction by the active plan as the cause.
    QVERIFY(!store->verifyPlanPurchasable(8, 1));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), QString("store_plan_restricted"));

    // The plan runs out and the restriction lifts without a request.
    const int before = int(eligibility.count());
    // Waits for the store's own timer to announce the change, with 5 s as the limit for an expiry
    // at most 2 s away.
    QTRY_VERIFY_WITH_TIMEOUT(eligibility.count() > before, 5000);
    QVERIFY(!store->hasActivePaidSubscription());
    QVERIFY(store->canPurchasePlan(8));
    // With the subscription expired, the hidden plan is no longer on offer and the ordinary rules
    // apply again.
    QVERIFY(!store->canPurchasePlan(7));
    QVERIFY(store->verifyPlanPurchasable(8, 1));
    // Now the quantity is the obstacle: plan 8 passes with 1 and fails with 2, and the text says
    // unavailable instead of restricted.
    QVERIFY(!store->verifyPlanPurchasable(8, 2));
    QCOMPARE(failed.last().first().toString(), QString("store_plan_unavailable"));
  }

  // fetchSubscriptions waits in its own loop for the catalogue alone.
  void blockingCatalogueLoad() {
    SubscribeTestKit::signInLocally(QStringLiteral("7"));
    catalog = catalogReply({planJson({.id = 3, .name = "Blocking"})});
    // Earlier tests have already sent requests, so the checks below compare with these counts and
    // not with fixed numbers.
    const qsizetype catalogues = server.requestsTo("/v1/public/subscribe/list").size();
    const qsizetype others = server.requestsTo("/v1/common/site/config").size() +
                             server.requestsTo("/v1/public/portal/payment-method").size();
    SubscribeTestKit::SignalLog log(store);
    QVERIFY(store->fetchSubscriptions());
    QCOMPARE(server.requestsTo("/v1/public/subscribe/list").size(), catalogues + 1);
    QCOMPARE(server.requestsTo("/v1/common/site/config").size() +
                 server.requestsTo("/v1/public/portal/payment-method").size(),
             others);
    QCOMPARE(log.count("isLoadingChanged"), 2);
    QCOMPARE(log.names.last(), QString("storeDataChanged"));
    QCOMPARE(store->subscriptionNames(), QStringList({"Blocking"}));
    QVERIFY(!store->isLoading());

    // Fresh for this user: nothing is sent and nothing announced.
    log.names.clear();
    // Silence is the difference from ensureStoreData, which announces the end even when the data
    // is fresh.
    QVERIFY(store->fetchSubscriptions());
    QCOMPARE(server.requestsTo("/v1/public/subscribe/list").size(), catalogues + 1);
    QCOMPARE(log.names, QStringList());

    // Stale while a refresh runs: refused without a word; the refresh loads it.
    emit AuthHandler::instance()->sessionGenerationChanged();
    QSignalSpy done(store, &StoreHandler::storeDataChanged);
    QVERIFY(store->refreshStoreData());
    // Cleared after the refresh has begun, so its own busy signal does not count against the
    // refused call.
    log.names.clear();
    QVERIFY(!store->fetchSubscriptions());
    QCOMPARE(log.names, QStringList());
    // Waits the refresh out, so that its reply cannot fall into the next step.
    QVERIFY(done.wait(10000));

    // A sign-out during the wait ends it with false; its late reply changes nothing.
    emit AuthHandler::instance()->sessionGenerationChanged();
    catalog = catalogReply({planJson({.id = 4, .name = "Too late"})});
    // The sign-out comes at 100 ms and the reply at 400 ms, so the request is still open when the
    // session ends.
    catalogDelayMs = 400;
    QTimer::singleShot(100, AuthHandler::instance(), &AuthHandler::logout);
    QVERIFY(!store->fetchSubscriptions());
    QVERIFY(!store->isLoading());
    SubscribeTestKit::signInLocally(QStringLiteral("7"));
    // The late reply was built when its request arrived and still says "Too late". It comes about
    // 300 ms after the sign-out, inside the 800 ms of the new wait; if it were accepted, the list
    // would change twice.
    catalog = catalogReply({planJson({.id = 5, .name = "In time"})});
    catalogDelayMs = 800;  // the late reply arrives during this wait
    log.names.clear();
    QVERIFY(store->fetchSubscriptions());
    catalogDelayMs = 0;
    QCOMPARE(log.count("subscriptionsChanged"), 1);
    QCOMPARE(store->subscriptionNames(), QStringList({"In time"}));

    // A refused catalogue: its text, false, and the back-off.
    catalog = QJsonObject{{"code", 500}, {"msg", "catalogue busy"}};
    // The list just loaded is fresh for this user, so without a session change the next call would
    // send nothing.
    emit AuthHandler::instance()->sessionGenerationChanged();
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QVERIFY(!store->fetchSubscriptions());
    QCOMPARE(failed.count(), 1);
    // The panel's own message is passed on as the failure text.
    QCOMPARE(failed.first().first().toString(), QString("catalogue busy"));
    QVERIFY(store->catalogBackoffRemainingMsForTesting() > 25000);
    // The next test refreshes in the same session, and a running back-off would refuse it.
    store->setCatalogBackoffForTesting(0);
    catalog = catalogReply({});
  }

  void listedPlansJoinCatalogueAndSubscriptions() {
    catalog = catalogReply(
        {planJson({.id = 5, .name = "Pro", .sell = false}), planJson({.id = 6, .name = "Basic"})});
    refresh();
    // "Pro" is not for sale but is still listed, in the catalogue's order.
    QCOMPARE(store->subscriptionNames(), QStringList({"Pro", "Basic"}));

    QSignalSpy views(store, &StoreHandler::subscriptionsChanged);
    // The user holds a plan that the catalogue does not contain; its data comes with the
    // subscription. expireTime stays 0, and the checks below show that the plan counts as active
    // all the same, so 0 is not read as a past date.
    SubscribeHandler::instance()->setValidationSnapshotForTesting({item(
        {.id = 90, .planId = 9, .plan = planJson({.id = 9, .name = "Legacy", .show = false})})});
    QCOMPARE(views.count(), 1);
    // Catalogue plans come first, and the plan known from the subscription alone is added after
    // them.
    QCOMPARE(store->subscriptionNames(), QStringList({"Pro", "Basic", "Legacy"}));
    QVERIFY(store->canPurchasePlan(9));
    QVERIFY(!store->canPurchasePlan(6));
    // Positions follow the joined list: 0 and 1 are from the catalogue and 2 is the added plan.
    // Both 3 and -1 lie outside it and give an empty map.
    QCOMPARE(store->getSubscription(2).value("id").toInt(), 9);
    QCOMPARE(store->getSubscription(3), QVariantMap());
    QCOMPARE(store->getSubscription(-1), QVariantMap());

    // A new session makes the eligibility stale at once and the reset clears the views.
    QSignalSpy reset(store, &StoreHandler::storeDataChanged);
    // Another user id makes this a real change of account, with no refresh and no wait before the
    // checks: the old user's eligibility and names must be gone by the time the call returns.
    SubscribeTestKit::signInLocally(QStringLiteral("8"));
    QVERIFY(!store->hasPurchaseEligibility());
    QCOMPARE(store->subscriptionNames(), QStringList());
    QCOMPARE(reset.count(), 1);
  }
};

QTEST_GUILESS_MAIN(TestStoreHandler)
#include "tst_storeHandler.moc"
