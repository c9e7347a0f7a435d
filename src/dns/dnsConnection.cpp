/*
 * Takes one accepted client socket through a SOCKS5 handshake and a name lookup to a destination
 * connection, then gives both connections to the relay threads as bare descriptors. The state
 * moves forward from Greeting to Relaying or jumps to Closing; receive() parses the client's
 * messages, onResolved() orders the addresses, connectNext() races them, and startRelay() hands
 * over. Late signals and timers are harmless because the handlers first check closed and state.
 * Refusals go through replyAndClose() and closeGracefully(), and the paths that end a connection
 * meet in closeNow(), which schedules the object's deletion.
 */
#include "dns/dnsConnection.h"

#include <fcntl.h>

#include <QNetworkProxy>
#include <QTcpSocket>
#include <algorithm>
#include <utility>

#include "dns/appDnsResolver.h"
#include "dns/relayThreads.h"

namespace AppDns {

namespace {

// Applies only while the handshake is incomplete: 5000 buffered bytes pass if a whole request is
// among them, and are refused if not.
constexpr int kHandshakeBufferLimit = 4096;
// Counts both families together.
constexpr int kMaxCandidates = 8;
// Bounds what Qt holds unread for a socket. While the client waits for its destination nothing
// reads it, so without the cap an eager sender could fill memory.
constexpr qint64 kSocketReadBuffer = 262144;

constexpr quint8 kRepSuccess = 0;
constexpr quint8 kRepGeneralFailure = 1;
constexpr quint8 kRepHostUnreachable = 4;
constexpr quint8 kRepConnectionRefused = 5;
constexpr quint8 kRepCommandNotSupported = 7;
constexpr quint8 kRepAddressTypeNotSupported = 8;

// Byte 2 is reserved and stays zero, byte 3 announces an IPv4 address, and the six zero bytes
// after it fill the address and port fields. The length is therefore 10 whatever kind of
// destination was asked for.
QByteArray replyBytes(quint8 code) {
  QByteArray reply(10, '\0');
  reply[0] = 5;
  reply[1] = char(code);
  reply[3] = 1;
  return reply;
}

// Compares without an early exit, so the time taken says nothing about where a guess went wrong.
bool sameSecret(const QByteArray& given, const QByteArray& expected) {
  if (given.size() != expected.size()) return false;
  uchar difference = 0;
  // Differing bits are collected over the whole length: 0x61 against 0x62 leaves 0x03 in the
  // result, and later equal bytes cannot clear it.
  for (qsizetype i = 0; i < given.size(); ++i) difference |= uchar(given[i] ^ expected[i]);
  return difference == 0;
}

// Where the handshake that `buffer` continues from `state` ends, right after its request, judged
// by the message lengths alone; -1 while a message is incomplete or its address type unknown.
qsizetype handshakeEnd(const QByteArray& buffer, DnsConnection::State state) {
  // Reading past the end gives -1, which keeps a byte that has not arrived apart from a real zero.
  // The cast to uchar keeps lengths above 127 from turning negative.
  const auto byteAt = [&buffer](qsizetype i) {
    return i < buffer.size() ? int(uchar(buffer[i])) : -1;
  };
  qsizetype at = 0;
  // The cases fall through, so the state decides how many messages are still to be measured. From
  // Greeting, one method (3 bytes), a two-letter name with a one-letter password (6 bytes) and an
  // IPv4 request (10 bytes) end at 19.
  switch (state) {
    case DnsConnection::State::Greeting:
      if (byteAt(1) < 0) return -1;
      at = 2 + byteAt(1);
      [[fallthrough]];
    case DnsConnection::State::Authenticating: {
      const int userLength = byteAt(at + 1);
      if (userLength < 0 || byteAt(at + 2 + userLength) < 0) return -1;
      at += 3 + userLength + byteAt(at + 2 + userLength);
      [[fallthrough]];
    }
    case DnsConnection::State::Request:
      switch (byteAt(at + 3)) {
        case 1:
          at += 10;
          break;
        case 3:
          if (byteAt(at + 4) < 0) return -1;
          // Four leading bytes, the length byte and two port bytes make the 7 that surround the
          // name. The fixed sizes in the other cases are 4 + 4 + 2 = 10 and 4 + 16 + 2 = 22.
          at += 7 + byteAt(at + 4);
          break;
        case 4:
          at += 22;
          break;
        default:
          return -1;
      }
      return at <= buffer.size() ? at : -1;
    default:
      return 0;
  }
}

// The socket's connection as a descriptor of the caller's; the socket object lets go of it.
// -1 when it has none.
int takeDescriptor(QTcpSocket* socket, QObject* receiver) {
  // The signals are cut before the abort, otherwise the client's disconnected signal would enter
  // onClientGone() in the middle of the handover. Anything still in the socket object's buffers is
  // lost here, so callers read it out first.
  const qintptr fd = socket->socketDescriptor();
  const int copy = fd < 0 ? -1 : ::fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
  socket->disconnect(receiver);
  socket->abort();  // closes only its own descriptor: the copy keeps the connection open
  return copy;
}

}  // namespace

// The connection is passed as the receiver, which is what drops the callback once the connection
// is gone. The resolver is held as a plain pointer and has to outlive every use of the returned
// function.
DnsConnection::Resolve DnsConnection::resolveWith(AppDnsResolver* resolver) {
  return [resolver](const QString& host, DnsConnection* connection,
                    AppDnsResolver::Callback callback) {
    resolver->resolve(host, connection, std::move(callback));
  };
}

DnsConnection::DnsConnection(QTcpSocket* clientSocket, Resolve resolve, const QByteArray& userName,
                             const QByteArray& password,
                             const AppDnsProxy::ConnectionTimings& timings, Admission admission,
                             QObject* parent)
    : QObject(parent),
      client(clientSocket),
      resolve(std::move(resolve)),
      userName(userName),
      password(password),
      timings(timings),
      admission(std::move(admission)) {
  // As a child, the socket is destroyed together with the connection.
  client->setParent(this);
  client->setReadBufferSize(kSocketReadBuffer);
  handshakeTimer.setSingleShot(true);
  connect(&handshakeTimer, &QTimer::timeout, this, [this] { replyAndClose(kRepHostUnreachable); });
  // Runs from construction until a destination has connected, so it covers the lookup and the
  // connection attempts as well as the client's messages.
  handshakeTimer.start(timings.handshakeMs);
  // Only holders of the credentials are served, and they send them at once: anything slower is
  // someone else holding a slot.
  authenticationTimer.setSingleShot(true);
  connect(&authenticationTimer, &QTimer::timeout, this,
          [this] { replyAndClose(kRepHostUnreachable); });
  // Taking the smaller value keeps the login deadline from outlasting the handshake's own.
  authenticationTimer.start(std::min(timings.authenticationMs, timings.handshakeMs));
  nextAttemptTimer.setSingleShot(true);
  connect(&nextAttemptTimer, &QTimer::timeout, this, [this] { connectNext(); });
  connect(client, &QTcpSocket::readyRead, this, [this] { receive(); });
  // Has an effect only in Relaying, where it retries a handover that was waiting for queued
  // replies to leave.
  connect(client, &QTcpSocket::bytesWritten, this, [this] { startRelay(); });
  connect(client, &QTcpSocket::disconnected, this, [this] { onClientGone(); });
  // An ordinary close by the client is left to the disconnected signal, since onClientGone() may
  // still have its last bytes to deliver.
  connect(client, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
    if (error != QAbstractSocket::RemoteHostClosedError) closeNow();
  });
  // Bytes may have arrived before the signals above were connected.
  QTimer::singleShot(0, this, [this] { receive(); });
}

// Covers deletion by the parent without closeNow(). That method zeroes relayId, so a relay is not
// cancelled twice.
DnsConnection::~DnsConnection() {
  if (relayId != 0) RelayThreads::shared().cancel(relayId);
}

void DnsConnection::writeClient(const QByteArray& bytes) { client->write(bytes); }

// Consumes complete messages from the front of the buffer. A return on a short message leaves its
// bytes in place, and the next readyRead appends to them and parses that message again from its
// start.
void DnsConnection::receive() {
  // While relaying a relay thread reads the client.
  if (closed ||
      (state != State::Greeting && state != State::Authenticating && state != State::Request)) {
    return;
  }
  buffer.append(client->readAll());
  // The limit bounds the handshake: payload a client sends right behind a complete request is
  // relayed however much of it arrived in the same read.
  if (buffer.size() > kHandshakeBufferLimit && handshakeEnd(buffer, state) < 0) {
    replyAndClose(kRepGeneralFailure);
    return;
  }
  // One pass handles one message, so a client that sends greeting, login and request in a single
  // write is served without another readyRead.
  while (!buffer.isEmpty() && !closed) {
    const auto byteAt = [this](int i) { return uchar(buffer.at(i)); };
    switch (state) {
      case State::Greeting: {
        if (buffer.size() < 2) return;
        if (byteAt(0) != 5 || byteAt(1) == 0) {
          replyAndClose(kRepGeneralFailure);
          return;
        }
        const int methods = byteAt(1);
        if (buffer.size() < 2 + methods) return;
        bool offersPassword = false;
        // Method 2 is user name and password, the only one accepted here; 0xff in the refusal
        // below means that no offered method is acceptable.
        for (int i = 0; i < methods; ++i) offersPassword = offersPassword || byteAt(2 + i) == 2;
        if (!offersPassword) {
          writeClient(QByteArray("\x05\xff", 2));
          closeGracefully();
          return;
        }
        writeClient(QByteArray("\x05\x02", 2));
        buffer.remove(0, 2 + methods);
        state = State::Authenticating;
        break;
      }
      case State::Authenticating: {
        if (buffer.size() < 2) return;
        if (byteAt(0) != 1 || byteAt(1) == 0) {
          closeGracefully();
          return;
        }
        const int userLength = byteAt(1);
        // The 3 counts the version byte and the two length bytes. The first check makes sure the
        // password's length byte is present before it is read.
        if (buffer.size() < userLength + 3) return;
        const int passwordLength = byteAt(2 + userLength);
        if (buffer.size() < userLength + passwordLength + 3) return;
        // Admission comes last in the condition below, so a slot is requested only after both
        // comparisons succeed. The exchange empties it first, so it can be asked once at most.
        const QByteArray givenUser = buffer.mid(2, userLength);
        const QByteArray givenPassword = buffer.mid(3 + userLength, passwordLength);
        // A right answer with every authenticated slot taken is refused like a wrong one.
        if (!sameSecret(givenUser, userName) || !sameSecret(givenPassword, password) ||
            !(admission && std::exchange(admission, Admission())(this))) {
          writeClient(QByteArray("\x01\x01", 2));
          closeGracefully();
          return;
        }
        authenticationTimer.stop();
        writeClient(QByteArray("\x01\x00", 2));
        buffer.remove(0, userLength + passwordLength + 3);
        state = State::Request;
        break;
      }
      case State::Request: {
        if (buffer.size() < 5) return;
        // Command 1 is CONNECT. Other commands, a wrong version and a nonzero reserved byte share
        // one reply code.
        if (byteAt(0) != 5 || byteAt(1) != 1 || byteAt(2) != 0) {
          replyAndClose(kRepCommandNotSupported);
          return;
        }
        QString host;
        int portOffset = 0;
        switch (byteAt(3)) {
          case 3: {
            const int length = byteAt(4);
            if (length == 0) {
              replyAndClose(kRepAddressTypeNotSupported);
              return;
            }
            // Five bytes precede the name and two port bytes follow it.
            if (buffer.size() < length + 7) return;
            host = QString::fromLatin1(buffer.mid(5, length));
            portOffset = 5 + length;
            break;
          }
          case 1: {
            if (buffer.size() < 10) return;
            // The address arrives with its highest byte first, while this QHostAddress constructor
            // takes a number in host order.
            const quint32 ipv4 = (quint32(byteAt(4)) << 24) | (quint32(byteAt(5)) << 16) |
                                 (quint32(byteAt(6)) << 8) | quint32(byteAt(7));
            host = QHostAddress(ipv4).toString();
            portOffset = 8;
            break;
          }
          case 4: {
            if (buffer.size() < 22) return;
            host = QHostAddress(reinterpret_cast<const quint8*>(buffer.constData() + 4)).toString();
            portOffset = 20;
            break;
          }
          default:
            replyAndClose(kRepAddressTypeNotSupported);
            return;
        }
        // The port is big-endian too: bytes 0x01 and 0xBB give 256 + 187 = 443.
        const quint16 requestedPort = quint16((byteAt(portOffset) << 8) | byteAt(portOffset + 1));
        if (requestedPort == 0) {
          replyAndClose(kRepGeneralFailure);
          return;
        }
        port = requestedPort;
        // What remains is payload the client sent early; startRelay() forwards it ahead of later
        // bytes.
        buffer.remove(0, portOffset + 2);
        // Set before the lookup starts because onResolved() ignores results in any other state.
        // From here receive() leaves new client bytes in the socket.
        state = State::Connecting;
        resolve(host, this,
                [this](const AppDnsResolver::Result& result) { onResolved(result.addresses); });
        return;
      }
      default:
        return;
    }
  }
}

void DnsConnection::onResolved(const QList<QHostAddress>& addresses) {
  if (closed || state != State::Connecting) return;
  if (addresses.isEmpty()) {
    replyAndClose(kRepHostUnreachable);
    return;
  }
  QList<QHostAddress> ipv4;
  QList<QHostAddress> ipv6;
  for (const QHostAddress& address : addresses) {
    // Repeated addresses are dropped so they don't use up candidate places.
    QList<QHostAddress>& list = address.protocol() == QAbstractSocket::IPv6Protocol ? ipv6 : ipv4;
    if (!list.contains(address)) list.append(address);
  }
  // Alternate the families, IPv4 first, so one broken family costs one stagger step at most.
  qsizetype next4 = 0;
  qsizetype next6 = 0;
  bool takeIpv4 = true;
  while (candidates.size() < kMaxCandidates && (next4 < ipv4.size() || next6 < ipv6.size())) {
    // Once one family runs out, the other supplies the rest: IPv4 a, b, c with IPv6 x gives a, x,
    // b, c.
    if ((takeIpv4 && next4 < ipv4.size()) || next6 >= ipv6.size()) {
      candidates.append(ipv4.at(next4++));
    } else {
      candidates.append(ipv6.at(next6++));
    }
    takeIpv4 = !takeIpv4;
  }
  connectNext();
}

// Starts one attempt beside those already running. It is reached from onResolved(), from the
// stagger timer and from dropAttempt(), so a failure brings on the next address without waiting
// for the timer.
void DnsConnection::connectNext() {
  if (closed || state != State::Connecting) return;
  if (candidates.isEmpty()) {
    // With no address left to try, attempts in progress may still win; the client is refused only
    // when the last of them has gone.
    if (attempts.isEmpty()) replyAndClose(kRepConnectionRefused);
    return;
  }
  auto* socket = new QTcpSocket(this);
  // The outgoing leg must never loop back into an application proxy.
  socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  socket->setReadBufferSize(kSocketReadBuffer);
  attempts.append(socket);
  connect(socket, &QTcpSocket::connected, this, [this, socket] { onConnected(socket); });
  connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { dropAttempt(socket); });
  // The socket is the timer's context, so the timeout disappears with it.
  QTimer::singleShot(timings.attemptMs, Qt::CoarseTimer, socket,
                     [this, socket] { dropAttempt(socket); });
  socket->connectToHost(candidates.takeFirst(), port, QIODevice::ReadWrite);
  // Checked again because connectToHost() can report its outcome before returning, which may
  // already have chosen a winner or closed the connection.
  if (!candidates.isEmpty() && !closed && state == State::Connecting) {
    nextAttemptTimer.start(timings.attemptStaggerMs);
  }
}

// An attempt can both fail and time out; the membership test lets the first of these count. It
// leaves the list before connectNext() looks for remaining attempts, and deletion is deferred
// because its own signal may be running.
void DnsConnection::dropAttempt(QTcpSocket* socket) {
  if (state != State::Connecting || closed || !attempts.contains(socket)) return;
  attempts.removeOne(socket);
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
  connectNext();
}

// The first socket to connect wins and the rest are aborted. The winner's timeout may still fire,
// but dropAttempt() ignores it once the state is Relaying.
void DnsConnection::onConnected(QTcpSocket* socket) {
  if (closed || state != State::Connecting) return;
  upstream = socket;
  attempts.removeOne(socket);
  const QList<QTcpSocket*> losers = std::exchange(attempts, {});
  for (QTcpSocket* other : losers) {
    other->disconnect(this);
    other->abort();
    other->deleteLater();
  }
  upstream->disconnect(this);
  handshakeTimer.stop();
  authenticationTimer.stop();
  nextAttemptTimer.stop();
  state = State::Relaying;
  startRelay();
}

// Runs again on bytesWritten until the client's queue is empty, and a nonzero relayId prevents a
// second handover.
void DnsConnection::startRelay() {
  if (closed || state != State::Relaying || relayId != 0) return;
  // The handshake's replies still queued in the client socket go out first (they fit the
  // socket's buffer at once; otherwise this runs again when they are written).
  client->flush();
  if (client->bytesToWrite() > 0) return;
  RelayThreads::Relay relay;
  // The success reply leads the stream to the client, so it arrives before any destination data.
  // Both sockets are read here because takeDescriptor() discards their buffers.
  relay.toClient = replyBytes(kRepSuccess) + upstream->readAll();
  relay.toUpstream = std::exchange(buffer, QByteArray()) + client->readAll();
  relay.client = takeDescriptor(client, this);
  relay.upstream = takeDescriptor(upstream, this);
  relay.gracefulCloseMs = timings.gracefulCloseMs;
  // Clearing relayId first keeps closeNow() from cancelling a relay that has already ended.
  relayId = RelayThreads::shared().start(std::move(relay), this, [this] {
    relayId = 0;
    closeNow();
  });
  if (relayId == 0) closeNow();
}

bool DnsConnection::evict() {
  if (closed) return false;
  closeNow();
  return true;
}

// Once relaying, an error reply would land inside the payload, so none is written.
void DnsConnection::replyAndClose(quint8 code) {
  if (closed || state == State::Closing) return;
  if (state != State::Relaying) writeClient(replyBytes(code));
  closeGracefully();
}

// disconnectFromHost() sends queued bytes before closing. The disconnected signal then leads
// through onClientGone() to closeNow(), and the timer does the same for a client that doesn't
// finish in time.
void DnsConnection::closeGracefully() {
  state = State::Closing;
  handshakeTimer.stop();
  authenticationTimer.stop();
  nextAttemptTimer.stop();
  client->disconnectFromHost();
  if (client->state() != QAbstractSocket::UnconnectedState) {
    QTimer::singleShot(timings.gracefulCloseMs, Qt::PreciseTimer, this, [this] { closeNow(); });
    return;
  }
  closeNow();
}

// The relaying branch matters between onConnected() and the handover, because takeDescriptor()
// removes this signal.
void DnsConnection::onClientGone() {
  if (closed) return;
  if (state == State::Relaying && upstream &&
      upstream->state() == QAbstractSocket::ConnectedState) {
    // The client wrote its last bytes and left: hand them to the destination before closing,
    // instead of discarding what is still queued, bounded like any graceful close.
    const QByteArray rest = std::exchange(buffer, QByteArray()) + client->readAll();
    if (!rest.isEmpty()) upstream->write(rest);
    state = State::Closing;
    handshakeTimer.stop();
    authenticationTimer.stop();
    nextAttemptTimer.stop();
    // The old handlers are removed before the new ones are attached, so from here the
    // destination's end or failure, or the timer, closes the connection.
    client->disconnect(this);
    upstream->disconnect(this);
    connect(upstream, &QTcpSocket::disconnected, this, [this] { closeNow(); });
    connect(upstream, &QTcpSocket::errorOccurred, this, [this] { closeNow(); });
    upstream->disconnectFromHost();
    if (upstream->state() != QAbstractSocket::UnconnectedState) {
      QTimer::singleShot(timings.gracefulCloseMs, Qt::PreciseTimer, this, [this] { closeNow(); });
      return;
    }
  }
  closeNow();
}

// Safe to call repeatedly. The closed flag is set first, so handlers entered during the aborts
// return at once.
void DnsConnection::closeNow() {
  if (closed) return;
  closed = true;
  if (relayId != 0) RelayThreads::shared().cancel(std::exchange(relayId, 0));
  handshakeTimer.stop();
  authenticationTimer.stop();
  nextAttemptTimer.stop();
  client->disconnect(this);
  client->abort();
  const QList<QTcpSocket*> pendingAttempts = std::exchange(attempts, {});
  // Unlike in dropAttempt(), these sockets are not deleted singly; as children they go with the
  // connection.
  for (QTcpSocket* socket : pendingAttempts) {
    socket->disconnect(this);
    socket->abort();
  }
  if (upstream) {
    upstream->disconnect(this);
    upstream->abort();
  }
  // Deferred because callers such as receive() still read members after this returns.
  deleteLater();
}

}  // namespace AppDns
