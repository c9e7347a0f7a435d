// The window's cost at rest and its start-up, each against a minimal Qt Quick window built in
// the same tree (bench_hello_window), measured in the same run.
//
//   bench_ui [runs] [startup|idle]   (default 5 runs of both) every run: start-up of both
//                                     programs, then one idle run
//
// Start-up: each program is started with swapStamp.so preloaded, which notes the monotonic time
// of its first buffer swap; exec to first frame is that time less the time of the start, and the
// resident memory is read 5 s after the first frame. `tavlo` runs against the development panel
// on its built-in loopback address. Each program keeps its own HOME and XDG folders over the
// runs and is started once untimed first, so every timed start finds the caches a user's second
// start finds.
//
// Idle (`bench_ui --idle`, one child process per run): the minimal scene first, then the real
// window through the test kit's fixture against a development panel with its own version
// document (which offers an update at start), in the states below; each state is left to settle,
// then the process's CPU time and the window's frames (frameSwapped) are counted over 10 s of the
// event loop at rest. The sign-in view is measured twice: with the e-mail field's caret blinking
// (as it would without the program's rest rule, CaretBlink) and at rest after the rule's wait.
//
// Needs a display (Xvfb with software GL: LIBGL_ALWAYS_SOFTWARE=1) and a loopback-only network
// namespace; bench/README.md gives the command.
#include <QtQml/qqmlextensionplugin.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "../support/windowSteps.h"
#include "app/appConfig.h"
#include "app/caretBlink.h"
#include "appWindowFixture.h"
#include "benchGoals.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "helloScene.h"
#include "service/service.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

constexpr int kIdleWindowMs = 10000;
constexpr int kRssDelayMs = 5000;
// The development panel's built-in address in the dev configuration (scripts/run.sh uses it too).
const QStringList kPanelArguments{"--port", "18443", "--dns-port", "18053"};

qint64 monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

using WindowSteps::isolate;

using WindowSteps::idleFor;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  return WindowSteps::waitUntil(condition, timeoutMs, 20);
}

// ---- Start-up -----------------------------------------------------------------------------

struct Launch {
  double firstFrameMs = -1;
  double rssMiB = -1;
};

double residentMiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  static const QRegularExpression rss(QStringLiteral("^VmRSS:\\s+(\\d+) kB"),
                                      QRegularExpression::MultilineOption);
  const QRegularExpressionMatch match = rss.match(QString::fromLatin1(status.readAll()));
  return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : -1;
}

Launch launch(const QString& program, const QString& root) {
  Launch result;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  isolate(&env, root);
  const QString stampFile = root + QStringLiteral("/first-swap");
  QFile::remove(stampFile);
  env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TAVLO_SWAP_STAMP));
  env.insert(QStringLiteral("TAVLO_BENCH_FIRST_SWAP_FILE"), stampFile);
  QProcess process;
  process.setProcessEnvironment(env);
  process.setProgram(program);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  const qint64 startNs = monotonicNs();
  process.start();
  if (!process.waitForStarted(10000)) {
    std::fprintf(stderr, "could not start %s\n", qPrintable(program));
    return result;
  }
  qint64 firstSwapNs = 0;
  for (QElapsedTimer waited; !waited.isValid() || waited.elapsed() < 30000;) {
    if (!waited.isValid()) waited.start();
    QFile stamp(stampFile);
    if (stamp.open(QIODevice::ReadOnly)) {
      firstSwapNs = stamp.readAll().trimmed().toLongLong();
      break;
    }
    if (process.state() != QProcess::Running) break;
    QThread::msleep(1);
  }
  if (firstSwapNs > 0) {
    result.firstFrameMs = double(firstSwapNs - startNs) / 1e6;
    const qint64 rssAtNs = firstSwapNs + qint64(kRssDelayMs) * 1000000;
    while (monotonicNs() < rssAtNs) QThread::msleep(10);
    result.rssMiB = residentMiB(process.processId());
  } else {
    std::fprintf(stderr, "%s showed no frame\n", qPrintable(program));
  }
  process.terminate();
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(5000);
  }
  return result;
}

// ---- Idle ---------------------------------------------------------------------------------

struct IdleSample {
  double cpuPercent = 0;
  int frames = 0;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

IdleSample measureIdle(QQuickWindow* window) {
  std::atomic<int> frames{0};
  // Emitted on the render thread where there is one.
  const QMetaObject::Connection counter = QObject::connect(
      window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; }, Qt::DirectConnection);
  const double cpuBefore = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  idleFor(kIdleWindowMs);
  const double cpu = cpuSeconds() - cpuBefore;
  const double seconds = double(wall.nsecsElapsed()) / 1e9;
  QObject::disconnect(counter);
  return {100.0 * cpu / seconds, frames.load()};
}

void report(const char* state, const IdleSample& sample) {
  std::printf("idle %s cpu=%.3f frames=%d\n", state, sample.cpuPercent, sample.frames);
  std::fflush(stdout);
}

bool fail(const char* what) {
  std::fprintf(stderr, "idle run: %s\n", what);
  return false;
}

bool idleRun() {
  {
    QQmlApplicationEngine hello;
    hello.loadData(QByteArray(kHelloSceneQml));
    auto* window = hello.rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow*>(hello.rootObjects().first());
    if (!window || !waitUntil([window] { return window->isExposed(); }, 10000))
      return fail("the minimal window did not show");
    idleFor(2000);
    report("anchor", measureIdle(window));
  }

  // As the window tests do: the panel's control requests go out before the program's own first
  // request would add the development CA.
  TestEnvironment::trustDevelopmentCa();
  DevPanelProcess panel;
  panel.setQuietVersionDocument(false);
  if (!panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY))) return fail(qPrintable(panel.error()));
  // As the program's entry does.
  CaretBlink caret(qApp);
  AppWindowFixture app;
  if (!app.load()) return fail("the window did not load");
  QQuickWindow* window = app.window();
  QQuickItem* shell = window->findChild<QQuickItem*>(QStringLiteral("mainContent"));
  if (!shell) return fail("no content shell");
  const auto shellSays = [shell](const char* name) { return shell->property(name); };

  QObject* offer = nullptr;
  if (!waitUntil(
          [&] {
            offer = app.openedPopup(QStringLiteral("appUpdateDialog"));
            return app.startupCurtainLifted() && shellSays("authPage") == "login" && offer;
          },
          20000))
    return fail("no sign-in view with the update offer");
  idleFor(2000);
  report("sign-in-offer", measureIdle(window));
  QMetaObject::invokeMethod(offer, "close");
  if (!waitUntil([&] { return !offer->property("visible").toBool(); }, 5000))
    return fail("the update offer did not close");
  // The e-mail field, clicked, has the focus: its caret blinks after input, and rests after a
  // while without (the program's rule); the first figure is the one without the rule.
  caret.setRestAfterMs(24 * 3600 * 1000);
  QQuickItem* email = app.visibleItem(QStringLiteral("emailField"));
  if (!email) return fail("no e-mail field on the sign-in view");
  app.click(email);
  if (!waitUntil([&] { return email->hasActiveFocus(); }, 5000))
    return fail("the e-mail field did not take the focus");
  idleFor(2000);
  report("sign-in-blink", measureIdle(window));
  caret.setRestAfterMs(CaretBlink::kRestAfterMs);
  app.click(email);
  if (!waitUntil([&] { return !caret.blinking(); }, CaretBlink::kRestAfterMs + 5000))
    return fail("the caret did not come to rest");
  idleFor(1000);
  report("sign-in", measureIdle(window));

  if (!AuthHandler::instance()->login(QStringLiteral("alice@tavlo.test"),
                                      QStringLiteral("Passw0rd!")))
    return fail("sign-in failed");
  SubscribeHandler* subscriptions = SubscribeHandler::instance();
  if (!waitUntil(
          [&] {
            return shellSays("authPage").toString().isEmpty() && subscriptions->hasFetchedNodes() &&
                   !subscriptions->isLoading();
          },
          20000))
    return fail("the connect page did not load");
  idleFor(3000);
  report("connect", measureIdle(window));

  // Connected in local-proxy mode with the development core, from the power button.
  service* connection = app.connection();
  AppConfig::instance()->setTunEnabled(false);
  QQuickItem* power = nullptr;
  if (!waitUntil(
          [&] {
            power = app.visibleItem(QStringLiteral("powerMouseArea"));
            return power && power->isEnabled() && !connection->connectionTransitionActive();
          },
          10000))
    return fail("no power button");
  app.click(power);
  if (!waitUntil(
          [&] { return connection->isConnected() && !connection->connectionTransitionActive(); },
          30000))
    return fail("did not connect");
  idleFor(3000);
  report("connected", measureIdle(window));

  window->showMinimized();
  waitUntil([window] { return window->visibility() == QWindow::Minimized; }, 5000);
  idleFor(1000);
  report("minimised", measureIdle(window));
  window->showNormal();
  if (!waitUntil([window] { return window->isExposed(); }, 5000))
    return fail("the window did not come back");

  window->hide();
  idleFor(1000);
  report("hidden", measureIdle(window));
  window->show();
  if (!waitUntil([window] { return window->isExposed(); }, 5000))
    return fail("the window did not come back");

  QMetaObject::invokeMethod(shell, "selectMenuSection", Q_ARG(QVariant, 4));
  if (!waitUntil([&] { return shellSays("currentSection").toInt() == 4; }, 5000))
    return fail("no settings page");
  idleFor(2000);
  report("settings", measureIdle(window));
  connection->forceDisconnect(QStringLiteral("bench"));
  waitUntil([&] { return !connection->isConnected() && !connection->connectionTransitionActive(); },
            10000);
  AuthHandler::instance()->logout();
  return true;
}

// ---- Driver -------------------------------------------------------------------------------

using Samples = std::map<QString, std::vector<double>>;

bool runIdleChild(const QString& self, Samples* samples) {
  const std::optional<QByteArray> out =
      WindowSteps::runIsolatedChild(self, {QStringLiteral("--idle")}, 10 * 60 * 1000);
  if (!out) return false;
  static const QRegularExpression line(QStringLiteral("^idle (\\S+) cpu=([\\d.]+) frames=(\\d+)$"),
                                       QRegularExpression::MultilineOption);
  for (auto it = line.globalMatch(QString::fromLatin1(*out)); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    (*samples)[QStringLiteral("cpu ") + match.captured(1)].push_back(match.captured(2).toDouble());
    (*samples)[QStringLiteral("frames ") + match.captured(1)].push_back(
        match.captured(3).toDouble());
  }
  return true;
}

int drive(const QString& self, int runs, bool startup, bool idleStates) {
  QProcess panel;
  panel.setProgram(QStringLiteral(TAVLO_DEVPANEL_BINARY));
  panel.setArguments(kPanelArguments);
  panel.start();
  if (!panel.waitForReadyRead(10000) || !panel.readLine().startsWith("listening ")) {
    std::fprintf(stderr, "the development panel did not start on 127.0.0.1:18443\n");
    return 1;
  }

  QTemporaryDir helloRoot, programRoot;
  const auto launchHello = [&] {
    return launch(QStringLiteral(TAVLO_HELLO_WINDOW), helloRoot.path());
  };
  const auto launchProgram = [&] {
    return launch(QStringLiteral(TAVLO_PROGRAM), programRoot.path());
  };
  if (startup && (launchHello().firstFrameMs < 0 || launchProgram().firstFrameMs < 0)) return 1;

  Samples samples;
  for (int run = 1; run <= runs; ++run) {
    if (!startup) break;
    // Alternated, so neither program always runs on a cache the other warmed.
    const bool helloFirst = run % 2;
    Launch hello, program;
    if (helloFirst) hello = launchHello();
    program = launchProgram();
    if (!helloFirst) hello = launchHello();
    if (hello.firstFrameMs < 0 || program.firstFrameMs < 0) return 1;
    std::printf(
        "run %d start-up: tavlo %.0f ms, minimal %.0f ms (%.2fx); memory 5 s after the "
        "window: tavlo %.1f MiB, minimal %.1f MiB (%.2fx)\n",
        run, program.firstFrameMs, hello.firstFrameMs, program.firstFrameMs / hello.firstFrameMs,
        program.rssMiB, hello.rssMiB, program.rssMiB / hello.rssMiB);
    samples["start tavlo"].push_back(program.firstFrameMs);
    samples["start minimal"].push_back(hello.firstFrameMs);
    samples["start ratio"].push_back(program.firstFrameMs / hello.firstFrameMs);
    samples["rss tavlo"].push_back(program.rssMiB);
    samples["rss minimal"].push_back(hello.rssMiB);
    samples["rss ratio"].push_back(program.rssMiB / hello.rssMiB);
    std::fflush(stdout);
  }
  for (int run = 1; run <= runs; ++run) {
    if (!idleStates) break;
    Samples idle;
    if (!runIdleChild(self, &idle)) {
      std::fprintf(stderr, "run %d: the idle run failed\n", run);
      return 1;
    }
    std::printf("run %d idle, %% of a core over %d s (frames):", run, kIdleWindowMs / 1000);
    for (const char* state : {"anchor", "sign-in-offer", "sign-in-blink", "sign-in", "connect",
                              "connected", "settings", "minimised", "hidden"}) {
      const QString name = QLatin1String(state);
      const double cpu = idle["cpu " + name].empty() ? -1 : idle["cpu " + name].front();
      const double frames = idle["frames " + name].empty() ? -1 : idle["frames " + name].front();
      std::printf(" %s %.2f (%.0f)", state, cpu, frames);
      samples["cpu " + name].push_back(cpu);
      samples["frames " + name].push_back(frames);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  const auto m = [&samples](const char* key) { return median(samples[QLatin1String(key)]); };
  std::printf("\nmedians of %d runs\n", runs);
  if (startup) {
    BenchGoals::judge("ui.start", m("start tavlo"), m("start minimal"));
    BenchGoals::judge("ui.memory", m("rss tavlo"), m("rss minimal"));
  }
  if (idleStates) {
    const double anchorCpu = m("cpu anchor");
    const double anchorFrames = m("frames anchor");
    const std::pair<const char*, const char*> states[] = {
        {"sign-in-offer", "ui.idleQuiet"}, {"sign-in", "ui.idleQuiet"},
        {"settings", "ui.idleQuiet"},      {"connect", "ui.idleConnect"},
        {"connected", "ui.idleConnect"},   {"minimised", "ui.idleHidden"},
        {"hidden", "ui.idleHidden"}};
    // The caret blinking as it did before it came to rest: shown beside the judged states.
    std::printf("sign-in view, caret blinking: %.2f %% of a core (%.0f frames in %d s)\n",
                median(samples["cpu sign-in-blink"]), median(samples["frames sign-in-blink"]),
                kIdleWindowMs / 1000);
    for (const auto& [state, goal] : states) {
      const QString name = QLatin1String(state);
      BenchGoals::judge(goal, median(samples["cpu " + name]), anchorCpu, state);
      if (name == QLatin1String("minimised") || name == QLatin1String("hidden"))
        BenchGoals::judge("ui.framesHidden", median(samples["frames " + name]), anchorFrames,
                          state);
    }
  }
  panel.terminate();
  panel.waitForFinished(5000);
  return 0;
}

}  // namespace

// The idle run as a Qt Test function: the test kit's fixture expects one to be running (its
// QML-warning watch waits for it, polling, and fails it on a QML warning).
class IdleRun : public QObject {
  Q_OBJECT

 private slots:
  void states() { QVERIFY(idleRun()); }
};

int main(int argc, char* argv[]) {
  const bool idle = argc > 1 && QByteArray(argv[1]) == "--idle";
  if (idle) qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  QApplication app(argc, argv);
  if (idle) {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    IdleRun run;
    char* testArguments[] = {argv[0], const_cast<char*>("-silent")};
    return QTest::qExec(&run, 2, testArguments);
  }
  const int runs = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 5;
  const QByteArray only = argc > 2 ? QByteArray(argv[2]) : QByteArray();
  return drive(QCoreApplication::applicationFilePath(), runs, only != "idle", only != "startup");
}

#include "benchUi.moc"
