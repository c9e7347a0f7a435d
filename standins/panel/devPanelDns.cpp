/*
 * Turns DNS messages into replies byte by byte and keeps that work apart from the sockets.
 * answer() depends on nothing but the query bytes; handle() adds transport and peer and tells the
 * sink, and both the datagram and the stream reader pass through it. listen() must succeed before
 * either reader can run, because it creates the sockets and connects their signals. The only state
 * a stream keeps between reads is its unfinished tail, stored on the socket itself.
 */
#include "devPanelDns.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtEndian>
#include <memory>

namespace {

constexpr quint16 kFlagReply = 0x8000;
constexpr quint16 kFlagAuthoritative = 0x0400;
constexpr quint16 kFlagRecursionDesired = 0x0100;
constexpr int kRcodeFormErr = 1;
constexpr int kRcodeNotImp = 4;
constexpr int kRcodeRefused = 5;
constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;
constexpr int kClassIn = 1;
constexpr quint32 kTtlSeconds = 30;
constexpr int kHeaderSize = 12;
// The largest length that the 16-bit prefix of a TCP message can state.
constexpr qsizetype kMaxTcpMessage = 65535;

// Does no bounds check: the caller must know that two bytes exist at `at`.
quint16 read16(const QByteArray& bytes, qsizetype at) {
  return qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(bytes.constData() + at));
}

void append16(QByteArray& bytes, quint16 value) {
  bytes.append(char(value >> 8));
  bytes.append(char(value & 0xff));
}

void append32(QByteArray& bytes, quint32 value) {
  append16(bytes, quint16(value >> 16));
  append16(bytes, quint16(value & 0xffff));
}

// Reads the uncompressed question name at `offset` (questions never need compression) and moves
// `offset` past it. False when it is not a well-formed name.
bool readQuestionName(const QByteArray& message, qsizetype& offset, QString* name) {
  // The bytes 5 "tavlo" 4 "test" 0 become "tavlo.test" and move `offset` on by 12.
  QByteArray text;
  for (;;) {
    if (offset >= message.size()) return false;
    const auto length = quint8(message.at(offset));
    ++offset;
    if (length == 0) break;
    // Compression pointers start at 0xc0, so the limit of 63 refuses them too instead of following
    // them. The second test keeps the append below inside the message.
    if (length > 63 || offset + length > message.size()) return false;
    if (!text.isEmpty()) text.append('.');
    text.append(message.constData() + offset, length);
    offset += length;
    if (text.size() > 253) return false;
  }
  *name = QString::fromLatin1(text).toLower();
  return true;
}

// Expects a lower-case name. The dot before the zone matters: "a.tavlo.test" is inside,
// "mytavlo.test" is not.
bool inZone(const QString& name) {
  const QString zone = QString::fromLatin1(DevPanelDns::kZone);
  return name == zone || name.endsWith(QLatin1Char('.') + zone);
}

QByteArray header(quint16 id, quint16 flags, quint16 questions, quint16 answers) {
  QByteArray bytes;
  append16(bytes, id);
  append16(bytes, flags);
  append16(bytes, questions);
  append16(bytes, answers);
  append16(bytes, 0);
  append16(bytes, 0);
  return bytes;
}

}  // namespace

QByteArray DevPanelDns::answer(const QByteArray& query, Question* question) {
  *question = Question{};
  // Also covers the reads at fixed offsets 0, 2 and 4 below.
  if (query.size() < kHeaderSize) return {};
  const quint16 id = read16(query, 0);
  const quint16 flags = read16(query, 2);
  // Answering a reply could set two servers answering each other without end.
  if (flags & kFlagReply) return {};
  const quint16 opcode = flags & 0x7800;
  // A plain query with flags 0x0100 gets 0x8500; a refusal then adds its code and sends 0x8505.
  const quint16 replyFlags =
      kFlagReply | kFlagAuthoritative | opcode | (flags & kFlagRecursionDesired);
  // A header alone, with a question count of 0, for queries whose question was not read. The sink
  // sees the code with an empty name.
  auto bare = [&](int rcode) {
    question->rcode = rcode;
    return header(id, replyFlags | quint16(rcode), 0, 0);
  };
  if (opcode != 0) return bare(kRcodeNotImp);
  if (read16(query, 4) != 1) return bare(kRcodeFormErr);

  qsizetype offset = kHeaderSize;
  QString name;
  if (!readQuestionName(query, offset, &name) || offset + 4 > query.size()) {
    return bare(kRcodeFormErr);
  }
  const int type = read16(query, offset);
  const int qclass = read16(query, offset + 2);
  offset += 4;
  question->name = name;
  question->type = type;

  QByteArray record;
  // A name in the zone asked for any other type takes neither branch: the reply is NOERROR with no
  // records, which says that the name exists but has nothing of that type.
  if (qclass != kClassIn || !inZone(name)) {
    question->rcode = kRcodeRefused;
  } else if (type == kTypeA || type == kTypeAaaa) {
    const QHostAddress address(type == kTypeA ? QHostAddress::LocalHost
                                              : QHostAddress::LocalHostIPv6);
    // 0xc000 | 12 is 0xc00c, a pointer to offset 12, where the question's name begins right after
    // the header.
    append16(record, 0xc000 | kHeaderSize);  // the name of the question
    append16(record, quint16(type));
    append16(record, kClassIn);
    append32(record, kTtlSeconds);
    if (type == kTypeA) {
      append16(record, 4);
      append32(record, address.toIPv4Address());
    } else {
      append16(record, 16);
      const Q_IPV6ADDR bytes = address.toIPv6Address();
      record.append(reinterpret_cast<const char*>(bytes.c), 16);
    }
    question->answers = 1;
  }
  QByteArray reply =
      header(id, replyFlags | quint16(question->rcode), 1, quint16(question->answers));
  // `offset` now stands behind the class, so this copies the question as it was sent, letter case
  // included, and leaves out whatever followed it.
  reply.append(query.constData() + kHeaderSize, offset - kHeaderSize);
  reply.append(record);
  return reply;
}

QString DevPanelDns::typeName(int type) {
  switch (type) {
    case kTypeA:
      return QStringLiteral("A");
    case kTypeAaaa:
      return QStringLiteral("AAAA");
    default:
      return QStringLiteral("TYPE%1").arg(type);
  }
}

QString DevPanelDns::rcodeName(int rcode) {
  switch (rcode) {
    case 0:
      return QStringLiteral("NOERROR");
    case kRcodeFormErr:
      return QStringLiteral("FORMERR");
    case kRcodeNotImp:
      return QStringLiteral("NOTIMP");
    case kRcodeRefused:
      return QStringLiteral("REFUSED");
    default:
      return QStringLiteral("RCODE%1").arg(rcode);
  }
}

DevPanelDns::DevPanelDns(QObject* parent) : QObject(parent) {}

DevPanelDns::~DevPanelDns() = default;

bool DevPanelDns::listen(quint16 port, QString* error) {
  // With port 0 the UDP socket picks the port and TCP must get the same one; retry a few times
  // when another program holds it for TCP.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // A failed attempt deletes both sockets through the unique_ptr; after release() the QObject
    // parent is their owner.
    auto udp = std::make_unique<QUdpSocket>(this);
    auto tcp = std::make_unique<QTcpServer>(this);
    udp->setProxy(QNetworkProxy::NoProxy);
    tcp->setProxy(QNetworkProxy::NoProxy);
    if (!udp->bind(QHostAddress::LocalHost, port)) {
      if (error) *error = QStringLiteral("UDP: ") + udp->errorString();
      return false;
    }
    // If UDP was given 53124, TCP must get 53124 as well. When it is taken, both sockets are
    // dropped and the next round draws another port; a fixed port would only fail the same way
    // again, so it returns at once.
    if (!tcp->listen(QHostAddress::LocalHost, udp->localPort())) {
      if (error) *error = QStringLiteral("TCP: ") + tcp->errorString();
      if (port != 0) return false;
      continue;
    }
    udp_ = udp.release();
    tcp_ = tcp.release();
    port_ = udp_->localPort();
    connect(udp_, &QUdpSocket::readyRead, this, [this] { readDatagrams(); });
    connect(tcp_, &QTcpServer::newConnection, this, [this] { acceptTcp(); });
    return true;
  }
  // Reached only with port 0 after 20 failed rounds; `error` holds the last TCP failure.
  return false;
}

QByteArray DevPanelDns::handle(const QByteArray& query, const QString& transport,
                               const QHostAddress& peer) {
  Question question;
  const QByteArray reply = answer(query, &question);
  if (reply.isEmpty()) return reply;
  question.transport = transport;
  question.peer = peer;
  // Runs before the reply is sent, so a question is recorded by the time its client sees the
  // answer.
  if (sink_) sink_(question);
  return reply;
}

void DevPanelDns::readDatagrams() {
  // Drains the queue, since one readyRead may stand for several datagrams.
  while (udp_->hasPendingDatagrams()) {
    QHostAddress sender;
    quint16 senderPort = 0;
    QByteArray datagram(int(qMax<qint64>(udp_->pendingDatagramSize(), 0)), Qt::Uninitialized);
    const qint64 size = udp_->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
    if (size < 0) continue;
    datagram.resize(size);
    const QByteArray reply = handle(datagram, QStringLiteral("udp"), sender);
    if (!reply.isEmpty()) udp_->writeDatagram(reply, sender, senderPort);
  }
}

void DevPanelDns::acceptTcp() {
  while (QTcpSocket* socket = tcp_->nextPendingConnection()) {
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readTcp(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }
}

// Each message is framed by its 16-bit length; one connection may carry several.
void DevPanelDns::readTcp(QTcpSocket* socket) {
  // Puts the tail of the last read in front of the new bytes. A 30-byte message needs 32 bytes
  // here; with 20 of them the loop stops and waits.
  QByteArray buffer = socket->property("dnsBuffer").toByteArray() + socket->readAll();
  while (buffer.size() >= 2) {
    const quint16 length = read16(buffer, 0);
    if (buffer.size() < 2 + length) break;
    const QByteArray reply =
        handle(buffer.mid(2, length), QStringLiteral("tcp"), socket->peerAddress());
    buffer.remove(0, 2 + length);
    // A stream client would wait for an answer that never comes, so the connection is closed and
    // the rest of the buffer dropped. A length of 0 ends here too.
    if (reply.isEmpty() || reply.size() > kMaxTcpMessage) {
      socket->disconnectFromHost();
      return;
    }
    QByteArray framed;
    append16(framed, quint16(reply.size()));
    socket->write(framed + reply);
  }
  socket->setProperty("dnsBuffer", buffer);
}
