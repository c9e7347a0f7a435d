#include "dns/systemDns.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace SystemDns {

namespace {

constexpr int kWaitStepMs = 100;
constexpr qint64 kStartDeadlineMs = 2999;
constexpr int kKillWaitMs = 1000;

}  // namespace

QString findSystemProgram(const QString& name) {
  // Never PATH: the helper runs as root and must not pick up a program a user put first.
  for (const QString& folder : {QStringLiteral("/usr/bin/"), QStringLiteral("/bin/")}) {
    const QString candidate = folder + name;
    if (QFileInfo(candidate).isExecutable()) {
      return candidate;
    }
  }
  return {};
}

CommandResult executeCommand(const Command& command, const std::atomic<bool>* cancel) {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  if (cancelled()) {
    return {};
  }
  const QString path = findSystemProgram(command.program);
  if (path.isEmpty()) {
    return {};
  }

  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (auto it = command.environment.cbegin(); it != command.environment.cend(); ++it) {
    environment.insert(it.key(), it.value());
  }
  process.setProcessEnvironment(environment);
  // Nothing reads standard error; discarding it keeps a chatty program from filling memory.
  process.setStandardErrorFile(QProcess::nullDevice());
  process.setProgram(path);
  process.setArguments(command.arguments);
  process.start(QIODevice::ReadWrite);

  const auto killAndWait = [&process] {
    process.kill();
    process.waitForFinished(kKillWaitMs);
  };

  QElapsedTimer startTimer;
  startTimer.start();
  while (process.state() == QProcess::Starting && !cancelled() &&
         startTimer.elapsed() <= kStartDeadlineMs) {
    process.waitForStarted(kWaitStepMs);
  }
  if (cancelled() || process.state() == QProcess::Starting) {
    killAndWait();
    return {};
  }
  if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
    return {};
  }

  QElapsedTimer runTimer;
  runTimer.start();
  while (process.state() != QProcess::NotRunning && !cancelled() &&
         runTimer.elapsed() < command.timeoutMs) {
    process.waitForFinished(kWaitStepMs);
    // Stop as soon as the cap is passed instead of buffering a runaway program's output until
    // the deadline; the result is the same failure either way.
    if (process.bytesAvailable() > kMaxCommandOutput) {
      killAndWait();
      return {};
    }
  }
  if (process.state() != QProcess::NotRunning) {
    CommandResult result;
    result.timedOut = !cancelled();
    killAndWait();
    return result;
  }

  const QByteArray output = process.readAllStandardOutput();
  if (output.size() > kMaxCommandOutput || process.exitStatus() == QProcess::CrashExit) {
    return {};
  }
  CommandResult result;
  result.exitCode = process.exitCode();
  result.standardOutput = output;
  return result;
}

}  // namespace SystemDns
