/*
 * Answers DNS questions from a table of scripted responses, over UDP and TCP on one port. start()
 * binds both sockets; their signals then lead to parseQuestion(), which decodes the message, and
 * answer(), which records it, looks up the script and hands the bytes to a callback that knows how
 * to send them on that transport. Replies come from buildReply() or from a script's own function.
 * The whole exchange runs on signals and timers, so the thread needs a running event loop.
 */
#include "fakeDnsServer.h"

#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Lower-casing the name makes lookups ignore case: "A.Test" with type 28 becomes "a.test/28".
QString scriptKey(const QString& name, quint16 type) {
  return name.toLower() + QLatin1Char('/') + QString::number(type);
}

// DNS integers go high byte first: 0x1234 is appended as 0x12, 0x34.
void appendU16(QByteArray& out, quint16 value) {
  out.append(char(value >> 8));
  out.append(char(value & 0xff));
}

void appendU32(QByteArray& out, quint32 value) {
  appendU16(out, quint16(value >> 16));
  appendU16(out, quint16(value & 0xffff));
}

// The uchar casts keep bytes of 0x80 and above from turning negative where char is signed. The
// caller checks that offset + 1 lies inside the data.
quint16 readU16(const QByteArray& data, int offset) {
  return quint16((uchar(data[offset]) << 8) | uchar(data[offset + 1]));
}

}  // namespace

FakeDnsServer::FakeDnsServer(QObject* parent) : QObject(parent) {
  unknown.rcode = 3;
  // Without this, an application-wide proxy would apply to these sockets as well.
  udp.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  tcp.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  connect(&udp, &QUdpSocket::readyRead, this, [this] { onUdpReadyRead(); });
  connect(&tcp, &QTcpServer::newConnection, this, [this] { onNewTcpConnection(); });
}

FakeDnsServer::~FakeDnsServer() = default;

bool FakeDnsServer::start(const QHostAddress& address, quint16 port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // With port 0 the system picks a TCP port and UDP must then get the same number. If UDP
    // cannot, TCP is closed and another round begins; a failed listen ends the attempt at once.
    if (!tcp.listen(address, port)) return false;
    if (udp.bind(address, tcp.serverPort())) {
      boundAddress = address;
      boundPort = tcp.serverPort();
      return true;
    }
    tcp.close();
  }
  return false;
}

AppDnsResolver::Options FakeDnsServer::resolverOptions() const {
  AppDnsResolver::Options options = AppDnsResolver::defaultOptions();
  options.servers = {server()};
  options.systemFallback = false;
  return options;
}

void FakeDnsServer::setResponse(const QString& name, quint16 type, const Response& response) {
  scripts.insert(scriptKey(name, type), response);
}

void FakeDnsServer::setAddresses(const QString& name, const QList<QHostAddress>& addresses,
                                 quint32 ttl) {
  Response v4;
  Response v6;
  for (const QHostAddress& address : addresses) {
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
      v6.answers.append(aaaa(name, address, ttl));
    } else {
      v4.answers.append(a(name, address, ttl));
    }
  }
  // Both types are stored even when one has no addresses, so that family gets rcode 0 with no
  // records instead of the reply for unknown names.
  setResponse(name, kTypeA, v4);
  setResponse(name, kTypeAaaa, v6);
}

void FakeDnsServer::setAlias(const QString& name, const QString& target, quint32 ttl) {
  Response response;
  response.answers.append(cname(name, target, ttl));
  setResponse(name, kTypeA, response);
  setResponse(name, kTypeAaaa, response);
}

QList<FakeDnsServer::Question> FakeDnsServer::questionsFor(const QString& name) const {
  QList<Question> out;
  for (const Question& question : received) {
    if (question.name.compare(name, Qt::CaseInsensitive) == 0) out.append(question);
  }
  return out;
}

FakeDnsServer::Record FakeDnsServer::a(const QString& owner, const QHostAddress& address,
                                       quint32 ttl) {
  QByteArray data;
  appendU32(data, address.toIPv4Address());
  return {owner, kTypeA, ttl, data};
}

FakeDnsServer::Record FakeDnsServer::aaaa(const QString& owner, const QHostAddress& address,
                                          quint32 ttl) {
  const Q_IPV6ADDR bytes = address.toIPv6Address();
  return {owner, kTypeAaaa, ttl, QByteArray(reinterpret_cast<const char*>(bytes.c), 16)};
}

FakeDnsServer::Record FakeDnsServer::cname(const QString& owner, const QString& target,
                                           quint32 ttl) {
  return {owner, kTypeCname, ttl, encodeName(target)};
}

QByteArray FakeDnsServer::encodeName(const QString& name) {
  QByteArray out;
  const QList<QByteArray> labels = name.toLatin1().split('.');
  for (const QByteArray& label : labels) {
    // Empty labels are skipped, so "a.test." and "a.test" encode alike: 1, "a", 4, "test", 0.
    if (label.isEmpty()) continue;
    out.append(char(label.size()));
    out.append(label);
  }
  out.append('\0');
  return out;
}

QByteArray FakeDnsServer::buildReply(const Question& question, const QList<Record>& answers,
                                     int rcode, bool truncated) {
  QByteArray out;
  appendU16(out, question.id);
  // Response, recursion desired and recursion available, with the rcode in the low four bits.
  // Rcode 3 gives 0x8183, and the truncation bit below makes that 0x8383.
  quint16 flags = 0x8000 | 0x0100 | 0x0080 | quint16(rcode & 0xf);
  if (truncated) flags |= 0x0200;
  appendU16(out, flags);
  appendU16(out, 1);
  // The count must match the records written below, and a truncated reply ends after its question.
  appendU16(out, quint16(truncated ? 0 : answers.size()));
  appendU16(out, 0);
  appendU16(out, 0);
  out.append(encodeName(question.name));
  appendU16(out, question.type);
  appendU16(out, question.qclass);
  if (truncated) return out;
  for (const Record& record : answers) {
    out.append(encodeName(record.owner));
    appendU16(out, record.type);
    appendU16(out, 1);
    appendU32(out, record.ttl);
    appendU16(out, quint16(record.data.size()));
    out.append(record.data);
  }
  return out;
}

bool FakeDnsServer::parseQuestion(const QByteArray& message, Question& out) {
  if (message.size() < 12) return false;
  out.message = message;
  out.id = readU16(message, 0);
  out.flags = readU16(message, 2);
  int pos = 12;
  QStringList labels;
  while (pos < message.size()) {
    const int length = uchar(message[pos]);
    // A zero byte ends the name. A compression pointer (either top bit set) also stops the loop,
    // and the check after it then rejects the message, since that byte is not zero.
    if (length == 0 || (length & 0xc0)) break;
    if (pos + 1 + length > message.size()) return false;
    labels.append(QString::fromLatin1(message.mid(pos + 1, length)));
    pos += 1 + length;
  }
  // The end byte, type and class take five bytes. For "a.test" the end byte is at 12 + 2 + 5 = 19,
  // so the message needs at least 24 bytes.
  if (pos + 5 > message.size() || message[pos] != '\0') return false;
  out.name = labels.join(QLatin1Char('.'));
  out.type = readU16(message, pos + 1);
  out.qclass = readU16(message, pos + 3);
  return true;
}

void FakeDnsServer::answer(const Question& question,
                           const std::function<void(const QByteArray&)>& sendReply) {
  // Recorded before the script is consulted, so dropped questions are listed too.
  received.append(question);
  const auto it = scripts.constFind(scriptKey(question.name, question.type));
  // Taken as a copy, so a raw function that changes the scripts does not pull the response away
  // while it is in use.
  const Response response = it != scripts.constEnd() ? it.value() : unknown;
  if (response.drop) return;
  QByteArray reply;
  if (response.raw) {
    reply = response.raw(question);
  } else {
    const bool truncate = response.truncateOverUdp && !question.viaTcp;
    reply = buildReply(question, response.answers, response.rcode, truncate);
  }
  if (response.delayMs > 0) {
    // Only the sending waits: the reply is already built, so later script changes do not alter it.
    // With this as context, the timer does nothing once the server is gone.
    QTimer::singleShot(response.delayMs, this, [sendReply, reply] { sendReply(reply); });
  } else {
    sendReply(reply);
  }
}

void FakeDnsServer::sendUdp(const QByteArray& datagram, const QHostAddress& to, quint16 toPort) {
  udp.writeDatagram(datagram, to, toPort);
}

void FakeDnsServer::onUdpReadyRead() {
  // Reads until nothing is pending, because one readyRead can stand for several datagrams.
  // Malformed ones are skipped without being recorded.
  while (udp.hasPendingDatagrams()) {
    const QNetworkDatagram datagram = udp.receiveDatagram(65536);
    Question question;
    if (!parseQuestion(datagram.data(), question)) continue;
    const QHostAddress sender = datagram.senderAddress();
    const quint16 senderPort = quint16(datagram.senderPort());
    question.senderAddress = sender;
    question.senderPort = senderPort;
    answer(question, [this, sender, senderPort](const QByteArray& reply) {
      udp.writeDatagram(reply, sender, senderPort);
    });
  }
}

void FakeDnsServer::onNewTcpConnection() {
  while (QTcpSocket* socket = tcp.nextPendingConnection()) {
    ++tcpConnections;
    socket->setParent(this);
    // Shared by every readyRead call of this connection, since a message may arrive in parts or
    // several may arrive together.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
      buffer->append(socket->readAll());
      while (buffer->size() >= 2) {
        const int length = readU16(*buffer, 0);
        // Waits for the rest of the message: a 24-byte question needs 26 bytes here, its two-byte
        // length included.
        if (buffer->size() < length + 2) return;
        Question question;
        question.viaTcp = true;
        const QByteArray message = buffer->mid(2, length);
        // Removed before parsing, so a malformed message is passed over and the next one starts at
        // the front of the buffer.
        buffer->remove(0, length + 2);
        if (!parseQuestion(message, question)) continue;
        // A reply may be sent after the client has disconnected and the socket was deleted; the
        // guard is null by then.
        QPointer<QTcpSocket> guard(socket);
        const auto script = scripts.constFind(scriptKey(question.name, question.type));
        // Scripted pieces bypass answer(), so the question is recorded here, and the script's
        // drop, delay and raw settings have no effect.
        if (script != scripts.constEnd() && script->tcpPieces) {
          received.append(question);
          const QList<QByteArray> pieces = script->tcpPieces(question);
          for (int i = 0; i < pieces.size(); ++i) {
            const QByteArray piece = pieces[i];
            // Timers count from now, not from the previous piece: the pieces go out at about 0, 20
            // and 40 ms.
            QTimer::singleShot(20 * i, this, [guard, piece] {
              if (guard) guard->write(piece);
            });
          }
          continue;
        }
        answer(question, [guard](const QByteArray& reply) {
          if (!guard) return;
          QByteArray framed;
          // Over TCP each message is preceded by its length in two bytes, which UDP replies do not
          // carry.
          appendU16(framed, quint16(reply.size()));
          framed.append(reply);
          guard->write(framed);
        });
      }
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }
}
