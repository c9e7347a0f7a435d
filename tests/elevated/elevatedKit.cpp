/*
 * Sets up and watches a copy of the program that is marked with file capabilities and run as an
 * ordinary user. A Layout is made first and marked afterwards; UserHome gives the user's folders
 * and environment, and startAsUser drops root in the child just before the program starts. Child
 * and RootProperty undo in their destructors what they began. The rest looks at a running process
 * from outside, through /proc and through its encrypted log, which is read with the test key.
 * Setup steps report failure by returning false with a text in error.
 */
#include "elevatedKit.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>

#include "logCapture.h"
#include "platform/installationTrust.h"
#include "platform/privilege_linux.h"
#include "privateSystem.h"
#include "testEnvironment.h"

namespace ElevatedKit {
namespace {

// chmod is not subject to the umask, unlike the mode given to a newly created folder.
bool setMode(const QString& path, mode_t mode) {
  return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// A process that has ended gives an empty array, the same as an empty file.
QByteArray readProcFile(qint64 pid, const char* name) {
  QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Searches only these two folders, not the PATH, and gives an empty string when neither has it.
QString setcapPath() {
  return QStandardPaths::findExecutable(QStringLiteral("setcap"),
                                        {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

// Gives the first unmet condition as text, and an empty string when all four hold.
QString unavailableReason() {
  if (::geteuid() != 0)
    return QStringLiteral("marking a program with capabilities and running it as another user "
                          "needs root");
  if (!TestEnvironment::canActAsOtherUsers())
    return QString::fromLatin1(TestEnvironment::otherUsersSkipReason());
  if (setcapPath().isEmpty()) return QStringLiteral("setcap is not installed");
  if (qEnvironmentVariableIsEmpty("DISPLAY")) return QStringLiteral("no X display to run on");
  return QString();
}

Layout installedLayout() {
  const QString root = QStringLiteral(TAVLO_INSTALLED_LAYOUT);
  return {root, root + QStringLiteral("/bin/tavlo"), root + QStringLiteral("/lib/tavlo/singbox.so")};
}

bool Layout::make(QString* error) {
  if (!PrivateSystem::mountRootFolder(QStringLiteral(TAVLO_INSTALLED_LAYOUT_MOUNT), error))
    return false;
  // QFile::copy does not overwrite, so files left from an earlier run would make the copies below
  // fail.
  QDir(root).removeRecursively();
  const QString bin = root + QStringLiteral("/bin");
  const QString lib = root + QStringLiteral("/lib/tavlo");
  if (!QDir().mkpath(bin) || !QDir().mkpath(lib) ||
      !QFile::copy(QStringLiteral(TAVLO_INSTALLED_PROGRAM), program) ||
      !QFile::copy(QStringLiteral(TAVLO_CORE_LIBRARY), library)) {
    *error = QStringLiteral("cannot make the installed layout in ") + root;
    return false;
  }
  bool modes = setMode(program, 0755) && setMode(library, 0644);
  // mkpath leaves the modes to the umask, so each level is opened explicitly. After a first
  // failure the rest is skipped, and the error is set once at the end.
  for (const QString& folder : {root, bin, root + QStringLiteral("/lib"), lib})
    modes = modes && setMode(folder, 0755);
  // The user must reach it: every folder above it open to others.
  for (QString folder = QFileInfo(root).path(); modes && folder != u'/';
       folder = QFileInfo(folder).path()) {
    // Passing through a folder needs only the execute bit for others: 0711 will do, 0700 is
    // refused. These folders are checked but not changed.
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      *error = folder + QStringLiteral(" is closed to other users");
      return false;
    }
  }
  if (!modes) *error = QStringLiteral("cannot set the modes of the installed layout");
  return modes;
}

// A marked program checks where it runs from and gives its capabilities up elsewhere: the
// layout lies where an administrator installs, so the check must accept it.
QString Layout::refusal() const {
  const QString reason = InstallationTrust::refusalReason(program);
  return reason.isEmpty() ? QString()
                          : QStringLiteral("the grant refuses the installed layout: ") + reason;
}

// Must come after make, because the capabilities belong to the file and a fresh copy has none.
// "+ep" makes them permitted and effective, so they are active as soon as the program starts.
bool Layout::mark(QString* error) {
  QProcess setcap;
  // setcap explains a failure on its error channel; merged, that text ends up in the message
  // below.
  setcap.setProcessChannelMode(QProcess::MergedChannels);
  setcap.start(setcapPath(), {QStringLiteral("cap_net_admin,cap_net_bind_service=+ep"), program});
  if (setcap.waitForFinished(10000) && setcap.exitStatus() == QProcess::NormalExit &&
      setcap.exitCode() == 0)
    return true;
  *error = QStringLiteral("cannot set file capabilities here: ") +
           QString::fromLocal8Bit(setcap.readAll()).trimmed();
  return false;
}

bool UserHome::make(QString* error) {
  // Not in the build folder, which may lie anywhere and deep: a socket path has at most 107 bytes.
  dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tavlo-user-XXXXXX"));
  home = dir->filePath(QStringLiteral("home"));
  runtime = dir->filePath(QStringLiteral("runtime"));
  // QTemporaryDir opens its folder to the owner alone, which here is root. Without 0755 the user
  // could not reach the two folders inside.
  if (!dir->isValid() || !setMode(dir->path(), 0755) || !makeFolder(home) ||
      !makeFolder(runtime)) {
    *error = QStringLiteral("cannot make the user's home");
    return false;
  }
  return true;
}

// Only the last folder of the path gets the mode and the owner; parents that mkpath creates on the
// way stay root's.
bool UserHome::makeFolder(const QString& path, int mode) const {
  return QDir().mkpath(path) && setMode(path, mode_t(mode)) && giveToUser(path);
}

// lchown changes a symbolic link itself, not the file it points to.
bool UserHome::giveToUser(const QString& path) const {
  return ::lchown(QFile::encodeName(path).constData(), kUser, kGroup) == 0;
}

// Starts empty instead of from the test's own environment, so that only the display and the
// sanitizer options are carried over from root.
QProcessEnvironment UserHome::environment() const {
  QProcessEnvironment env;
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("USER"), QStringLiteral("nobody"));
  env.insert(QStringLiteral("LOGNAME"), QStringLiteral("nobody"));
  env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
  env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("DISPLAY"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
  env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
  // Debian's default for ordinary users: no sbin folder.
  env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
  // In the sanitizers' build the user's programs report (and leave out system libraries' leaks)
  // as the test itself does.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (qEnvironmentVariableIsSet(name))
      env.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
  return env;
}

// Returns without waiting for the start. asRoot, when given, runs in the child while it still has
// root's rights.
void startAsUser(QProcess& process, const QString& program, const QStringList& arguments,
                 const QProcessEnvironment& environment, const QString& folder, uid_t uid,
                 gid_t gid, const std::function<void()>& asRoot) {
  process.setProcessEnvironment(environment);
  process.setWorkingDirectory(folder);
  // Runs in the child between fork and exec. The process object keeps the function after this call
  // returns, hence the captures by value.
  process.setChildProcessModifier([uid, gid, asRoot] {
    if (asRoot) asRoot();
    // The user comes last, since changing the groups needs the rights that setuid gives up. If a
    // step fails the child ends with 99 instead of running the program as root.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
  });
  process.start(program, arguments);
}

QString startSessionBus(QProcess& daemon, const UserHome& user) {
  // Only errors are passed on; standard output stays readable here, as the address arrives on it.
  daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // With --nofork the daemon remains the direct child of this QProcess, so killing that process
  // ends the bus.
  startAsUser(
      daemon, QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
      {"--config-file=" + TestEnvironment::sourceDir() + "/tests/support/privateSessionBus.conf",
       "--address=unix:path=" + user.runtime + "/bus", "--nofork", "--print-address=1"},
      user.environment(), user.home);
  if (!daemon.waitForReadyRead(10000)) return {};
  return QString::fromLocal8Bit(daemon.readLine()).trimmed();
}

Child::~Child() {
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(10000);
  }
}

QString Child::firstLine(int timeoutMs) {
  // Start and output share one deadline: if starting takes 2 of 10 seconds, 8 are left for the
  // line.
  QDeadlineTimer deadline(timeoutMs);
  process.waitForStarted(int(deadline.remainingTime()));
  while (!process.canReadLine() && process.state() == QProcess::Running && !deadline.hasExpired())
    process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
  // After a timeout or an early end this gives whatever has arrived, perhaps a line without its
  // end or nothing.
  return QString::fromLocal8Bit(process.readLine()).trimmed();
}

bool RootProperty::set(const QString& name, const QString& value, QString* error) {
  const QString xprop = QStandardPaths::findExecutable(QStringLiteral("xprop"));
  if (xprop.isEmpty()) {
    *error = QStringLiteral("xprop is not installed");
    return false;
  }
  // Kept before the property is set, so that the destructor also removes it after a failure
  // further down. Without xprop the name stays empty and the destructor does nothing.
  m_name = name;
  if (QProcess::execute(xprop, {QStringLiteral("-root"), QStringLiteral("-f"), name,
                                QStringLiteral("8s"), QStringLiteral("-set"), name, value}) != 0) {
    *error = QStringLiteral("cannot set the root window's ") + name;
    return false;
  }
  // The holder, which stays connected, says what the property is now. (It starts after the set:
  // xprop cannot watch a property whose name the display does not know yet.)
  m_holder.process.start(xprop, {QStringLiteral("-root"), QStringLiteral("-spy"), name});
  const QString now = m_holder.firstLine(10000);
  // xprop prints the name and type around the value, as in NAME(STRING) = "value", so equality
  // would not hold.
  if (!now.contains(value)) {
    *error = QStringLiteral("the root window's %1 is not what was set: %2").arg(name, now);
    return false;
  }
  return true;
}

// The body runs before m_holder is destroyed, so the watching xprop is still connected while the
// property is removed.
RootProperty::~RootProperty() {
  if (!m_name.isEmpty())
    QProcess::execute(QStandardPaths::findExecutable(QStringLiteral("xprop")),
                      {QStringLiteral("-root"), QStringLiteral("-remove"), m_name});
}

QStringList recordsOf(const QString& home, qint64 pid) {
  QStringList files;
  // Without Hidden the search would not enter folders whose names begin with a dot.
  QDirIterator found(home, {QStringLiteral("log.txt.enc*")}, QDir::Files | QDir::Hidden,
                     QDirIterator::Subdirectories);
  while (found.hasNext()) files.append(found.next());
  // The older generation (".1") first.
  std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
    return a.endsWith(QLatin1String(".1")) && !b.endsWith(QLatin1String(".1"));
  });
  // The space and the bracket make the match exact: " pid=12]" is not found in a record of process
  // 123.
  const QString tag = QStringLiteral(" pid=%1]").arg(pid);
  QStringList messages;
  for (const QString& file : files) {
    for (const auto& record :
         LogDecryption::readLogFile(file, LogCapture::testSecretKey()).records) {
      if (record.message.contains(tag)) messages.append(record.message);
    }
  }
  return messages;
}

bool waitForRecord(const QString& home, qint64 pid, const QString& needle, int timeoutMs,
                   const QProcess* process) {
  // Each round reads and decrypts the logs again. When a process is given, its end stops the wait
  // early.
  bool seen = false;
  (void)QTest::qWaitFor(
      [&] {
        seen = !recordsOf(home, pid).filter(needle).isEmpty();
        return seen || (process && process->state() == QProcess::NotRunning);
      },
      timeoutMs);
  // Looks once more, because the process may write its record and end between the reading and the
  // check of its state.
  return seen || !recordsOf(home, pid).filter(needle).isEmpty();
}

// Shows the environment the process was started with. Entries end with a zero byte, so the split
// leaves an empty last piece, which is skipped.
QStringList environmentOf(qint64 pid) {
  QStringList entries;
  for (const QByteArray& entry : readProcFile(pid, "environ").split('\0'))
    if (!entry.isEmpty()) entries.append(QString::fromLocal8Bit(entry));
  return entries;
}

bool holdsNetAdmin(qint64 pid) { return Privilege::netAdminInStatus(readProcFile(pid, "status")); }

// The kernel gives these files to root when a process is not dumpable, as after starting with file
// capabilities, and otherwise to its effective user. A process that is gone gives uid_t(-1).
uid_t procFilesOwner(qint64 pid) {
  struct stat st {};
  const QByteArray path = QStringLiteral("/proc/%1/status").arg(pid).toLocal8Bit();
  return ::stat(path.constData(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// Searches at every depth, hidden folders included; an empty list means that no such file was
// found.
QStringList loadedMarkers(const QString& folder) {
  QStringList markers;
  QDirIterator found(folder, {QStringLiteral("*.loaded"), QStringLiteral("probe-loaded")},
                     QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (found.hasNext()) markers.append(found.next());
  return markers;
}

}  // namespace ElevatedKit
