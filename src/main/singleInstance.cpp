#include "main/singleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSysInfo>
#include <QThread>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/trayHandler.h"
#include "buildConfig.h"
#include "logger/appDebugStream.h"
#include "platform/privilege_linux.h"
#include "utils/appIdentity.h"
#include "utils/localSocketPath.h"

namespace SingleInstance {

namespace {

constexpr int kLockRetryMs = 25;
constexpr int kNotifyWaitMs = 250;
// Longer than any session line of the hand-off.
constexpr qint64 kHandoffLineLimit = 64 * 1024;
constexpr char kHandoffInfix[] = "-handoff-";
// The restarting instance ends its hand-off endpoint with a UUID without braces: the longest name
// the folder must hold.
constexpr int kHandoffIdLength = 36;

bool runsElevated() { return ::geteuid() != ::getuid(); }

bool peerIsRealUser(int fd) {
  struct ucred peer {};
  socklen_t length = sizeof(peer);
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         length == sizeof(peer) && peer.uid == ::getuid();
}

QString& testSuffix() {
  static QString suffix;
  return suffix;
}

QString& sharedTemp() {
  static QString folder = QStringLiteral("/tmp");
  return folder;
}

std::optional<QString>& decidedFolder() {
  static std::optional<QString> folder;
  return folder;
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// In a run elevated to another user id, the guard's folder is looked for and made with the real
// user's own file rights: the elevated run then finds what the ordinary run finds (so both
// compute the same folder), and makes nothing the user could not. These ids belong to the
// calling thread only.
class UserFileRights {
 public:
  UserFileRights() {
    if (!runsElevated()) {
      return;
    }
    m_active = true;
    m_gid = ::setfsgid(::getgid());
    m_uid = ::setfsuid(::getuid());
    // Each call returns the id before it: asking again tells whether the change took.
    m_held = int(::setfsuid(::getuid())) == int(::getuid()) &&
             int(::setfsgid(::getgid())) == int(::getgid());
  }
  ~UserFileRights() {
    if (m_active) {
      ::setfsuid(m_uid);
      ::setfsgid(m_gid);
    }
  }
  UserFileRights(const UserFileRights&) = delete;
  UserFileRights& operator=(const UserFileRights&) = delete;
  bool held() const { return !m_active || m_held; }

 private:
  bool m_active = false;
  bool m_held = false;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
};

// Why `path` cannot hold the guard's objects, or "" when it can: it must be a folder of the real
// user that nobody else may enter (so nobody else can have put anything in it), not reached
// through a link at its end.
QString folderProblem(const QString& path) {
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno == ELOOP || errno == ENOTDIR ? QStringLiteral("is not a folder (or is a link)")
                                              : errnoText();
  }
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!statted || st.st_uid != ::getuid()) {
    return QStringLiteral("is not the user's own folder");
  }
  if ((st.st_mode & 0777) != 0700) {
    return QStringLiteral("has mode %1, not 0700").arg(st.st_mode & 07777, 4, 8, QChar(u'0'));
  }
  return QString();
}

// In a user namespace that maps only some user ids (a sandbox, or a test run of an ordinary
// user), the owner of a folder outside the map, root's "/" among them, shows as the kernel's
// overflow id: there, that id counts as root, as nothing better can be known. Not in the
// machine's own namespace, where it is the user nobody.
bool unmappedOwner(uid_t owner) {
  static const std::optional<uid_t> overflow = []() -> std::optional<uid_t> {
    QFile map(QStringLiteral("/proc/self/uid_map"));
    if (!map.open(QIODevice::ReadOnly) ||
        map.readAll().simplified() == QByteArrayLiteral("0 0 4294967295")) {
      return std::nullopt;
    }
    QFile id(QStringLiteral("/proc/sys/kernel/overflowuid"));
    bool read = false;
    const uint value = id.open(QIODevice::ReadOnly) ? id.readAll().trimmed().toUInt(&read) : 0;
    return read ? std::optional<uid_t>(value) : std::nullopt;
  }();
  return overflow && owner == *overflow;
}

// Why another user could take or swap what lies in the resolved folder `path`, or "": every
// folder from it up to "/" is root's or the user's, and nobody else may write in it, but for a
// sticky one (such as /tmp), where nobody else may rename or remove what the user has there.
// With that, what is checked in it stays as checked.
QString aboveProblem(const QString& path) {
  for (QString at = path;;) {
    struct stat st {};
    if (::lstat(QFile::encodeName(at).constData(), &st) != 0) {
      return at + QStringLiteral(": ") + errnoText();
    }
    if (!S_ISDIR(st.st_mode)) {
      return at + QStringLiteral(" is not a folder");
    }
    if (st.st_uid != 0 && st.st_uid != ::getuid() && !unmappedOwner(st.st_uid)) {
      return at + QStringLiteral(" belongs to another user");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return at + QStringLiteral(" may be changed by other users");
    }
    if (at == QLatin1String("/")) {
      return QString();
    }
    at = QFileInfo(at).path();
  }
}

// Makes the folders of `path` that are missing, outermost first, each 0700 (whatever the umask)
// and the real user's. What exists already is left to the checks.
QString makeFolders(const QString& path) {
  QStringList missing;
  for (QString at = path; at != QLatin1String("/"); at = QFileInfo(at).path()) {
    struct stat st {};
    if (::lstat(QFile::encodeName(at).constData(), &st) == 0 || errno != ENOENT) {
      break;
    }
    missing.prepend(at);
  }
  for (const QString& at : std::as_const(missing)) {
    const QByteArray native = QFile::encodeName(at);
    if (::mkdir(native.constData(), 0700) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return at + QStringLiteral(": ") + errnoText();
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    const bool made = fd >= 0 && ::fstat(fd, &st) == 0 &&
                      (st.st_uid == ::getuid() || ::fchown(fd, ::getuid(), ::getgid()) == 0) &&
                      ::fchmod(fd, 0700) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
    if (!made) {
      return at + QStringLiteral(" could not be made private");
    }
  }
  return QString();
}

// A place for the guard: the folder (its path with the links above it resolved, so that no link
// elsewhere can lead the guard away later), or why it cannot be used.
struct Place {
  QString folder;
  QString problem;
};

// Checks `path` as the guard's folder; `make` creates it first when it is missing. It must have
// room for the longest socket name (a hand-off endpoint), directly or through its descriptor.
Place checkPlace(const QString& path, bool make) {
  if (!path.startsWith(u'/')) {
    return {QString(), QStringLiteral("is not an absolute path")};
  }
  const QString clean = QDir::cleanPath(path);
  if (clean == QLatin1String("/")) {
    return {QString(), QStringLiteral("is the root folder")};
  }
  if (make) {
    const QString problem = makeFolders(clean);
    if (!problem.isEmpty()) {
      return {QString(), problem};
    }
  }
  char resolved[PATH_MAX];
  if (::realpath(QFile::encodeName(QFileInfo(clean).path()).constData(), resolved) == nullptr) {
    return {QString(), errnoText()};
  }
  const QString parent = QFile::decodeName(resolved);
  const QString folder =
      (parent == QLatin1String("/") ? QString() : parent) + u'/' + QFileInfo(clean).fileName();
  QString problem = aboveProblem(parent);
  if (problem.isEmpty()) {
    problem = folderProblem(folder);
  }
  if (problem.isEmpty() &&
      !LocalSocketPath::usable(folder + u'/' + instanceName() + QLatin1String(kHandoffInfix) +
                               QString(kHandoffIdLength, u'x'))) {
    problem = QStringLiteral("is too long for the instance sockets");
  }
  return problem.isEmpty() ? Place{folder, QString()} : Place{QString(), problem};
}

// A folder of the program's in the user's cache folder, for this machine (a home may be shared
// by machines, and a guard must not keep the program from starting on another one); empty when
// there is no cache folder.
QString cacheGuardFolder() {
  QString cache = QFile::decodeName(qgetenv("XDG_CACHE_HOME"));
  if (!cache.startsWith(u'/')) {
    const QString home = QFile::decodeName(qgetenv("HOME"));
    if (!home.startsWith(u'/')) {
      return QString();
    }
    cache = home + QStringLiteral("/.cache");
  }
  return cache + u'/' + QString::fromLatin1(AppIdentity::kApplicationName) +
         QStringLiteral("/guard-") + sanitizedId(QSysInfo::machineHostName());
}

QString decideInstanceFolder() {
  const UserFileRights rights;
  if (!rights.held()) {
    AppDebugStream() << "[Main] No private folder for the single-instance guard: the user's own "
                        "file rights could not be taken";
    return QString();
  }
  const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
  const Place runtimePlace = runtime.isEmpty() ? Place{QString(), QStringLiteral("is not set")}
                                               : checkPlace(runtime, false);
  if (runtimePlace.problem.isEmpty()) {
    return runtimePlace.folder;
  }
  const QString runtimeWhy = QStringLiteral("XDG_RUNTIME_DIR ") + runtimePlace.problem;

  // A private folder an earlier start chose because the one in /tmp was taken stays the choice:
  // what another user does in /tmp later cannot part this start from the running instance (nor
  // the elevated run from the one that hands over to it).
  const QString cache = cacheGuardFolder();
  struct stat st {};
  if (!cache.isEmpty() && ::lstat(QFile::encodeName(cache).constData(), &st) == 0) {
    const Place kept = checkPlace(cache, false);
    if (kept.problem.isEmpty()) {
      AppDebugStream() << "[Main] Single-instance guard in " << kept.folder
                       << ", the private folder of an earlier start: " << runtimeWhy;
      return kept.folder;
    }
  }

  const QString temp = sharedTemp() + QStringLiteral("/%1-%2")
                                          .arg(QString::fromLatin1(AppIdentity::kApplicationName))
                                          .arg(::getuid());
  const Place tempPlace = checkPlace(temp, true);
  if (tempPlace.problem.isEmpty()) {
    if (!runtime.isEmpty()) {
      AppDebugStream() << "[Main] Single-instance guard in " << tempPlace.folder << ": "
                       << runtimeWhy;
    }
    return tempPlace.folder;
  }
  const QString tempWhy = temp + u' ' + tempPlace.problem;

  // Taken by another user (or not private): the user's own cache folder, which nobody else can
  // take.
  if (!cache.isEmpty()) {
    const Place cachePlace = checkPlace(cache, true);
    if (cachePlace.problem.isEmpty()) {
      AppDebugStream() << "[Main] Single-instance guard in " << cachePlace.folder << ": "
                       << runtimeWhy << "; " << tempWhy;
      return cachePlace.folder;
    }
    AppDebugStream() << "[Main] No private folder for the single-instance guard: " << runtimeWhy
                     << "; " << tempWhy << "; " << cache << " " << cachePlace.problem;
  } else {
    AppDebugStream() << "[Main] No private folder for the single-instance guard: " << runtimeWhy
                     << "; " << tempWhy << "; no cache folder (HOME is not an absolute path)";
  }
  return QString();
}

}  // namespace

QString sanitizedId(const QString& id) {
  QString out;
  // Whole code points, so a letter outside the basic plane stays one character.
  for (const char32_t c : id.toUcs4()) {
    bool keep = false;
    if (c < 0x80) {
      keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_';
    } else {
      keep = QChar::isLetterOrNumber(c);
    }
    if (keep) {
      out.append(QString::fromUcs4(&c, 1));
    } else {
      out.append(QChar(u'_'));
    }
  }
  return out;
}

QString instanceName() {
  return sanitizedId(QString::fromUtf8(AppIdentity::kApplicationId)) +
         QStringLiteral("-single-instance-") + QString::number(::getuid()) +
         QString::fromUtf8(BuildConfig::kInstanceSuffix) + testSuffix();
}

void setInstanceSuffixForTesting(const QString& suffix) { testSuffix() = suffix; }

QString instanceFolder() {
  if (!decidedFolder()) {
    decidedFolder() = decideInstanceFolder();
  }
  return *decidedFolder();
}

void forgetInstanceFolderForTesting() { decidedFolder().reset(); }

void setSharedTempFolderForTesting(const QString& folder) {
  sharedTemp() = folder.isEmpty() ? QStringLiteral("/tmp") : folder;
}

QString instancePath(const QString& nameWithSuffix) {
  const QString folder = instanceFolder();
  return folder.isEmpty() ? QString() : folder + u'/' + nameWithSuffix;
}

FdHolder openInstanceLockFile(const QString& nameWithSuffix) {
  const QByteArray path = QFile::encodeName(instancePath(nameWithSuffix));
  if (path.isEmpty()) {
    return makeFdHolder(-1);
  }
  int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (runsElevated() && ::fchown(fd, ::getuid(), ::getgid()) != 0) {
      ::close(fd);
      return makeFdHolder(-1);
    }
  } else if (errno == EEXIST) {
    fd = ::open(path.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    return makeFdHolder(-1);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return makeFdHolder(-1);
  }
  return makeFdHolder(fd);
}

bool lockWithTimeout(int fd, int timeoutMs) {
  if (fd < 0) {
    return false;
  }
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || clock.elapsed() >= timeoutMs) {
      return false;
    }
    QThread::msleep(kLockRetryMs);
  }
}

int notifyRunningInstance(const QString& name) {
  if (instanceFolder().isEmpty()) {
    return Uncertain;
  }
  QLocalSocket socket;
  QLocalSocket::LocalSocketError error = QLocalSocket::UnknownSocketError;
  if (!LocalSocketPath::connect(socket, instancePath(name), QIODevice::WriteOnly, kNotifyWaitMs,
                                &error)) {
    return (error == QLocalSocket::ConnectionRefusedError ||
            error == QLocalSocket::ServerNotFoundError)
               ? NoInstance
               : Uncertain;
  }
  socket.write("show\n");
  socket.flush();
  socket.waitForBytesWritten(kNotifyWaitMs);
  socket.disconnectFromServer();
  return InstanceTold;
}

bool isValidHandoffEndpoint(const QString& endpoint, const QString& name) {
  if (instanceFolder().isEmpty()) {
    return false;
  }
  const QString prefix = instancePath(name) + QLatin1String(kHandoffInfix);
  if (!endpoint.startsWith(prefix)) {
    return false;
  }
  // Only a plain name may follow, so the endpoint cannot leave the folder or point at another
  // object.
  const QString rest = endpoint.mid(prefix.size());
  return !rest.isEmpty() && !rest.contains(u'/') && !rest.contains(QStringLiteral("..")) &&
         !rest.contains(QChar(u'\0'));
}

bool waitForHandoff(const QString& endpoint, int timeoutMs, QByteArray* session) {
  if (!Privilege::hasNetAdminCapability()) {
    return false;
  }
  QLocalSocket socket;
  if (!LocalSocketPath::connect(socket, endpoint, QIODevice::ReadWrite, timeoutMs)) {
    return false;
  }
  // Only the user's own earlier instance may hand over, wherever the endpoint lies.
  if (!peerIsRealUser(static_cast<int>(socket.socketDescriptor()))) {
    return false;
  }
  QElapsedTimer clock;
  clock.start();
  // Waits for one whole line within the time left; false when none comes.
  auto nextLine = [&](QByteArray* line) {
    for (;;) {
      if (socket.canReadLine()) {
        *line = socket.readLine(kHandoffLineLimit);
        return line->endsWith('\n');
      }
      const qint64 remaining = timeoutMs - clock.elapsed();
      if (socket.bytesAvailable() >= kHandoffLineLimit || remaining <= 0 ||
          !socket.waitForReadyRead(static_cast<int>(remaining))) {
        return false;
      }
    }
  };
  QByteArray line;
  if (!nextLine(&line) || line != "accepted\n") {
    return false;
  }
  // The session that goes with the acknowledgement, when the earlier instance sends one.
  const QByteArray prefix(Privilege::kHandoffSessionPrefix);
  if (session != nullptr && nextLine(&line) && line.startsWith(prefix)) {
    *session = QByteArray::fromBase64(line.mid(prefix.size()).chopped(1),
                                      QByteArray::AbortOnBase64DecodingErrors);
    line.fill('\0');
  }
  socket.close();
  return true;
}

std::unique_ptr<QLocalServer> createSingleInstanceServer(const QString& name) {
  const QString path = instancePath(name);
  if (path.isEmpty()) {
    AppDebugStream() << "[Main] Failed to create single-instance server: no private folder";
    return nullptr;
  }
  auto server = std::make_unique<QLocalServer>();
  QString error;
  LocalSocketPath::Listen listening = LocalSocketPath::listen(*server, path, &error);
  if (listening == LocalSocketPath::Listen::AddressInUse) {
    // A socket file left by an instance that ended abnormally.
    if (QLocalServer::removeServer(path)) {
      listening = LocalSocketPath::listen(*server, path, &error);
    }
  }
  if (listening != LocalSocketPath::Listen::Listening) {
    AppDebugStream() << "[Main] Failed to create single-instance server: " << error;
    return nullptr;
  }
  if (runsElevated()) {
    const QByteArray native = QFile::encodeName(path);
    if (::chown(native.constData(), ::getuid(), ::getgid()) != 0) {
      AppDebugStream() << "[Main] Failed to retain user access to the elevated instance socket";
      return nullptr;
    }
  }
  return server;
}

void onInstanceConnection(TrayHandler* tray, QLocalServer* server) {
  auto drain = [tray, server] {
    while (server->hasPendingConnections()) {
      // Whatever the peer sent, a connection only brings the window forward.
      server->nextPendingConnection()->deleteLater();
      emit tray->showWindowRequested();
    }
  };
  QObject::connect(server, &QLocalServer::newConnection, tray, drain);
  drain();
}

}  // namespace SingleInstance
