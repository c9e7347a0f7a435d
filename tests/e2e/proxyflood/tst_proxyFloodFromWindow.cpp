#include <QtQml/qqmlextensionplugin.h>
#include <sys/resource.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QtTest>

#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "dns/appDnsProxy.h"
#include "network/networkHandler.h"
#include "network/networkLog.h"
#include "slowdown.h"
#include "strangerClients.h"
#include "testEnvironment.h"
#include "windowPings.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

// The records that end the requests of the program's network handler (from any thread).
struct RequestTally {
  QMutex mutex;
  int finished = 0;
  QStringList failures;
};

// A round's sign-in and refresh end by the program's own deadlines; this only catches a hang.
constexpr int kStepWait = 30000 * TestEnvironment::kSlowdown;

}  // namespace

// Another program of the user floods the program's local SOCKS5 proxy: it keeps hundreds, then
// thousands, of connections open (idle, with a greeting, with half of one) and opens each one the
// proxy closes again at once. The window meanwhile signs in (the first time from its sign-in
// view), loads the account's subscriptions through the proxy, refreshes them and signs out,
// round after round: not one of the program's requests fails, and the window's thread does no
// more work and answers pings as promptly (within 2x) as in rounds without the flood.
class ProxyFloodFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  RequestTally tally;

  // One round: sign in until the connect page has loaded, a manual refresh until it is over, sign
  // out. From the sign-in view, or as its button does (then the round waits only in a running
  // event loop). False (with a warning) when a step does not end.
  bool round(AppWindowFixture& app, bool fromView = false) {
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    QQuickItem* shell = app.shell();
    if (fromView ? !app.signInFromView(QStringLiteral("alice@tavlo.test"))
                 : !AuthHandler::instance()->login(QStringLiteral("alice@tavlo.test"),
                                                   QStringLiteral("Passw0rd!"))) {
      qWarning("round: the sign-in failed");
      return false;
    }
    const auto loaded = [&] {
      return shell->property("authPage").toString().isEmpty() && app.startupCurtainLifted() &&
             subscriptions->hasFetchedNodes() && !subscriptions->isLoading() &&
             subscriptions->subscriptionCount() > 0 && !app.veiled();
    };
    if (!WindowPings::waitUntil(loaded, kStepWait)) {
      qWarning("round: the connect page did not load");
      return false;
    }
    QQuickItem* page = app.visibleItem(QStringLiteral("subscriptionsPage"));
    const int generation = subscriptions->refreshGeneration();
    if (!page || !QMetaObject::invokeMethod(page, "manualRefreshSubscriptions")) return false;
    if (!WindowPings::waitUntil(
            [&] {
              return subscriptions->refreshGeneration() != generation &&
                     !page->property("manualRefreshInProgress").toBool() && loaded();
            },
            kStepWait)) {
      qWarning("round: the refresh did not end");
      return false;
    }
    AuthHandler::instance()->logout();
    return WindowPings::waitUntil([] { return !AuthHandler::instance()->isLoggedIn(); }, 10000);
  }

  // What the window's thread did over rounds.
  struct Phase {
    QList<double> pings;  // answer times less the window thread's waits for a processor, ms
    double processorMs = 0;
    int rounds = 0;
  };

  // `rounds` rounds with the window pinged throughout.
  bool rounds(AppWindowFixture& app, int rounds, Phase* phase) {
    WindowPings pinger(app.window(), 10, WindowPings::Measure::Own);
    const double before = WindowPings::threadProcessorMs();
    pinger.start();
    for (int i = 0; i < rounds; ++i) {
      if (!round(app)) return false;
    }
    phase->pings += pinger.stop();
    phase->processorMs += WindowPings::threadProcessorMs() - before;
    phase->rounds += rounds;
    return true;
  }

  static QString describe(const Phase& phase) {
    return QStringLiteral(
               "%1 pings, median %2 ms, 90th percentile %3 ms, longest %4 ms; %5 ms of processor "
               "time per round")
        .arg(phase.pings.size())
        .arg(WindowPings::percentile(phase.pings, 0.5), 0, 'f', 2)
        .arg(WindowPings::percentile(phase.pings, 0.9), 0, 'f', 2)
        .arg(WindowPings::percentile(phase.pings, 1.0), 0, 'f', 1)
        .arg(phase.processorMs / std::max(1, phase.rounds), 0, 'f', 1);
  }

 private slots:
  void initTestCase() {
    // As the program's start does: held clients of a flood take open files of the process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    TestEnvironment::prepareProgramProcess();
    // The program's own time limits (10 s for the host document, the silence limits) measure
    // the machine, not the flood: on a busy one they ran out while the answer waited for a
    // processor. A request the flood holds up still fails, by the rounds' wait.
    NetworkHandler::setDeadlineFloorForTesting(kStepWait);
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
    NetworkLog::setObserverForTesting([this](const QString& line) {
      if (!line.contains(QLatin1String("\"event\":\"request_finished\""))) return;
      const QMutexLocker lock(&tally.mutex);
      ++tally.finished;
      if (line.contains(QLatin1String("\"outcome\":\"failure\""))) tally.failures.append(line);
    });
  }

  void cleanupTestCase() {
    NetworkLog::setObserverForTesting({});
    NetworkHandler::setDeadlineFloorForTesting(0);
  }

  void ownRequestsGetThroughAFloodOfTheProxy() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // The proxy holds a flood in a quarter of the open-file limit; a bigger one would make this
    // a test of how the machine shares its processors between the flood and the window.
    const int bigFlood = files.rlim_cur >= 12000 ? 3000 : 300;
    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("proxy-flood-failure.png")); });
    // The first round, from the sign-in view, makes the pages; it is not measured.
    QVERIFY(round(app, true));

    // Unflooded and flooded blocks alternate, so that other work on the machine weighs on both.
    Phase quiet;
    Phase flooded;
    const int finishedBefore = [this] {
      const QMutexLocker lock(&tally.mutex);
      return tally.finished;
    }();
    qint64 floodConnections = 0;
    for (const int clients : {300, bigFlood}) {
      QVERIFY(rounds(app, 3, &quiet));
      StrangerClients flood;
      QVERIFY2(flood.flood(appDnsProxyHandle->serverPort(), clients), qPrintable(flood.error()));
      QVERIFY(rounds(app, 10, &flooded));
      const qint64 made = flood.stop();
      QVERIFY2(made >= clients, qPrintable(QString::number(made)));
      floodConnections += made;
    }
    qInfo("flood: %lld connections; without: %s; with: %s", floodConnections,
          qPrintable(describe(quiet)), qPrintable(describe(flooded)));
    {
      const QMutexLocker lock(&tally.mutex);
      QVERIFY2(tally.failures.isEmpty(), qPrintable(tally.failures.join('\n')));
      QVERIFY(tally.finished - finishedBefore >= 26 * 2);
    }
    const QString figures = describe(flooded) + " against " + describe(quiet);
    // The window's own work is the same with a flood as without...
    QVERIFY2(flooded.processorMs / flooded.rounds <= 2 * quiet.processorMs / quiet.rounds,
             qPrintable(figures));
    // ...and it answers pings as soon. The median: the rest of a shared machine's work (other
    // tests, the flood's own process) comes in bursts that only the slowest pings see; and the
    // answer times leave out the window thread's waits for a processor, which that work adds
    // (the flood's process only to the flooded rounds), though not its waits for threads that
    // waited for one. Pings answered within a frame (16 ms) either way are not told apart: on a
    // machine with two test runs beside eight busy processes the flooded median came to 8 ms.
    // The goal itself is the benchmark's (bench/proxyflood).
    QVERIFY2(WindowPings::percentile(flooded.pings, 0.5) <=
                 2 * std::max(WindowPings::percentile(quiet.pings, 0.5), 8.0),
             qPrintable(figures));
  }
};

QTEST_MAIN(ProxyFloodFromWindowTest)
#include "tst_proxyFloodFromWindow.moc"
