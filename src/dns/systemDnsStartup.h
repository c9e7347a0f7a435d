#pragma once

#include <QString>
#include <atomic>
#include <functional>

#include "dns/systemDns.h"

class QObject;

// The start-up flow: a read-only inspection on a worker thread, then, when a change is needed,
// the elevated helper run watched from a detached thread, and one diagnostic line.
namespace SystemDns {

using CancellableExecutor = std::function<CommandResult(const Command&, const std::atomic<bool>&)>;
using HelperOperation = std::function<int(const std::atomic<bool>&)>;

// The helper run's limit before it counts as still running (exit code -2).
inline constexpr int kHelperLimitMs = 120000;
inline constexpr int kHelperStillRunning = -2;

// Runs the read-only evaluation on a worker thread and calls `callback` on the context's thread.
// Cancelled (and waited for) at application quit or when the context goes; then no callback.
void inspectAsync(Platform platform, CancellableExecutor executor, QObject* context,
                  std::function<void(const Result&)> callback);

// Runs `operation` on a detached thread and polls every 100 ms; calls `callback` with its code,
// or with -2 once `limitMs` has passed. No callback after quit or when the context goes.
void monitorHelperAsync(QObject* context, HelperOperation operation,
                        std::function<void(int)> callback, int limitMs);

// Starts `programPath` with "--configure-system-dns": directly when running as root, otherwise
// through /usr/bin/pkexec (or /bin/pkexec); returns its exit status, -1 when it could not run.
HelperOperation nativeHelperOperation(const QString& programPath);

// As nativeHelperOperation with an explicit launcher (empty when there is none); the program
// path itself is started directly when `asRoot`.
HelperOperation helperOperation(const QString& launcher, const QString& programPath, bool asRoot);

// Runs the helper for a start-up inspection that needs a change and logs its outcome.
void monitorHelper(QObject* context, const QString& programPath, const Result& preInspection);

Result resultFromHelperExit(int exitCode);

// Writes the "startup_system_dns" line.
void logStartupSystemDns(const Result& result, int helperExit, bool helperExitReported,
                         int preInspected, bool preInspectedReported);

// The "startup_system_dns" text without the "[Network][DNS]: " prefix (for tests).
QString startupSystemDnsJson(const Result& result, int helperExit, bool helperExitReported,
                             int preInspected, bool preInspectedReported);

// The start-up decision for an inspection result: a line, or the helper run for `programPath`.
void handleStartupInspection(QObject* context, const QString& programPath, const Result& result);

}  // namespace SystemDns
