#pragma once
// Steps shared by the benchmarks that drive the real window through the test kit's fixture.

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>

#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "windowFrames.h"

namespace WindowSteps {

// Runs the event loop for `ms` as the program does at rest: blocked until something happens.
inline void idleFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs = 10) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    idleFor(pollMs);
  }
  return true;
}

// The longest time the event loop went without turning, from a 1 ms timer's ticks, and the most
// processor time the GUI thread itself spent between two ticks (its own work, apart from waiting
// for the scene graph's render thread or for a core). With
// TAVLO_BENCH_GAPS=<ms> every gap at least that long goes to stderr with its monotonic start and
// end, to be matched with a profiler's samples (`perf record --clockid monotonic`).
class StallMonitor {
 public:
  StallMonitor() : m_report(qEnvironmentVariableIntValue("TAVLO_BENCH_GAPS")) {
    m_timer.setInterval(1);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
  }
  void start() {
    m_longest = 0;
    m_busiest = 0;
    m_clock.start();
    m_last = 0;
    m_lastCpu = threadCpuMs();
    m_timer.start();
  }
  double stop() {
    tick();
    m_timer.stop();
    return m_longest;
  }
  double busiest() const { return m_busiest; }

 private:
  static double threadCpuMs() {
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return double(spent.tv_sec) * 1e3 + double(spent.tv_nsec) / 1e6;
  }
  void tick() {
    const double now = double(m_clock.nsecsElapsed()) / 1e6;
    const double cpu = threadCpuMs();
    m_longest = std::max(m_longest, now - m_last);
    m_busiest = std::max(m_busiest, cpu - m_lastCpu);
    if (m_report > 0 && now - m_last >= m_report) {
      const double origin = double(m_clock.msecsSinceReference());
      std::fprintf(stderr, "gap %.1f ms (GUI thread busy %.1f ms) monotonic %.3f-%.3f s\n",
                   now - m_last, cpu - m_lastCpu, (origin + m_last) / 1e3, (origin + now) / 1e3);
    }
    m_last = now;
    m_lastCpu = cpu;
  }
  QTimer m_timer;
  QElapsedTimer m_clock;
  double m_last = 0;
  double m_longest = 0;
  double m_lastCpu = 0;
  double m_busiest = 0;
  const int m_report;
};

// One step of a benchmark: the longest stall from `act` until `done` holds and, given `drawn`,
// until that window has drawn it too; printed as "step <key> <stall> <duration> <busiest>" (ms,
// the busiest being StallMonitor::busiest). False, with a line on standard error, when the step
// did not finish within `timeoutMs`.
inline bool measureStep(const char* key, const std::function<bool()>& act,
                        const std::function<bool()>& done, int timeoutMs,
                        QQuickWindow* drawn = nullptr) {
  StallMonitor monitor;
  QElapsedTimer clock;
  monitor.start();
  clock.start();
  bool finished = act() && waitUntil(done, timeoutMs);
  if (finished && drawn) {
    finished = drawNextFrame(drawn, 10000);
  }
  const double stall = monitor.stop();
  if (!finished) {
    std::fprintf(stderr, "step %s did not finish\n", key);
    return false;
  }
  std::printf("step %s %.1f %.0f %.1f\n", key, stall, double(clock.nsecsElapsed()) / 1e6,
              monitor.busiest());
  std::fflush(stdout);
  return true;
}

// Runs `round` as a child process's one test, under the program's names and past Qt Test's
// five-minute watchdog (a round runs for many minutes).
inline int execRound(QObject* round, char* program) {
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  qputenv("QTEST_FUNCTION_TIMEOUT", "7200000");
  char* testArguments[] = {program, const_cast<char*>("-silent")};
  return QTest::qExec(round, 2, testArguments);
}

// HOME and XDG folders of their own under `root`, as the test runner gives each test.
inline void isolate(QProcessEnvironment* env, const QString& root) {
  const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                         {"XDG_CONFIG_HOME", "config"},
                                                         {"XDG_DATA_HOME", "data"},
                                                         {"XDG_CACHE_HOME", "cache"},
                                                         {"XDG_RUNTIME_DIR", "runtime"}};
  for (const auto& [name, folder] : folders) {
    const QString path = root + '/' + QLatin1String(folder);
    QDir().mkpath(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env->insert(QLatin1String(name), path);
  }
  env->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
}

// Runs `program` with `arguments` as a child process in HOME and XDG folders of its own, its
// standard error passed through: its standard output once it has ended with 0 within
// `timeoutMs`, else nothing (what it printed then goes to standard error).
inline std::optional<QByteArray> runIsolatedChild(const QString& program,
                                                  const QStringList& arguments, int timeoutMs) {
  QTemporaryDir root;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  isolate(&env, root.path());
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // A tool that runs the child (a heap profiler), as in "heaptrack <program> <arguments>"; a
  // child ended early for a profile is not a failure, whatever the tool reports.
  QStringList wrapper = QProcess::splitCommand(qEnvironmentVariable("TAVLO_BENCH_WRAPPER"));
  const bool endsEarly = qEnvironmentVariableIsSet("TAVLO_BENCH_EXIT_AFTER");
  if (wrapper.isEmpty()) {
    child.start(program, arguments);
  } else {
    const QString tool = wrapper.takeFirst();
    child.start(tool, wrapper + QStringList{program} + arguments);
  }
  const bool ok = child.waitForFinished(timeoutMs) && child.exitStatus() == QProcess::NormalExit &&
                  (child.exitCode() == 0 || endsEarly);
  const QByteArray out = child.readAllStandardOutput();
  if (ok) return out;
  std::fprintf(stderr, "%s", out.constData());
  return std::nullopt;
}

// Visible items whose objectName matches; delegates are in the item tree only.
inline void collectVisible(QQuickItem* item, const QRegularExpression& name,
                           QList<QQuickItem*>* out) {
  if (!item->isVisible()) return;
  if (name.match(item->objectName()).hasMatch()) out->append(item);
  for (QQuickItem* child : item->childItems()) collectVisible(child, name, out);
}

inline QList<QQuickItem*> visibleItems(QQuickWindow* window, const QString& pattern) {
  QList<QQuickItem*> out;
  collectVisible(window->contentItem(), QRegularExpression(pattern), &out);
  return out;
}

inline QQuickItem* shell(AppWindowFixture& app) {
  return app.window()->findChild<QQuickItem*>(QStringLiteral("mainContent"));
}

// Signed in, the subscriptions fetched and shown, the start-up curtain lifted and no veil.
inline bool loaded(AppWindowFixture& app) {
  SubscribeHandler* subscriptions = SubscribeHandler::instance();
  return shell(app)->property("authPage").toString().isEmpty() &&
         subscriptions->hasFetchedNodes() && !subscriptions->isLoading() &&
         subscriptions->subscriptionCount() > 0 && app.startupCurtainLifted() && !app.veiled();
}

// Fills in the sign-in view and presses its button (the start-up curtain lifted first).
inline bool pressSignIn(AppWindowFixture& app, const QString& email) {
  QQuickItem* mainView = shell(app);
  if (!mainView || !waitUntil([&] { return app.startupCurtainLifted(); }, 30000)) return false;
  QMetaObject::invokeMethod(mainView, "showLoginPage");
  QQuickItem* field = nullptr;
  if (!waitUntil(
          [&] { return (field = app.visibleItem(QStringLiteral("emailField"))) != nullptr; },
          10000))
    return false;
  field->setProperty("text", email);
  QQuickItem* password = app.visibleItem(QStringLiteral("passwordField"));
  QQuickItem* login = app.visibleItem(QStringLiteral("loginButton"));
  if (!password || !login) return false;
  password->setProperty("text", QStringLiteral("Passw0rd!"));
  if (!waitUntil([&] { return login->isEnabled(); }, 10000)) return false;
  QMetaObject::invokeMethod(login, "clicked");
  return true;
}

// The route picker's page, open and slid in.
inline bool pickerShown(AppWindowFixture& app) {
  QQuickItem* picker = app.window()->findChild<QQuickItem*>(QStringLiteral("nodePickerPage"));
  QQuickItem* page = app.window()->findChild<QQuickItem*>(QStringLiteral("subscriptionsPage"));
  return picker && page && page->property("nodePickerOpen").toBool() && picker->opacity() == 1.0 &&
         picker->x() == 0.0 &&
         !visibleItems(app.window(), QStringLiteral("^nodePickerRow-")).isEmpty();
}

}  // namespace WindowSteps
