// The service ending a connection on its own: subscription health, sign-out, the application's
// exit (run inside a real application event loop) and the elevated hand-off flag.

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "../core/coreTestKit.h"
#include "app/appSettings.h"
#include "dariro/authHandler.h"
#include "service/serviceRouting.h"
#include "serviceTestKit.h"

using namespace ServiceTestKit;

namespace {

service::Timings fastTimings() {
  service::Timings t;
  t.disconnectRetryDelaysMs = {5, 10, 15, 20, 25};
  return t;
}

// Runs the application's event loop until something quits or exits it; a watchdog ends a loop
// that would otherwise never return.
int runApplicationLoop(int watchdogMs = 15000) {
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  watchdog.start(watchdogMs);
  return QCoreApplication::exec();
}

}  // namespace

class ServiceExitTest : public QObject {
  Q_OBJECT

  CoreTestKit::Knobs* knobs = nullptr;
  int urlCounter = 0;

  // A fresh subscription selected in local-proxy mode; returns its panel record.
  API::UserSubscribeItem prepare(service& s) {
    const QString url = QStringLiteral("/api/subscribe?token=tkn-exit-%1q4").arg(++urlCounter);
    const API::UserSubscribeItem item =
        installSubscription(url, {ssLink("HK-VIP-01"), ssLink("HK-VIP-02", 11)});
    s.setTunEnabled(false);
    [&] { QVERIFY(s.selectSubscriptionRoute(url, QStringLiteral("HK-VIP-02"), false)); }();
    return item;
  }

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  }
  void init() {
    ServiceRouting::setAccountStateForTesting(true, true);
    knobs = new CoreTestKit::Knobs;
    service::setTimingsForTesting(fastTimings());
  }
  void cleanup() {
    delete knobs;
    knobs = nullptr;
    // Every installed plan usable again for the next test.
    setValidationSnapshot(std::nullopt);
    ServiceRouting::clearTestingOverrides();
    QCoreApplication::instance()->setProperty("elevationHandoffPending", QVariant());
  }

  void subscriptionHealth_data() {
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("issue");
    QTest::newRow("expired while connected") << "connected"
                                             << "expired"
                                             << "subscription_expired";
    QTest::newRow("traffic used up while connected") << "connected"
                                                     << "traffic"
                                                     << "no_remaining_traffic";
    QTest::newRow("expired during the connect attempt") << "connecting"
                                                        << "expired"
                                                        << "subscription_expired";
    QTest::newRow("connected plan missing from the snapshot") << "connected"
                                                              << "absent"
                                                              << "";
    QTest::newRow("expired while disconnecting") << "disconnecting"
                                                 << "expired"
                                                 << "";
  }
  void subscriptionHealth() {
    QFETCH(QString, phase);
    QFETCH(QString, change);
    QFETCH(QString, issue);
    if (phase == QLatin1String("connecting")) knobs->set({{"startDelayMs", 2000}});
    service s(nullptr);
    API::UserSubscribeItem item = prepare(s);
    s.ToggleConnection();
    if (phase == QLatin1String("connecting")) {
      // The core has taken the document and is still starting (a change during the start call
      // itself is the connection tests' cancel case).
      QVERIFY(awaitCoreStart(s));
      QVERIFY(s.isConnecting());
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 10000);
    }
    if (phase == QLatin1String("disconnecting")) {
      knobs->set({{"stopResult", "device busy"}});
      s.forceDisconnect(QStringLiteral("user_disconnect"));
      QVERIFY(s.isDisconnecting());
    }
    if (change == QLatin1String("expired")) {
      item.expire_time = QDateTime::currentSecsSinceEpoch() - 60;
    } else if (change == QLatin1String("traffic")) {
      item.traffic = 1000;
      item.download = 700;
      item.upload = 300;
    }
    QSignalSpy failed(&s, &service::connectionFailed);
    const int disconnectsBefore = diagnostics(QStringLiteral("disconnect_requested")).size();
    if (change == QLatin1String("absent")) {
      setValidationSnapshot(std::nullopt, item.id);
    } else {
      setValidationSnapshot(item);
    }

    const QList<QJsonObject> requests =
        diagnostics(QStringLiteral("disconnect_requested")).mid(disconnectsBefore);
    if (issue.isEmpty()) {
      QCOMPARE(requests.size(), 0);
      QCOMPARE(failed.count(), 0);
      // A running stop keeps the connected flag until the core confirmed it.
      QVERIFY(s.isConnected());
    } else {
      QCOMPARE(requests.size(), 1);
      QCOMPARE(requests.first().value("source").toString(),
               QStringLiteral("subscription_health:") + issue);
      QCOMPARE(failed.count(), 1);
      QCOMPARE(failed.first().first().toString(), issue);
      QVERIFY(!s.isConnected());
      QVERIFY(!s.connectionTransitionActive());
      QCOMPARE(diagnostics(QStringLiteral("failure_signal")).last().value("reason").toString(),
               issue);
    }
    knobs->set({});
    s.forceDisconnect(QStringLiteral("test_end"));
    QTRY_VERIFY_WITH_TIMEOUT(!s.isDisconnecting(), 5000);
    if (s.connectionCleanupRequired()) s.ToggleConnection();
  }

  void signOutAndSignIn() {
    service s(nullptr);
    const API::UserSubscribeItem item = prepare(s);
    {
      QSettings settings = appSettings();
      settings.beginGroup(QStringLiteral("Service"));
      settings.setValue(QStringLiteral("pendingConnectSubscriptionId"), item.id);
      settings.setValue(QStringLiteral("pendingConnectUserId"), QStringLiteral("1001"));
      settings.sync();
    }
    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 10000);
    // Still signed in: only the snapshot reset runs, which leaves a connection alone.
    emit AuthHandler::instance()->isLoggedInChanged();
    QVERIFY(s.isConnected());
    QVERIFY(!s.getProxyTags().isEmpty());

    QSignalSpy failed(&s, &service::connectionFailed);
    ServiceRouting::setAccountStateForTesting(false, false);
    emit AuthHandler::instance()->isLoggedInChanged();
    QVERIFY(!s.isConnected());
    QCOMPARE(diagnostics(QStringLiteral("disconnect_requested")).last().value("source").toString(),
             QStringLiteral("auth_lost"));
    QCOMPARE(failed.count(), 0);
    QSettings settings = appSettings();
    settings.beginGroup(QStringLiteral("Service"));
    QVERIFY(settings.childKeys().filter(QStringLiteral("pendingConnect")).isEmpty());
    // Idle now: the loaded subscription is forgotten too.
    QVERIFY(s.getSelectedSubscription().isEmpty());
  }

  void quitWhileIdle() {
    service s(nullptr);
    const int from = diagnostics().size();
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCOMPARE(runApplicationLoop(), 0);
    const QStringList events = eventsSince(from);
    QCOMPARE(events.filter(QStringLiteral("application_exit")),
             QStringList({"application_exit_requested", "application_exit_ready"}));
    QVERIFY(s.isExiting());
  }

  void quitWhileConnectedWaitsForTheStop() {
    service s(nullptr);
    prepare(s);
    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 10000);
    // The core confirms its stop only on the third call: the exit has to wait across retries.
    knobs->set({{"stopResults", QJsonArray{"busy", "busy", ""}}});
    QSignalSpy exitState(&s, &service::applicationExitStateChanged);
    const int from = diagnostics().size();
    QTimer::singleShot(0, [] {
      QCoreApplication::quit();
      // A second request during the exit is swallowed.
      QCoreApplication::quit();
    });
    QCOMPARE(runApplicationLoop(), 0);
    const QStringList events = eventsSince(from);
    QCOMPARE(events.count(QStringLiteral("application_exit_requested")), 1);
    QVERIFY(occurInOrder(events, {"application_exit_requested", "disconnected_state_applying",
                                  "application_exit_ready"}));
    QCOMPARE(events.count(QStringLiteral("stop_attempt")), 3);
    QCOMPARE(diagnostics(QStringLiteral("disconnect_requested")).last().value("source").toString(),
             QStringLiteral("application_exit"));
    QVERIFY(!s.isConnected());
    QCOMPARE(exitState.count(), 1);
    // No new connection while the application is going away.
    QVERIFY(!s.selectSubscription(s.getSelectedSubscription()));
  }

  // The core's start runs on its own thread; an exit asked for meanwhile stops the core only once
  // the start has returned, and then quits.
  void quitDuringTheCoreStartWaitsForIt() {
    service s(nullptr);
    // After the service: a test that fails while the gate holds a start opens it on its way out.
    CoreStartGate gate;
    prepare(s);
    SignalOrder order(&s);
    s.ToggleConnection();
    QVERIFY(gate.waitEntered());
    const int from = diagnostics().size();
    bool heldWhileExiting = false;
    connect(&s, &service::applicationExitStateChanged, this, [&] {
      QTimer::singleShot(0, [&] {
        heldWhileExiting = s.isExiting() && s.isDisconnecting() && gate.holding();
        gate.open();
      });
    });
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCOMPARE(runApplicationLoop(), 0);
    QVERIFY(heldWhileExiting);
    const QStringList events = eventsSince(from);
    QVERIFY(occurInOrder(
        events, {"application_exit_requested", "stop_waiting_for_start", "native_start_returned",
                 "native_stop_returned", "application_exit_ready"}));
    QVERIFY(!order.names.contains(QStringLiteral("isConnectedChanged")));
    QString message;
    QCOMPARE(queryNativeLifecycleState(message), NativeLifecycleState::kStopped);
  }

  // The route push after the core's start waits on a controller that takes its time; quitting or
  // cancelling stops the core and ends that wait at once, not at the push's deadline.
  void quitOrCancelDuringTheRoutePush_data() {
    QTest::addColumn<bool>("quit");
    QTest::newRow("quit") << true;
    QTest::newRow("cancel") << false;
  }
  void quitOrCancelDuringTheRoutePush() {
    QFETCH(bool, quit);
    service s(nullptr);
    prepare(s);
    knobs->set({{"controllerDelayMs", 20000}});
    const int from = diagnostics().size();
    QElapsedTimer sinceEnd;
    // Runs inside the push's own wait, once that has begun.
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
      if (sinceEnd.isValid()) return;
      const QList<QJsonObject> records = diagnostics();
      bool pushing = false;
      for (qsizetype i = from; i < records.size(); ++i) {
        pushing = pushing || (records[i].value("event") == QStringLiteral("readiness_attempt") &&
                              records[i].value("nativeReady").toBool());
      }
      if (!pushing) return;
      sinceEnd.start();
      if (quit) {
        QCoreApplication::quit();
      } else {
        s.ToggleConnection();
      }
    });
    watch.start(10);
    s.ToggleConnection();
    if (quit) {
      QCOMPARE(runApplicationLoop(), 0);
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(
          sinceEnd.isValid() && !s.isDisconnecting() && !s.connectionTransitionActive(), 15000);
    }
    qInfo("the end took %lld ms", sinceEnd.elapsed());
    QVERIFY(!s.isConnected());
    const QStringList events = eventsSince(from);
    QVERIFY2(
        occurInOrder(events, {"readiness_attempt", "disconnect_requested", "readiness_abandoned"}),
        qPrintable(events.join(u' ')));
    // Ended by the quit or the cancel, not at its deadline: the push says how it ended.
    const QJsonObject push =
        diagnostics(QStringLiteral("selector_result")).last().value("request").toObject();
    QCOMPARE(push.value("termination").toString(), QStringLiteral("wait_ended"));
  }

  void quitBlockedByAStopThatNeverConfirms() {
    service s(nullptr);
    prepare(s);
    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 10000);
    knobs->set({{"stopResult", "device busy"}});
    SignalOrder order(&s);
    bool exitingWhenBlocked = true;
    connect(&s, &service::applicationExitBlocked, this, [&] {
      exitingWhenBlocked = s.isExiting();
      // The loop must still be running a while later; then this test ends it itself.
      QTimer::singleShot(50, [] { QCoreApplication::exit(7); });
    });
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCOMPARE(runApplicationLoop(), 7);
    QVERIFY(!exitingWhenBlocked);
    QVERIFY(!s.isExiting());
    QVERIFY(s.connectionCleanupRequired());
    QCOMPARE(order.names.filter(QStringLiteral("applicationExit")),
             QStringList({"applicationExitStateChanged", "applicationExitStateChanged",
                          "applicationExitBlocked"}));
    QVERIFY(order.names.contains(QStringLiteral("connectionFailed:Failed to stop VPN")));
    QCOMPARE(diagnostics(QStringLiteral("application_exit_blocked")).size(), 1);

    // A later quit starts over, retries the clean-up and this time quits.
    knobs->set({});
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCOMPARE(runApplicationLoop(), 0);
    QVERIFY(!s.connectionCleanupRequired());
    QVERIFY(!s.isConnected());
  }

  void elevationHandoffMirror() {
    service s(nullptr);
    prepare(s);
    QSignalSpy transition(&s, &service::connectionTransitionChanged);
    QCoreApplication::instance()->setProperty("elevationHandoffPending", true);
    QCOMPARE(transition.count(), 1);
    QVERIFY(s.isConnecting());
    QVERIFY(s.connectionTransitionActive());
    // The same value again is no change.
    QCoreApplication::instance()->setProperty("elevationHandoffPending", true);
    QCOMPARE(transition.count(), 1);
    // Presses are ignored while the elevated instance takes over.
    s.ToggleConnection();
    QCOMPARE(transition.count(), 1);
    QVERIFY(!s.isCoreStartIssued());
    QCoreApplication::instance()->setProperty("elevationHandoffPending", false);
    QCOMPARE(transition.count(), 2);
    QVERIFY(!s.connectionTransitionActive());
  }
};

QTEST_GUILESS_MAIN(ServiceExitTest)
#include "tst_serviceExit.moc"
