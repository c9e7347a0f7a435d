// Orders against the test kit's fake panel, for the replies the development panel cannot be made
// to give: the quote's body and its checked members, order replies without a number, checkout
// replies, order-status replies and their single flight, orders followed after the pages let them
// go, a sign-out during a blocking order, the event loop during a wait, a price that changes
// during one, the guard both orders share, the balance method, a plan with a fractional discount,
// and the checkout return address.
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include "../dariro/authTestKit.h"
#include "../subscribe/subscribeTestKit.h"
#include "dariro/storeHandler.h"
#include "dariro/storeRequests.h"
#include "fakeHttpServer.h"
#include "network/networkHandler.h"
#include "logCapture.h"
#include "storeTestKit.h"

using namespace StoreTestKit;

namespace {

// Text that is not a JSON object gives an empty object here, so a malformed request shows up as a
// failed comparison in the test and not as a crash.
QJsonObject bodyOf(const FakeHttpServer::Request& request) {
  return QJsonDocument::fromJson(request.body).object();
}

// The HTTP status is 200 for refusals as well: those are told by the `code` inside the body. A
// delay keeps the client's call waiting long enough for a test to act in the middle of it.
FakeHttpServer::Response reply(const QJsonObject& object, int delayMs = 0) {
  FakeHttpServer::Response response = FakeHttpServer::json(200, compact(object));
  response.delayMs = delayMs;
  return response;
}

QJsonObject quoteReply(const QJsonObject& data) { return envelope(data); }

// Amounts are whole cents, so 1999 reads back from the store as 19.99. The figures agree with each
// other, and the price differs from plan 5's 1000 in the catalogue, so a test can tell the panel's
// figure from a locally computed one.
QJsonObject goodQuote() {
  return QJsonObject{{"price", 1999},         {"amount", 1799},         {"discount", 100},
                     {"coupon", "WELCOME10"}, {"coupon_discount", 200}, {"fee_amount", 100}};
}

}  // namespace

// The routes are registered once and their handlers read the reply fields below at the moment a
// request arrives. A test therefore changes the panel's answer by assigning a field, even while a
// call is running. The store and the session are shared by all tests, so `init` restores the
// replies and signs in again before each of them.
class TestStoreOrders : public QObject {
  Q_OBJECT

  FakeHttpServer server;
  // Both handlers are shared instances, taken in `initTestCase` and not owned here. What a test
  // leaves in them is still there when the next one starts.
  StoreHandler* store = nullptr;
  AuthHandler* auth = nullptr;

  // The answers of the order routes, replaced by the tests.
  FakeHttpServer::Response quote = reply(quoteReply(goodQuote()));
  // Serves both the purchase and the reset route, so one assignment sets the answer for
  // `createOrder` and `createResetTrafficOrder` alike.
  FakeHttpServer::Response order = reply(envelope(QJsonObject{{"order_no", "A1"}}));
  // `init` does not restore this one. A test that checks out sets its own reply first, as
  // `checkoutReplies` does in each row.
  FakeHttpServer::Response checkout = reply(envelope(QJsonObject{{"type", "url"}}));
  // The plans the user holds, as the panel lists them. `createOrder` asks for this list before it
  // sends a purchase, so a delay or an error here acts on the order before any purchase request
  // exists.
  FakeHttpServer::Response held = reply(envelope(QJsonObject{{"list", QJsonArray{}}}));
  FakeHttpServer::Response methods = reply(envelope(QJsonObject{{"list", QJsonArray{}}}));
  // Keyed by order number. An order found neither here nor in `detailRuns` is answered with status
  // 1, which means still pending.
  QHash<QString, FakeHttpServer::Response> details;
  // Order-status answers given in turn, the last one repeated (before `details`).
  QHash<QString, QList<FakeHttpServer::Response>> detailRuns;
  // Plan 5's price in cents as the catalogue gives it.
  double planFivePrice = 1000;

  // Brings the store to the state the tests start from: signed in, catalogue loaded, plan 5 for
  // sale. A failed check leaves only this helper, so the caller runs on with the failure already
  // recorded.
  void signIn() {
    SubscribeTestKit::signInLocally(QStringLiteral("7"));
    // The spy has to exist before the refresh starts. Its `wait` counts only signals that arrive
    // while it is waiting, so this relies on the refresh finishing through the event loop and not
    // inside the call.
    QSignalSpy done(store, &StoreHandler::storeDataChanged);
    QVERIFY(store->refreshStoreData());
    QVERIFY(done.wait(10000));
    // No paid plan held: every shown plan can be bought.
    SubscribeHandler::instance()->setValidationSnapshotForTesting({});
    // Checked here so that a plan that cannot be bought fails at the setup, and not later as a
    // puzzling refusal in an order test.
    QVERIFY(store->canPurchasePlan(5));
  }

 private slots:
  // The panel is started and its routes are set before the two handlers are fetched, so a request
  // they make from then on finds an answer.
  void initTestCase() {
    QVERIFY(AuthTestKit::startPanel(server));
    server.route("GET", "/v1/common/site/config", reply(envelope(QJsonObject{})));
    // Built anew for each request, so a changed `planFivePrice` shows at the next refresh. A
    // discount is the percentage still to be paid: 90 for three units of plan 5 makes 2700 cents
    // out of 3000. The order of the plans matters too, because `fractionalDiscountIsPricedAndSold`
    // finds plan 8 by its position.
    server.route("GET", "/v1/public/subscribe/list", [this](const FakeHttpServer::Request&) {
      return reply(catalogReply(
          {planJson({.id = 5,
                     .unitPrice = planFivePrice,
                     .discount = QJsonArray{QJsonObject{{"quantity", 3}, {"discount", 90}}}}),
           planJson({.id = 6, .name = "Basic"}),
           planJson(
               {.id = 8,
                .name = "Third off",
                .unitPrice = 1999,
                .discount = QJsonArray{QJsonObject{{"quantity", 3}, {"discount", 33.333}}}})}));
    });
    server.route("GET", "/v1/public/portal/payment-method",
                 [this](const FakeHttpServer::Request&) { return methods; });
    server.route("GET", "/v1/public/user/subscribe",
                 [this](const FakeHttpServer::Request&) { return held; });
    server.route("POST", "/v1/public/order/pre",
                 [this](const FakeHttpServer::Request&) { return quote; });
    server.route("POST", "/v1/public/order/purchase",
                 [this](const FakeHttpServer::Request&) { return order; });
    server.route("POST", "/v1/public/order/reset",
                 [this](const FakeHttpServer::Request&) { return order; });
    server.route("POST", "/v1/public/portal/order/checkout",
                 [this](const FakeHttpServer::Request&) { return checkout; });
    // A run of answers goes before the single one in `details`. With several left, the first is
    // taken out; the last one stays and is repeated, so a run of 1, 1, 2 answers 1, 1, 2, 2 and so
    // on.
    server.route("GET", "/v1/public/order/detail", [this](const FakeHttpServer::Request& request) {
      const QString orderNo = QUrlQuery(request.query).queryItemValue("order_no");
      // The iterator points into the stored hash, so `takeFirst` really uses up the answer. On a
      // copy of the list, each request would get the first answer again.
      const auto run = detailRuns.find(orderNo);
      if (run != detailRuns.end() && !run->isEmpty())
        return run->size() > 1 ? run->takeFirst() : run->first();
      return details.value(orderNo, reply(envelope(QJsonObject{{"status", 1}})));
    });
    auth = AuthHandler::instance();
    store = StoreHandler::instance();
  }

  // Runs before each test and each data row. The replies are restored before `signIn` because
  // signing in already fetches from the panel, and a price or an error left by the previous test
  // would otherwise get into the store.
  void init() {
    quote = reply(quoteReply(goodQuote()));
    order = reply(envelope(QJsonObject{{"order_no", "A1"}}));
    held = reply(envelope(QJsonObject{{"list", QJsonArray{}}}));
    methods = reply(envelope(QJsonObject{{"list", QJsonArray{}}}));
    details.clear();
    detailRuns.clear();
    planFivePrice = 1000;
    signIn();
    // Comes last, so that the requests made while signing in do not count in a test's own request
    // totals.
    server.clearLog();
  }

  // The arguments are plan, quantity and payment method. The body is compared byte for byte:
  // compact JSON with its keys in alphabetical order, and no `coupon` key when no coupon is given.
  void quoteSendsTheOrderBodyAndKeepsTheFigures() {
    QSignalSpy changed(store, &StoreHandler::preOrderChanged);
    QVERIFY(store->preCreateOrder(5, 3, 2));
    QCOMPARE(changed.count(), 1);
    const QList<FakeHttpServer::Request> sent = server.requestsTo("/v1/public/order/pre");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().body, QByteArray(R"({"payment":2,"quantity":3,"subscribe_id":5})"));
    // The header carries the bare token, with no scheme word in front of it.
    QCOMPARE(QString::fromUtf8(sent.first().header("Authorization")), auth->token());
    QCOMPARE(store->calculatedPrice(), 19.99);
    QCOMPARE(store->calculatedAmount(), 17.99);
    QCOMPARE(store->couponDiscount(), 2.0);
    // The other lines of the quote: 19.99 - 1.00 - 2.00 + 1.00 = 17.99.
    QCOMPARE(store->planDiscount(), 1.0);
    QCOMPARE(store->feeAmount(), 1.0);

    // A coupon of one space is sent as it is, neither trimmed nor treated as missing.
    QVERIFY(store->preCreateOrder(5, 1, 2, " "));
    QCOMPARE(bodyOf(server.requestsTo("/v1/public/order/pre").last()).value("coupon").toString(),
             QString(" "));

    // The largest exact cent count passes.
    QJsonObject largest = goodQuote();
    // This is 2^52 - 1. The data rows of the next test hold its neighbour 2^52, which is refused,
    // so the two tests pin the limit from both sides.
    largest.insert("price", 4503599627370495.0);
    quote = reply(quoteReply(largest));
    QVERIFY(store->preCreateOrder(5, 1, 2));
    QCOMPARE(store->calculatedPrice(), 45035996273704.95);
  }

  // Each row spoils one member of an otherwise good quote. Numbers must be whole, not negative and
  // below 2^52; text is not converted, and null counts as invalid just like a missing member.
  void invalidQuoteMembersAreRefused_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("value");
    QTest::newRow("price with a fraction") << "price" << QJsonValue(12.5);
    QTest::newRow("price as text") << "price" << QJsonValue("1200");
    QTest::newRow("negative price") << "price" << QJsonValue(-1);
    QTest::newRow("price 2^52") << "price" << QJsonValue(4503599627370496.0);
    QTest::newRow("amount null") << "amount" << QJsonValue(QJsonValue::Null);
    // `Undefined` is the mark for leaving the member out of the reply altogether.
    QTest::newRow("coupon discount missing")
        << "coupon_discount" << QJsonValue(QJsonValue::Undefined);
  }
  // A good quote first puts known figures into the store, then the spoilt one must leave them as
  // they were: no change signal, the old price, the busy flag off.
  void invalidQuoteMembersAreRefused() {
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);
    QVERIFY(store->preCreateOrder(5, 1, 2));
    QJsonObject data = goodQuote();
    // In the rows that spoil another member this price is valid. A store that took members over
    // one by one would now show 9.99 and not 19.99, so the check further down catches a
    // half-applied quote.
    data.insert("price", 999);
    if (value.isUndefined()) {
      data.remove(member);
    } else {
      data.insert(member, value);
    }
    quote = reply(quoteReply(data));
    const QString line = "[Store][Checkout]: rejected invalid quote field" + member;
    // Several rows spoil `price` and so log the same line. Only the increase by one is meaningful,
    // hence the count before the call.
    const qsizetype logged = LogCapture::flushAndReadAll().filter(line).size();
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QSignalSpy changed(store, &StoreHandler::preOrderChanged);
    QVERIFY(!store->preCreateOrder(5, 1, 2));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), QString("Failed to calculate order"));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(store->calculatedPrice(), 19.99);
    QVERIFY(!store->isLoading());
    QCOMPARE(LogCapture::flushAndReadAll().filter(line).size(), logged + 1);
  }

  // `preCreateOrder` blocks its caller but keeps the event loop running, which is how the timer
  // can make a second call at 100 ms while the first waits 300 ms for its reply. The second is
  // turned away without a request.
  void secondQuoteWhileOneWaitsIsRefused() {
    quote = reply(quoteReply(goodQuote()), 300);
    // Starts as true, so a timer that did not fire fails the test and cannot pass for a refusal.
    bool second = true;
    QTimer::singleShot(100, this, [&] { second = store->preCreateOrder(5, 1, 2); });
    QVERIFY(store->preCreateOrder(5, 3, 2));
    QVERIFY(!second);
    QCOMPARE(server.requestsTo("/v1/public/order/pre").size(), 1);
  }

  // The text shown is the panel's own `msg` if the refusal has one, otherwise the general message.
  // An order number must be non-empty text: the JSON number 2026 is not turned into "2026".
  void orderRepliesWithoutANumberFail_data() {
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QString>("error");
    QTest::newRow("no order number") << envelope(QJsonObject{}) << "Failed to create order";
    QTest::newRow("empty order number")
        << envelope(QJsonObject{{"order_no", ""}}) << "Failed to create order";
    QTest::newRow("number as a number")
        << envelope(QJsonObject{{"order_no", 2026}}) << "Failed to create order";
    QTest::newRow("refused") << QJsonObject{{"code", 400}, {"msg", "Plan sold out"}}
                             << "Plan sold out";
    QTest::newRow("refused without text") << QJsonObject{{"code", 400}} << "Failed to create order";
  }
  // Both kinds of order get the same reply and must treat it alike, which is why two failures with
  // the same text are expected.
  void orderRepliesWithoutANumberFail() {
    QFETCH(QJsonObject, body);
    QFETCH(QString, error);
    order = reply(body);
    QSignalSpy created(store, &StoreHandler::orderCreated);
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QVERIFY(!store->createOrder(5, 1, 2));
    QVERIFY(!store->createResetTrafficOrder(77, 2));
    QCOMPARE(created.count(), 0);
    QCOMPARE(failed.count(), 2);
    QCOMPARE(failed.at(0).first().toString(), error);
    QCOMPARE(failed.at(1).first().toString(), error);
    QVERIFY(!store->isLoading());
  }

  // The recheck of held plans must be complete to count. A refused fetch or an item without its
  // members gives the verification error, not the panel's "busy" text, while a readable list with
  // another paid plan gives the restriction.
  void recheckFailuresComeBeforeTheBusyFlag_data() {
    QTest::addColumn<QJsonObject>("list");
    QTest::addColumn<QString>("error");
    QTest::newRow("incomplete list") << envelope(QJsonObject{{"list", QJsonArray{QJsonObject{}}}})
                                     << "store_plan_verification_required";
    QTest::newRow("refused") << QJsonObject{{"code", 500}, {"msg", "busy"}}
                             << "store_plan_verification_required";
    QTest::newRow("another paid plan")
        << envelope(QJsonObject{{"list", QJsonArray{itemJson({.id = 80, .planId = 6})}}})
        << "store_plan_restricted";
  }
  void recheckFailuresComeBeforeTheBusyFlag() {
    QFETCH(QJsonObject, list);
    QFETCH(QString, error);
    held = reply(list);
    SubscribeTestKit::SignalLog log(store);
    QVERIFY(!store->createOrder(5, 1, 2));
    // The busy flag goes on, the failure is reported, and only then does the flag go off. Other
    // signals are filtered out, so the test fixes just the order of these two.
    QCOMPARE(log.names.filter(QRegularExpression("^(isLoadingChanged|operationFailed)$")),
             QStringList({"isLoadingChanged", "operationFailed", "isLoadingChanged"}));
    QVERIFY(server.requestsTo("/v1/public/order/purchase").isEmpty());
  }

  // The `ready` column lists the arguments of `checkoutReady` in order: the first four are the
  // checkout URL, the type, the pay URL and the QR content. The fifth is empty in each row here.
  void checkoutReplies_data() {
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("ready");  // empty: no checkoutReady
    QTest::addColumn<QString>("failure");
    QTest::newRow("checkout url") << QJsonObject{{"type", "url"},
                                                 {"checkout_url", "https://c.test/1"}}
                                  << true << QStringList{"https://c.test/1", "url", "", "", ""}
                                  << "";
    // `pay_url` stands in when `payurl` is null, and in the next row when it is empty.
    QTest::newRow("payurl null, pay_url set")
        << QJsonObject{{"type", "url"},
                       {"payurl", QJsonValue::Null},
                       {"pay_url", "https://pay.test/x"}}
        << true << QStringList{"", "url", "https://pay.test/x", "", ""} << "";
    QTest::newRow("empty payurl, pay_url set")
        << QJsonObject{{"payurl", ""}, {"pay_url", "https://pay.test/y"}} << true
        << QStringList{"", "", "https://pay.test/y", "", ""} << "";
    // QR content is enough on its own; no URL has to come with it.
    QTest::newRow("qr content only") << QJsonObject{{"type", "qr"}, {"qrcode", "weixin://x"}}
                                     << true << QStringList{"", "qr", "", "weixin://x", ""} << "";
    // The type is compared with its case. "Balance" is therefore an ordinary reply that lacks a
    // URL, and it fails like the empty one below.
    QTest::newRow("Balance is not balance") << QJsonObject{{"type", "Balance"}} << false
                                            << QStringList{} << "No checkout URL in response";
    QTest::newRow("nothing at all")
        << QJsonObject{} << false << QStringList{} << "No checkout URL in response";
  }
  // One call must end in exactly one way: either `checkoutReady` with the expected values, or one
  // failure. No row here may count as a completed balance payment.
  void checkoutReplies() {
    QFETCH(QJsonObject, data);
    QFETCH(bool, result);
    QFETCH(QStringList, ready);
    QFETCH(QString, failure);
    checkout = reply(envelope(data));
    QSignalSpy readySpy(store, &StoreHandler::checkoutReady);
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QSignalSpy balance(store, &StoreHandler::balanceCheckoutCompleted);
    QCOMPARE(store->checkoutOrder("A1"), result);
    QCOMPARE(balance.count(), 0);
    if (ready.isEmpty()) {
      QCOMPARE(readySpy.count(), 0);
    } else {
      QCOMPARE(readySpy.count(), 1);
      QStringList values;
      for (const QVariant& v : readySpy.first()) values << v.toString();
      QCOMPARE(values, ready);
    }
    QCOMPARE(failed.count(), failure.isEmpty() ? 0 : 1);
    if (!failure.isEmpty()) QCOMPARE(failed.first().first().toString(), failure);
    // The one-argument checkout sends no device; the body always has a return address.
    const QJsonObject body = bodyOf(server.requestsTo("/v1/public/portal/order/checkout").last());
    // `keys` returns the names sorted, so this comparison also proves that nothing else was sent.
    QCOMPARE(body.keys(), QStringList({"orderNo", "returnUrl"}));
  }

  // An order number of blanks counts as missing, with or without the second argument, and the call
  // fails before any request is made.
  void checkoutNeedsAnOrderNumber() {
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QVERIFY(!store->checkoutOrder(""));
    QVERIFY(!store->checkoutOrder("  ", "jump"));
    QCOMPARE(failed.count(), 2);
    QCOMPARE(failed.last().first().toString(), QString("Missing order number"));
    QVERIFY(server.requestsTo("/v1/public/portal/order/checkout").isEmpty());
  }

  // An unusable status becomes 0 and is still reported as an update. That covers text, a missing
  // member, and 2147483648, which is one more than the largest `int`. If the reply names an order,
  // that number is reported in place of the one asked for.
  void orderStatusIsOnlyEverPaid_data() {
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<QString>("orderNo");
    QTest::addColumn<int>("status");
    QTest::newRow("paid") << QJsonObject{{"status", 5}} << "S1" << 5;
    QTest::newRow("number in the reply")
        << QJsonObject{{"order_no", "S9"}, {"status", 2}} << "S9" << 2;
    QTest::newRow("status as text") << QJsonObject{{"status", "2"}} << "S1" << 0;
    QTest::newRow("status 2147483648") << QJsonObject{{"status", 2147483648.0}} << "S1" << 0;
    QTest::newRow("status missing") << QJsonObject{} << "S1" << 0;
  }
  void orderStatusIsOnlyEverPaid() {
    QFETCH(QJsonObject, data);
    QFETCH(QString, orderNo);
    QFETCH(int, status);
    details.insert("S1", reply(envelope(data)));
    QSignalSpy updated(store, &StoreHandler::orderStatusUpdated);
    QVERIFY(store->fetchOrderStatus("S1"));
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 5000);
    QCOMPARE(updated.first().at(0).toString(), orderNo);
    QCOMPARE(updated.first().at(1).toInt(), status);
  }

  // Requests add up to four: one for the two equal calls at the start, then S1 again, S3 and S2.
  // Asking for the same order while its request is out returns true but sends nothing.
  void orderStatusHasOneRequestInFlight() {
    details.insert("S1", reply(envelope(QJsonObject{{"status", 1}}), 300));
    details.insert("S2", reply(envelope(QJsonObject{{"status", 5}}), 100));
    details.insert("S3", reply(envelope(QJsonObject{{"status", 5}}), 300));
    QSignalSpy updated(store, &StoreHandler::orderStatusUpdated);
    QSignalSpy failed(store, &StoreHandler::orderStatusFailed);
    QVERIFY(store->fetchOrderStatus("S1"));
    QVERIFY(store->fetchOrderStatus("S1"));
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 5000);
    QCOMPARE(server.requestsTo("/v1/public/order/detail").size(), 1);

    // Cancelled: the late reply is dropped; the next call sends again.
    QVERIFY(store->fetchOrderStatus("S1"));
    store->cancelOrderStatusPolling();
    // Another order while one is in flight: sent at once, and only its reply counts.
    QVERIFY(store->fetchOrderStatus("S3"));
    // S2 takes over from S3. Its reply comes after 100 ms and those of S1 and S3 after 300 ms, so
    // the two dropped ones are still on their way when S2 is reported.
    QVERIFY(store->fetchOrderStatus("S2"));
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 2, 5000);
    QCOMPARE(server.requestsTo("/v1/public/order/detail").size(), 4);
    QCOMPARE(updated.last().at(0).toString(), QString("S2"));
    // Wait out the slower replies of S1 and S3: neither may be reported.
    details.insert("S4", reply(envelope(QJsonObject{{"status", 3}}), 600));
    // Answered 600 ms from now, well after the dropped replies are due. The count going from 2 to
    // exactly 3, with S4 last, shows that neither was reported; being dropped is not a failure
    // either.
    QVERIFY(store->fetchOrderStatus("S4"));
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 3, 5000);
    QCOMPARE(updated.last().at(0).toString(), QString("S4"));
    QCOMPARE(failed.count(), 0);
  }

  // The sign-out comes at 200 ms, with the reply still 800 ms away. The caller learns of it only
  // by the false return: neither a failure nor a created order is signalled, and the busy flag is
  // off again.
  void signOutDuringAnOrderEndsSilently() {
    order = reply(envelope(QJsonObject{{"order_no", "A2"}}), 1000);
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QSignalSpy created(store, &StoreHandler::orderCreated);
    QTimer::singleShot(200, auth, &AuthHandler::logout);
    QVERIFY(!store->createOrder(5, 1, 2));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(created.count(), 0);
    QVERIFY(!store->isLoading());
  }

  // A quote that trickles in, never silent for long, still ends by its deadline: reported, the
  // busy flag and the in-progress flag off, and the next quote goes through.
  void drippingQuoteEndsByItsDeadline() {
    quote = reply(quoteReply(goodQuote()));
    quote.dripMs = 100;
    // The cap applies to the network handler as a whole, so it is lifted right after the call and
    // before the first check. A failing check leaves the function at once and would otherwise pass
    // the short deadline on to the tests that follow.
    NetworkHandler::setDeadlineCapForTesting(800);
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QElapsedTimer clock;
    clock.start();
    const bool quoted = store->preCreateOrder(5, 1, 2);
    NetworkHandler::setDeadlineCapForTesting(0);
    QVERIFY(!quoted);
    // Far above the 800 ms cap, to allow for a slow machine.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), QString("Connection timed out"));
    QVERIFY(!store->isLoading());
    quote = reply(quoteReply(goodQuote()));
    QVERIFY(store->preCreateOrder(5, 1, 2));
  }

  // A sign-out ends a quote that is still trickling in at once and silently; the next session's
  // quote is not refused by a flag the old call left behind.
  void signOutEndsAWaitingQuote() {
    quote = reply(quoteReply(goodQuote()));
    quote.dripMs = 200;
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QTimer::singleShot(300, auth, &AuthHandler::logout);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!store->preCreateOrder(5, 1, 2));
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(failed.count(), 0);
    QVERIFY(!store->isLoading());

    // The old session is gone, so a new one is needed before quoting. The reply is then replaced
    // by one that does not trickle, which leaves a stale in-progress flag as the thing this second
    // quote would trip over.
    signIn();
    quote = reply(quoteReply(goodQuote()));
    QSignalSpy changed(store, &StoreHandler::preOrderChanged);
    QVERIFY(store->preCreateOrder(5, 1, 2));
    QCOMPARE(changed.count(), 1);
  }

  // A 50 ms timer fires about 40 times in the 2000 ms the order waits. Asking for 30 leaves room
  // for a loaded machine, while a call that blocked the loop would give none.
  void theEventLoopRunsDuringAnOrder() {
    order = reply(envelope(QJsonObject{{"order_no", "A3"}}), 2000);
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
    timer.start(50);
    QSignalSpy created(store, &StoreHandler::orderCreated);
    QVERIFY(store->createOrder(5, 1, 2));
    QVERIFY2(ticks >= 30, qPrintable(QString::number(ticks)));
    QCOMPARE(created.count(), 1);
  }

  // `getSubscription` takes a position, so 2 is the third plan of the catalogue, the one with id
  // 8; the order calls take the id. Three units cost 5997 cents, and 33.333 percent of that is
  // 1998.98. The expected total is 19.98, so the part of a cent is not rounded up to 19.99.
  void fractionalDiscountIsPricedAndSold() {
    const QVariantList options = store->getSubscription(2).value("price_options").toList();
    QCOMPARE(options.size(), 2);
    QCOMPARE(options.at(1).toMap().value("total_price").toDouble(), 19.98);
    QVERIFY(store->preCreateOrder(8, 3, 2));
    QVERIFY(store->createOrder(8, 1, 2));
    QCOMPARE(bodyOf(server.requestsTo("/v1/public/order/purchase").last()),
             QJsonObject({{"payment", 2}, {"quantity", 1}, {"subscribe_id", 8}}));
  }

  // The catalogue changes plan 5's price while the call waits for the panel.
  void priceChangedWhileTheCallWaits_data() {
    QTest::addColumn<bool>("order");
    QTest::newRow("quote") << false;
    QTest::newRow("order") << true;
  }
  void priceChangedWhileTheCallWaits() {
    // This local hides the reply field of the same name for the rest of the function.
    QFETCH(bool, order);
    if (order) {
      // An order is held up at its recheck of the held plans, before the purchase is sent. That is
      // why no purchase request may appear in either row.
      held = reply(envelope(QJsonObject{{"list", QJsonArray{}}}), 600);
    } else {
      quote = reply(quoteReply(goodQuote()), 600);
    }
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QSignalSpy quoted(store, &StoreHandler::preOrderChanged);
    QSignalSpy created(store, &StoreHandler::orderCreated);
    QSignalSpy catalogue(store, &StoreHandler::subscriptionsChanged);
    // Starts early enough for the new catalogue to arrive within the 600 ms wait. The price goes
    // from 1000 to 1200 cents under the running call, which must then refuse to go on with the
    // plan it began with.
    QTimer::singleShot(50, this, [this] {
      planFivePrice = 1200;
      QVERIFY(store->refreshStoreData());
    });
    QVERIFY(!(order ? store->createOrder(5, 1, 2) : store->preCreateOrder(5, 1, 2)));
    // Shows that the new catalogue really arrived, so the refusal below has the cause the test is
    // about.
    QCOMPARE(catalogue.count(), 1);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), QString("store_plan_unavailable"));
    QCOMPARE(quoted.count(), 0);
    QCOMPARE(created.count(), 0);
    QVERIFY(server.requestsTo("/v1/public/order/purchase").isEmpty());
    QVERIFY(!store->isLoading());
    // The new price is the one offered now.
    QVERIFY(store->preCreateOrder(5, 1, 2));
  }

  // createOrder and createResetTrafficOrder keep each other out while one waits.
  void ordersShareOneGuard_data() {
    QTest::addColumn<bool>("resetFirst");
    QTest::newRow("order waits, reset refused") << false;
    QTest::newRow("reset waits, order refused") << true;
  }
  // The second call is made from the event loop of the first. It is refused silently: false is
  // returned, but no failure is signalled and no request of its own goes out.
  void ordersShareOneGuard() {
    QFETCH(bool, resetFirst);
    order = reply(envelope(QJsonObject{{"order_no", "A4"}}), 400);
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QSignalSpy created(store, &StoreHandler::orderCreated);
    bool second = true;
    QTimer::singleShot(100, this, [&] {
      second = resetFirst ? store->createOrder(5, 1, 2) : store->createResetTrafficOrder(77, 2);
    });
    QVERIFY(resetFirst ? store->createResetTrafficOrder(77, 2) : store->createOrder(5, 1, 2));
    QVERIFY(!second);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(created.count(), 1);
    QCOMPARE(server.requestsTo("/v1/public/order/purchase").size() +
                 server.requestsTo("/v1/public/order/reset").size(),
             1);
    // A reset order does not recheck the held plans. With the reset first the count is 0, which
    // also shows that the refused `createOrder` stopped before its recheck.
    QCOMPARE(server.requestsTo("/v1/public/user/subscribe").size(), resetFirst ? 0 : 1);
    // Free again once the first has ended.
    order = reply(envelope(QJsonObject{{"order_no", "A5"}}));
    QVERIFY(store->createResetTrafficOrder(77, 2));
  }

  // The payment method is looked up before anything else is asked, so both halves end without a
  // request for the held plans. The failure spy lives through both, hence the totals of 1 and then
  // 2.
  void balanceOrderNeedsTheBalanceMethod() {
    // Listed methods without one of platform "balance": the fetch succeeds, the order cannot be.
    methods = reply(envelope(QJsonObject{
        {"list", QJsonArray{QJsonObject{{"id", 2}, {"name", "Alipay"}, {"platform", "alipay"}}}}}));
    emit auth->sessionGenerationChanged();  // the methods are fetched again
    // Set again as in `signIn`, because the session has just been announced as changed; the
    // failure should come from the payment methods and not from the held plans.
    SubscribeHandler::instance()->setValidationSnapshotForTesting({});
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QVERIFY(!store->createBalanceOrder(5, 1));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), QString("Balance payment method is unavailable"));
    QCOMPARE(server.requestsTo("/v1/public/portal/payment-method").size(), 1);
    QVERIFY(server.requestsTo("/v1/public/user/subscribe").isEmpty());

    // A fetch that fails reports itself alone.
    methods = reply(QJsonObject{{"code", 500}, {"msg", "methods busy"}});
    emit auth->sessionGenerationChanged();
    SubscribeHandler::instance()->setValidationSnapshotForTesting({});
    QVERIFY(!store->createBalanceOrder(5, 1));
    QCOMPARE(failed.count(), 2);
    // The panel's own text is shown, and the total has grown by one only: the message about the
    // missing balance method does not follow it.
    QCOMPARE(failed.last().first().toString(), QString("methods busy"));
    QVERIFY(server.requestsTo("/v1/public/user/subscribe").isEmpty());
    QVERIFY(!store->isLoading());
  }

  // The reply to S1 arrives in a session other than the one that asked for it. `signIn` does not
  // clear the request log, so the total of two at the end covers both sessions.
  void orderStatusAfterSignOutIsDropped() {
    details.insert("S1", reply(envelope(QJsonObject{{"status", 5}}), 300));
    QSignalSpy updated(store, &StoreHandler::orderStatusUpdated);
    QSignalSpy failed(store, &StoreHandler::orderStatusFailed);
    QVERIFY(store->fetchOrderStatus("S1"));
    auth->logout();
    signIn();
    // A later, slower reply: by its arrival the first has been delivered.
    details.insert("S2", reply(envelope(QJsonObject{{"status", 2}}), 600));
    QVERIFY(store->fetchOrderStatus("S2"));
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 5000);
    QCOMPARE(updated.first(), QVariantList({"S2", 2}));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(server.requestsTo("/v1/public/order/detail").size(), 2);
  }

  // A followed order is asked after, one request at a time, until the panel decides it or its
  // checks run out; only a payment is announced.
  void followedOrderEndsWithItsOutcome_data() {
    // Status 1 keeps the follow going; 2 and 5 count as paid, 3 and 4 end it without a signal. The
    // limit of 100 is out of reach for the decided rows.
    QTest::addColumn<QList<int>>("statuses");  // the panel's answers in turn, the last repeated
    QTest::addColumn<int>("checks");
    QTest::addColumn<bool>("paid");
    QTest::newRow("paid after two pending") << QList<int>{1, 1, 2} << 100 << true;
    QTest::newRow("finished at once") << QList<int>{5} << 100 << true;
    QTest::newRow("closed") << QList<int>{1, 3} << 100 << false;
    QTest::newRow("failed") << QList<int>{4} << 100 << false;
    QTest::newRow("still pending when its checks run out") << QList<int>{1} << 4 << false;
  }
  void followedOrderEndsWithItsOutcome() {
    QFETCH(QList<int>, statuses);
    QFETCH(int, checks);
    QFETCH(bool, paid);
    for (int status : statuses)
      detailRuns["F1"].append(reply(envelope(QJsonObject{{"status", status}})));
    // The short interval stays set in the shared store, so each test that follows an order sets
    // its own.
    store->setOrderFollowIntervalForTesting(20);
    QSignalSpy announced(store, &StoreHandler::followedOrderPaid);
    store->followOrder("F1", checks);
    // Listed as soon as `followOrder` returns. The list becoming empty is then the one sign of the
    // end that all outcomes share, since unpaid ones announce nothing.
    QCOMPARE(store->followedOrdersForTesting(), QStringList{"F1"});
    QTRY_VERIFY_WITH_TIMEOUT(store->followedOrdersForTesting().isEmpty(), 10000);
    QCOMPARE(announced.count(), paid ? 1 : 0);
    if (paid) QCOMPARE(announced.first().first().toString(), QString("F1"));
    const QList<FakeHttpServer::Request> sent = server.requestsTo("/v1/public/order/detail");
    for (const FakeHttpServer::Request& request : sent) {
      QCOMPARE(request.query, QString("order_no=F1"));
      QCOMPARE(request.header("Authorization"), auth->token().toUtf8());
    }
    // A decided order took one request per answer; an undecided one no more than its checks
    // (a tick that finds the previous request still out sends nothing).
    if (checks == 100)
      QCOMPARE(sent.size(), statuses.size());
    else
      QVERIFY2(sent.size() >= 1 && sent.size() <= checks, qPrintable(QString::number(sent.size())));
  }

  // Two orders are followed side by side, each on its own, and the cover's own status request
  // neither disturbs them nor is disturbed; a Retry-After keeps an order's checks back.
  void followedOrdersStandApart() {
    // F1 is first told to wait one second and then reported as finished, while F2 is paid after
    // 200 ms. F2 must therefore be announced first, though F1 was followed first.
    FakeHttpServer::Response busy = FakeHttpServer::json(429, compact(QJsonObject{{"msg", "slow down"}}));
    busy.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("1")));
    detailRuns["F1"] = {busy, reply(envelope(QJsonObject{{"status", 5}}))};
    detailRuns["F2"] = {reply(envelope(QJsonObject{{"status", 2}}), 200)};
    details.insert("C1", reply(envelope(QJsonObject{{"status", 1}}), 100));
    store->setOrderFollowIntervalForTesting(20);
    QSignalSpy announced(store, &StoreHandler::followedOrderPaid);
    QSignalSpy updated(store, &StoreHandler::orderStatusUpdated);
    QElapsedTimer clock;
    clock.start();
    // At one tick every 20 ms, the second of quiet spans about 50 ticks. The limit of 1000 keeps
    // the checks from running out meanwhile.
    store->followOrder("F1", 1000);
    store->followOrder("F2", 1000);
    QVERIFY(store->fetchOrderStatus("C1"));
    QTRY_COMPARE_WITH_TIMEOUT(announced.count(), 2, 10000);
    QCOMPARE(announced.at(0).first().toString(), QString("F2"));
    QCOMPARE(announced.at(1).first().toString(), QString("F1"));
    // The panel asked for a second's quiet, and got it.
    QVERIFY2(clock.elapsed() >= 950, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated.first(), QVariantList({"C1", 1}));
    QStringList asked;
    for (const FakeHttpServer::Request& request : server.requestsTo("/v1/public/order/detail"))
      asked << request.query;
    // Requests of different orders may arrive in any sequence, so only the set is compared. F1
    // appears twice, for the refused request and the one after the pause.
    asked.sort();
    QCOMPARE(asked, QStringList({"order_no=C1", "order_no=F1", "order_no=F1", "order_no=F2"}));
    QVERIFY(store->followedOrdersForTesting().isEmpty());
  }

  // A follow belongs to its session: a sign-out ends it, and its late answer tells nothing.
  void followEndsWithTheSession() {
    detailRuns["F1"] = {reply(envelope(QJsonObject{{"status", 5}}), 300)};
    store->setOrderFollowIntervalForTesting(20);
    QSignalSpy announced(store, &StoreHandler::followedOrderPaid);
    store->followOrder("F1", 100);
    // The sign-out has to wait until the request has reached the panel. Otherwise there might be
    // no late answer to ignore.
    QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("/v1/public/order/detail").size(), 1, 5000);
    auth->logout();
    QVERIFY(store->followedOrdersForTesting().isEmpty());
    store->followOrder("F9", 100);
    QVERIFY2(store->followedOrdersForTesting().isEmpty(), "nothing is followed signed out");
    signIn();
    // A later, slower answer in the new session: by its arrival the first has been delivered.
    detailRuns["F2"] = {reply(envelope(QJsonObject{{"status", 5}}), 600)};
    store->followOrder("F2", 100);
    QTRY_COMPARE_WITH_TIMEOUT(announced.count(), 1, 5000);
    QCOMPARE(announced.first().first().toString(), QString("F2"));
    QStringList asked;
    for (const FakeHttpServer::Request& request : server.requestsTo("/v1/public/order/detail"))
      asked << request.query;
    // Left unsorted on purpose: F1 was asked for once in the old session and not again in the new
    // one, and F9 was not asked for at all.
    QCOMPARE(asked, QStringList({"order_no=F1", "order_no=F2"}));
  }

  void returnAddressOfTheCheckout_data() {
    QTest::addColumn<QString>("updateUrl");
    QTest::addColumn<QStringList>("returnUrls");
    QTest::addColumn<QString>("expected");
    const QStringList remote{"https://r.test/back", "https://r2.test/"};
    QTest::newRow("query, fragment and slash go")
        << " https://u.test/p/?a=1#f " << remote << "https://u.test/p";
    QTest::newRow("host only") << "https://u.test/" << remote << "https://u.test";
    QTest::newRow("several slashes") << "https://u.test/p//" << remote << "https://u.test/p";
    QTest::newRow("not a url") << "not a url" << remote << "https://r.test/back";
    QTest::newRow("nothing") << "" << QStringList{} << "";
  }
  // Calls the helper directly with both inputs, so no checkout is sent; `checkoutReplies` covers
  // the presence of the address in the request body.
  void returnAddressOfTheCheckout() {
    QFETCH(QString, updateUrl);
    QFETCH(QStringList, returnUrls);
    QFETCH(QString, expected);
    QCOMPARE(StoreRequests::checkoutReturnUrl(updateUrl, returnUrls), expected);
  }
};

// Runs without a GUI but with an event loop, which the timers, the spies and the fake server need.
QTEST_GUILESS_MAIN(TestStoreOrders)
#include "tst_storeOrders.moc"
