#pragma once

#include <QIODevice>
#include <QLocalSocket>
#include <QString>

class QLocalServer;

// Unix sockets at absolute paths of any length. A socket address holds 107 bytes of path (Qt's
// local sockets take 106), and a private folder deep in the user's home may leave too little
// room for a socket name. Such a
// socket is bound and reached through a descriptor of its folder, as
// "/proc/self/fd/<descriptor>/<file name>", which every process forms with its own descriptor;
// everywhere else (names handed to other processes, file operations) the path stays the name.
namespace LocalSocketPath {

// True when a socket at the absolute `path` can be bound and reached: the path fits an address,
// or its file name fits one behind a folder descriptor of up to four digits and /proc is mounted.
bool usable(const QString& path);

enum class Listen { Listening, AddressInUse, Failed };

// Makes `server` listen at `path`, the socket file open to its owner only (as
// QLocalServer::UserAccessOption leaves it). AddressInUse: a socket file is there already (the
// caller may remove one left by a listener that has gone, and try again). A server listening
// through its folder's descriptor keeps that descriptor while it lives and removes its socket
// file when it closes, as QLocalServer does; its fullServerName() is then the "/proc/self/fd/..."
// address, not `path`. `error` gets the reason for a failure.
Listen listen(QLocalServer& server, const QString& path, QString* error = nullptr);

// Connects `socket` to `path` in `mode`, waiting up to `timeoutMs` for the connection. False with
// `error` set (QLocalSocket's error codes: a refused connection, no server, a time-out, denied
// access) when it is not connected.
bool connect(QLocalSocket& socket, const QString& path, QIODevice::OpenMode mode, int timeoutMs,
             QLocalSocket::LocalSocketError* error = nullptr);

}  // namespace LocalSocketPath
