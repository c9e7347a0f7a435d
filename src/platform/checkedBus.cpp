/*
 * Opens a D-Bus connection in two checks: the address before connecting, then the peer of the
 * connected socket. Every refusal after connectToBus() also drops the name, since Qt would
 * otherwise hand the same connection out again under it.
 */
#include "platform/checkedBus.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QDBusError>
#include <string>

#include "platform/elevatedRun.h"

namespace CheckedBus {
namespace {

// The socket of a connection Qt made: libdbus's, which QtDBus is linked against.
int socketOf(const QDBusConnection& connection) {
  using GetSocket = unsigned int (*)(void*, int*);
  // Looked up by name at run time, once; if the symbol is not found, socketOf() gives -1 and
  // connect() refuses.
  static const auto getSocket =
      reinterpret_cast<GetSocket>(::dlsym(RTLD_DEFAULT, "dbus_connection_get_socket"));
  int fd = -1;
  void* native = connection.internalPointer();
  if (getSocket == nullptr || native == nullptr || getSocket(native, &fd) == 0) return -1;
  return fd;
}

}  // namespace

std::optional<QDBusConnection> connect(const QString& address, const QString& name,
                                       QString* reason) {
  std::string why;
  // An empty result means refused, with the cause in `why`.
  if (ElevatedRun::checkedSessionBusAddress(address.toStdString(), ::getuid(), &why).empty()) {
    *reason = QString::fromStdString(why);
    return std::nullopt;
  }
  QDBusConnection connection = QDBusConnection::connectToBus(address, name);
  if (!connection.isConnected()) {
    *reason = QStringLiteral("cannot connect (%1)").arg(connection.lastError().message());
    // Qt registers the name even when connecting failed.
    QDBusConnection::disconnectFromBus(name);
    return std::nullopt;
  }
  // Nothing the daemon sent has been read yet.
  const int fd = socketOf(connection);
  // A missing socket is a refusal too, because the peer cannot be checked without one.
  if (fd < 0 || !ElevatedRun::busPeerTrusted(fd, ::getuid(), &why)) {
    QDBusConnection::disconnectFromBus(name);
    *reason = fd < 0 ? QStringLiteral("the connection has no socket to check")
                     : QStringLiteral("the bus at the other end of the connection ") +
                           QString::fromStdString(why);
    return std::nullopt;
  }
  return connection;
}

}  // namespace CheckedBus
