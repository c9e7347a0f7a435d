#pragma once

// A raw SOCKS5 client of the local proxy, for its tests: the handshake's messages and plain
// blocking sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QHostAddress>

#include "dns/appDnsProxy.h"

inline QByteArray u16(quint16 value) {
  QByteArray out;
  out.append(char(value >> 8));
  out.append(char(value & 0xff));
  return out;
}

inline QByteArray authMessage(const QByteArray& user, const QByteArray& password) {
  return QByteArray(1, 1) + char(user.size()) + user + char(password.size()) + password;
}

inline QByteArray connectIpv4(const QHostAddress& address, quint16 port) {
  QByteArray out = QByteArray::fromHex("05010001");
  const quint32 ip = address.toIPv4Address();
  out.append(u16(quint16(ip >> 16)));
  out.append(u16(quint16(ip & 0xffff)));
  return out + u16(port);
}

inline const QByteArray kGreeting = QByteArray::fromHex("050102");

// A plain socket connected to 127.0.0.1:port (blocking), with a receive buffer of that size when
// one is given; -1 on failure.
inline int connectRaw(quint16 port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A plain client of `proxy` that has sent the whole handshake for 127.0.0.1:port in one write;
// -1 on failure.
inline int connectRelayed(const AppDnsProxy& proxy, quint16 port, int receiveBuffer = 0) {
  const int fd = connectRaw(proxy.serverPort(), receiveBuffer);
  if (fd < 0) return -1;
  const QByteArray hello = kGreeting + authMessage(proxy.userName(), proxy.password()) +
                           connectIpv4(QHostAddress::LocalHost, port);
  if (::write(fd, hello.constData(), size_t(hello.size())) != ssize_t(hello.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}
