/*
 * Plays an X display on an abstract Unix socket: it refuses clients, drops them, or passes their
 * traffic to an upstream X server while ending the connection at a chosen request or rewriting a
 * chosen reply. Starting it binds a free display number, and one thread's poll loop then takes
 * clients and moves bytes both ways. Client bytes are cut into whole requests and, when rewriting,
 * server bytes into whole messages, since a read may stop anywhere inside one. The client list
 * belongs to that thread until the destructor has joined it.
 */
#include "fakeDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

namespace {

constexpr int kFirstNumber = 600;
constexpr int kLastNumber = 999;
// How long StallsThenCloses keeps an accepted client without an answer before it hangs up.
constexpr int kStallMs = 300;
constexpr int kQueryExtension = 98;
// The server's messages: an error, a reply, an event; one of the last kind may be longer.
constexpr quint8 kError = 0;
constexpr quint8 kReply = 1;
constexpr quint8 kGenericEvent = 35;

// The abstract socket name of display `number`, as libxcb and the X server make it.
sockaddr_un abstractAddress(int number, socklen_t* size) {
  // Zero-filled, so sun_path starts with the NUL that marks an abstract name; the text goes in
  // from byte 1. The size must leave out the unused tail, which would otherwise count as part of
  // the name: display 600 gives 2 + 1 + 19 = 22 bytes.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
  std::memcpy(address.sun_path + 1, path.constData(), size_t(path.size()));
  *size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return address;
}

// Leaves -1 behind, so closing twice does nothing and later checks in the same pass see the
// descriptor as gone. On the wake pipe's ends shutdown merely fails.
void closeFd(int& fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  fd = -1;
}

// Repeats after a partial send or an interruption. MSG_NOSIGNAL turns a peer that has gone into a
// false result instead of a SIGPIPE that would end the test.
bool sendAll(int fd, const char* bytes, qsizetype size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size_t(size), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= sent;
  }
  return true;
}

// Folds the bytes in from the most significant one, which is the last when little-endian: 34 12
// (hex) at width 2 gives 0x1234. The caller must have checked that `width` bytes are there.
quint32 readNumber(const QByteArray& bytes, qsizetype at, int width, bool littleEndian) {
  quint32 value = 0;
  for (int i = 0; i < width; ++i) {
    const quint32 byte = quint8(bytes.at(at + (littleEndian ? width - 1 - i : i)));
    value = (value << 8) | byte;
  }
  return value;
}

// Rounds up to the protocol's four-byte units: 5 becomes 8, and 8 stays 8.
qsizetype padded(quint32 size) { return qsizetype((size + 3) & ~quint32(3)); }

}  // namespace

QString FakeDisplay::startServer(QProcess* server) {
  // Runs in the child before Xvfb does. Linux sends this signal when the thread that started the
  // child ends, so that thread has to outlive the server's use.
  server->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  server->setStandardErrorFile(QProcess::nullDevice());
  // With -displayfd 1 Xvfb picks a free number itself and prints it to its standard output;
  // -noreset keeps it from resetting when its last client leaves.
  server->start(QStringLiteral("Xvfb"),
                {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
  // It writes its display number once it takes clients.
  if (!server->waitForStarted(10000)) return {};
  QElapsedTimer waited;
  waited.start();
  // Ends on a whole line, on the server's exit or after 30 s; in the last two cases the line read
  // below is normally empty, and so is the result.
  while (!server->canReadLine() && server->state() == QProcess::Running && waited.elapsed() < 30000)
    server->waitForReadyRead(100);
  const QByteArray number = server->readLine().trimmed();
  return number.isEmpty() ? QString() : u':' + QString::fromLatin1(number);
}

void FakeDisplay::stopServer(QProcess* server) {
  server->kill();
  server->waitForFinished(10000);
}

FakeDisplay::~FakeDisplay() {
  if (m_thread.joinable()) {
    // The byte ends the thread's poll. If the thread has already returned, the write still
    // succeeds, as the pipe's read end is open until after the join.
    const char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
    m_thread.join();
  }
  for (Client& client : m_clients) {
    closeFd(client.fd);
    closeFd(client.upstream);
  }
  closeFd(m_listener);
  for (int& fd : m_wake) closeFd(fd);
}

bool FakeDisplay::start(Mode mode) { return start(mode, -1, End{}); }

// Takes `upstream` in the form startServer returns: ":99" gives display 99.
bool FakeDisplay::startRelay(const QString& upstream, Mode mode, End end) {
  return start(mode, upstream.mid(1).toInt(), end);
}

bool FakeDisplay::startRewriting(const QString& upstream, Rewrite rewrite) {
  // Set before the thread starts, which reads it without a lock.
  m_rewrite = std::move(rewrite);
  return start(Mode::Rewrites, upstream.mid(1).toInt(), End{});
}

bool FakeDisplay::start(Mode mode, int upstreamNumber, End end) {
  m_mode = mode;
  m_end = end;
  m_upstreamNumber = upstreamNumber;
  for (int number = kFirstNumber; number <= kLastNumber && m_number < 0; ++number) {
    if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number))) continue;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = 0;
    const sockaddr_un address = abstractAddress(number, &size);
    // The bind is both the test and the claim: it fails when another process holds the name, so
    // two runs at once cannot get the same number.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
      m_listener = fd;
      m_number = number;
    } else {
      ::close(fd);
    }
  }
  if (m_number < 0) return false;
  // Bound but not listening: a client is refused, as where no server runs.
  if (mode == Mode::NoServer) return true;
  if (::listen(m_listener, 16) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) return false;
  // Last, since the thread uses the mode, the listener and the pipe set above.
  m_thread = std::thread([this] { run(); });
  return true;
}

void FakeDisplay::run() {
  for (;;) {
    // Built anew each pass, as clients come and go. The wake pipe stays at index 0, where it is
    // checked first.
    std::vector<pollfd> watched{{m_wake[0], POLLIN, 0}};
    if (m_listener >= 0) watched.push_back({m_listener, POLLIN, 0});
    int timeoutMs = -1;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const Client& client : m_clients) {
      watched.push_back({client.fd, POLLIN, 0});
      if (client.upstream >= 0) watched.push_back({client.upstream, POLLIN, 0});
      if (client.closeAtMs > 0) {
        // The nearest deadline sets the timeout: with 120 and 40 ms left it is 40. One already
        // past counts as 0, because a negative timeout would make poll wait without end.
        const int left = int(std::max<qint64>(0, client.closeAtMs - now));
        timeoutMs = timeoutMs < 0 ? left : std::min(timeoutMs, left);
      }
    }
    if (::poll(watched.data(), nfds_t(watched.size()), timeoutMs) < 0 && errno != EINTR) return;
    if (watched[0].revents != 0) return;

    const auto readable = [&watched](int fd) {
      // Any event counts, a hang-up or error too, so that the read which follows finds it and
      // closes the connection. A client accepted in this pass is not in the list and waits for the
      // next one.
      for (const pollfd& entry : watched)
        if (entry.fd == fd) return entry.revents != 0;
      return false;
    };
    if (m_listener >= 0 && readable(m_listener)) accept();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    for (Client& client : m_clients) {
      if (client.closeAtMs > 0 && after >= client.closeAtMs) closeFd(client.fd);
      char buffer[65536];
      if (client.fd >= 0 && readable(client.fd)) {
        const ssize_t got = ::read(client.fd, buffer, sizeof buffer);
        // An end or error closes the client. In the two modes named below, what it sent is read
        // and dropped.
        if (got <= 0) {
          closeFd(client.fd);
        } else if (m_mode != Mode::ClosesAtOnce && m_mode != Mode::StallsThenCloses &&
                   relay(client, QByteArray::fromRawData(buffer, qsizetype(got)))) {
          endAll();
          return;
        }
      }
      if (client.upstream >= 0 && readable(client.upstream)) {
        const ssize_t got = ::read(client.upstream, buffer, sizeof buffer);
        if (got > 0 && m_mode == Mode::EndsAfterOpening) {
          // The whole answer (its length in four-byte units at 6, after 8 bytes), and no more
          // reading before it goes out. The connection stays open, so the client does not see
          // it hung up before its next write, which fails.
          client.answer.append(buffer, qsizetype(got));
          // A length field of 10 means 8 + 40 = 48 bytes. The byte order is known by now: relay
          // noted it from the opening that the server is answering.
          if (client.answer.size() >= 8 &&
              client.answer.size() >=
                  8 + qsizetype(readNumber(client.answer, 6, 2, client.littleEndian)) * 4) {
            m_ended.store(true);
            ::shutdown(client.fd, SHUT_RD);
            sendAll(client.fd, client.answer.constData(), client.answer.size());
            closeFd(client.upstream);
            closeFd(m_listener);
            // The thread is over, but client.fd stays open until the destructor closes it.
            return;
          }
          continue;
        }
        // A read of 0 or less means the upstream server has gone, and the client is then closed
        // too.
        const bool sent = got > 0 && client.fd >= 0 &&
                          (m_mode == Mode::Rewrites
                               ? answer(client, QByteArray::fromRawData(buffer, qsizetype(got)))
                               : sendAll(client.fd, buffer, qsizetype(got)));
        if (!sent) closeFd(client.fd);
      }
      // The two sides of a connection end together; this covers each way the client's side was
      // closed above.
      if (client.fd < 0) closeFd(client.upstream);
    }
    // Only after the loop, which holds references into the list.
    std::erase_if(m_clients, [](const Client& client) { return client.fd < 0; });
  }
}

void FakeDisplay::accept() {
  Client client;
  client.fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client.fd < 0) return;
  // RefusesFirst turns away one client and sets the flag, so the next one is relayed.
  if (m_mode == Mode::ClosesAtOnce || (m_mode == Mode::RefusesFirst && !m_refused.load())) {
    closeFd(client.fd);
    m_refused.store(m_mode == Mode::RefusesFirst);
    return;
  }
  if (m_mode == Mode::StallsThenCloses) {
    client.closeAtMs = QDateTime::currentMSecsSinceEpoch() + kStallMs;
  } else {
    client.upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = 0;
    const sockaddr_un address = abstractAddress(m_upstreamNumber, &size);
    // With no upstream server to reach, the client is hung up on instead of left waiting.
    if (::connect(client.upstream, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
      closeFd(client.upstream);
      closeFd(client.fd);
      return;
    }
  }
  m_clients.push_back(std::move(client));
}

// Passes on the whole requests at the front of what has come and keeps an unfinished one for the
// next read. True when the request that ends the display was found: those before it still go out,
// that one does not.
bool FakeDisplay::relay(Client& client, const QByteArray& bytes) {
  client.pending += bytes;
  const QByteArray& pending = client.pending;
  qsizetype whole = 0;  // the length of the whole requests (and set-up) at the front
  bool endReached = false;
  for (;;) {
    const qsizetype left = pending.size() - whole;
    if (!client.setupDone) {
      // Byte order, pad, protocol version, authorisation name and data lengths, pad; both padded.
      if (left < 12) break;
      client.littleEndian = pending.at(whole) == 'l';
      // A name of 18 bytes and data of 16 make 12 + 20 + 16 = 48 bytes.
      const qsizetype size = 12 + padded(readNumber(pending, whole + 6, 2, client.littleEndian)) +
                             padded(readNumber(pending, whole + 8, 2, client.littleEndian));
      if (left < size) break;
      whole += size;
      client.setupDone = true;
      continue;
    }
    // The length in four-byte units; 0 when a longer one follows (big requests).
    if (left < 4) break;
    qsizetype size = qsizetype(readNumber(pending, whole + 2, 2, client.littleEndian)) * 4;
    if (size == 0) {
      if (left < 8) break;
      size = qsizetype(readNumber(pending, whole + 4, 4, client.littleEndian)) * 4;
    }
    // A length of 0 in the long form as well would never move the loop forward, so it stops here.
    if (size < 4 || left < size) break;
    const QByteArray request = pending.mid(whole, size);
    if (m_mode == Mode::Rewrites) {
      noteRequest(client, request);
    } else if (isEnd(request, client.littleEndian)) {
      endReached = true;
      break;
    }
    whole += size;
  }
  if (whole > 0 && !sendAll(client.upstream, pending.constData(), whole)) closeFd(client.fd);
  client.pending.remove(0, whole);
  return endReached;
}

// Each condition that is set must match. The count is shared by all connections, so with nth 3 the
// third match ends the display, whichever client sends it.
bool FakeDisplay::isEnd(const QByteArray& request, bool littleEndian) {
  if (m_mode == Mode::RefusesFirst) return false;
  if (m_end.opcode >= 0 && quint8(request.at(0)) != m_end.opcode) return false;
  if (!m_end.extension.isEmpty()) {
    // QueryExtension: the name's length at 4, the name at 8.
    if (request.size() < 8) return false;
    const qsizetype length = readNumber(request, 4, 2, littleEndian);
    if (request.mid(8, length) != m_end.extension) return false;
  }
  return ++m_endCount >= m_end.nth;
}

// Notes which answers matter to the rewriting: true under a sequence number marks the reply to
// rewrite, false the QueryExtension reply that tells the extension's opcode. That opcode has to be
// learnt before a request of the extension can be recognised, and only the first such request is
// chosen.
void FakeDisplay::noteRequest(Client& client, const QByteArray& request) {
  // The server numbers a connection's requests from 1, and answers with the low 16 bits.
  const quint16 sequence = quint16(++client.sent);
  const int opcode = quint8(request.at(0));
  if (m_rewrite.extension.isEmpty()) {
    if (opcode == m_rewrite.opcode && m_rewrite.asks(request, client.littleEndian))
      client.awaited[sequence] = true;
  } else if (opcode == kQueryExtension && request.size() >= 8) {
    const qsizetype length = readNumber(request, 4, 2, client.littleEndian);
    if (request.mid(8, length) == m_rewrite.extension) client.awaited[sequence] = false;
  } else if (!m_rewriteAsked && opcode == m_rewriteOpcode &&
             quint8(request.at(1)) == m_rewrite.minor) {
    m_rewriteAsked = true;
    client.awaited[sequence] = true;
  }
}

bool FakeDisplay::answer(Client& client, const QByteArray& bytes) {
  client.fromServer += bytes;
  const QByteArray& from = client.fromServer;
  const bool little = client.littleEndian;
  QByteArray out;
  qsizetype at = 0;
  for (;;) {
    // The answer to the opening: its length in four-byte units at 6, after 8 bytes. Then 32
    // bytes a message, a reply's and a long event's length in four-byte units at 4 after them.
    const qsizetype left = from.size() - at;
    if (left < 8) break;
    qsizetype size = 32;
    const quint8 type = quint8(from.at(at));
    if (!client.setupAnswered) {
      size = 8 + qsizetype(readNumber(from, at + 6, 2, little)) * 4;
    } else if (type == kReply || (type & 0x7f) == kGenericEvent) {
      // The length counts only what exceeds 32 bytes: 0 means 32 in all, 2 means 40. The mask
      // above drops the bit that marks an event sent by another client.
      size += qsizetype(readNumber(from, at + 4, 4, little)) * 4;
    }
    if (left < size) break;
    QByteArray message = from.mid(at, size);
    at += size;
    if (!client.setupAnswered) {
      client.setupAnswered = true;
    } else if (type == kError || type == kReply) {
      // Events are not looked up: their number is that of the last request handled, not of one
      // they answer.
      const auto awaited = client.awaited.find(quint16(readNumber(message, 2, 2, little)));
      if (awaited != client.awaited.end()) {
        if (type == kReply && awaited->second) {
          message = m_rewrite.rewrite(message, little);
          ++m_rewrites;
        } else if (type == kReply && message.at(8) != 0) {
          // QueryExtension's: present, and its major opcode.
          m_rewriteOpcode = quint8(message.at(9));
        }
        // Errors clear the entry too. Left in place, it would match an unrelated answer once the
        // 16-bit numbers come round again.
        client.awaited.erase(awaited);
      }
    }
    out += message;
  }
  client.fromServer.remove(0, at);
  // Having no whole message yet is a success; false would make the caller close the client.
  return out.isEmpty() || sendAll(client.fd, out.constData(), out.size());
}

// Runs on the display's own thread, which returns right after it.
void FakeDisplay::endAll() {
  // Before the client can see it: the test asks once the program has ended.
  m_ended.store(true);
  for (Client& client : m_clients) {
    closeFd(client.fd);
    closeFd(client.upstream);
  }
  m_clients.clear();
  // No new client either: the name is free again, and a connection to it refused.
  closeFd(m_listener);
}
