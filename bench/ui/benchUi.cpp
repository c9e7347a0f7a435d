// The window's cost at rest and its start-up, each against a minimal Qt Quick window built in
// the same tree (bench_hello_window), measured in the same run.
//
//   bench_ui [runs] [startup|idle|rest]   (default 5 runs of each) every run: start-up of both
//                                          programs, one idle run, then the programs at rest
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
// At rest: the fixture above is the window without the program's entry (it captures no output,
// for one), so the program itself is measured too, beside the minimal window, each started in
// fresh HOME and XDG folders and left to come to rest: how often its threads wake (their context
// switches, voluntary and not, from /proc) and its processor time over 10 s, on the sign-in view
// and signed in (an account in the settings file as an earlier release kept it), the connect
// page shown, then minimised as a window manager does.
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
#include <QSettings>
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

#include "../support/windowManager.h"
#include "../support/windowSteps.h"
#include "app/appConfig.h"
#include "app/caretBlink.h"
#include "appWindowFixture.h"
#include "benchGoals.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "helloScene.h"
#include "logCapture.h"
#include "logDecryption.h"
#include "service/service.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

constexpr int kIdleWindowMs = 10000;
constexpr int kRssDelayMs = 5000;
// From the start until the measurement of a program at rest: the minimal window's first frame;
// the program's sign-in, subscriptions and start-up pop-ups, and its caret's rest (10 s after the
// last input, CaretBlink).
constexpr int kHelloSettleMs = 3000;
constexpr int kProgramSettleMs = 20000;
constexpr int kMinimisedSettleMs = 2000;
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

// ---- The program itself at rest -----------------------------------------------------------

// How often each thread of process `pid` has been switched out so far (it slept, or was
// preempted): each of its wake-ups, by thread id, with the thread's name.
struct ThreadSwitches {
  QString name;
  qint64 switches = 0;
};

std::map<int, ThreadSwitches> threadSwitches(qint64 pid) {
  std::map<int, ThreadSwitches> threads;
  const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile status(tasks.filePath(tid + QStringLiteral("/status")));
    if (!status.open(QIODevice::ReadOnly)) continue;
    ThreadSwitches thread;
    for (const QByteArray& line : status.readAll().split('\n')) {
      const QByteArray value = line.mid(line.indexOf(':') + 1).trimmed();
      if (line.startsWith("Name:")) thread.name = QString::fromUtf8(value);
      if (line.startsWith("voluntary_ctxt_switches:") ||
          line.startsWith("nonvoluntary_ctxt_switches:"))
        thread.switches += value.toLongLong();
    }
    threads[tid.toInt()] = thread;
  }
  return threads;
}

// The processor time process `pid` has had so far, all its threads (ended ones too).
double processCpuSeconds(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return std::nan("");
  const QByteArray text = stat.readAll();
  // After the name's closing parenthesis: state is field 3, utime and stime fields 14 and 15.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return std::nan("");
  return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) /
         double(sysconf(_SC_CLK_TCK));
}

struct Rest {
  double wakeups = std::nan("");       // per second, every thread
  double cpuPercent = std::nan("");    // of a core
  std::map<QString, double> byThread;  // wake-ups per second by thread name
};

// Process `pid` over `ms` while this process sleeps.
Rest measureRestOf(qint64 pid, int ms) {
  const std::map<int, ThreadSwitches> before = threadSwitches(pid);
  const double cpuBefore = processCpuSeconds(pid);
  QElapsedTimer wall;
  wall.start();
  QThread::msleep(ms);
  const std::map<int, ThreadSwitches> after = threadSwitches(pid);
  const double cpu = processCpuSeconds(pid) - cpuBefore;
  const double seconds = double(wall.nsecsElapsed()) / 1e9;
  Rest rest;
  rest.cpuPercent = 100.0 * cpu / seconds;
  qint64 total = 0;
  for (const auto& [tid, thread] : after) {
    const auto known = before.find(tid);
    const qint64 woke = thread.switches - (known == before.end() ? 0 : known->second.switches);
    rest.byThread[thread.name] += double(woke) / seconds;
    total += woke;
  }
  rest.wakeups = double(total) / seconds;
  return rest;
}

// Whether the program's sealed records under `root` show a sign-in the panel accepted.
bool signedInBelow(const QString& root) {
  const LogDecryption::File log = LogDecryption::readLogFile(
      root + QStringLiteral("/data/tavlo/tavlo/log.txt.enc"), LogCapture::testSecretKey());
  return std::any_of(log.records.cbegin(), log.records.cend(), [](const auto& record) {
    return record.message.contains(QLatin1String("\"event\":\"request_finished\"")) &&
           record.message.contains(QLatin1String("/v1/auth/login")) &&
           record.message.contains(QLatin1String("\"outcome\":\"success\""));
  });
}

// `program` started in fresh HOME and XDG folders (with `account`, an account in the settings
// file as an earlier release kept it, so it signs in at start), left `settleMs` to come to rest,
// then measured at rest; given `minimised`, then minimised as a window manager does and measured
// again. Not measured when it ended, or when its sign-in is not as asked.
Rest restOf(const QString& program, bool account, int settleMs, Rest* minimised = nullptr) {
  QTemporaryDir root;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  isolate(&env, root.path());
  if (account) {
    QSettings settings(root.filePath(QStringLiteral("config/tavlo/tavlo.ini")),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("Auth/email"), QStringLiteral("alice@tavlo.test"));
    settings.setValue(QStringLiteral("Auth/loginType"), QStringLiteral("email"));
    settings.setValue(QStringLiteral("Auth/password"), QStringLiteral("Passw0rd!"));
  }
  QProcess process;
  process.setProcessEnvironment(env);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start(program, {});
  if (!process.waitForStarted(10000) || process.waitForFinished(settleMs)) {
    std::fprintf(stderr, "%s did not keep running\n", qPrintable(program));
    return {};
  }
  const qint64 pid = process.processId();
  Rest rest = measureRestOf(pid, kIdleWindowMs);
  if (minimised) {
    if (WindowManager::iconifyWindowOf(pid)) {
      QThread::msleep(kMinimisedSettleMs);
      *minimised = measureRestOf(pid, kIdleWindowMs);
    } else {
      std::fprintf(stderr, "%s: no window to minimise\n", qPrintable(program));
    }
  }
  const bool ran = process.state() == QProcess::Running;
  process.terminate();
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(5000);
  }
  if (!ran || (program == QLatin1String(TAVLO_PROGRAM) && signedInBelow(root.path()) != account)) {
    std::fprintf(stderr, "%s: not in the state measured\n", qPrintable(program));
    if (minimised) *minimised = Rest{};
    return {};
  }
  return rest;
}

// The busiest threads first, those that woke at all.
QString threadsText(const Rest& rest) {
  std::vector<std::pair<double, QString>> threads;
  for (const auto& [name, perSecond] : rest.byThread)
    if (perSecond > 0) threads.emplace_back(perSecond, name);
  std::sort(threads.rbegin(), threads.rend());
  QStringList parts;
  for (const auto& [perSecond, name] : threads)
    parts.append(QStringLiteral("%1 %2").arg(name).arg(perSecond, 0, 'f', 1));
  return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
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

int drive(const QString& self, int runs, bool startup, bool idleStates, bool restStates) {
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

  for (int run = 1; restStates && run <= runs; ++run) {
    const Rest hello = restOf(QStringLiteral(TAVLO_HELLO_WINDOW), false, kHelloSettleMs);
    const Rest signIn = restOf(QStringLiteral(TAVLO_PROGRAM), false, kProgramSettleMs);
    Rest minimised;
    const Rest signedIn = restOf(QStringLiteral(TAVLO_PROGRAM), true, kProgramSettleMs, &minimised);
    std::printf(
        "run %d at rest, wake-ups per second (%% of a core) over %d s: minimal %.1f (%.2f), "
        "tavlo sign-in view %.1f (%.2f), signed in %.1f (%.2f), signed in and minimised %.1f "
        "(%.2f)\n",
        run, kIdleWindowMs / 1000, hello.wakeups, hello.cpuPercent, signIn.wakeups,
        signIn.cpuPercent, signedIn.wakeups, signedIn.cpuPercent, minimised.wakeups,
        minimised.cpuPercent);
    const std::pair<const char*, Rest> states[] = {
        {"anchor", hello}, {"sign-in", signIn}, {"signed-in", signedIn}, {"minimised", minimised}};
    for (const auto& [name, rest] : states)
      std::printf("  %s, wake-ups per second by thread: %s\n", name, qPrintable(threadsText(rest)));
    std::fflush(stdout);
    for (const auto& [name, rest] : states) {
      samples[QStringLiteral("wake ") + QLatin1String(name)].push_back(rest.wakeups);
      samples[QStringLiteral("rest cpu ") + QLatin1String(name)].push_back(rest.cpuPercent);
    }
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
  if (restStates) {
    // Signed in, the connect page's hero drifts by design: its wake-ups are shown, not judged.
    std::printf("tavlo signed in, connect page: %.1f wake-ups per second\n", m("wake signed-in"));
    BenchGoals::judge("ui.wakeups", m("wake sign-in"), m("wake anchor"), "tavlo, sign-in view");
    BenchGoals::judge("ui.wakeups", m("wake minimised"), m("wake anchor"),
                      "tavlo, signed in, minimised");
    BenchGoals::judge("ui.idleQuiet", m("rest cpu sign-in"), m("rest cpu anchor"),
                      "tavlo, sign-in view");
    BenchGoals::judge("ui.idleConnect", m("rest cpu signed-in"), m("rest cpu anchor"),
                      "tavlo, signed in");
    BenchGoals::judge("ui.idleHidden", m("rest cpu minimised"), m("rest cpu anchor"),
                      "tavlo, signed in, minimised");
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
  const bool all = only.isEmpty();
  return drive(QCoreApplication::applicationFilePath(), runs, all || only == "startup",
               all || only == "idle", all || only == "rest");
}

#include "benchUi.moc"
