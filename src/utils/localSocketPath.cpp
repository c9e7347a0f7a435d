/*
 * Binds and reaches Unix sockets by one of two routes, chosen by the encoded length of the path: a
 * path that fits goes straight to Qt, a longer one becomes a short address through an open
 * descriptor of its folder. On the long route the system calls are made here, and the finished
 * socket is handed to QLocalServer or QLocalSocket. The short address works only while the folder
 * descriptor is open, so a listening server holds it for its lifetime, while a client drops it
 * once its connection attempt returns.
 */
#include "utils/localSocketPath.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QLocalServer>
#include <QObject>
#include <cerrno>
#include <cstring>

namespace LocalSocketPath {
namespace {

// The longest path Qt's local sockets take: one byte less than the kernel's 107.
constexpr qsizetype kAddressRoom = qsizetype(sizeof(sockaddr_un::sun_path)) - 2;
constexpr char kDescriptorFolder[] = "/proc/self/fd/";
// Listening as QLocalServer does.
constexpr int kBacklog = 50;

bool fitsAddress(const QByteArray& path) { return path.size() <= kAddressRoom; }

sockaddr_un addressOf(const QByteArray& path) {
  // Zeroed first, so the copied path ends in a NUL. The copy has no bound of its own: callers pass
  // only what fitsAddress accepted.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
  return address;
}

// Keeps the folder descriptor a server's socket is bound through for as long as the server
// lives: the server removes its socket file through it when it closes.
class FolderHold : public QObject {
 public:
  // As a child of the server it is deleted by the QObject base destructor, after QLocalServer's
  // own destructor has closed the server and removed the file.
  FolderHold(int fd, QObject* owner) : QObject(owner), m_fd(fd) {}
  ~FolderHold() override { ::close(m_fd); }

 private:
  int m_fd;
};

// The short address of `path` through a descriptor of its folder (returned; -1 on failure).
int route(const QString& path, QByteArray* address, QString* error) {
  const QByteArray native = QFile::encodeName(path);
  // For example "/run/a/b.sock" splits into "/run/a" and "b.sock"; with descriptor 7 the address
  // is "/proc/self/fd/7/b.sock".
  const qsizetype slash = native.lastIndexOf('/');
  const QByteArray name = native.mid(slash + 1);
  if (slash < 0 || name.isEmpty()) {
    *error = QStringLiteral("not an absolute path to a file");
    return -1;
  }
  const QByteArray folder = slash == 0 ? QByteArray("/") : native.left(slash);
  const int fd = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = QString::fromLocal8Bit(std::strerror(errno));
    return -1;
  }
  *address = kDescriptorFolder + QByteArray::number(fd) + '/' + name;
  if (!fitsAddress(*address)) {
    ::close(fd);
    *error = QStringLiteral("the socket name is too long");
    return -1;
  }
  return fd;
}

QLocalSocket::LocalSocketError connectError(int code) {
  switch (code) {
    case ECONNREFUSED:
      return QLocalSocket::ConnectionRefusedError;
    case ENOENT:
    case ENOTDIR:
      return QLocalSocket::ServerNotFoundError;
    // A blocking connect whose send time-out runs out reports EAGAIN.
    case EAGAIN:
    case EINPROGRESS:
    case ETIMEDOUT:
      return QLocalSocket::SocketTimeoutError;
    case EACCES:
    case EPERM:
      return QLocalSocket::SocketAccessError;
    default:
      return QLocalSocket::UnknownSocketError;
  }
}

}  // namespace

bool usable(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  if (!native.startsWith('/')) {
    return false;
  }
  if (fitsAddress(native)) {
    return true;
  }
  // The prefix takes 14 bytes, the digits 4 and the slash 1, which leaves 87 of the 106 for the
  // file name.
  const qsizetype nameLength = native.size() - native.lastIndexOf('/') - 1;
  struct stat st {};
  return qsizetype(sizeof(kDescriptorFolder) - 1) + 4 + 1 + nameLength <= kAddressRoom &&
         ::stat(kDescriptorFolder, &st) == 0 && S_ISDIR(st.st_mode);
}

Listen listen(QLocalServer& server, const QString& path, QString* error) {
  QString reason;
  if (error == nullptr) {
    error = &reason;
  }
  server.setSocketOptions(QLocalServer::UserAccessOption);
  const QByteArray native = QFile::encodeName(path);
  if (fitsAddress(native)) {
    if (server.listen(path)) {
      return Listen::Listening;
    }
    *error = server.errorString();
    return server.serverError() == QAbstractSocket::AddressInUseError ? Listen::AddressInUse
                                                                      : Listen::Failed;
  }
  QByteArray address;
  const int folder = route(path, &address, error);
  if (folder < 0) {
    return Listen::Failed;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un where = addressOf(address);
  const QByteArray name = native.mid(native.lastIndexOf('/') + 1);
  // Binding creates the file, its mode is narrowed next, and only then does the socket listen, so
  // no connection is accepted under a wider mode.
  Listen result = Listen::Failed;
  if (fd < 0) {
    *error = QString::fromLocal8Bit(std::strerror(errno));
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0) {
    // Nothing is unlinked here: a file already at this name was not made by this call.
    result = errno == EADDRINUSE ? Listen::AddressInUse : Listen::Failed;
    *error = QString::fromLocal8Bit(std::strerror(errno));
  } else if (::fchmodat(folder, name.constData(), S_IRWXU, 0) != 0 || ::listen(fd, kBacklog) != 0) {
    *error = QString::fromLocal8Bit(std::strerror(errno));
    ::unlinkat(folder, name.constData(), 0);
  } else {
    // From here the server owns the socket and, through the hold, the folder descriptor.
    new FolderHold(folder, &server);
    if (server.listen(fd)) {
      return Listen::Listening;
    }
    *error = server.errorString();
    ::unlinkat(folder, name.constData(), 0);
    ::close(fd);
    // Returns before the shared cleanup below, because the hold already owns the folder descriptor
    // and would close it a second time.
    return Listen::Failed;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  ::close(folder);
  return result;
}

bool connect(QLocalSocket& socket, const QString& path, QIODevice::OpenMode mode, int timeoutMs,
             QLocalSocket::LocalSocketError* error) {
  QLocalSocket::LocalSocketError ignored = QLocalSocket::UnknownSocketError;
  if (error == nullptr) {
    error = &ignored;
  }
  if (fitsAddress(QFile::encodeName(path))) {
    socket.connectToServer(path, mode);
    if (socket.waitForConnected(timeoutMs)) {
      return true;
    }
    *error = socket.error();
    return false;
  }
  QByteArray address;
  QString reason;
  const int folder = route(path, &address, &reason);
  if (folder < 0) {
    *error = QLocalSocket::ServerNotFoundError;
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::close(folder);
    *error = QLocalSocket::UnknownSocketError;
    return false;
  }
  // A blocking connection waits while the listener's queue is full; the send time-out bounds it
  // (and 0 would mean no bound at all).
  const int waitMs = qMax(timeoutMs, 1);
  // Split into seconds and microseconds: 2500 ms gives 2 and 500000.
  timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  const sockaddr_un where = addressOf(address);
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof(where));
  // Saved at once, since the close that follows may overwrite errno.
  const int code = errno;
  ::close(folder);
  if (connected != 0) {
    ::close(fd);
    *error = connectError(code);
    return false;
  }
  // A zero limit lifts the time-out again, so it does not carry over to later writes on the
  // connected socket.
  limit = {};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  // The socket takes over the descriptor only on success; after a failure it is still ours to
  // close.
  if (!socket.setSocketDescriptor(fd, QLocalSocket::ConnectedState, mode)) {
    ::close(fd);
    *error = QLocalSocket::UnknownSocketError;
    return false;
  }
  return true;
}

}  // namespace LocalSocketPath
