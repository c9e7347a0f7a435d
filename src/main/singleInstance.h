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

// The folder that holds the guard's lock files and sockets, one where only the real user (or
// root) can create anything, so no other user can squat a name and keep the program from
// starting (the shared /tmp is not such a place). Each candidate must be a folder of the real
// user, mode 0700, not a link, in folders that are root's or the user's and that nobody else may
// change (but for sticky ones such as /tmp), with room for the longest socket name (a hand-off
// endpoint): $XDG_RUNTIME_DIR; else a folder an earlier start made in the user's cache folder
// (below); else "/tmp/tavlo-<uid>", made 0700 here; else, when that name is taken by something
// that is not the user's, "<cache>/tavlo/guard-<host name>" in the user's cache folder
// ($XDG_CACHE_HOME, else $HOME/.cache), made 0700 here, with one log record saying why. The
// path is returned with the links above it resolved. Decided once per process, with the real
// user's file rights in an elevated run, so that the elevated run and the ordinary one find the
// same folder; empty, with one log record, when no candidate can be used.
QString instanceFolder();

// Lets a test decide the folder again after changing the environment. Never used by the program.
void forgetInstanceFolderForTesting();

// Lets a test put the folder normally made in /tmp in `folder` instead ("" for /tmp again), so
// it can take that name without touching the machine's /tmp. Never used by the program.
void setSharedTempFolderForTesting(const QString& folder);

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
// instance; handed to the real user when elevated. Null after a failure (logged here). A path
// longer than a socket address holds is bound through its folder's descriptor: the server's
// fullServerName() is then empty, and the server's name is instancePath(name).
std::unique_ptr<QLocalServer> createSingleInstanceServer(const QString& name);

// Starts the server's connection handling: every connection, whatever it sent, makes the tray
// object emit showWindowRequested once. Drains connections that arrived earlier at once.
void onInstanceConnection(TrayHandler* tray, QLocalServer* server);

}  // namespace SingleInstance
