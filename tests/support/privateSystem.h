#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>

// What a test running as root changes of the machine, only in a mount namespace of its own: a
// folder of root's where the installation-trust check accepts it, and user accounts the machine
// may not have. Nothing leaves the test process and its children; everything goes with them, and
// the machine and tests running beside it never see it.
namespace PrivateSystem {

// Moves this thread (and the processes it starts from now on) into a mount namespace of its own,
// nothing in it shared with the namespace it came from. Once per process; needs root.
bool enter(QString* error);

// Mounts a fresh tmpfs of root's, mode 0755, at `folder` (a folder of the system's that exists):
// whatever lay there is hidden from this process only. Enters the namespace first.
bool mountRootFolder(const QString& folder, QString* error);

// Shows the files of `extra` (a folder of root's) in the system folder `folder` as well, over
// what lies there (a read-only overlay), to this process only: a program the system does not
// have, where a run with capabilities looks for it. Enters the namespace first.
bool overlayFolder(const QString& folder, const QString& extra, QString* error);

// A user account of the test.
struct User {
  QString name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The accounts `names`: those the machine has as they are; the others added, with a group of
// their own each, to copies of /etc/passwd and /etc/group that replace them in this namespace
// (ids the machine does not use). Enters the namespace first.
bool users(const QStringList& names, QList<User>* found, QString* error);

}  // namespace PrivateSystem
