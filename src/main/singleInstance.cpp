#include "main/singleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <optional>

#include "app/trayHandler.h"
#include "buildConfig.h"
#include "logger/appDebugStream.h"
#include "platform/privilege_linux.h"
#include "utils/appIdentity.h"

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

std::optional<QString>& decidedFolder() {
  static std::optional<QString> folder;
  return folder;
}

// Why `path` cannot hold the guard's objects, or "" when it can: it must be a folder of the real
// user that nobody else may enter (so nobody else can have put anything in it), not reached
// through a link at its end, with room for the longest socket path.
QString folderProblem(const QString& path) {
  if (!path.startsWith(u'/')) {
    return QStringLiteral("is not an absolute path");
  }
  const QByteArray longest = QFile::encodeName(path + u'/' + instanceName() +
                                               QLatin1String(kHandoffInfix)) +
                             QByteArray(kHandoffIdLength, 'x');
  if (longest.size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
    return QStringLiteral("is too long for the instance sockets");
  }
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno == ELOOP || errno == ENOTDIR ? QStringLiteral("is not a folder (or is a link)")
                                              : QString::fromLocal8Bit(std::strerror(errno));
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

// Makes "/tmp/tavlo-<uid>" when it is missing; the sticky /tmp keeps it the user's afterwards.
// What it finds there already must pass the same check: another user's folder, or a folder the
// user left open to others, is not used.
QString tmpFolderProblem(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  if (::mkdir(native.constData(), 0700) == 0) {
    // A umask may have taken the owner's own bits; an elevated run hands it to the real user.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool made = fd >= 0 &&
                      (!runsElevated() || ::fchown(fd, ::getuid(), ::getgid()) == 0) &&
                      ::fchmod(fd, 0700) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
    if (!made) {
      return QStringLiteral("could not be made private");
    }
  } else if (errno != EEXIST) {
    return QString::fromLocal8Bit(std::strerror(errno));
  }
  return folderProblem(path);
}

QString decideInstanceFolder() {
  const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
  const QString runtimeProblem =
      runtime.isEmpty() ? QStringLiteral("is not set") : folderProblem(runtime);
  if (runtimeProblem.isEmpty()) {
    return runtime;
  }
  const QString fallback = QStringLiteral("/tmp/%1-%2")
                               .arg(QString::fromLatin1(AppIdentity::kApplicationName))
                               .arg(::getuid());
  const QString fallbackProblem = tmpFolderProblem(fallback);
  if (fallbackProblem.isEmpty()) {
    if (!runtime.isEmpty()) {
      AppDebugStream() << "[Main] Single-instance guard in " << fallback << ": " << runtime << " "
                       << runtimeProblem;
    }
    return fallback;
  }
  AppDebugStream() << "[Main] No private folder for the single-instance guard: XDG_RUNTIME_DIR "
                   << runtimeProblem << "; " << fallback << " " << fallbackProblem;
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
  socket.connectToServer(instancePath(name), QIODevice::WriteOnly);
  if (!socket.waitForConnected(kNotifyWaitMs)) {
    const auto error = socket.error();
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
  socket.connectToServer(endpoint, QIODevice::ReadWrite);
  if (!socket.waitForConnected(timeoutMs)) {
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
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path) && server->serverError() == QAbstractSocket::AddressInUseError) {
    // A socket file left by an instance that ended abnormally.
    if (QLocalServer::removeServer(path)) {
      server->listen(path);
    }
  }
  if (!server->isListening()) {
    AppDebugStream() << "[Main] Failed to create single-instance server: " << server->errorString();
    return nullptr;
  }
  if (runsElevated()) {
    const QByteArray native = QFile::encodeName(server->fullServerName());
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
