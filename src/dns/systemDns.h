#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

class QObject;

// Inspection and configuration of the machine's DNS through NetworkManager: the records shared
// across the engine, the one routine that runs outside programs, and the two faces the entry calls
// (the one-time start-up check and the "--configure-system-dns" helper run).
namespace SystemDns {

enum class Platform : int { Windows = 0, Linux = 1, Unsupported = 2 };

struct Command {
  QString program;  // bare name, looked up only in /usr/bin and /bin
  QStringList arguments;
  QMap<QString, QString> environment;  // set on top of a copy of the caller's environment
  int timeoutMs = 15000;
};

struct CommandResult {
  int exitCode = -1;  // -1 whenever the program did not run to a normal exit
  QByteArray standardOutput;
  bool timedOut = false;

  bool succeeded() const { return exitCode == 0 && !timedOut; }
};

using CommandExecutor = std::function<CommandResult(const Command&)>;

struct Result {
  QString status;
  QString detail;
  int inspected = 0;  // -1: not reported (rebuilt from a helper exit code)
  int changed = 0;    // -1: not reported
  bool changeNeeded = false;
};

// Output beyond this many bytes makes a command fail.
inline constexpr qint64 kMaxCommandOutput = 1048576;

// Runs `command` without a shell on the calling thread, bounded by a start deadline, the run
// deadline, the output cap and `cancel` (may be null; polled every 100 ms).
CommandResult executeCommand(const Command& command, const std::atomic<bool>* cancel);

// "/usr/bin/<name>" or "/bin/<name>", whichever is executable first; empty otherwise.
QString findSystemProgram(const QString& name);

// Starts the one-time background check of the system DNS with `context` and returns at once.
// Does nothing when the build turns the start-up flow off.
void configureOnStartup(QObject* context);

// The whole "--configure-system-dns" run under a bare core application; returns the exit code.
int configureSystemDnsHelper();

}  // namespace SystemDns
