#pragma once

#include <QDBusConnection>
#include <QString>
#include <optional>

// A D-Bus connection a run with capabilities may talk over. The address passes the session bus's
// rule before libdbus sees it (one unix socket, path or abstract, whose daemon runs as the user
// or root: ElevatedRun::checkedSessionBusAddress), so no other transport (a program to start, a
// TCP port, a nonce file) is ever opened; and the daemon at the other end of the very socket Qt
// connected must run as the user or root too (SO_PEERCRED), whatever the address named when it
// was checked.
namespace CheckedBus {

// Connects to `address` under the connection name `name`. On a refusal nothing stays under that
// name and `reason` says why.
std::optional<QDBusConnection> connect(const QString& address, const QString& name,
                                       QString* reason);

}  // namespace CheckedBus
