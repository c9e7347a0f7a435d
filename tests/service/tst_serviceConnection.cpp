// Connect and disconnect through the stand-in core.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

#include "../core/coreTestKit.h"
#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "network/networkError.h"
#include "network/networkHandler.h"
#include "network/routeState.h"
#include "service/coreStarter.h"
#include "service/serviceRouting.h"
#include "serviceTestKit.h"
#include "slowdown.h"

using namespace ServiceTestKit;

namespace {

QList<int> retriesOf(const QList<QJsonObject>& records) {
  QList<int> out;
  for (const QJsonObject& r : records) out << r.value("retry").toInt();
  return out;
}

// Short waits for the retry schedules; the table's shape stays.
service::Timings fastTimings() {
  service::Timings t;
  t.disconnectRetryDelaysMs = {5, 10, 15, 20, 25};
  return t;
}

}  // namespace

class ServiceConnectionTest : public QObject {
  Q_OBJECT

  CoreTestKit::Knobs* knobs = nullptr;
  int urlCounter = 0;

  // A fresh subscription selected in local-proxy mode.
  void prepare(service& s, const QString& route = QStringLiteral("HK-VIP-02")) {
    const QString url = QStringLiteral("/api/subscribe?token=tkn-connect-%1x7").arg(++urlCounter);
    installSubscription(url, {ssLink("HK-VIP-01"), ssLink("HK-VIP-02", 11)});
    s.setTunEnabled(false);
    QVERIFY(s.selectSubscriptionRoute(url, route, false));
  }

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    ServiceRouting::setAccountStateForTesting(true, true);
  }
  void init() {
    knobs = new CoreTestKit::Knobs;
    service::setTimingsForTesting(service::defaultTimings());
  }
  void cleanup() {
    delete knobs;
    knobs = nullptr;
  }

  void scheduleConstants() {
    const service::Timings t = service::defaultTimings();
    QCOMPARE(t.readinessBudgetMs, 60000);
    QCOMPARE(t.readinessRetryDelaysMs, (std::array<int, 5>{600, 1400, 3000, 5000, 8000}));
    QCOMPARE(t.disconnectRetryDelaysMs, (std::array<int, 5>{250, 750, 1500, 3000, 5000}));
    QCOMPARE(t.readinessPushCapMs, 5000);
  }

  void connectsAfterSlowStart() {
    // The core reports "starting" until the test lets it run. A start delay in the core would race
    // the retry schedule on a busy machine.
    knobs->set({{"statusValue", 1}});
    service s(nullptr);
    prepare(s);
    const int readinessBefore = diagnostics(QStringLiteral("readiness_attempt")).size();
    SignalOrder order(&s);
    s.ToggleConnection();
    QVERIFY(s.isConnecting());
    QVERIFY(awaitCoreStart(s));
    QVERIFY(s.isConnecting());
    QVERIFY(tunnelActive.load());
    QVERIFY(routeRecoveryUntilMs.load() > QDateTime::currentMSecsSinceEpoch() + 70000);
    // Running once the second attempt (600 ms after the first) has looked; the third comes
    // 1400 ms later. The attempts run on this thread, so the third cannot pass unseen.
    QTRY_COMPARE_WITH_TIMEOUT(
        diagnostics(QStringLiteral("readiness_attempt")).size() - readinessBefore, 2, 5000);
    knobs->set({});
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 10000);

    const QJsonObject start = knobs->records().first();
    QCOMPARE(start.value("event").toString(), QStringLiteral("start_config"));
    const QJsonObject document =
        QJsonDocument::fromJson(start.value("document").toString().toUtf8()).object();
    const QJsonObject api = document.value("experimental").toObject().value("clash_api").toObject();
    QCOMPARE(api.value("external_controller").toString(), s.controllerAddress());
    QCOMPARE(api.value("secret").toString(), s.controllerBearerSecret());

    const QList<QJsonObject> attempts =
        diagnostics(QStringLiteral("readiness_attempt")).mid(readinessBefore);
    QCOMPARE(retriesOf(attempts), QList<int>({0, 1, 2}));
    QCOMPARE(attempts.first().value("nativeReady").toBool(), false);
    QCOMPARE(attempts.last().value("nativeReady").toBool(), true);
    QVERIFY(attempts.last().value("requestTimeoutMs").toInt() <= 5000);
    QCOMPARE(diagnostics(QStringLiteral("selector_result"))
                 .last()
                 .value("request")
                 .toObject()
                 .value("result")
                 .toString(),
             QStringLiteral("accepted"));
    QCOMPARE(diagnostics(QStringLiteral("startup_finished")).last().value("outcome").toString(),
             QStringLiteral("connected"));
    QCOMPARE(order.names, QStringList({"localProxyPortChanged", "connectionTransitionChanged",
                                       "connectedSubscriptionChanged", "isConnectedChanged",
                                       "connectionTransitionChanged"}));
    QVERIFY(!s.isConnecting());

    // A clean stop finishes inside the call.
    order.names.clear();
    s.forceDisconnect(QStringLiteral("user_disconnect"));
    QVERIFY(!s.isConnected());
    QVERIFY(!s.isDisconnecting());
    QVERIFY(s.getProxyTags().isEmpty());
    QVERIFY(s.getSelectedProxy().isEmpty());
    QVERIFY(!s.getSelectedSubscription().isEmpty());
    QVERIFY(s.getConnectedSubscription().isEmpty());
    QVERIFY(!tunnelActive.load());
    QCOMPARE(order.names.first(), QStringLiteral("connectionTransitionChanged"));
    QCOMPARE(order.names.last(), QStringLiteral("connectionTransitionChanged"));
    QVERIFY(order.names.contains("isConnectedChanged"));
    // Idle: only the request record.
    order.names.clear();
    s.forceDisconnect();
    QCOMPARE(order.names, QStringList());
    QCOMPARE(diagnostics(QStringLiteral("disconnect_requested")).last().value("source").toString(),
             QStringLiteral("unspecified"));
  }

  // The threads the core makes while it starts (its listeners, the connections it relays for the
  // whole session) run at the program's own priority, not at the background's lowered one.
  void coreThreadsKeepTheProgramsPriority() {
    const auto threadNice = [] {
      return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    };
    std::atomic<int> coreThreadNice{-100};
    CoreStarter starter;
    QObject receiver;
    bool done = false;
    QVERIFY(starter.start(
        CoreDocument(),
        [&](const char*) -> char* {
          std::thread([&] { coreThreadNice = threadNice(); }).join();
          return nullptr;
        },
        &receiver, [&done](const CoreStartOutcome&) { done = true; }));
    QTRY_VERIFY(done);
    QCOMPARE(coreThreadNice.load(), threadNice());
  }

  void startRefused() {
    knobs->set({{"startResult", "bad config"}});
    service s(nullptr);
    prepare(s);
    QSignalSpy failed(&s, &service::connectionFailed);
    const int stopsBefore = diagnostics(QStringLiteral("native_stop_returned")).size();
    s.ToggleConnection();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
    QCOMPARE(failed.first().first().toString(), QStringLiteral("bad config"));
    QCOMPARE(diagnostics(QStringLiteral("native_stop_returned")).size(), stopsBefore + 1);
    QCOMPARE(
        diagnostics(QStringLiteral("native_start_returned")).last().value("returnKind").toString(),
        QStringLiteral("error"));
    const QJsonObject finished = diagnostics(QStringLiteral("startup_finished")).last();
    QCOMPARE(finished.value("outcome").toString(), QStringLiteral("failed"));
    QCOMPARE(finished.value("reason").toString(), QStringLiteral("bad config"));
    const QJsonArray references = finished.value("nativeLogReferences").toArray();
    QCOMPARE(references.size(), 3);
    QCOMPARE(references.at(0).toObject().value("file").toString(),
             QStringLiteral("kernel.log.enc"));
    QCOMPARE(references.at(2).toObject().value("file").toString(),
             QStringLiteral("stdout.log.enc"));
    QVERIFY(!s.isConnected());
    QVERIFY(!s.connectionTransitionActive());
    QVERIFY(!s.isCoreStartIssued());
  }

  // The press returns while the core still starts; a cancel meanwhile stops the core once its
  // start has returned (never during it), and the attempt never shows as connected.
  void cancelDuringStart_data() {
    QTest::addColumn<QJsonObject>("coreKnobs");
    QTest::newRow("the core accepts") << QJsonObject();
    QTest::newRow("the core refuses") << QJsonObject{{"startResult", "bad config"}};
  }
  void cancelDuringStart() {
    QFETCH(QJsonObject, coreKnobs);
    knobs->set(coreKnobs);
    service s(nullptr);
    // After the service: a test that fails while the gate holds a start opens it on its way out.
    CoreStartGate gate;
    prepare(s);
    SignalOrder order(&s);
    QSignalSpy failed(&s, &service::connectionFailed);
    const int from = diagnostics().size();
    s.ToggleConnection();
    QVERIFY(gate.waitEntered());
    QVERIFY(s.isConnecting());
    QVERIFY(s.isCoreStartRunning());

    s.ToggleConnection();
    QVERIFY(s.isDisconnecting());
    QVERIFY(gate.holding());
    // A second press while the stop waits changes nothing.
    s.ToggleConnection();
    QStringList events = eventsSince(from);
    QCOMPARE(events.count(QStringLiteral("stop_waiting_for_start")), 1);
    QCOMPARE(events.count(QStringLiteral("native_stop_returned")), 0);

    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!s.connectionTransitionActive(), 10000);
    events = eventsSince(from);
    QVERIFY(occurInOrder(events, {"native_start_returned", "native_stop_returned"}));
    QCOMPARE(events.count(QStringLiteral("native_stop_returned")), 1);
    QString message;
    QCOMPARE(queryNativeLifecycleState(message), NativeLifecycleState::kStopped);
    QVERIFY(!order.names.contains(QStringLiteral("isConnectedChanged")));
    QCOMPARE(failed.count(), 0);
    QVERIFY(!s.isConnected());
    QVERIFY(!s.isCoreStartIssued());
    QVERIFY(!tunnelActive.load());
  }

  void nullStartAnswer() {
    knobs->set({{"startResult", QJsonValue::Null}});
    service s(nullptr);
    prepare(s);
    QSignalSpy failed(&s, &service::connectionFailed);
    s.ToggleConnection();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
    QCOMPARE(failed.first().first().toString(),
             QStringLiteral("sing-box start returned a null result"));
    QCOMPARE(
        diagnostics(QStringLiteral("native_start_returned")).last().value("returnKind").toString(),
        QStringLiteral("null"));
  }

  void coreFailsDuringReadiness() {
    knobs->set({{"startDelayMs", 50}, {"startFailure", "listen tcp: address in use"}});
    service s(nullptr);
    prepare(s);
    QSignalSpy failed(&s, &service::connectionFailed);
    s.ToggleConnection();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
    QCOMPARE(failed.first().first().toString(), QStringLiteral("listen tcp: address in use"));
    QTRY_VERIFY(!s.connectionTransitionActive());
  }

  // A core that never runs is told as such, wherever the deadline falls: also when it runs out
  // between the loop's two readings of the core's state (each reading slow, as on a busy
  // machine, so the first leaves time and the second does not).
  void readinessDeadline_data() {
    QTest::addColumn<int>("statusDelayMs");
    QTest::newRow("quick readings") << 0;
    QTest::newRow("the deadline falls between two readings") << 110 * TestEnvironment::kSlowdown;
  }
  void readinessDeadline() {
    QFETCH(int, statusDelayMs);
    service::Timings t;
    // Scaled, as every limit is, in a slower build.
    t.readinessBudgetMs = 300 * TestEnvironment::kSlowdown;
    t.readinessRetryDelaysMs = {50, 50, 50, 50, 50};
    service::setTimingsForTesting(t);
    knobs->set({{"statusValue", 1}, {"statusDelayMs", statusDelayMs}});
    service s(nullptr);
    prepare(s);
    QSignalSpy failed(&s, &service::connectionFailed);
    s.ToggleConnection();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000 * TestEnvironment::kSlowdown);
    QCOMPARE(failed.first().first().toString(),
             QStringLiteral("sing-box did not finish startup within one minute"));
  }

  void stopNeverConfirms() {
    service::setTimingsForTesting(fastTimings());
    service s(nullptr);
    prepare(s);
    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 5000);
    knobs->set({{"stopResult", "device busy"}});
    const int before = diagnostics(QStringLiteral("stop_attempt")).size();
    QSignalSpy failed(&s, &service::connectionFailed);
    QSignalSpy cleanup(&s, &service::connectionCleanupRequiredChanged);
    s.forceDisconnect(QStringLiteral("user_disconnect"));
    QVERIFY(s.isDisconnecting());
    // A second request while the retries run changes nothing.
    s.forceDisconnect(QStringLiteral("user_disconnect"));
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
    QCOMPARE(failed.first().first().toString(), QStringLiteral("Failed to stop VPN"));
    QVERIFY(s.connectionCleanupRequired());
    QCOMPARE(cleanup.count(), 1);
    QCOMPARE(retriesOf(diagnostics(QStringLiteral("stop_attempt")).mid(before)),
             QList<int>({0, 1, 2, 3, 4, 5}));
    QCOMPARE(diagnostics(QStringLiteral("cleanup_unconfirmed")).last().value("reason").toString(),
             QStringLiteral("device busy"));
    // The core may still run: the tunnel stays marked and the connection stays.
    QVERIFY(s.isConnected());
    QVERIFY(tunnelActive.load());
    QVERIFY(!s.isDisconnecting());
    QTest::qWait(100);
    QCOMPARE(failed.count(), 1);

    // The clean-up is repeated by the next press and succeeds once the core stops.
    knobs->set({});
    s.ToggleConnection();
    QCOMPARE(diagnostics(QStringLiteral("disconnect_requested")).last().value("source").toString(),
             QStringLiteral("cleanup_retry"));
    QVERIFY(!s.connectionCleanupRequired());
    QVERIFY(!s.isConnected());
    QVERIFY(!tunnelActive.load());
  }

  void stopConfirmedLaterRetries() {
    service::setTimingsForTesting(fastTimings());
    service s(nullptr);
    prepare(s);
    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 5000);
    knobs->set({{"stopResults", QJsonArray{"busy", "busy", ""}}});
    s.forceDisconnect(QStringLiteral("user_disconnect"));
    QTRY_VERIFY_WITH_TIMEOUT(!s.isDisconnecting(), 5000);
    QVERIFY(!s.isConnected());
    QVERIFY(!s.connectionCleanupRequired());
  }

  void disconnectDuringLivePush() {
    service s(nullptr);
    prepare(s);
    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 5000);
    // The controller answers long after the disconnect is due, so a stalled machine still runs
    // the disconnect while the push is in flight.
    knobs->set({{"controllerDelayMs", 1500}});
    QTimer::singleShot(50, &s, [&s] { s.forceDisconnect(QStringLiteral("user_disconnect")); });
    QVERIFY(!s.selectProxy(QStringLiteral("HK-VIP-01")));
    // The disconnect finished while the push was in flight; its transition ends with the push.
    QVERIFY(!s.isConnected());
    QVERIFY(!s.isDisconnecting());
    QVERIFY(!s.connectionTransitionActive());
    QVERIFY(s.getSelectedProxy().isEmpty());
  }

  void apiRequestAbortedOnConnect() {
    // A server on loopback addressed by a name the dispatcher does not treat as loopback.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    QList<QTcpSocket*> held;
    connect(&silent, &QTcpServer::newConnection, this, [&] {
      while (QTcpSocket* c = silent.nextPendingConnection()) held << c;
    });
    NetworkRequest request;
    request.method = "GET";
    request.url = QUrl(QStringLiteral("http://127.0.0.2:%1/v1/slow").arg(silent.serverPort()));
    QList<QString> terminations;
    int calls = 0;
    NetworkHandler::instance()->send(request, this, [&](const NetworkResult& result) {
      ++calls;
      terminations << (result.error ? result.error->termination : QString());
    });
    QTRY_VERIFY(!held.isEmpty());

    service s(nullptr);
    prepare(s);
    s.ToggleConnection();
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
    QCOMPARE(terminations.first(), QStringLiteral("route_changed"));
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 5000);
    QTest::qWait(50);
    QCOMPARE(calls, 1);
    s.forceDisconnect(QStringLiteral("user_disconnect"));
    qDeleteAll(held);
  }

  // A fetched subscription's nodes go to the core as the decoder wrote them, inside the document's
  // text; their secrets stay masked while the core runs, also once nothing else holds them.
  void decodedNodesReachTheCoreMasked() {
    const QByteArray secret("Vt3kQ8pX2mW7rN5sJ9dH4gL6");
    const QString user = QString::fromLatin1(
        ("aes-128-gcm:" + secret)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QString url = QStringLiteral("/api/subscribe?token=tkn-decoded-5x7");
    installSubscription(
        url, {ssLink("HK-VIP-01"), QStringLiteral("ss://%1@192.0.2.21:8388#HK-VIP-02").arg(user)},
        QStringLiteral("VIP Monthly"), true);
    const QByteArray nodesText = SubscriptionHandler::instance()->outboundsFor(url).outboundsText;
    QVERIFY(nodesText.startsWith('[') && nodesText.contains(secret));

    service s(nullptr);
    auto disconnect = qScopeGuard([&s] { s.forceDisconnect(QStringLiteral("user_disconnect")); });
    s.setTunEnabled(false);
    QVERIFY(s.selectSubscriptionRoute(url, QStringLiteral("HK-VIP-02"), false));
    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 10000);
    QByteArray sent;
    for (const QJsonObject& record : knobs->records()) {
      if (record.value("event") == QLatin1String("start_config"))
        sent = record.value("document").toString().toUtf8();
    }
    QVERIFY(sent.contains("\"outbounds\":" + nodesText.chopped(1) + ",{"));

    SubscriptionHandler::instance()->clear();
    replaceSensitiveValues(QStringLiteral("core document"), QStringList());
    Logger() << "[Service][Probe]: running node key " << QString::fromLatin1(secret);
    QVERIFY(!LogCapture::anyRecordContains(QString::fromLatin1(secret)));
  }

  // Node values that are common words ("proxy", "connected"; "true" is never registered) leave
  // every connection diagnostic readable, while a real node password is still masked. Last:
  // these values stay registered for the rest of the run.
  void diagnosticsStayJsonWithWordLikeNodeValues() {
    auto ssWithPassword = [](const QString& tag, const QByteArray& password) {
      const QByteArray user =
          ("aes-128-gcm:" + password)
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
      return QStringLiteral("ss://%1@192.0.2.20:8388#%2").arg(QString::fromLatin1(user), tag);
    };
    const QByteArray secret("Zq7pW2xV9mK4tR8sL1nB6cY3");
    const QString url = QStringLiteral("/api/subscribe?token=tkn-words-1x7");
    installSubscription(url, {ssWithPassword("HK-VIP-01", "true"),
                              QStringLiteral("vless://connected@proxy:443#HK-VIP-02"),
                              ssWithPassword("HK-VIP-03", secret)});
    const qsizetype before = diagnostics().size();

    service s(nullptr);
    s.setTunEnabled(false);
    QVERIFY(s.selectSubscriptionRoute(url, QStringLiteral("HK-VIP-02"), false));
    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 10000);
    QVERIFY(s.selectProxy(QStringLiteral("HK-VIP-01")));
    s.forceDisconnect(QStringLiteral("user_disconnect"));
    QVERIFY(!s.isConnected());

    QStringList raw;
    diagnostics(QString(), &raw);
    raw = raw.mid(before);
    QSet<QString> events;
    for (const QString& text : std::as_const(raw)) {
      QJsonParseError error{};
      const QJsonObject record = QJsonDocument::fromJson(text.toUtf8(), &error).object();
      QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(text));
      QVERIFY2(record.value("event").isString(), qPrintable(text));
      events.insert(record.value("event").toString());
    }
    for (const char* event :
         {"native_start_call", "startup_finished", "selector_result", "disconnect_requested"}) {
      QVERIFY2(events.contains(QString::fromLatin1(event)), event);
    }
    const QJsonObject start = diagnostics(QStringLiteral("startup_finished")).last();
    QVERIFY(start.contains("outcome"));
    QCOMPARE(diagnostics(QStringLiteral("disconnect_requested")).last().value("source").toString(),
             QStringLiteral("user_disconnect"));
    const QJsonObject pushed =
        diagnostics(QStringLiteral("selector_result")).last().value("request").toObject();
    QCOMPARE(pushed.value("outbound").toString(), QStringLiteral("HK-VIP-01"));
    // "connected" is masked where it stands as a value, never as a key or in a tag.
    QVERIFY(raw.join(u'\n').contains(QStringLiteral("[redacted]")));
    QVERIFY(LogCapture::anyRecordContains(QStringLiteral("[Service][ConnectionDiagnostic]: ")));

    Logger() << "[Service][Probe]: node key " << QString::fromLatin1(secret) << " in use";
    QVERIFY(!LogCapture::flushAndReadAll()
                 .filter(QStringLiteral("[Service][Probe]: node key [redacted] in use"))
                 .isEmpty());
    QVERIFY(!LogCapture::anyRecordContains(QString::fromLatin1(secret)));
  }
};

QTEST_GUILESS_MAIN(ServiceConnectionTest)
#include "tst_serviceConnection.moc"
