#pragma once

#include <QString>

#include "utils/fdCloser.h"

// The single-instance guard: a start-up gate lock and an owner lock under /tmp, and the instance
// socket a second start talks to.
namespace SingleInstance {

// Application id (characters outside a safe set replaced by "_") + "-single-instance-" + the
// real uid + the build's instance suffix.
QString instanceName();

// Full path of an instance object: "/tmp/" + name (+ suffix such as "-startup").
QString instancePath(const QString& nameWithSuffix);

// Opens "/tmp/" + nameWithSuffix (created 0600, no symlinks, close-on-exec, must be a regular
// file of the real user). The holder's descriptor is -1 when the file cannot be used.
FdHolder openInstanceLockFile(const QString& nameWithSuffix);

// Exclusive flock, retried every 25 ms until timeoutMs (0: one attempt).
bool lockWithTimeout(int fd, int timeoutMs);

enum NotifyResult { InstanceTold = 0, NoInstance = 1, Uncertain = 2 };
// Tells a running instance to show itself ("show\n").
int notifyRunningInstance(const QString& name);

// True when `endpoint` is "/tmp/" + name + "-handoff-" followed by a plain, non-empty file name.
bool isValidHandoffEndpoint(const QString& endpoint, const QString& name);

// The new instance's side of the elevated hand-off: needs CAP_NET_ADMIN, connects to the
// endpoint and accepts only the exact line "accepted\n" within 15 s.
bool waitForHandoff(const QString& endpoint);

}  // namespace SingleInstance
