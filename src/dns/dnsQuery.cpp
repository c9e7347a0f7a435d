/*
 * Runs one DNS question from the first datagram to the reported answer. The constructor arms the
 * deadline and queues send(), which builds a message with a fresh random id. Replies reach
 * handleResponse from the UDP or the TCP handler and are judged by parseReply against the current
 * id, name and type; the query then ends through complete(), moves to TCP, or sends again for the
 * last alias. Late signals are ignored once finished is set, and useTcp, once set, stays set.
 */
#include "dns/dnsQuery.h"

#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <algorithm>

#include "dns/appDnsResolver.h"

namespace AppDns {

namespace {

constexpr int kUdpReadBuffer = 65536;
// Holds the largest TCP frame: a 65535-byte message plus its 2-byte length prefix.
constexpr int kTcpReadBuffer = 65537;
constexpr int kHeaderSize = 12;
constexpr int kMaxRecords = 1024;
constexpr int kMaxAliasSteps = 16;
constexpr int kMaxNameLength = 253;
constexpr int kNameStepBudget = 128;

constexpr quint16 kTypeA = 1;
constexpr quint16 kTypeCname = 5;
constexpr quint16 kTypeAaaa = 28;
constexpr quint16 kClassIn = 1;

// Reads big-endian without a bounds check, so callers test the size first. The uchar casts stop
// bytes above 0x7f from sign-extending into the result.
quint16 readU16(const QByteArray& data, int offset) {
  return quint16((uchar(data[offset]) << 8) | uchar(data[offset + 1]));
}

quint32 readU32(const QByteArray& data, int offset) {
  return (quint32(uchar(data[offset])) << 24) | (quint32(uchar(data[offset + 1])) << 16) |
         (quint32(uchar(data[offset + 2])) << 8) | quint32(uchar(data[offset + 3]));
}

void appendU16(QByteArray& data, quint16 value) {
  data.append(char(value >> 8));
  data.append(char(value & 0xff));
}

ParsedAnswer failure(const QString& text) {
  ParsedAnswer answer;
  answer.error = text;
  return answer;
}

ParsedAnswer invalid() { return failure(QStringLiteral("Invalid DNS response")); }

// A non-empty target marks an alias; address records leave it empty, and the alias walk in
// parseReply tells the two apart by that.
struct AnswerRecord {
  QString owner;
  QString target;
  QHostAddress address;
  quint32 ttl = 0;
};

}  // namespace

DnsQuery::DnsQuery(QObject* parent, const QString& name, quint16 type, const QHostAddress& server,
                   quint16 port, Callback callback, int timeoutMs)
    : QObject(parent),
      name(name),
      type(type),
      server(server),
      port(port),
      callback(std::move(callback)) {
  // Resolver traffic must never loop through an application proxy.
  udp.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  tcp.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  udp.setReadBufferSize(kUdpReadBuffer);
  tcp.setReadBufferSize(kTcpReadBuffer);
  timer.setSingleShot(true);
  connect(&timer, &QTimer::timeout, this, [this] { onTimeout(); });
  connect(&udp, &QUdpSocket::readyRead, this, [this] { onUdpReadyRead(); });
  connect(&udp, &QUdpSocket::errorOccurred, this, [this] { onUdpError(); });
  connect(&tcp, &QTcpSocket::connected, this, [this] { onTcpConnected(); });
  connect(&tcp, &QTcpSocket::readyRead, this, [this] { onTcpReadyRead(); });
  connect(&tcp, &QTcpSocket::errorOccurred, this, [this] { onTcpError(); });
  // One deadline covers the whole query, alias follow-ups and the TCP repeat included; nothing
  // restarts it.
  timer.start(timeoutMs);
  // Deferred to the event loop because send() can fail at once, and the callback must not run
  // before the constructor has returned.
  QTimer::singleShot(0, this, [this] { send(); });
}

DnsQuery::~DnsQuery() = default;

QByteArray DnsQuery::buildQuestion(quint16 id, const QString& name, quint16 type) {
  QByteArray out;
  // The 6 extra bytes are the first length byte, the closing zero, type and class: example.com
  // gives 12 + 11 + 6 = 29.
  out.reserve(kHeaderSize + name.size() + 6);
  appendU16(out, id);
  appendU16(out, 0x0100);  // RD only
  appendU16(out, 1);
  appendU16(out, 0);
  appendU16(out, 0);
  appendU16(out, 0);
  const QList<QByteArray> labels = name.toLatin1().split('.');
  for (const QByteArray& label : labels) {
    if (label.isEmpty()) continue;
    out.append(char(label.size()));
    out.append(label);
  }
  out.append('\0');
  appendU16(out, type);
  appendU16(out, kClassIn);
  return out;
}

bool DnsQuery::readName(const QByteArray& message, int& offset, QString& out) {
  QByteArray text;
  // Shared by labels and pointers, at most 127 together. Labels read after a jump move forward
  // again and can meet the same pointer, so this count is what guarantees an end.
  int steps = kNameStepBudget;
  bool jumped = false;
  int pos = offset;
  for (;;) {
    if (pos < 0 || pos >= message.size()) return false;
    const uchar c = uchar(message[pos]);
    if ((c & 0xc0) == 0xc0) {
      if (pos + 1 >= message.size()) return false;
      const int target = ((c & 0x3f) << 8) | uchar(message[pos + 1]);
      // Pointers only lead backwards, so a name cannot loop.
      if (target >= pos) return false;
      if (--steps <= 0) return false;
      // The caller resumes right after the first pointer, wherever the name continues; later jumps
      // must not move offset again.
      if (!jumped) {
        offset = pos + 2;
        jumped = true;
      }
      pos = target;
      continue;
    }
    if (c & 0xc0) return false;
    if (c == 0) {
      if (!jumped) offset = pos + 1;
      // Lower-cased so that names can be compared exactly, which means parseReply needs its name
      // argument in lower case too.
      out = QString::fromLatin1(text).toLower();
      return true;
    }
    if (pos + 1 + c > message.size()) return false;
    if (--steps <= 0) return false;
    if (!text.isEmpty()) text.append('.');
    text.append(message.constData() + pos + 1, c);
    if (text.size() > kMaxNameLength) return false;
    pos += 1 + c;
  }
}

ParsedAnswer DnsQuery::parseReply(const QByteArray& reply, quint16 expectedId, const QString& name,
                                  quint16 expectedType) {
  if (reply.size() < kHeaderSize) return invalid();
  if (readU16(reply, 0) != expectedId) return invalid();
  const quint16 flags = readU16(reply, 2);
  if (!(flags & 0x8000) || (flags & 0x7800)) return invalid();
  if (readU16(reply, 4) != 1) return invalid();
  int offset = kHeaderSize;
  QString questionName;
  if (!readName(reply, offset, questionName) || questionName != name) return invalid();
  if (offset + 4 > reply.size()) return invalid();
  if (readU16(reply, offset) != expectedType || readU16(reply, offset + 2) != kClassIn) {
    return invalid();
  }
  offset += 4;

  ParsedAnswer answer;
  answer.ok = true;
  // Returned before any record is read, since a cut-off message could fail the length checks
  // below.
  if (flags & 0x0200) {
    answer.truncated = true;
    return answer;
  }
  // ok stays true while error is set, so handleResponse ends the query on such a reply instead of
  // dropping it like a stray datagram.
  if (const int rcode = flags & 0x000f) {
    answer.error = QStringLiteral("DNS response code %1").arg(rcode);
    return answer;
  }

  const int answerCount = readU16(reply, 6);
  // Records of all three sections are stepped through to check the message's bounds, but only
  // those of the answer section are kept.
  const int total = answerCount + readU16(reply, 8) + readU16(reply, 10);
  if (total > kMaxRecords) return invalid();
  QList<AnswerRecord> records;
  for (int i = 0; i < total; ++i) {
    QString owner;
    if (!readName(reply, offset, owner)) return invalid();
    if (offset + 10 > reply.size()) return invalid();
    const quint16 recordType = readU16(reply, offset);
    const quint16 recordClass = readU16(reply, offset + 2);
    const quint32 ttl = readU32(reply, offset + 4);
    const int length = readU16(reply, offset + 8);
    offset += 10;
    if (offset + length > reply.size()) return invalid();
    if (i < answerCount && recordClass == kClassIn) {
      if (recordType == kTypeCname) {
        // A copy, because the record's stated length, not the name, decides where the next record
        // starts; the two must agree exactly.
        int dataOffset = offset;
        QString target;
        if (!readName(reply, dataOffset, target) || dataOffset != offset + length) return invalid();
        if (normalizeDnsHostname(target) != target || target.isEmpty()) return invalid();
        records.append(AnswerRecord{owner, target, QHostAddress(), ttl});
      } else if (recordType == kTypeA && expectedType == kTypeA) {
        if (length != 4) return invalid();
        records.append(AnswerRecord{owner, QString(), QHostAddress(readU32(reply, offset)), ttl});
      } else if (recordType == kTypeAaaa && expectedType == kTypeAaaa) {
        if (length != 16) return invalid();
        records.append(AnswerRecord{
            owner, QString(),
            QHostAddress(reinterpret_cast<const quint8*>(reply.constData() + offset)), ttl});
      }
    }
    offset += length;
  }
  if (offset != reply.size()) return invalid();

  // Walk the alias chain from the asked name.
  QString current = name;
  QSet<QString> visited;
  QList<QHostAddress> addresses;
  // Record order does not matter. With a to b (TTL 300), b to c (TTL 60) and an address for c (TTL
  // 120), two hops lead to c's address and ttl becomes 60. Records off the chain are ignored.
  for (;;) {
    visited.insert(current);
    addresses.clear();
    QString target;
    for (const AnswerRecord& record : std::as_const(records)) {
      if (record.owner != current) continue;
      answer.ttl = std::min(answer.ttl, record.ttl);
      if (!record.target.isEmpty()) {
        if (!target.isEmpty() && target != record.target) return invalid();
        target = record.target;
      } else if (!record.address.isNull() && !addresses.contains(record.address)) {
        addresses.append(record.address);
      }
    }
    if (target.isEmpty()) break;
    // A name may not carry both an alias and addresses.
    if (!addresses.isEmpty() || answer.hops >= kMaxAliasSteps) return invalid();
    ++answer.hops;
    answer.aliases.append(target);
    current = target;
    if (visited.contains(current)) return invalid();
  }
  answer.addresses = addresses;
  // The chain left the asked name but this reply has no address for its end, so the caller must
  // ask for that name next.
  if (addresses.isEmpty() && current != name) answer.nextName = current;
  return answer;
}

void DnsQuery::send() {
  if (finished) return;
  // Allows 17 questions: the first name and up to 16 aliases, none of them twice.
  if (queriedNames.contains(name) || queriedNames.size() > kMaxAliasSteps) {
    fail(QStringLiteral("Invalid DNS alias chain"));
    return;
  }
  queriedNames.insert(name);
  id = quint16(QRandomGenerator::global()->generate() & 0xffff);
  message = buildQuestion(id, name, type);
  if (useTcp) {
    // The message waits in its member until onTcpConnected writes it; an alias follow-up on an
    // open connection is written directly.
    if (tcp.state() != QAbstractSocket::ConnectedState) {
      tcp.connectToHost(server, port, QIODevice::ReadWrite);
      return;
    }
    writeFramed();
    return;
  }
  sendingUdp = true;
  const qint64 written = udp.writeDatagram(message, server, port);
  sendingUdp = false;
  if (written != message.size()) {
    fail(QStringLiteral("DNS UDP send failed"));
  }
}

void DnsQuery::writeFramed() {
  QByteArray framed;
  framed.reserve(message.size() + 2);
  appendU16(framed, quint16(message.size()));
  framed.append(message);
  if (tcp.write(framed) < framed.size()) fail(QStringLiteral("DNS TCP send failed"));
}

void DnsQuery::handleResponse(const QByteArray& reply, bool viaTcp) {
  if (finished) return;
  ParsedAnswer answer = parseReply(reply, id, name, type);
  if (!answer.ok) {
    // A stray or forged datagram must not end the query; over TCP the stream is ours alone.
    if (viaTcp) fail(QStringLiteral("Invalid DNS response"));
    return;
  }
  if (answer.truncated) {
    if (viaTcp) {
      fail(QStringLiteral("Truncated DNS TCP response"));
    } else if (!useTcp) {
      // The same message goes out again from onTcpConnected, with its id unchanged. Calling send()
      // here would fail, as the name is already in queriedNames.
      useTcp = true;
      udp.close();
      tcp.connectToHost(server, port, QIODevice::ReadWrite);
    }
    return;
  }
  minTtl = std::min(minTtl, answer.ttl);
  // parseReply sees cycles only within one reply; this set spans them all, so a to b in one and b
  // to a in the next is caught.
  if (aliasNames.isEmpty()) aliasNames.insert(name);
  for (const QString& alias : std::as_const(answer.aliases)) {
    if (aliasNames.contains(alias)) {
      fail(QStringLiteral("Invalid DNS alias cycle"));
      return;
    }
    aliasNames.insert(alias);
  }
  aliasHops += answer.hops;
  if (aliasHops > kMaxAliasSteps) {
    fail(QStringLiteral("DNS alias chain exceeds limit"));
    return;
  }
  if (answer.error.isEmpty() && !answer.nextName.isEmpty()) {
    name = answer.nextName;
    send();
    return;
  }
  // The lowest TTL of all replies: an alias with 30 followed by an address with 300 reports 30.
  answer.ttl = minTtl;
  complete(answer);
}

void DnsQuery::complete(const ParsedAnswer& answer) {
  if (finished) return;
  // State is settled before the callback runs, so a cancel() from inside it finds nothing left to
  // report.
  Callback taken = std::move(callback);
  callback = nullptr;
  finished = true;
  timer.stop();
  udp.close();
  tcp.abort();
  if (taken) taken(answer);
  // Deletion is deferred because socket handlers up the call stack still use this object, such as
  // the loop in onUdpReadyRead.
  deleteLater();
}

void DnsQuery::fail(const QString& text) { complete(failure(text)); }

void DnsQuery::cancel() {
  finished = true;
  timer.stop();
  udp.close();
  tcp.abort();
  callback = nullptr;
  deleteLater();
}

void DnsQuery::onTimeout() { fail(QStringLiteral("DNS timeout")); }

void DnsQuery::onUdpReadyRead() {
  // Both flags are tested again for each datagram, since handling one can end the query or switch
  // it to TCP.
  while (!finished && !useTcp && udp.hasPendingDatagrams()) {
    const QNetworkDatagram datagram = udp.receiveDatagram(kUdpReadBuffer);
    // The tolerant comparison lets an IPv4-mapped IPv6 sender match a server given as plain IPv4.
    if (datagram.senderPort() != port ||
        !datagram.senderAddress().isEqual(server, QHostAddress::TolerantConversion)) {
      continue;
    }
    handleResponse(datagram.data(), false);
  }
}

void DnsQuery::onUdpError() {
  if (!useTcp && !sendingUdp) fail(QStringLiteral("DNS UDP transport failed"));
}

void DnsQuery::onTcpConnected() {
  if (finished) return;
  writeFramed();
}

void DnsQuery::onTcpReadyRead() {
  if (finished) return;
  tcpBuffer.append(tcp.readAll());
  if (tcpBuffer.size() < 2) return;
  const int length = readU16(tcpBuffer, 0);
  if (length < kHeaderSize) {
    fail(QStringLiteral("Invalid DNS TCP length"));
    return;
  }
  // A reply may arrive in pieces: a length of 40 needs 42 buffered bytes, and until then the data
  // stays for the next readyRead.
  if (tcpBuffer.size() < length + 2) return;
  const QByteArray reply = tcpBuffer.mid(2, length);
  tcpBuffer.remove(0, length + 2);
  handleResponse(reply, true);
}

// A server closing the connection before its reply also arrives here as an error and ends the
// query.
void DnsQuery::onTcpError() {
  if (finished) return;
  fail(QStringLiteral("DNS TCP transport failed"));
}

}  // namespace AppDns
