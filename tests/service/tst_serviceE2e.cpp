// The main road, end to end: sign in to the development panel, fetch subscriptions, select one,
// connect through the stand-in core in local-proxy mode, browse through the mixed inbound, switch
// the route through the controller, disconnect. Then a background refresh that finds the
// connected plan expired ends the connection.

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include "../core/coreTestKit.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "serviceTestKit.h"
#include "devPanelProcess.h"
#include "testEnvironment.h"

using namespace ServiceTestKit;

namespace {
}  // namespace

// Runs both scenarios in one process against one panel, which the class member keeps alive between
// them. The sign-in and the fetched nodes live in the handler singletons and so carry over from
// the first test to the second, while each test builds its own service and core knobs. The first
// test walks the whole path itself; the second gets to a connected state through connectAlice,
// then uses the panel's control API to change what the next refresh will read.
class ServiceEndToEndTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  // One request to the panel's control API; the parsed reply.
  QJsonObject control(const QByteArray& method, const QString& pathAndQuery,
                      const QJsonObject& body = {}) {
    return panel.control(method, pathAndQuery, body).body.object();
  }

  // Signs in as alice, fetches, selects her paid subscription and connects in local-proxy mode.
  QString connectAlice(service& s) {
    AuthHandler* auth = AuthHandler::instance();
    // Sign-in and fetch are skipped when an earlier test has already done them, so the second test
    // also works when run alone.
    if (!auth->isLoggedIn()) {
      // QVERIFY leaves its function with a plain return, which a function returning QString cannot
      // compile, hence the void lambdas. A failure therefore ends only the lambda and the code
      // after it still runs; the caller has to check currentTestFailed().
      [&] {
        QVERIFY(auth->login(QStringLiteral("alice@tavlo.test"), QStringLiteral("Passw0rd!")));
      }();
    }
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    if (!subscriptions->hasFetchedNodes()) {
      QSignalSpy fetched(subscriptions, &SubscribeHandler::nodesFetched);
      [&] {
        QVERIFY(subscriptions->fetchNodes());
        QTRY_VERIFY_WITH_TIMEOUT(!fetched.isEmpty(), 15000);
      }();
    }
    QString url;
    // An empty URL marks the end of the list; the loop stops there or at the first "vip" entry.
    for (int i = 0; url.isEmpty() && !subscriptions->subscriptionUrlAt(i).isEmpty(); ++i) {
      if (subscriptions->subscriptionTier(i) == QLatin1String("vip")) {
        url = subscriptions->subscriptionUrlAt(i);
      }
    }
    s.setTunEnabled(false);
    [&] {
      QVERIFY(!url.isEmpty());
      QVERIFY(s.selectSubscription(url));
      s.ToggleConnection();
      QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 15000);
    }();
    return url;
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    // A failure here makes Qt Test skip the test functions, so none runs without a panel.
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  void signInSelectConnectBrowseSwitchDisconnect() {
    // Declared before the service, so it is destroyed after it.
    CoreTestKit::Knobs knobs;
    AuthHandler* auth = AuthHandler::instance();
    QVERIFY(auth->login(QStringLiteral("alice@tavlo.test"), QStringLiteral("Passw0rd!")));
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    QSignalSpy fetched(subscriptions, &SubscribeHandler::nodesFetched);
    QVERIFY(subscriptions->fetchNodes());
    QTRY_VERIFY_WITH_TIMEOUT(subscriptions->hasFetchedNodes(), 15000);

    // The paid subscription of the account.
    QString url;
    for (int i = 0; url.isEmpty() && !subscriptions->subscriptionUrlAt(i).isEmpty(); ++i) {
      if (subscriptions->subscriptionTier(i) == QLatin1String("vip")) {
        url = subscriptions->subscriptionUrlAt(i);
      }
    }
    QVERIFY(!url.isEmpty());
    const QStringList allTags = SubscriptionHandler::instance()->outboundsFor(url).tags;
    // The route switch further down needs a second tag to move to.
    QVERIFY(allTags.size() >= 2);

    service s(nullptr);
    s.setTunEnabled(false);
    SignalOrder order(&s);
    QVERIFY(s.selectSubscription(url));
    // The service offers only the tags that the plan's tier allows, not all that the subscription
    // holds.
    QCOMPARE(s.getProxyTags(), subscriptions->tierEligibleTags(url, allTags));
    // The tags are announced before the selection, so a listener reacting to the new selection
    // already finds its tags.
    QCOMPARE(order.names.first(), QStringLiteral("proxyTagsChanged"));
    QCOMPARE(order.names.at(1), QStringLiteral("selectedSubscriptionChanged"));
    QVERIFY(s.getProxyTags().contains(s.getSelectedProxy()));

    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 15000);
    QCOMPARE(s.getConnectedSubscription(), url);
    QVERIFY(s.getConnectedSubscriptionId() > 0);

    CoreTestKit::OriginServer origin("hello through the tunnel");
    QVERIFY(origin.isListening());
    const CoreTestKit::CurlResult page =
        CoreTestKit::fetchThroughProxy(s.getLocalProxyPort(), origin);
    QCOMPARE(page.exitCode, 0);
    QCOMPARE(page.output, QByteArray("hello through the tunnel"));
    // One request line at the origin shows that the page really came from there, and in a single
    // request.
    QCOMPARE(origin.requestLines.size(), 1);

    QString other;
    for (const QString& tag : s.getProxyTags()) {
      if (tag != s.getSelectedProxy()) other = tag;
    }
    QVERIFY(!other.isEmpty());
    // Drops the records of the start and the connect, so the count below covers the route switch
    // alone.
    knobs.clearRecords();
    QVERIFY(s.selectProxy(other));
    QCOMPARE(s.getSelectedProxy(), other);
    const QList<QJsonObject> records = knobs.records();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value("path").toString(), QStringLiteral("/proxies/proxy"));

    // No wait follows: a clean stop is finished when the call returns.
    s.forceDisconnect(QStringLiteral("user_disconnect"));
    QVERIFY(!s.isConnected());
    QVERIFY(s.getProxyTags().isEmpty());
    QVERIFY(!LogCapture::anyRecordContains(s.controllerBearerSecret()));
    QVERIFY(!LogCapture::anyRecordContains(subscriptionTokenFromUrl(url)));
  }

  void refreshFindsTheConnectedPlanExpired() {
    CoreTestKit::Knobs knobs;
    service s(nullptr);
    const QString url = connectAlice(s);
    // Stops here if connectAlice failed inside one of its lambdas, as the url and the connection
    // cannot be relied on then.
    if (QTest::currentTestFailed()) return;
    const qint64 connectedId = s.getConnectedSubscriptionId();

    // The panel's next subscription list says the connected plan ended a minute ago.
    const QJsonArray logged =
        control("GET", QStringLiteral("/_control/requests?path=/v1/public/user/subscribe"))
            .value("requests")
            .toArray();
    QVERIFY(!logged.isEmpty());
    // The last real reply serves as the template, so the scripted one differs from it only in the
    // expiry of one plan.
    QJsonObject reply =
        QJsonDocument::fromJson(
            logged.last().toObject().value("reply").toObject().value("body").toString().toUtf8())
            .object();
    QJsonObject data = reply.value("data").toObject();
    QJsonArray list = data.value("list").toArray();
    bool changed = false;
    for (qsizetype i = 0; i < list.size(); ++i) {
      QJsonObject item = list.at(i).toObject();
      if (item.value("id").toInteger() != connectedId) continue;
      // The time is in seconds: at 1000000 the plan ends at 999940, already past when the refresh
      // reads it.
      item.insert("expire_time", QDateTime::currentSecsSinceEpoch() - 60);
      // Qt's JSON values are copies, so each changed level must be put back into its parent: item
      // into list, list into data, data into reply.
      list.replace(i, item);
      changed = true;
    }
    // Without a matching id the reply would go back unaltered, and the test would fail only at the
    // later timeout.
    QVERIFY(changed);
    data.insert("list", list);
    reply.insert("data", data);
    QVERIFY(control("POST", QStringLiteral("/_control/script"),
                    {{"path", "/v1/public/user/subscribe"}, {"method", "GET"}, {"body", reply}})
                .value("ok")
                .toBool());

    // Set up before the refresh, so the signal cannot be missed.
    QSignalSpy failed(&s, &service::connectionFailed);
    QVERIFY(SubscribeHandler::instance()->refreshNodesInBackground());
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 15000);
    QCOMPARE(failed.first().first().toString(), QStringLiteral("subscription_expired"));
    // The source joins a fixed prefix to the same reason that connectionFailed carried, which
    // tells this disconnect from one the user asked for.
    QCOMPARE(diagnostics(QStringLiteral("disconnect_requested")).last().value("source").toString(),
             QStringLiteral("subscription_health:subscription_expired"));
    QVERIFY(!s.isConnected());
    QVERIFY(!s.connectionTransitionActive());
    QVERIFY(!LogCapture::anyRecordContains(subscriptionTokenFromUrl(url)));
  }
};

QTEST_GUILESS_MAIN(ServiceEndToEndTest)
#include "tst_serviceE2e.moc"
