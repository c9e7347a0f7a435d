// The program's entry (src/main, built here with `main` renamed) with a probe that acts inside the
// program's own event loop as TAVLO_PROBE says (in the environment it was started with, which a
// run with capabilities carries across its clean restart); in every other way it is the program,
// and it ends through the program's own teardown:
//   watch-stop         the background work's stop watched (watchStop below)
//   upload             the same, and once the account's subscriptions are loaded, the Upload Logs
//                      confirmation (the service's uploadLogs, as the settings page calls it),
//                      after the record "[Probe] upload requested"
//   connect-stop:<ms>  once loaded, a click on the power button; <ms> after the connection began
//                      to come up the program is stopped as a service manager stops it (SIGTERM),
//                      after the record "[Probe] stopping while connecting|connected after <ms> ms"
//   close-spent-wake   once the window is up and the session start is over, the window manager's
//                      close queued behind a wake-up the event loop spent (closeStages.h)
//   close-excluding    the same moment, the close during a loop that excludes user input
//   sign-in-form       once the sign-in form is on screen (the start-up curtain lifted) with the
//                      keyboard in its e-mail field, the record "[Probe] form ready in window <id>"
//                      (the X window's id)
//   fault              the same moment as close-spent-wake, after the record "[Probe] faulting",
//                      a write into the null page on the GUI thread: a real fault, not a signal
//                      sent
//   fault-call         the same, a call through a function pointer to 0x10, where no code is (as
//                      a dangling or corrupted pointer calls)
//   fault-together     the same, while a second thread calls to 0x10 as the first fault's record
//                      is being made
//   fault-and-sigill   the same, the second thread with an illegal instruction (SIGILL)
//   overflow           the same moment, the GUI thread recurses until its stack overflows
//   fault-judge        the same moment, the thread that judges crashes on a lost display faults
//                      as it judges a SIGBUS sent to the GUI thread
//   (faultStages.h says what each fault step records and does)
// A step that cannot be taken writes "[Probe] failed: <what>" and ends the run with code 5.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHash>
#include <QKeyEvent>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "closeStages.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "faultStages.h"
#include "logger/logger.h"
#include "platform/callerEnvironment.h"
#include "programProbeKit.h"
#include "service/service.h"
#include "utils/backgroundWork.h"

int tavloProgramMain(int argc, char* argv[]);

using ProgramProbe::programWindow;
using ProgramProbe::visibleItem;

namespace {

// A sanitizer's build on a loaded machine decodes a large subscription slowly.
constexpr int kStepTimeoutMs = 600000;

service* connectionService() {
  QQuickWindow* window = programWindow();
  if (!window) return nullptr;
  const QVariant published =
      qmlEngine(window)->rootContext()->contextProperty(QStringLiteral("service"));
  return qobject_cast<service*>(published.value<QObject*>());
}

bool loaded() {
  const SubscribeHandler* subscriptions = SubscribeHandler::instance();
  return AuthHandler::instance()->isLoggedIn() && subscriptions->hasFetchedNodes() &&
         !subscriptions->isLoading() && subscriptions->subscriptionCount() > 0 &&
         connectionService() != nullptr;
}

void fail(const QString& what) {
  Logger() << "[Probe] failed: " << what;
  QCoreApplication::exit(5);
}

// Runs `then` on the event loop once `ready` holds; fails naming `what` after kStepTimeoutMs.
void once(const QString& what, std::function<bool()> ready, std::function<void()> then) {
  ProgramProbe::once(std::move(ready), std::move(then), kStepTimeoutMs, [what] { fail(what); });
}

void uploadOnceLoaded() {
  once(QStringLiteral("the subscriptions did not load"), loaded, [] {
    Logger() << "[Probe] upload requested";
    connectionService()->uploadLogs();
  });
}

// The stop watch (watch-stop): once the program's end asks the background work to stop, what the
// work's threads still ran, each from the stop until its work that looks at the stop paused (it
// ended, or entered an undivided step, which cannot be cut), by its own processor clock, which a
// busy machine does not inflate. A thread that looks at its stop adds a step at most; one that
// never got the stop, or goes on without looking, adds the rest of its work. Each time no job is
// left for the end to wait for, the sums so far go to the file "stop-watch" in the folder the
// program started in, as "<ms> ms on <threads> threads; <ms> ms in undivided steps" (the steps
// a job left before the end could go on): a plain write, as the end's lock is held there.
struct StopWatch {
  std::atomic<bool> armed{false};
  std::mutex mutex;
  QHash<pid_t, qint64> from;      // by thread, its clock when it began its checked work
  QHash<pid_t, qint64> stepFrom;  // by thread, its clock when it paused that work
  QSet<pid_t> counted;
  qint64 ranNs = 0;
  qint64 stepNs = 0;
  QByteArray file;
};
StopWatch stopWatch;

qint64 threadClockNs(clockid_t clock) {
  timespec time{};
  if (::clock_gettime(clock, &time) != 0) return -1;
  return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void watchStop() {
  stopWatch.file = QDir::current().absoluteFilePath(QStringLiteral("stop-watch")).toLocal8Bit();
  stopWatch.armed = true;
  setBackgroundJobCheckingForTesting([](bool checking, bool drained) {
    const std::lock_guard lock(stopWatch.mutex);
    const qint64 now = threadClockNs(CLOCK_THREAD_CPUTIME_ID);
    const pid_t thread = ::gettid();
    if (checking) {
      if (const auto paused = stopWatch.stepFrom.constFind(thread);
          paused != stopWatch.stepFrom.cend()) {
        stopWatch.stepNs += now - *paused;
        stopWatch.stepFrom.erase(paused);
      }
      stopWatch.from.insert(thread, now);
    } else {
      if (const auto from = stopWatch.from.constFind(thread); from != stopWatch.from.cend()) {
        stopWatch.ranNs += now - *from;
        stopWatch.counted.insert(thread);
        stopWatch.from.erase(from);
      }
      stopWatch.stepFrom.insert(thread, now);
    }
    if (!drained) return;
    char text[96];
    const int size =
        std::snprintf(text, sizeof text, "%.1f ms on %d threads; %.1f ms in undivided steps\n",
                      double(stopWatch.ranNs) / 1e6, int(stopWatch.counted.size()),
                      double(stopWatch.stepNs) / 1e6);
    const int fd =
        ::open(stopWatch.file.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t wrote = ::write(fd, text, size_t(size));  // a short one reads as malformed
    (void)wrote;
    ::close(fd);
  });
}

void stopWhileConnecting(int waitMs) {
  auto power = std::make_shared<QPointer<QQuickItem>>();
  once(
      QStringLiteral("no power button took a click"),
      [power] {
        QQuickWindow* window = programWindow();
        *power = loaded() ? visibleItem(window->contentItem(), QStringLiteral("powerMouseArea"))
                          : nullptr;
        return *power && (*power)->isEnabled() &&
               !connectionService()->connectionTransitionActive();
      },
      [power, waitMs] {
        QQuickWindow* window = programWindow();
        QQuickItem* button = *power;
        const QPoint centre =
            button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseMove(window, centre);
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
        once(
            QStringLiteral("the connection did not begin"),
            [] {
              return connectionService()->isConnecting() || connectionService()->isConnected();
            },
            [waitMs] {
              QTimer::singleShot(waitMs, QCoreApplication::instance(), [waitMs] {
                Logger() << "[Probe] stopping while "
                         << (connectionService()->isConnecting() ? "connecting" : "connected")
                         << " after " << waitMs << " ms";
                ::kill(::getpid(), SIGTERM);
              });
            });
      });
}

void closeOnceSettled(const QString& steps) {
  once(
      QStringLiteral("the window did not come up"),
      [] {
        QQuickWindow* window = programWindow();
        return window && window->isExposed() && !AuthHandler::instance()->isInitializing();
      },
      [steps] {
        if (steps == QLatin1String("close-spent-wake"))
          CloseStages::behindSpentWakeUp(programWindow(), fail);
        else
          CloseStages::duringLoopExcludingInput(programWindow(), fail);
      });
}

// Each key press that reaches the program once the form is ready, before the program judges it:
// when the server says it was pressed, what had the keyboard, and how much the e-mail field held
// then (what the keys before it became). Never the key itself: the password is among them.
class KeyTrace : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !receiver->isWindowType()) return false;
    QQuickWindow* window = programWindow();
    QQuickItem* field = window ? visibleItem(window->contentItem(), QStringLiteral("emailField"))
                               : nullptr;
    QQuickItem* focus = window ? window->activeFocusItem() : nullptr;
    Logger() << "[Probe] key pressed at server time "
             << QString::number(static_cast<QKeyEvent*>(event)->timestamp()) << ", focus "
             << (focus ? focus->objectName() : QStringLiteral("none")) << ", e-mail field holds "
             << (field ? QString::number(field->property("text").toString().size())
                       : QStringLiteral("-"));
    return false;
  }
};

void reportSignInForm() {
  once(
      QStringLiteral("the sign-in form did not take the keyboard"),
      [] {
        QQuickWindow* window = programWindow();
        const QObject* curtain =
            window ? window->findChild<QObject*>(QStringLiteral("loadingOverlay")) : nullptr;
        return curtain && !curtain->property("active").toBool() && window->isExposed() &&
               window->activeFocusItem() &&
               window->activeFocusItem()->objectName() == QLatin1String("emailField");
      },
      [] {
        qApp->installEventFilter(new KeyTrace(qApp));
        Logger() << "[Probe] form ready in window " << QString::number(programWindow()->winId());
      });
}

void faultOnceSettled(const QString& steps) {
  once(
      QStringLiteral("the window did not come up"),
      [] {
        QQuickWindow* window = programWindow();
        return window && window->isExposed() && !AuthHandler::instance()->isInitializing();
      },
      [steps] {
        if (steps == QLatin1String("fault-call")) {
          FaultStages::callNowhere();
        } else if (steps == QLatin1String("fault-together") ||
                   steps == QLatin1String("fault-and-sigill")) {
          FaultStages::faultOnTwoThreads(steps == QLatin1String("fault-and-sigill"));
        } else if (steps == QLatin1String("overflow")) {
          FaultStages::overflowTheStack();
        } else if (steps == QLatin1String("fault-judge")) {
          FaultStages::faultOnTheDisplayEndingThread();
        } else {
          FaultStages::writeIntoTheNullPage();
        }
      });
}

bool isFaultStep(const QString& steps) {
  return steps == QLatin1String("fault") || steps == QLatin1String("fault-call") ||
         steps == QLatin1String("fault-together") || steps == QLatin1String("fault-and-sigill") ||
         steps == QLatin1String("overflow") || steps == QLatin1String("fault-judge");
}

// TAVLO_PROBE of the environment the probe was started with: a run with capabilities has
// cleaned its own by now.
QString probeSteps() {
  const std::string name = "TAVLO_PROBE=";
  for (const std::string& entry : CallerEnvironment::entries())
    if (entry.compare(0, name.size(), name) == 0)
      return QString::fromStdString(entry.substr(name.size()));
  return {};
}

// Runs while the entry creates its application object: the steps start with the first turn of
// the event loop.
void armProbe() {
  const QString steps = probeSteps();
  if (steps == QLatin1String("watch-stop") || steps == QLatin1String("upload")) watchStop();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [steps] {
        if (steps == QLatin1String("upload")) {
          uploadOnceLoaded();
        } else if (steps.startsWith(QLatin1String("connect-stop:"))) {
          stopWhileConnecting(steps.section(u':', 1).toInt());
        } else if (steps == QLatin1String("close-spent-wake") ||
                   steps == QLatin1String("close-excluding")) {
          closeOnceSettled(steps);
        } else if (steps == QLatin1String("sign-in-form")) {
          reportSignInForm();
        } else if (isFaultStep(steps)) {
          faultOnceSettled(steps);
        } else if (!steps.isEmpty() && steps != QLatin1String("watch-stop")) {
          fail(QStringLiteral("unknown steps ") + steps);
        }
      },
      Qt::QueuedConnection);
}

}  // namespace

// The program's end asks its background work to stop here (the probe is linked with the call
// wrapped): the watch reads every thread's clock first, the threads of the jobs among them.
extern "C" BackgroundWorkStop __real__Z18stopBackgroundWorki(int budgetMs);
extern "C" BackgroundWorkStop __wrap__Z18stopBackgroundWorki(int budgetMs) {
  if (stopWatch.armed) {
    const std::lock_guard lock(stopWatch.mutex);
    const QString tasks = QStringLiteral("/proc/self/task/");
    for (const QString& id : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      const pid_t tid = pid_t(id.toLongLong());
      // The clock pthread_getcpuclockid gives a thread: per thread, the scheduler's count.
      const qint64 ran = threadClockNs(clockid_t((~unsigned(tid) << 3) | 6));
      if (ran >= 0) stopWatch.from.insert(tid, ran);
    }
  }
  return __real__Z18stopBackgroundWorki(budgetMs);
}

Q_COREAPP_STARTUP_FUNCTION(armProbe)

int main(int argc, char* argv[]) { return tavloProgramMain(argc, argv); }
