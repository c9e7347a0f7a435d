#pragma once

#include <QString>
#include <memory>

#include "utils/fdCloser.h"

class QLocalServer;
class TrayHandler;

// The single-instance guard: a start-up gate lock and an owner lock in a folder of the user's
// own, the instance socket a second start talks to, and the new instance's side of the elevated
// hand-off.
namespace SingleInstance {

// `id` with every character outside a safe set replaced by "_": ASCII letters, digits, "-", "."
// and "_" stay, so do non-ASCII letters and numbers.
QString sanitizedId(const QString& id);

// Sanitised application id + "-single-instance-" + the real uid + the build's instance suffix
// (+ the test suffix, when a test has set one).
QString instanceName();

// Lets a test keep its objects apart from a running program's. Never set by the program.
void setInstanceSuffixForTesting(const QString& suffix);

// The folder that holds the guard's lock files and sockets, one where only the real user can
// create anything, so no other user can squat a name and keep the program from starting (the
// shared /tmp is not such a place): $XDG_RUNTIME_DIR when it is the user's own folder (not a
// link, mode 0700), else "/tmp/tavlo-<uid>", made 0700 here and checked the same way. Either must
// leave room for the longest socket name (a hand-off endpoint). Decided once per process; empty,
// with one log record, when neither folder can be used.
QString instanceFolder();

// Lets a test decide the folder again after changing the environment. Never used by the program.
void forgetInstanceFolderForTesting();

// Full path of an instance object: the instance folder + "/" + name (+ suffix such as
// "-startup"); empty when there is no usable folder.
QString instancePath(const QString& nameWithSuffix);

// Opens instancePath(nameWithSuffix) (created 0600, no symlinks, close-on-exec, must be a regular
// file of the real user; handed to the real user when created elevated). The holder's
// descriptor is -1 when the file cannot be used.
FdHolder openInstanceLockFile(const QString& nameWithSuffix);

// Exclusive flock, retried every 25 ms until timeoutMs (0: one attempt).
bool lockWithTimeout(int fd, int timeoutMs);

enum NotifyResult { InstanceTold = 0, NoInstance = 1, Uncertain = 2 };
// Tells a running instance to show itself ("show\n"). Uncertain: the socket could be neither
// reached nor ruled out (time-out, denied access).
int notifyRunningInstance(const QString& name);

// True when `endpoint` is instancePath(name) + "-handoff-" followed by a plain, non-empty file
// name.
bool isValidHandoffEndpoint(const QString& endpoint, const QString& name);

inline constexpr int kHandoffWaitMs = 15000;

// The new instance's side of the elevated hand-off: needs CAP_NET_ADMIN, connects to the
// endpoint (waiting up to timeoutMs), requires the listener to be a process of the real user, and
// accepts only the exact line "accepted\n" arriving within timeoutMs. A session line that follows
// it within the same time is decoded into `session` (left empty without one).
bool waitForHandoff(const QString& endpoint, int timeoutMs = kHandoffWaitMs,
                    QByteArray* session = nullptr);

// The user-only instance server on instancePath(name), replacing a socket file left by a crashed
// instance; handed to the real user when elevated. Null after a failure (logged here).
std::unique_ptr<QLocalServer> createSingleInstanceServer(const QString& name);

// Starts the server's connection handling: every connection, whatever it sent, makes the tray
// object emit showWindowRequested once. Drains connections that arrived earlier at once.
void onInstanceConnection(TrayHandler* tray, QLocalServer* server);

}  // namespace SingleInstance
