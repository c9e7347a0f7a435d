/*
 * Inspects the system's DNS on a worker thread and, when a change is needed, runs the program
 * again as an elevated helper and logs its exit status as one line. configureOnStartup starts
 * inspectAsync, whose callback passes the result to handleStartupInspection; that logs at once or
 * goes on through monitorHelper to monitorHelperAsync. Both asynchronous steps hang a holder
 * object on the caller's context, and losing the context or quitting sets a shared atomic flag
 * that suppresses the callback. The inspection thread is waited for, while the helper's thread is
 * detached and owns its state jointly with the poll timer.
 */
#include "dns/systemDnsStartup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMessageLogger>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "buildConfig.h"
#include "dns/systemDnsNetworkManager.h"
#include "logger/diagnostics.h"
#include "utils/signalStack.h"

namespace SystemDns {

namespace {

constexpr char kHelperArgument[] = "--configure-system-dns";
constexpr int kPollIntervalMs = 100;

// Held by shared_ptr from both the detached thread and the timer, so it outlives whichever ends
// first. exitCode keeps -1 when no thread could be started.
struct HelperState {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::atomic<int> exitCode{-1};
};

// A negative count means "not known" and is logged as null; 0 states that there were none.
Result helperResult(const char* status, const char* detail, int inspected, int changed) {
  Result result;
  result.status = QString::fromLatin1(status);
  result.detail = QString::fromLatin1(detail);
  result.inspected = inspected;
  result.changed = changed;
  return result;
}

}  // namespace

void inspectAsync(Platform platform, CancellableExecutor executor, QObject* context,
                  std::function<void(const Result&)> callback) {
  if (context == nullptr) {
    return;
  }
  auto* holder = new QObject(context);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<Result>();

  QThread* worker = QThread::create([platform, executor, cancelled, result] {
    useAlternateSignalStack();
    // evaluateAdapters takes an executor without a cancel parameter, so this wrapper binds the
    // flag and also hands it to the command in progress.
    const CommandExecutor guarded = [executor, cancelled](const Command& command) {
      // Commands not yet started are skipped once the application is quitting.
      if (cancelled->load()) {
        return CommandResult{};
      }
      return executor(command, *cancelled);
    };
    *result = evaluateAdapters(platform, guarded, false);
  });
  worker->setParent(holder);

  // Runs before the holder's children go, so the worker is never destroyed while running.
  const auto stop = [cancelled, worker] {
    cancelled->store(true);
    worker->wait();
  };
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QObject::connect(app, &QCoreApplication::aboutToQuit, holder, stop);
  }
  // Also runs after a normal finish, when the holder is deleted: finished is emitted from the
  // worker just before it ends, and the wait covers that gap.
  QObject::connect(holder, &QObject::destroyed, stop);

  const QPointer<QObject> guard(holder);
  // The holder as receiver moves this call from the worker to the holder's thread. The result
  // needs no lock, since the worker wrote it before emitting finished. The callback may delete the
  // context and the holder with it, so the guard is tested again afterwards.
  QObject::connect(worker, &QThread::finished, holder,
                   [guard, cancelled, result, callback = std::move(callback)] {
                     if (!cancelled->load() && callback) {
                       callback(*result);
                     }
                     if (guard) {
                       guard->deleteLater();
                     }
                   });
  worker->start();
}

void monitorHelperAsync(QObject* context, HelperOperation operation,
                        std::function<void(int)> callback, int limitMs) {
  if (context == nullptr) {
    return;
  }
  auto state = std::make_shared<HelperState>();
  auto* holder = new QObject(context);
  const auto cancel = [state] { state->cancelled.store(true); };
  QObject::connect(holder, &QObject::destroyed, cancel);
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QObject::connect(app, &QCoreApplication::aboutToQuit, holder, cancel);
  }

  try {
    // Detached on purpose: a helper still waiting for authorisation must not hold up quit.
    std::thread([state, operation = std::move(operation)] {
      useAlternateSignalStack();
      int code = -1;
      if (!state->cancelled.load() && operation) {
        // An exception leaving a std::thread function would terminate the process, so it becomes
        // -1, the same code as an empty operation.
        try {
          code = operation(state->cancelled);
        } catch (...) {
          code = -1;
        }
      }
      // The code goes in before done: a poll that sees done true is then sure to read the final
      // code.
      state->exitCode.store(code);
      state->done.store(true);
    }).detach();
  } catch (const std::system_error&) {
    // With no thread to report, done is set here and the first poll delivers the initial -1.
    state->done.store(true);
  }

  auto* timer = new QTimer(holder);
  auto elapsed = std::make_shared<QElapsedTimer>();
  elapsed->start();
  const QPointer<QObject> guard(holder);
  QObject::connect(timer, &QTimer::timeout, holder,
                   [guard, timer, state, elapsed, limitMs, callback = std::move(callback)] {
                     // Cancellation comes first, so a helper that has finished is still not
                     // reported after quit.
                     if (state->cancelled.load()) {
                       timer->stop();
                       guard->deleteLater();
                       return;
                     }
                     // done is tested before the limit, so a code that arrived just before a late
                     // poll wins over the timeout. With a limit of 120000, the first poll at or
                     // after 120 s without a code reports -2; the helper itself is not stopped.
                     int code = kHelperStillRunning;
                     if (state->done.load()) {
                       code = state->exitCode.load();
                     } else if (elapsed->elapsed() < limitMs) {
                       return;
                     }
                     // Stopped before the callback, which could otherwise be entered again if it
                     // ran an event loop.
                     timer->stop();
                     if (callback) {
                       callback(code);
                     }
                     if (guard) {
                       guard->deleteLater();
                     }
                   });
  timer->start(kPollIntervalMs);
}

HelperOperation helperOperation(const QString& launcher, const QString& programPath, bool asRoot) {
  // Converted before fork: the child calls nothing but execl and _exit.
  const QByteArray launcherBytes = launcher.toLocal8Bit();
  const QByteArray programBytes = programPath.toLocal8Bit();
  return [launcherBytes, programBytes, asRoot](const std::atomic<bool>& cancel) -> int {
    // Cancelling counts only up to here; once the child exists, waitpid blocks until it ends. An
    // empty launcher gives -1 even when asRoot is set.
    if (launcherBytes.isEmpty() || cancel.load()) {
      return -1;
    }
    const char* const launcherPath = launcherBytes.constData();
    const char* const program = programBytes.constData();
    const pid_t pid = ::fork();
    // execl returns only on failure. _exit then leaves without running the exit handlers or
    // flushing the buffers copied from the parent, and 127 ends up as "helper_failed".
    if (pid == 0) {
      if (asRoot) {
        ::execl(program, program, kHelperArgument, static_cast<char*>(nullptr));
      } else {
        ::execl(launcherPath, launcherPath, program, kHelperArgument, static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    if (pid < 0) {
      return -1;
    }
    int status = 0;
    // A signal may interrupt the wait while the child still runs, so EINTR waits again.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        return -1;
      }
    }
    // A child killed by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
}

HelperOperation nativeHelperOperation(const QString& programPath) {
  const bool asRoot = ::geteuid() == 0;
  // As root the launcher is never executed, but it must not be empty or the operation would refuse
  // to start, so the program path fills it.
  const QString launcher = asRoot ? programPath : findSystemProgram(QStringLiteral("pkexec"));
  return helperOperation(launcher, programPath, asRoot);
}

void monitorHelper(QObject* context, const QString& programPath, const Result& preInspection) {
  HelperOperation operation = nativeHelperOperation(programPath);
  auto callback = [preInspection](int exitCode) {
    // For -2 there is no exit status yet, so helperExit is left out of the line. The adapter count
    // comes from the earlier inspection because an exit code cannot carry it.
    logStartupSystemDns(resultFromHelperExit(exitCode), exitCode, exitCode != kHelperStillRunning,
                        preInspection.inspected, true);
  };
  monitorHelperAsync(context, std::move(operation), std::move(callback), kHelperLimitMs);
}

// pkexec itself returns 126 when the user dismisses its dialog, hence the shared result with 5.
// Codes without a case, such as -1 and 127, become "helper_failed".
Result resultFromHelperExit(int exitCode) {
  switch (exitCode) {
    case 0:
      return helperResult("configured", "", -1, -1);
    case 2:
      return helperResult("unsupported", "", -1, 0);
    case 3:
      return helperResult("failed", "system_dns_inspection_failed", -1, 0);
    case 4:
      return helperResult("partial_failure", "apply_failed_rollback_incomplete_or_external_change",
                          -1, -1);
    case 5:
    case 126:
      return helperResult("app_dns_fallback", "authorization_cancelled", -1, 0);
    case 6:
      return helperResult("app_dns_fallback", "helper_already_running", -1, -1);
    case 7:
      return helperResult("failed", "apply_failed_previous_settings_restored", -1, 0);
    case 8:
      return helperResult("already_configured", "", -1, 0);
    case 9:
      return helperResult("no_active_adapter", "", 0, 0);
    case 10:
      return helperResult("app_dns_fallback", "configured_resolvers_unreachable", 0, 0);
    case kHelperStillRunning:
      return helperResult("app_dns_fallback", "helper_still_running", -1, -1);
    default:
      return helperResult("app_dns_fallback", "helper_failed", -1, -1);
  }
}

QString startupSystemDnsJson(const Result& result, int helperExit, bool helperExitReported,
                             int preInspected, bool preInspectedReported) {
  // Unknown counts keep their key with a null value: exit code 7 gives "inspected":null and
  // "changed":0. The two optional fields below are omitted instead.
  const auto count = [](int value) { return value < 0 ? QJsonValue() : QJsonValue(value); };
  QJsonObject fields{
      {QStringLiteral("event"), QStringLiteral("startup_system_dns")},
      {QStringLiteral("outcome"), result.status},
      {QStringLiteral("detail"), result.detail},
      {QStringLiteral("inspected"), count(result.inspected)},
      {QStringLiteral("changed"), count(result.changed)},
  };
  if (helperExitReported) {
    fields.insert(QStringLiteral("helperExit"), helperExit);
  }
  if (preInspectedReported) {
    fields.insert(QStringLiteral("preInspected"), preInspected);
  }
  return diagnosticJson(fields);
}

void logStartupSystemDns(const Result& result, int helperExit, bool helperExitReported,
                         int preInspected, bool preInspectedReported) {
  // noquote keeps QDebug from wrapping the text in quotes and escaping those inside the JSON.
  QMessageLogger(nullptr, 0, nullptr).info().noquote()
      << logPrefix(u"Network", u"DNS") + startupSystemDnsJson(result, helperExit,
                                                              helperExitReported, preInspected,
                                                              preInspectedReported);
}

void handleStartupInspection(QObject* context, const QString& programPath, const Result& result) {
  // The context may have gone while the inspection ran; the guard in configureOnStartup then
  // yields null.
  if (context == nullptr) {
    return;
  }
  if (!result.changeNeeded) {
    logStartupSystemDns(result, 0, false, 0, false);
    return;
  }
  monitorHelper(context, programPath, result);
}

void configureOnStartup(QObject* context) {
  // The flow changes the machine's DNS: development builds turn it off.
  if (!BuildConfig::kStartupSystemDns) {
    return;
  }
  static std::atomic<bool> started{false};
  // exchange tests and sets in one step, so of several calls, even from different threads, one
  // goes on. The flag is not cleared, whatever the outcome.
  if (started.exchange(true)) {
    return;
  }
  const QString programPath = QCoreApplication::applicationFilePath();
  CancellableExecutor executor = [](const Command& command, const std::atomic<bool>& cancel) {
    return executeCommand(command, &cancel);
  };
  const QPointer<QObject> guard(context);
  inspectAsync(Platform::Linux, std::move(executor), context,
               [guard, programPath](const Result& result) {
                 handleStartupInspection(guard.data(), programPath, result);
               });
}

}  // namespace SystemDns
