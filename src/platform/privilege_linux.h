#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "platform/installationTrust.h"

// Linux capability test and elevation for tunnel mode: the program gives its own file the
// network capabilities through setcap run as root, then restarts itself and hands over to the
// new, capable instance. Every function runs on the GUI thread.
namespace Privilege {

// True when the effective user is root or the effective capability set of this thread holds
// CAP_NET_ADMIN (bit 12 of "CapEff:" in /proc/thread-self/status); false when unreadable.
bool hasNetAdminCapability();

// The capability test on a given status text (the contents of /proc/<pid>/status).
bool netAdminInStatus(const QByteArray& statusText);

// The reason code of a grant refused because somebody other than root could change what the
// capability-marked program loads (see installationRefusal).
inline constexpr char kUntrustedInstallationReason[] = "tunnel_installation_untrusted";

// The program's own file (QCoreApplication::applicationFilePath): the file given the
// capabilities.
QString programFile();

// Why giving `programPath` the capabilities would be unsafe: it, its run-path folders, the
// proxy-core library the loader would find and every folder above them must be root's and
// writable by nobody else. Empty when the grant may go ahead.
QString installationRefusal(const QString& programPath);

// True when pkexec or sudo is installed; an askpass program does not matter.
bool canElevate();

// Full path of the first graphical password prompt found on the PATH; null when none is.
QString findAskpassHelper();

// setcap is looked up on the PATH, then in /usr/sbin and /sbin.
// Gives `targetPath` the file capabilities through pkexec, then sudo with an askpass program,
// then sudo on a terminal. Blocks until the tools end; true when one attempt succeeded. Refuses
// without running any tool when installationRefusal(targetPath) names a problem.
bool runSetcapElevated(const QString& targetPath);

// Gives the program file the capabilities through "sudo -kS" with the password the user typed
// (sent only on sudo's standard input), then restarts. False when the capabilities were not
// set (also, without running sudo, when the installation is refused), otherwise the result of
// restartForCapabilities().
bool requestElevationWithPassword(const QString& password);

// Starts the program again with "--tun-enabled" and a hand-off endpoint, waits (nested event
// loop, at most 15000 ms) until the new instance took the acknowledgement, then asks the
// application to quit. True when the acknowledgement was delivered.
bool restartForCapabilities();

// What goes with the acknowledgement to the new instance, on the line after "accepted\n":
// kHandoffSessionPrefix, the payload in base64 and "\n" (nothing when the source gives nothing).
// The entry hands the signed-in session over this way, so the restarted run needs no secret
// service to stay signed in. Only the instance started by the restart receives it.
inline constexpr char kHandoffSessionPrefix[] = "session ";
void setHandoffPayloadSource(std::function<QByteArray()> source);

// ---- Test seams; never called by the program ----

// Tests run as root; this lets them play a process with or without the capability.
// std::nullopt restores the real check.
void setNetAdminCapabilityForTesting(std::optional<bool> value);

// Directories searched for pkexec, sudo, setcap and the askpass programs in place of the
// user's PATH. std::nullopt restores the PATH.
void setSearchPathForTesting(std::optional<QStringList> directories);

// The system folders searched for setcap after the PATH ("/usr/sbin", "/sbin"); an empty list
// searches none. std::nullopt restores them.
void setSystemToolFoldersForTesting(std::optional<QStringList> folders);

// The owner taken for root and the folder where the installation check stops walking up, for a
// test's temporary tree. std::nullopt restores root and "/".
void setTrustedTreeForTesting(std::optional<InstallationTrust::Tree> tree);

// The program file checked and given the capabilities in place of the application's own file.
// Empty restores it.
void setProgramFileForTesting(const QString& path);

// The program the restart starts in place of the application's own file. Empty restores it.
void setRestartProgramForTesting(const QString& program);

// Shorter limits for the password run (start and finish) and the hand-off wait.
// 0 restores the product value.
void setTimeoutsForTesting(int passwordRunMs, int handoffWaitMs);

// Process id of the instance the last successful restart started (0 before).
qint64 lastRestartPidForTesting();

// State of one hand-off wait of restartForCapabilities.
struct HandoffWait;

// Answers one waiting connection of the hand-off server with "accepted\n".
void acknowledgeHandoff(HandoffWait& wait);

}  // namespace Privilege
