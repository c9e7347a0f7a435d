#include "main/singleInstance.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "buildConfig.h"
#include "platform/privilege_linux.h"
#include "utils/appIdentity.h"

namespace SingleInstance {

namespace {

constexpr int kLockRetryMs = 25;
constexpr int kNotifyWaitMs = 250;
constexpr int kHandoffWaitMs = 15000;

bool runsElevated() { return ::geteuid() != ::getuid(); }

QString sanitizedApplicationId() {
  QString out;
  for (const QChar c : QString::fromLatin1(AppIdentity::kApplicationId)) {
    const bool ascii = c.unicode() < 0x80;
    const bool keep = ascii ? (c.isLetterOrNumber() || c == u'-' || c == u'.' || c == u'_')
                            : c.isLetterOrNumber();
    out.append(keep ? c : QChar(u'_'));
  }
  return out;
}

}  // namespace

QString instanceName() {
  return sanitizedApplicationId() + QStringLiteral("-single-instance-") +
         QString::number(::getuid()) + QString::fromUtf8(BuildConfig::kInstanceSuffix);
}

QString instancePath(const QString& nameWithSuffix) {
  return QStringLiteral("/tmp/") + nameWithSuffix;
}

FdHolder openInstanceLockFile(const QString& nameWithSuffix) {
  const QByteArray path = QFile::encodeName(instancePath(nameWithSuffix));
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
  const QString prefix = instancePath(name) + QStringLiteral("-handoff-");
  if (!endpoint.startsWith(prefix)) {
    return false;
  }
  // Only a plain name may follow, so the endpoint cannot leave /tmp or point at another object.
  const QString rest = endpoint.mid(prefix.size());
  return !rest.isEmpty() && !rest.contains(u'/') && !rest.contains(QStringLiteral("..")) &&
         !rest.contains(QChar(u'\0'));
}

bool waitForHandoff(const QString& endpoint) {
  if (!Privilege::hasNetAdminCapability()) {
    return false;
  }
  QLocalSocket socket;
  socket.connectToServer(endpoint, QIODevice::ReadWrite);
  if (!socket.waitForConnected(kHandoffWaitMs)) {
    return false;
  }
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    if (socket.canReadLine()) {
      const QByteArray line = socket.readLine();
      socket.close();
      return line == "accepted\n";
    }
    const qint64 remaining = kHandoffWaitMs - clock.elapsed();
    if (remaining <= 0 || !socket.waitForReadyRead(static_cast<int>(remaining))) {
      return false;
    }
  }
}

}  // namespace SingleInstance
