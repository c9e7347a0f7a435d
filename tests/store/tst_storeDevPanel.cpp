// The store's data against the development panel, started as a child process: the three parts of
// a refresh, payment-method names and logos, catalogues the store must refuse whole, the
// back-off, the recovery of a refused token, and session changes during and after a refresh.
#include <QSignalSpy>
#include <QTest>

#include "../subscribe/subscribeTestKit.h"
#include "app/appSettings.h"
#include "dariro/storeHandler.h"
#include "logCapture.h"
#include "logger/logging.h"
#include "network/apiClient.h"
#include "storeTestKit.h"
#include "testEnvironment.h"

using namespace StoreTestKit;
using SubscribeTestKit::SignalLog;

namespace {

// What the store reports when a token is refused again after the re-sign-in.
const QString kVerification =
    QStringLiteral("Session verification temporarily unavailable. Please try again.");

// Saves the choice where the program looks for it. The store follows it without a reload, so a
// test that switches the language has to switch it back for the tests after it.
void saveLanguage(const QString& language) {
  QSettings settings = appSettings();
  settings.setValue(QStringLiteral("Language/language"), language);
  settings.setValue(QStringLiteral("Language/languagePreferenceSaved"), true);
  settings.sync();
}

}  // namespace

// One panel process and the program's two singletons serve all tests, so state would carry over
// from one to the next. init() therefore resets the panel, the back-off and the session before
// each test function and each data row. The order of the functions matters for the last one, which
// examines the logs of the whole run.
class TestStoreDevPanel : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  AuthHandler* auth = nullptr;
  StoreHandler* store = nullptr;
  // Session tokens issued during the run, for the log check at the end. A test that causes a new
  // sign-in has to append the new token here, or it goes unchecked.
  QStringList tokensSeen;

  int control(const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
    return panel.control(method, path, body).status;
  }
  // QCOMPARE returns from this helper alone: a rejected script marks the test as failed, but the
  // caller runs on.
  void script(const QJsonObject& body) { QCOMPARE(control("POST", "/_control/script", body), 200); }
  // Asks without a path filter, so requests of every part count. Tests compare two readings, or
  // clear the log first.
  int requestCount() {
    return int(panel.control("GET", "/_control/requests")
                   .body.object()
                   .value("requests")
                   .toArray()
                   .size());
  }

  void signInAs(const QString& email) {
    // Signing out first makes even a repeated sign-in of the same account a change of session,
    // which is what drops a running back-off.
    auth->logout();
    QVERIFY(auth->login(email, kPassword));
    tokensSeen << auth->token();
  }

  // Refreshes all three parts and waits for the run's end; returns the failures reported.
  QStringList refresh() {
    // Both spies have to exist before the call. wait() looks for a signal that comes after it
    // starts, so this helper suits runs that end through the event loop and not inside the call.
    QSignalSpy done(store, &StoreHandler::storeDataChanged);
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    // The two marker texts stand in for failure texts, so a caller that compares the result sees
    // in the message which step went wrong.
    if (!store->refreshStoreData()) return {QStringLiteral("refused")};
    if (!done.wait(15000)) return {QStringLiteral("no end")};
    QStringList texts;
    for (const QList<QVariant>& args : failed) texts << args.first().toString();
    return texts;
  }

  // Returns once a reply scripted to come after `ms` has come: every reply the panel was asked
  // to delay less has been delivered by then.
  void waitPast(int ms) {
    script({{"path", "/test/barrier"}, {"delay_ms", ms}, {"body", "{}"}});
    NetworkRequest barrier;
    barrier.method = "GET";
    barrier.url = QUrl(QStringLiteral("/test/barrier"));
    // The answer itself is of no interest. The call is there for the time it takes, in which
    // earlier replies reach the store.
    ApiClient::sendBlocking(barrier);
  }

  QString lastCatalogDiagnostic() {
    // The log grows over the whole run, so the newest matching line is the one that belongs to the
    // current test. With no match the empty string makes the callers' contains() checks fail
    // cleanly.
    const QStringList lines = LogCapture::flushAndReadAll().filter("catalog_fetch_failed");
    return lines.isEmpty() ? QString() : lines.last();
  }

 private slots:
  void initTestCase() {
    // This comes before the store is first asked for, so that names, logging and settings are in
    // place by then. If it fails, Qt Test runs none of the test functions.
    QVERIFY2(startDevPanel(panel, QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
    auth = AuthHandler::instance();
    store = StoreHandler::instance();
    saveLanguage(QStringLiteral("en"));
  }

  void init() {
    QCOMPARE(control("POST", "/_control/reset"), 200);
    // The rate-limit rows can leave as much as an hour of back-off behind.
    store->setCatalogBackoffForTesting(0);
    signInAs(QStringLiteral("alice@tavlo.test"));
    // Cleared last, so the sign-in just made is not in the log and tests can expect exactly one
    // login when the store repairs a token.
    QCOMPARE(control("DELETE", "/_control/requests"), 200);
  }

  void ensureStoreDataLoadsTheThreeParts() {
    // Unlike separate spies, this log keeps the order of emission across different signals.
    SignalLog log(store);
    QSignalSpy done(store, &StoreHandler::storeDataChanged);
    // True means here that the load has begun; the busy flag is still up and the data comes later.
    QVERIFY(store->ensureStoreData());
    QVERIFY(store->isLoading());
    QVERIFY(done.wait(15000));

    const QJsonArray site = loggedRequests(panel, "/v1/common/site/config");
    QCOMPARE(site.size(), 1);
    // The site configuration is asked for without a token; the other two requests carry it.
    QVERIFY(!hasHeader(site.first().toObject(), "Authorization"));
    const QJsonArray catalog = loggedRequests(panel, "/v1/public/subscribe/list");
    QCOMPARE(catalog.size(), 1);
    // The saved language is "en", yet the request says zh-CN: the catalogue's language does not
    // follow the setting.
    QCOMPARE(catalog.first()["query"].toString(), QString("language=zh-CN"));
    QCOMPARE(headerOf(catalog.first().toObject(), "Authorization"), auth->token());
    const QJsonArray methods = loggedRequests(panel, "/v1/public/portal/payment-method");
    QCOMPARE(methods.size(), 1);
    QCOMPARE(headerOf(methods.first().toObject(), "Authorization"), auth->token());

    // Three requests make one busy period: the flag goes up once and down once, and the single
    // storeDataChanged follows directly after it has gone down.
    QCOMPARE(log.count("isLoadingChanged"), 2);
    QCOMPARE(log.names.mid(log.names.size() - 2),
             QStringList({"isLoadingChanged", "storeDataChanged"}));
    QCOMPARE(log.count("storeDataChanged"), 1);
    QVERIFY(!store->isLoading());
    QVERIFY(store->hasStoreData());
    QCOMPARE(store->currencySymbol(), QString("$"));
    QCOMPARE(store->subscriptionNames(),
             QStringList({"VIP Monthly", "VIP Pro", "Game Booster", "Legacy Yearly"}));
    // Paying from the balance is not among the names; hasBalancePaymentMethod reports it instead.
    QCOMPARE(store->paymentMethodNames(), QStringList({"Alipay", "USDT", "WeChat Pay"}));
    QVERIFY(store->hasBalancePaymentMethod());
    // The argument is a position in the displayed list, not the panel's id: position 0 holds id 2.
    // With three names, 3 is one past the end and gives an empty map.
    const QVariantMap alipay = store->getPaymentMethod(0);
    QCOMPARE(alipay.value("icon_url").toString(), QString("qrc:/payment/alipay.png"));
    QCOMPARE(alipay.value("id").toInt(), 2);
    QCOMPARE(store->getPaymentMethod(3), QVariantMap());
    // No reload happens between these lines, so the names must be worked out from the saved
    // language at the time of the call.
    saveLanguage(QStringLiteral("zh-Hant"));
    QCOMPARE(store->paymentMethodNames().first(), QString("支付宝"));
    saveLanguage(QStringLiteral("en"));

    // Everything is fresh: nothing is sent and the end is announced before the call returns.
    QCOMPARE(control("DELETE", "/_control/requests"), 200);
    // The signal comes inside the call, so the test counts it afterwards; wait() would miss it and
    // time out.
    QSignalSpy again(store, &StoreHandler::storeDataChanged);
    QVERIFY(store->ensureStoreData());
    QCOMPARE(again.count(), 1);
    QVERIFY(!store->isLoading());
    QCOMPARE(requestCount(), 0);
  }

  void incompleteCataloguesAreRefusedWhole_data() {
    QTest::addColumn<QJsonValue>("body");
    QTest::addColumn<QString>("reason");
    // Two valid plans are the starting point, and each row spoils one thing, so a refusal can be
    // traced to that defect.
    const QJsonArray plans{planJson({.id = 1, .name = "A"}), planJson({.id = 2, .name = "B"})};
    // Sets the total independently of the list, for rows where the two disagree or the total is no
    // whole number.
    const auto with = [&plans](const QJsonValue& total, const QJsonArray& list) {
      return QJsonValue(envelope(QJsonObject{{"list", list}, {"total", total}}));
    };
    // Alters the second plan alone and keeps the total equal to the list's size. For example,
    // changed("id", 1) gives two plans with id 1 and a total of 2, so the repeated id is the one
    // defect.
    const auto changed = [&plans](const QString& key, const QJsonValue& value) {
      QJsonArray list = plans;
      QJsonObject second = list.at(1).toObject();
      // An undefined value means that the key is left out, as the "discount missing" row needs.
      if (value.isUndefined()) {
        second.remove(key);
      } else {
        second.insert(key, value);
      }
      list.replace(1, second);
      return QJsonValue(envelope(QJsonObject{{"list", list}, {"total", list.size()}}));
    };
    const QString incomplete = QStringLiteral("incomplete_catalog");
    QTest::newRow("total one more") << with(3, plans) << incomplete;
    QTest::newRow("data an array") << QJsonValue(envelope(plans)) << incomplete;
    QTest::newRow("total as text") << with("2", plans) << incomplete;
    QTest::newRow("total 2.5") << with(2.5, plans) << incomplete;
    QTest::newRow("id 0") << changed("id", 0) << incomplete;
    // The largest 32-bit int is 2147483647, so this is the first id that does not fit.
    QTest::newRow("id 2147483648") << changed("id", 2147483648.0) << incomplete;
    QTest::newRow("id repeated") << changed("id", 1) << incomplete;
    QTest::newRow("blank name") << changed("name", "  ") << incomplete;
    // A number does not pass for a boolean, even 1.
    QTest::newRow("show 1") << changed("show", 1) << incomplete;
    QTest::newRow("discount missing") << changed("discount", QJsonValue::Undefined) << incomplete;
    // A body that is no JSON object gets a reason of its own in the log, although the user sees
    // the same text as for the other rows.
    QTest::newRow("not JSON") << QJsonValue("<html>busy</html>") << QString("catalog_rejected");
  }
  void incompleteCataloguesAreRefusedWhole() {
    QFETCH(QJsonValue, body);
    QFETCH(QString, reason);
    // A good load comes first, so that there is something to lose: the four names held now have to
    // survive the refused catalogue.
    QCOMPARE(refresh(), QStringList());
    const QStringList held = store->subscriptionNames();
    QCOMPARE(held.size(), 4);

    script({{"path", "/v1/public/subscribe/list"}, {"body", body}});
    // refreshStoreData asks again although the data is only moments old, unlike ensureStoreData.
    QCOMPARE(refresh(), QStringList({"store_catalog_incomplete"}));
    QCOMPARE(store->subscriptionNames(), held);
    QVERIFY(store->hasStoreData());
    const QString diagnostic = lastCatalogDiagnostic();
    QVERIFY2(diagnostic.contains(QStringLiteral("[Store][Catalog]: {")), qPrintable(diagnostic));
    QVERIFY2(diagnostic.contains(QStringLiteral("\"reason\":\"%1\"").arg(reason)),
             qPrintable(diagnostic));
    QVERIFY(diagnostic.contains(QStringLiteral("\"retryAfterMs\":30000")));
    const qint64 left = store->catalogBackoffRemainingMsForTesting();
    // The remaining time is already running down, so the check allows 5 s between the reply and
    // this reading.
    QVERIFY2(left > 25000 && left <= 30000, qPrintable(QString::number(left)));

    // The back-off refuses the next load without a request.
    const int sent = requestCount();
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    // The refusal still reports once, with the text of the failure that started the back-off, so
    // the user learns why nothing loads.
    QVERIFY(!store->refreshStoreData());
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), QString("store_catalog_incomplete"));
    QCOMPARE(requestCount(), sent);
  }

  // HTTP 429, and the panel's code 401 (its rate limit, not a refused token) in a good reply or
  // in an error's body, all read as "Too many requests" with a back-off of at least 30 s.
  void rateLimitBacksOff_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<qint64>("backoffMs");
    // 120 s lies above the floor and is taken as it is: 120 * 1000 = 120000 ms.
    QTest::newRow("HTTP 429, Retry-After 120")
        << QJsonObject{{"status", 429},
                       {"headers", QJsonObject{{"Retry-After", "120"}}},
                       {"body", "{}"}}
        << qint64(120000);
    // 10 s lies below the floor of 30 s, so 30000 ms applies.
    QTest::newRow("HTTP 429, Retry-After 10")
        << QJsonObject{{"status", 429},
                       {"headers", QJsonObject{{"Retry-After", "10"}}},
                       {"body", "{}"}}
        << qint64(30000);
    QTest::newRow("code 401 in a good reply")
        << QJsonObject{{"body", QJsonObject{{"code", 401}, {"msg", "slow down"}}}} << qint64(30000);
    QTest::newRow("code 401 in an error's body")
        << QJsonObject{{"status", 500}, {"body", QJsonObject{{"code", 401}, {"msg", "slow down"}}}}
        << qint64(30000);
  }
  void rateLimitBacksOff() {
    QFETCH(QJsonObject, reply);
    QFETCH(qint64, backoffMs);
    reply.insert("path", "/v1/public/subscribe/list");
    script(reply);
    QCOMPARE(refresh(), QStringList({"Too many requests"}));
    const qint64 left = store->catalogBackoffRemainingMsForTesting();
    QVERIFY2(left > backoffMs - 5000 && left <= backoffMs, qPrintable(QString::number(left)));
    // The logged value is exact, whereas the remaining time above can be checked only within 5 s.
    QVERIFY(lastCatalogDiagnostic().contains(QStringLiteral("\"retryAfterMs\":%1").arg(backoffMs)));
    // Refused without a request until it has run out (a session change forgets it).
    const int sent = requestCount();
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    // The single fetch and the full refresh both respect the catalogue's back-off. Each reports
    // its own failure, hence the count of 2.
    QVERIFY(!store->fetchSubscriptions());
    QVERIFY(!store->refreshStoreData());
    QCOMPARE(failed.count(), 2);
    QCOMPARE(failed.first().first().toString(), QString("Too many requests"));
    QCOMPARE(failed.last().first().toString(), QString("Too many requests"));
    QCOMPARE(requestCount(), sent);
  }

  // Retry-After is honoured up to an hour, and only for the session that was told it.
  void rateLimitBacksOffForRetryAfter_data() {
    QTest::addColumn<QString>("retryAfter");
    QTest::addColumn<qint64>("backoffMs");
    // In milliseconds this number of seconds no longer fits 32 bits. The expected result is the
    // cap: 3600 s, or 3600000 ms.
    QTest::newRow("68 years") << "2147483647" << qint64(3600000);
    // Retry-After may also be an HTTP date; a distant one is cut to the same hour.
    QTest::newRow("a date decades ahead") << "Fri, 01 Jan 2100 00:00:00 GMT" << qint64(3600000);
  }

  void rateLimitBacksOffForRetryAfter() {
    QFETCH(QString, retryAfter);
    QFETCH(qint64, backoffMs);
    script({{"path", "/v1/public/subscribe/list"},
            {"status", 429},
            {"headers", QJsonObject{{"Retry-After", retryAfter}}},
            {"body", "{}"}});
    QCOMPARE(refresh(), QStringList({"Too many requests"}));
    const qint64 left = store->catalogBackoffRemainingMsForTesting();
    QVERIFY2(left > backoffMs - 5000 && left <= backoffMs, qPrintable(QString::number(left)));
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    QVERIFY(!store->fetchSubscriptions());
    QCOMPARE(failed.first().first().toString(), QString("Too many requests"));

    // A new session loads at once.
    signInAs(QStringLiteral("alice@tavlo.test"));
    // Zero or less means that no back-off is running.
    QVERIFY(store->catalogBackoffRemainingMsForTesting() <= 0);
    QCOMPARE(refresh(), QStringList());
    QVERIFY(store->hasStoreData());
  }

  void expiredTokenIsRecoveredOnceForBothParts() {
    const QString old = auth->token();
    // The panel stops accepting the token while the program still holds it, so the first request
    // of each of the user's two parts is refused.
    QCOMPARE(control("POST", "/_control/expire-token", {{"email", "alice@tavlo.test"}}), 200);
    QCOMPARE(refresh(), QStringList());
    tokensSeen << auth->token();
    QVERIFY(auth->token() != old);
    // Two refusals share one sign-in. A second one here would mean that each part repairs the
    // token for itself.
    QCOMPARE(loggedRequests(panel, "/v1/auth/login").size(), 1);
    for (const char* path : {"/v1/public/subscribe/list", "/v1/public/portal/payment-method"}) {
      const QJsonArray sent = loggedRequests(panel, path);
      // The first request went out with the old token; the second is its repeat with the new one.
      QCOMPARE(sent.size(), 2);
      QCOMPARE(headerOf(sent.at(0).toObject(), "Authorization"), old);
      QCOMPARE(headerOf(sent.at(1).toObject(), "Authorization"), auth->token());
    }
    QVERIFY(store->hasStoreData());
  }

  // A refused token is repaired once whether the panel refuses it in the reply or by HTTP 401.
  void blockingPaymentMethodsRecoverOnce_data() {
    // "form" tells the panel how to refuse an expired token of its own accord; "refusal" spells
    // out the same answer as a script for the second half of the test.
    QTest::addColumn<QString>("form");
    QTest::addColumn<QJsonObject>("refusal");
    QTest::newRow("code in the reply")
        << "code" << QJsonObject{{"body", QJsonObject{{"code", 40004}, {"msg", "Token expired"}}}};
    QTest::newRow("HTTP 401") << "http"
                              << QJsonObject{{"status", 401},
                                             {"body", QJsonObject{{"code", 40004},
                                                                  {"msg", "Token expired"}}}};
  }
  void blockingPaymentMethodsRecoverOnce() {
    QFETCH(QString, form);
    QFETCH(QJsonObject, refusal);
    const QString path = QStringLiteral("/v1/public/portal/payment-method");
    QCOMPARE(control("POST", "/_control/token-refusals", {{"form", form}, {"path", path}}), 200);
    QCOMPARE(control("POST", "/_control/expire-token", {{"email", "alice@tavlo.test"}}), 200);
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    // The repair stays hidden from the caller: the blocking call returns true, and no failure is
    // reported on the way.
    QVERIFY(store->fetchPaymentMethods());
    tokensSeen << auth->token();
    QCOMPARE(failed.count(), 0);
    QCOMPARE(loggedRequests(panel, "/v1/auth/login").size(), 1);
    QCOMPARE(loggedRequests(panel, path).size(), 2);
    QVERIFY(store->hasBalancePaymentMethod());

    // Refused again after a good re-sign-in: reported once, no third attempt.
    emit auth->sessionGenerationChanged();  // forget the fresh methods
    // The counts below are then those of the second half alone.
    QCOMPARE(control("DELETE", "/_control/requests"), 200);
    refusal.insert("path", path);
    // One refusal is for the first attempt and one for the repeat after the re-sign-in.
    refusal.insert("times", 2);
    script(refusal);
    QVERIFY(!store->fetchPaymentMethods());
    tokensSeen << auth->token();
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), kVerification);
    QCOMPARE(loggedRequests(panel, path).size(), 2);
    QCOMPARE(loggedRequests(panel, "/v1/auth/login").size(), 1);
    QVERIFY(!store->isLoading());
  }

  // Another account signed in without a session reset: its catalogue and payment methods are
  // stale at once, the site configuration is not.
  void anotherAccountMakesTheUsersDataStale() {
    QCOMPARE(refresh(), QStringList());
    {
      // With its signals blocked, the sign-in does not reach the store as a session change, so
      // ensureStoreData has to notice the other user by itself. The inner scope lifts the block
      // before the load.
      const QSignalBlocker quiet(auth);
      QVERIFY(auth->login(QStringLiteral("free@tavlo.test"), kPassword));
    }
    tokensSeen << auth->token();
    QCOMPARE(control("DELETE", "/_control/requests"), 200);
    QSignalSpy done(store, &StoreHandler::storeDataChanged);
    QVERIFY(store->ensureStoreData());
    QVERIFY(done.wait(15000));
    QCOMPARE(loggedRequests(panel, "/v1/common/site/config").size(), 0);
    for (const char* path : {"/v1/public/subscribe/list", "/v1/public/portal/payment-method"}) {
      const QJsonArray sent = loggedRequests(panel, path);
      QCOMPARE(sent.size(), 1);
      QCOMPARE(headerOf(sent.first().toObject(), "Authorization"), auth->token());
    }
  }

  void catalogueRefusedTwiceIsReportedOnce() {
    // Covers the first attempt and its repeat, so the re-sign-in works but does not help.
    script({{"path", "/v1/public/subscribe/list"}, {"status", 401}, {"times", 2}, {"body", "{}"}});
    // Two refused replies give one entry. The payment methods are not scripted and add no failure.
    QCOMPARE(refresh(), QStringList({kVerification}));
    tokensSeen << auth->token();
    QCOMPARE(loggedRequests(panel, "/v1/public/subscribe/list").size(), 2);
    QCOMPARE(loggedRequests(panel, "/v1/auth/login").size(), 1);
    QVERIFY(lastCatalogDiagnostic().contains("\"httpStatus\":401"));
  }

  void signOutDropsTheLateReplies() {
    // The 400 ms delay keeps both replies outstanding when the sign-out comes.
    for (const char* path : {"/v1/public/subscribe/list", "/v1/public/portal/payment-method"})
      script({{"path", path}, {"delay_ms", 400}, {"body", catalogReply({})}});
    QSignalSpy done(store, &StoreHandler::storeDataChanged);
    QSignalSpy methods(store, &StoreHandler::paymentMethodsChanged);
    QVERIFY(store->refreshStoreData());
    auth->logout();
    QVERIFY(!store->isLoading());
    // The sign-out's own reset may announce a change, so the count is taken after it and must not
    // grow from there.
    const int fromReset = int(done.count());
    // 1200 ms outlasts the 400 ms of the two replies, so they have arrived by the time of the
    // checks.
    waitPast(1200);
    QCOMPARE(done.count(), fromReset);
    QCOMPARE(methods.count(), 0);
    QVERIFY(!store->hasStoreSubscriptions());
    QVERIFY(!store->hasPaymentMethods());
    QVERIFY(!store->isLoading());
  }

  void sessionChangeForgetsTheUsersData() {
    // A symbol other than the default "$" shows that the loaded configuration outlives the session
    // change, and not just the default.
    script({{"path", "/v1/common/site/config"},
            {"body", envelope(QJsonObject{{"currency", QJsonObject{{"currency_symbol", "¥"}}}})}});
    QCOMPARE(refresh(), QStringList());
    QCOMPARE(store->currencySymbol(), QString("¥"));
    store->setCatalogBackoffForTesting(45000);
    QSignalSpy methods(store, &StoreHandler::paymentMethodsChanged);
    QSignalSpy data(store, &StoreHandler::storeDataChanged);
    // Emitting the signal by hand leaves the real session alone, so what follows is the store's
    // own reaction.
    emit auth->sessionGenerationChanged();
    QCOMPARE(methods.count(), 1);
    QCOMPARE(data.count(), 1);
    QCOMPARE(store->subscriptionNames(), QStringList());
    QCOMPARE(store->paymentMethodNames(), QStringList());
    QVERIFY(!store->hasBalancePaymentMethod());
    QCOMPARE(store->currencySymbol(), QString("¥"));
    QVERIFY(store->hasSiteConfig());
    QVERIFY(store->catalogBackoffRemainingMsForTesting() <= 0);
  }

  void noSessionTokenInStoredLogs() {
    // Without tokens the loop would pass having checked nothing. This function has to stay last:
    // Qt Test runs them in the order of declaration, and it needs the tokens and logs of the
    // others.
    QVERIFY(!tokensSeen.isEmpty());
    // On failure just the first 12 characters are printed, which keeps the whole token out of the
    // test's output.
    for (const QString& token : std::as_const(tokensSeen))
      QVERIFY2(!LogCapture::anyRecordContains(token), qPrintable(token.left(12)));
    // Shows that the capture really holds the store's records; an empty log would pass the token
    // check as well.
    QVERIFY(
        !LogCapture::flushAndReadAll().filter("[Store][Catalog]: loaded4language=zh-CN").isEmpty());
  }
};

QTEST_GUILESS_MAIN(TestStoreDevPanel)
#include "tst_storeDevPanel.moc"
