#pragma once

#include <sys/types.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// What the tests of the capability-marked program share: the installed layout, the program given
// the capabilities, an ordinary user's home, starting programs as that user and reading what the
// program sealed in its logs. Only root can mark a file and switch users: where that is not
// possible, unavailableReason() says why and the rows skip.
namespace ElevatedKit {

// The ordinary user of the rows (nobody).
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// Why the capability-marked rows cannot run here, or "" when they can.
QString unavailableReason();

// setcap, in the system folders.
QString setcapPath();

// The installed layout: <layout>/bin/tavlo (the program with the layout's absolute run path) and
// <layout>/lib/tavlo/singbox.so, root's, folders and the program 0755, the library 0644, as the
// system administrator leaves them, in a tmpfs of root's that make() mounts for this test alone
// (a folder of the system's, so the grant accepts the place whatever the clone's path). make()
// builds it afresh; refusal() is the grant's installation check of it, which must pass (a refusal
// is the check's fault, and fails the test); mark() gives the program the capabilities the grant
// gives it, and fails (the rows then skip) where this machine cannot set file capabilities.
struct Layout {
  QString root;
  QString program;
  QString library;
  bool make(QString* error);
  QString refusal() const;
  bool mark(QString* error);
};
Layout installedLayout();

// A home of the ordinary user: <home> (0700) and a runtime folder (0700), both the user's, in a
// folder of root's (0755) directly in /tmp, whatever the build's path: every folder above the
// runtime folder is root's, as above /run/user/<uid>, and a socket in it has a short path.
// `environment` is what a desktop session would give a program of that user (display, runtime
// folder, user, language, Debian's PATH for ordinary users).
struct UserHome {
  std::unique_ptr<QTemporaryDir> dir;
  QString home;
  QString runtime;
  bool make(QString* error);
  QProcessEnvironment environment() const;
  // Makes `path` (a folder below the home) and gives it to the user.
  bool makeFolder(const QString& path, int mode = 0700) const;
  bool giveToUser(const QString& path) const;
};

// Starts `program` as the ordinary user (or the user `uid`, group `gid`; no supplementary
// groups), its working folder `folder`. `asRoot`, when given, runs in the child before it becomes
// the user (what the user's launcher hands the program: limits, descriptors); it may call only
// what is safe after fork().
void startAsUser(QProcess& process, const QString& program, const QStringList& arguments,
                 const QProcessEnvironment& environment, const QString& folder, uid_t uid = kUser,
                 gid_t gid = kGroup, const std::function<void()>& asRoot = {});

// The user's session bus at $XDG_RUNTIME_DIR/bus, as a desktop session has it (without one,
// libdbus would start a bus of its own), run by `daemon`. Returns its address, or "" when it did
// not start.
QString startSessionBus(QProcess& daemon, const UserHome& user);

// A child process that ends with its owner.
struct Child {
  QProcess process;
  ~Child();
  // The first line the child prints (waiting up to timeoutMs), trimmed.
  QString firstLine(int timeoutMs);
};

// A property of the test display's root window, set while this lives. An X client stays
// connected meanwhile: a display whose last client leaves resets and forgets its properties.
class RootProperty {
 public:
  bool set(const QString& name, const QString& value, QString* error);
  ~RootProperty();

 private:
  Child m_holder;
  QString m_name;
};

// The messages of the program's app log below `home`, of the process `pid` only.
QStringList recordsOf(const QString& home, qint64 pid);
// Waits until a record of `pid` below `home` contains `needle`, or the process ended, or the time
// is up. True when the record came.
bool waitForRecord(const QString& home, qint64 pid, const QString& needle, int timeoutMs,
                   const QProcess* process = nullptr);

// "NAME=value" entries of /proc/<pid>/environ: the environment the process started with.
QStringList environmentOf(qint64 pid);
// True when /proc/<pid>/status shows CAP_NET_ADMIN in the effective set.
bool holdsNetAdmin(qint64 pid);
// The owner of /proc/<pid>/status: the process's user while it is dumpable, root's once not.
uid_t procFilesOwner(qint64 pid);
// Files below `folder` whose name ends in ".loaded": what the planted objects left.
QStringList loadedMarkers(const QString& folder);

}  // namespace ElevatedKit
