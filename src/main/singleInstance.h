#pragma once

#include <QString>
#include <memory>

#include "utils/fdCloser.h"

class QLocalServer;
class TrayHandler;

// The single-instance guard: a start-up gate lock and an owner lock under /tmp, the instance
// socket a second start talks to, and the new instance's side of the elevated hand-off.
namespace SingleInstance {

// `id` with every character outside a safe set replaced by "_": ASCII letters, digits, "-", "."
// and "_" stay, so do non-ASCII letters and numbers.
QString sanitizedId(const QString& id);

// Sanitised application id + "-single-instance-" + the real uid + the build's instance suffix
// (+ the test suffix, when a test has set one).
QString instanceName();

// Lets a test keep its objects apart from a running program's. Never set by the program.
void setInstanceSuffixForTesting(const QString& suffix);

// Full path of an instance object: "/tmp/" + name (+ suffix such as "-startup").
QString instancePath(const QString& nameWithSuffix);

// Opens "/tmp/" + nameWithSuffix (created 0600, no symlinks, close-on-exec, must be a regular
// file of the real user; handed to the real user when created elevated). The holder's
// descriptor is -1 when the file cannot be used.
FdHolder openInstanceLockFile(const QString& nameWithSuffix);

// Exclusive flock, retried every 25 ms until timeoutMs (0: one attempt).
bool lockWithTimeout(int fd, int timeoutMs);

enum NotifyResult { InstanceTold = 0, NoInstance = 1, Uncertain = 2 };
// Tells a running instance to show itself ("show\n"). Uncertain: the socket could be neither
// reached nor ruled out (time-out, denied access).
int notifyRunningInstance(const QString& name);

// True when `endpoint` is "/tmp/" + name + "-handoff-" followed by a plain, non-empty file name.
bool isValidHandoffEndpoint(const QString& endpoint, const QString& name);

inline constexpr int kHandoffWaitMs = 15000;

// The new instance's side of the elevated hand-off: needs CAP_NET_ADMIN, connects to the
// endpoint (waiting up to timeoutMs), requires the listener to be a process of the real user, and
// accepts only the exact line "accepted\n" arriving within timeoutMs. A session line that follows
// it within the same time is decoded into `session` (left empty without one).
bool waitForHandoff(const QString& endpoint, int timeoutMs = kHandoffWaitMs,
                    QByteArray* session = nullptr);

// The user-only instance server on "/tmp/" + name, replacing a socket file left by a crashed
// instance; handed to the real user when elevated. Null after a failure (logged here).
std::unique_ptr<QLocalServer> createSingleInstanceServer(const QString& name);

// Starts the server's connection handling: every connection, whatever it sent, makes the tray
// object emit showWindowRequested once. Drains connections that arrived earlier at once.
void onInstanceConnection(TrayHandler* tray, QLocalServer* server);

}  // namespace SingleInstance
