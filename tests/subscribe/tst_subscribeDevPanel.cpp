// The subscription pipeline end to end against the development panel, started as a child process:
// the seeded accounts' lists, contents and routes, a claimed free plan, a panel cooldown, a
// scripted token refusal, a first list the panel refuses with 503 and its retries, and no
// subscription token in the stored logs.
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include "app/appSettings.h"
#include "devPanelProcess.h"
#include "largeSubscription.h"
#include "logCapture.h"
#include "logger/logging.h"
#include "slowdown.h"
#include "subscribeTestKit.h"
#include "subscription/subscription.h"
#include "testEnvironment.h"

using namespace SubscribeTestKit;

namespace {
const QString kPassword = QStringLiteral("Passw0rd!");
}  // namespace

class TestSubscribeDevPanel : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  SubscribeHandler* handler = nullptr;
  AuthHandler* auth = nullptr;

  int control(const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
    return panel.control(method, path, body).status;
  }

  QJsonArray loggedRequests(const QString& path) {
    const QJsonDocument document =
        panel.control("GET", QStringLiteral("/_control/requests?path=") + path).body;
    return document.isArray() ? document.array() : document.object().value("requests").toArray();
  }

  void signInAs(const QString& email) {
    auth->logout();
    QVERIFY(auth->login(email, kPassword));
    QVERIFY(!handler->hasFetchedNodes());
  }

  // The wait only catches a hang: a fetch ends by the program's own deadlines. Large contents are
  // decoded at the background's lowered priority, which a busy machine starves.
  void fetch(int timeoutMs = 15000) {
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QTRY_VERIFY_WITH_TIMEOUT(fetched.count() + failed.count() > 0, timeoutMs);
    QVERIFY2(failed.isEmpty(),
             failed.isEmpty() ? "" : qPrintable(failed.first().first().toString()));
  }

  // The panel answers the list with HTTP 503 from now on.
  void failTheList() {
    QCOMPARE(control("POST", "/_control/script",
                     {{"path", "/v1/public/user/subscribe"},
                      {"status", 503},
                      {"body", "{}"},
                      {"sticky", true}}),
             200);
  }

  void healTheList() {
    QCOMPARE(control("DELETE", "/_control/script?path=/v1/public/user/subscribe"), 200);
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    installLogging();
    QFile::remove(appSettingsFilePath());

    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));

    auth = AuthHandler::instance();
    auth->setRecoveryThrottleForTesting(0);
    handler = SubscribeHandler::instance();
  }

  void init() { QCOMPARE(control("POST", "/_control/reset"), 200); }

  void seededAccountGetsItsSubscriptionsAndRoutes() {
    signInAs("alice@tavlo.test");
    fetch();
    QCOMPARE(handler->subscriptionCount(), 2);
    QCOMPARE(handler->currentTier(), QString("vip"));
    QCOMPARE(handler->subscriptionTier(1), QString("vip_trial"));
    QStringList urls{handler->subscriptionUrlAt(0), handler->subscriptionUrlAt(1)};
    urls.sort();
    QCOMPARE(SubscriptionHandler::instance()->subscriptionNames(), urls);
    for (int i = 0; i < 2; ++i) {
      QVERIFY(handler->getSubscription(i).value("node_count").toInt() > 0);
      QVERIFY(!handler->getNodes(i).isEmpty());
      QVERIFY2(handler->hasAvailableRouteForSubscription(i), qPrintable(QString::number(i)));
      QVERIFY(!handler->randomTagForSubscription(i).isEmpty());
      QCOMPARE(handler->connectionUsabilityIssueForSubscription(handler->subscriptionUrlAt(i)),
               QString());
    }
    const QJsonArray contents = loggedRequests("/api/subscribe");
    QCOMPARE(contents.size(), 2);
  }

  void scriptedRefusalIsRecoveredSilently() {
    signInAs("alice@tavlo.test");
    const QString before = auth->token();
    QCOMPARE(control("POST", "/_control/script",
                     {{"path", "/v1/public/user/subscribe"}, {"status", 403}, {"body", "{}"}}),
             200);
    fetch();
    QCOMPARE(handler->subscriptionCount(), 2);
    QVERIFY(auth->token() != before);
    QCOMPARE(loggedRequests("/v1/public/user/subscribe").size(), 2);
  }

  // Contents of several MiB come through the local proxy whole and in time: a reply that Qt has
  // read ahead of the handler must be read on, not left until its transfer timeout.
  void largeContentsThroughTheLocalProxy() {
    signInAs("alice@tavlo.test");
    const QByteArray content = largeSubscriptionContent(0, 4 * 1024 * 1024);
    QCOMPARE(
        control("POST", "/_control/script",
                {{"path", "/api/subscribe"}, {"body", QString::fromLatin1(content)}, {"times", 2}}),
        200);
    fetch(60000 * TestEnvironment::kSlowdown);
    QCOMPARE(handler->subscriptionCount(), 2);
    const qsizetype links = QByteArray::fromBase64(content).count('\n');
    for (const QString& url : SubscriptionHandler::instance()->subscriptionNames())
      QCOMPARE(SubscriptionHandler::instance()->outboundsFor(url).size(), links);
  }

  void expiredAccountClaimsTheFreePlan() {
    signInAs("expired@tavlo.test");
    fetch();
    QCOMPARE(handler->subscriptionCount(), 0);
    QCOMPARE(handler->connectionTerminationIssueForSubscription(
                 QString(), handler->validationSnapshot().value(0).id),
             QString("subscription_expired"));

    QSignalSpy claimed(handler, &SubscribeHandler::freeSubscriptionClaimed);
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QVERIFY(handler->claimFreeSubscription());
    QCOMPARE(claimed.count(), 1);
    QVERIFY(fetched.wait(15000));
    QCOMPARE(handler->subscriptionCount(), 1);
    QVERIFY(handler->currentTierIsFree());
    QCOMPARE(handler->randomTagForCluster(0, "HK::vip"), QString());
    QVERIFY(!handler->randomTagForSubscription(0).isEmpty());
  }

  void freeAccountWaitsForTheCooldown() {
    signInAs("free@tavlo.test");
    QSignalSpy unavailable(handler, &SubscribeHandler::freeSubscriptionClaimUnavailable);
    QVERIFY(!handler->claimFreeSubscription());
    QCOMPARE(unavailable.count(), 1);
    QVERIFY(unavailable.first().first().toLongLong() > 0);
  }

  // A first list that cannot be loaded: the handler says so, retries silently after 10 s, 30 s,
  // 60 s and then every idle period, and the list that finally arrives is shown and ends it. The
  // retries are the one schedule: the window's periodic refresh asks nothing while one is pending.
  void listThatCannotBeLoadedIsRetried() {
    signInAs("alice@tavlo.test");
    failTheList();
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QSignalSpy changed(handler, &SubscribeHandler::subscriptionsChanged);
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(15000));
    QVERIFY(handler->listLoadFailed());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(handler->pendingListRetryDelayMs(), 10000);

    QSignalSpy retryFailed(handler, &SubscribeHandler::connectionValidationRefreshFailed);
    QSignalSpy loading(handler, &SubscribeHandler::isLoadingChanged);
    for (const int next : {30000, 60000, 300000, 300000}) {
      QVERIFY(handler->refreshNodesInBackground());
      QVERIFY(!handler->backgroundRefreshInFlight());
      handler->runListRetryNowForTesting();
      QVERIFY(handler->backgroundRefreshInFlight());
      QCOMPARE(handler->pendingListRetryDelayMs(), -1);
      QVERIFY(retryFailed.wait(15000));
      QVERIFY(handler->listLoadFailed());
      QCOMPARE(handler->pendingListRetryDelayMs(), next);
    }
    QCOMPARE(failed.count(), 1);
    QCOMPARE(loading.count(), 0);
    QCOMPARE(changed.count(), 1);

    // The user's own retry fails too: the back-off goes on where it was.
    QVERIFY(handler->fetchNodes());
    QCOMPARE(handler->pendingListRetryDelayMs(), -1);
    QVERIFY(failed.wait(15000));
    QVERIFY(handler->listLoadFailed());
    QCOMPARE(handler->pendingListRetryDelayMs(), 300000);

    healTheList();
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    handler->runListRetryNowForTesting();
    QVERIFY(fetched.wait(15000));
    QVERIFY(!handler->listLoadFailed());
    QCOMPARE(handler->subscriptionCount(), 2);
    QCOMPARE(handler->pendingListRetryDelayMs(), -1);
    QCOMPARE(failed.count(), 2);
  }

  // Once a list was shown, a failed refresh keeps it and is no load failure; a sign-out ends the
  // state and its retries, and the next account starts without it.
  void loadFailureOnlyBeforeAListAndUntilSignOut() {
    signInAs("alice@tavlo.test");
    fetch();
    failTheList();
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(15000));
    QSignalSpy retryFailed(handler, &SubscribeHandler::connectionValidationRefreshFailed);
    QVERIFY(handler->refreshNodesInBackground());
    QVERIFY(retryFailed.wait(15000));
    QVERIFY(!handler->listLoadFailed());
    QCOMPARE(handler->pendingListRetryDelayMs(), -1);
    QCOMPARE(handler->subscriptionCount(), 2);

    signInAs("alice@tavlo.test");
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(15000));
    QVERIFY(handler->listLoadFailed());
    QSignalSpy changed(handler, &SubscribeHandler::subscriptionsChanged);
    auth->logout();
    QVERIFY(!handler->listLoadFailed());
    QCOMPARE(handler->pendingListRetryDelayMs(), -1);
    QCOMPARE(changed.count(), 1);
    healTheList();
    QVERIFY(auth->login("alice@tavlo.test", kPassword));
    QVERIFY(!handler->listLoadFailed());
    QCOMPARE(handler->pendingListRetryDelayMs(), -1);
  }

  void noSubscriptionTokenInStoredLogs() {
    for (const QString& token :
         {"dev-alice-vip-0001", "dev-alice-gift-0002", "dev-free-0004", "dev-expired-0005"})
      QVERIFY2(!LogCapture::anyRecordContains(token), qPrintable(token));
    QVERIFY(!LogCapture::flushAndReadAll().filter("[Subscribe][RefreshDiagnostic]: ").isEmpty());
  }
};

QTEST_GUILESS_MAIN(TestSubscribeDevPanel)
#include "tst_subscribeDevPanel.moc"
