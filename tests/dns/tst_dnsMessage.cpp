// The DNS message format: question bytes, reply checks, record rules and alias chains.
#include <QtTest>

#include "dns/dnsQuery.h"
#include "fakeDnsServer.h"

using AppDns::DnsQuery;
using AppDns::ParsedAnswer;
using Record = FakeDnsServer::Record;

// QTest::addColumn and QFETCH carry values through QVariant, so the record list must be a known
// metatype before records_data() can use it as a column.
Q_DECLARE_METATYPE(QList<FakeDnsServer::Record>)

namespace {

constexpr quint16 kId = 0x1234;

// Every question gets the same id and class 1 (IN), so a reply built from it matches what the
// tests pass to parseReply() unless a test changes something on purpose.
FakeDnsServer::Question question(const QString& name, quint16 type) {
  FakeDnsServer::Question q;
  q.id = kId;
  q.name = name;
  q.type = type;
  q.qclass = 1;
  return q;
}

QByteArray reply(const QString& name, quint16 type, const QList<Record>& answers, int rcode = 0) {
  return FakeDnsServer::buildReply(question(name, type), answers, rcode);
}

// Overwrites two bytes in network order, high byte first: 0x1235 becomes 12 35. It never grows the
// array, so offset + 1 must already lie inside it. The tests use it to patch header fields at
// their fixed offsets: id 0, QDCOUNT 4, ANCOUNT 6, ARCOUNT 10.
void setU16(QByteArray& data, int offset, quint16 value) {
  data[offset] = char(value >> 8);
  data[offset + 1] = char(value & 0xff);
}

}  // namespace

// The tests call DnsQuery's static functions directly on byte arrays; FakeDnsServer only builds
// messages here, and no server is started. A slot ending in _data fills a table, and QtTest then
// runs the slot of the same name once per row.
class TestDnsMessage : public QObject {
  Q_OBJECT

 private slots:
  void questionBytes() {
    // In order: id, flags with only recursion desired set, QDCOUNT 1, three zero counts, the
    // labels 1 "a" and 4 "test", the zero root label, then type and class.
    const QByteArray expected = QByteArray::fromHex(
        "1234"
        "0100"
        "0001"
        "0000"
        "0000"
        "0000"
        "0161"
        "0474657374"
        "00"
        "0001"
        "0001");
    QCOMPARE(DnsQuery::buildQuestion(kId, QStringLiteral("a.test"), 1), expected);
    const QByteArray aaaa = DnsQuery::buildQuestion(0xbeef, QStringLiteral("a.test"), 28);
    QCOMPARE(aaaa.left(2), QByteArray::fromHex("beef"));
    // The last four bytes are type and class: 28 is 0x001c, and the class stays 1.
    QCOMPARE(aaaa.right(4), QByteArray::fromHex("001c0001"));
  }

  void replyMatching_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");

    const QList<Record> one = {FakeDnsServer::a("a.test", QHostAddress("192.0.2.1"))};
    // The accepted reply that most failing rows are copied from, each with one thing changed, so a
    // rejection can be traced to that one check.
    const QByteArray good = reply("a.test", 1, one);
    QTest::newRow("good") << good << true << QString();
    // The DNS header is 12 bytes, so 11 is the longest message that cannot hold one.
    QTest::newRow("short") << good.left(11) << false << QString("Invalid DNS response");
    QByteArray wrongId = good;
    setU16(wrongId, 0, kId + 1);
    QTest::newRow("wrong id") << wrongId << false << QString("Invalid DNS response");
    QByteArray noQr = good;
    // QR is the top bit of byte 2. Clearing it turns the reply into a query.
    noQr[2] = char(uchar(noQr[2]) & 0x7f);
    QTest::newRow("no QR bit") << noQr << false << QString("Invalid DNS response");
    QByteArray opcode = good;
    // The opcode sits in bits 3 to 6 of byte 2, so 0x08 makes it 1 instead of 0, the standard
    // query.
    opcode[2] = char(uchar(opcode[2]) | 0x08);
    QTest::newRow("opcode") << opcode << false << QString("Invalid DNS response");
    QByteArray twoQuestions = good;
    setU16(twoQuestions, 4, 2);
    QTest::newRow("QDCOUNT 2") << twoQuestions << false << QString("Invalid DNS response");
    QTest::newRow("other name") << reply("b.test", 1, {}) << false
                                << QString("Invalid DNS response");
    QTest::newRow("other type") << reply("a.test", 28, {}) << false
                                << QString("Invalid DNS response");
    QByteArray chaos = good;
    // The encoded name takes 8 bytes (1+1, 1+4 and the zero), which puts QTYPE at 20 and QCLASS at
    // 22.
    setU16(chaos, 12 + 8 + 2, 3);  // QCLASS after "a.test" and QTYPE
    QTest::newRow("other class") << chaos << false << QString("Invalid DNS response");
    // The message must end exactly where its last counted record ends.
    QTest::newRow("trailing byte")
        << good + QByteArray(1, '\0') << false << QString("Invalid DNS response");
    // Names compare without regard to case, both in the echoed question and in the record owner.
    QTest::newRow("upper-case echo")
        << reply("A.TEST", 1, {FakeDnsServer::a("A.Test", QHostAddress("192.0.2.1"))}) << true
        << QString();
    // A non-zero response code leaves ok true, because the reply does belong to the question; the
    // failure shows only in the error text.
    QTest::newRow("rcode 3") << reply("a.test", 1, {}, 3) << true << QString("DNS response code 3");
    QTest::newRow("rcode 2") << reply("a.test", 1, {}, 2) << true << QString("DNS response code 2");
  }

  void replyMatching() {
    QFETCH(QByteArray, message);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    const ParsedAnswer answer = DnsQuery::parseReply(message, kId, QStringLiteral("a.test"), 1);
    QCOMPARE(answer.ok, ok);
    QCOMPARE(answer.error, error);
    if (!ok) {
      QVERIFY(answer.addresses.isEmpty());
      // 4294967295 is the largest quint32. It is the ttl of an answer that took none from a
      // record, so code using ttl must expect it.
      QCOMPARE(answer.ttl, 4294967295u);
    }
  }

  void truncatedReadsNoRecords() {
    const QByteArray tc = FakeDnsServer::buildReply(question("a.test", 1), {}, 0, true);
    const ParsedAnswer answer = DnsQuery::parseReply(tc, kId, QStringLiteral("a.test"), 1);
    QVERIFY(answer.ok);
    QVERIFY(answer.truncated);
    QVERIFY(answer.error.isEmpty());
  }

  void records_data() {
    QTest::addColumn<quint16>("type");
    QTest::addColumn<QList<Record>>("answers");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QStringList>("aliases");
    QTest::addColumn<QString>("nextName");
    QTest::addColumn<quint32>("ttl");

    const QHostAddress v4a("192.0.2.1");
    const QHostAddress v4b("192.0.2.2");
    const QHostAddress v6("2001:db8::1");
    // The answer's ttl is the smallest of the records used, here min(90, 30) = 30, and addresses
    // keep the order of the reply.
    QTest::newRow("two A") << quint16(1)
                           << QList<Record>{FakeDnsServer::a("a.test", v4a, 90),
                                            FakeDnsServer::a("a.test", v4b, 30)}
                           << true << QStringList{"192.0.2.1", "192.0.2.2"} << QStringList{}
                           << QString() << 30u;
    QTest::newRow("duplicate address once")
        << quint16(1)
        << QList<Record>{FakeDnsServer::a("a.test", v4a), FakeDnsServer::a("a.test", v4a)} << true
        << QStringList{"192.0.2.1"} << QStringList{} << QString() << 60u;
    QTest::newRow("AAAA") << quint16(28) << QList<Record>{FakeDnsServer::aaaa("a.test", v6, 40)}
                          << true << QStringList{"2001:db8::1"} << QStringList{} << QString()
                          << 40u;
    // A record of another type gives no address and does not lower the ttl either.
    QTest::newRow("A in AAAA query stepped over")
        << quint16(28) << QList<Record>{FakeDnsServer::a("a.test", v4a)} << true << QStringList{}
        << QStringList{} << QString() << 4294967295u;
    // An A record holds exactly 4 bytes. The extra one makes the whole reply fail when A was asked
    // for, but not in an AAAA query, where the record is skipped unread.
    Record badA = FakeDnsServer::a("a.test", v4a);
    badA.data.append('x');
    QTest::newRow("A with RDLENGTH 5")
        << quint16(1) << QList<Record>{badA} << false << QStringList{} << QStringList{} << QString()
        << 4294967295u;
    QTest::newRow("A with RDLENGTH 5 in AAAA query")
        << quint16(28) << QList<Record>{badA} << true << QStringList{} << QStringList{} << QString()
        << 4294967295u;
    QTest::newRow("no data") << quint16(1) << QList<Record>{} << true << QStringList{}
                             << QStringList{} << QString() << 4294967295u;
    // The alias counts towards the ttl too, min(100, 20) = 20. The chain ended at an address, so
    // nextName stays empty.
    QTest::newRow("alias with address")
        << quint16(1)
        << QList<Record>{FakeDnsServer::cname("a.test", "m.test", 100),
                         FakeDnsServer::a("m.test", v4a, 20)}
        << true << QStringList{"192.0.2.1"} << QStringList{"m.test"} << QString() << 20u;
    // With no address at the end of the chain, nextName holds the name where it stopped.
    QTest::newRow("alias only") << quint16(1)
                                << QList<Record>{FakeDnsServer::cname("a.test", "m.test", 70)}
                                << true << QStringList{} << QStringList{"m.test"}
                                << QString("m.test") << 70u;
    QTest::newRow("two targets") << quint16(1)
                                 << QList<Record>{FakeDnsServer::cname("a.test", "m.test"),
                                                  FakeDnsServer::cname("a.test", "n.test")}
                                 << false << QStringList{} << QStringList{} << QString()
                                 << 4294967295u;
    QTest::newRow("alias and address on one name")
        << quint16(1)
        << QList<Record>{FakeDnsServer::cname("a.test", "m.test"), FakeDnsServer::a("a.test", v4a)}
        << false << QStringList{} << QStringList{} << QString() << 4294967295u;
    QTest::newRow("cycle in one reply")
        << quint16(1)
        << QList<Record>{FakeDnsServer::cname("a.test", "m.test"),
                         FakeDnsServer::cname("m.test", "a.test")}
        << false << QStringList{} << QStringList{} << QString() << 4294967295u;
    QTest::newRow("invalid alias target")
        << quint16(1) << QList<Record>{FakeDnsServer::cname("a.test", "bad_name.test")} << false
        << QStringList{} << QStringList{} << QString() << 4294967295u;

    QList<Record> sixteen;
    QList<Record> seventeen;
    // Builds a.test -> h1.test -> h2.test and so on. The shorter list stops after i = 15, at
    // h16.test, and the longer one goes on to h17.test, so the two rows sit on either side of the
    // 16-step limit.
    for (int i = 0; i < 17; ++i) {
      const QString owner = i == 0 ? QStringLiteral("a.test") : QStringLiteral("h%1.test").arg(i);
      const Record hop = FakeDnsServer::cname(owner, QStringLiteral("h%1.test").arg(i + 1));
      if (i < 16) sixteen.append(hop);
      seventeen.append(hop);
    }
    sixteen.append(FakeDnsServer::a("h16.test", v4a));
    seventeen.append(FakeDnsServer::a("h17.test", v4a));
    QTest::newRow("16 alias steps") << quint16(1) << sixteen << true << QStringList{"192.0.2.1"}
                                    << QStringList{} << QString() << 60u;
    QTest::newRow("17 alias steps") << quint16(1) << seventeen << false << QStringList{}
                                    << QStringList{} << QString() << 4294967295u;
  }

  void records() {
    QFETCH(quint16, type);
    QFETCH(QList<Record>, answers);
    QFETCH(bool, ok);
    QFETCH(QStringList, addresses);
    QFETCH(QStringList, aliases);
    QFETCH(QString, nextName);
    QFETCH(quint32, ttl);
    const ParsedAnswer answer =
        DnsQuery::parseReply(reply("a.test", type, answers), kId, QStringLiteral("a.test"), type);
    QCOMPARE(answer.ok, ok);
    QStringList got;
    for (const QHostAddress& address : answer.addresses) got.append(address.toString());
    QCOMPARE(got, addresses);
    // An empty aliases column means "not compared" rather than "none expected": the 16-step row
    // leaves it empty although its reply has aliases.
    if (!aliases.isEmpty()) QCOMPARE(answer.aliases, aliases);
    QCOMPARE(answer.hops, answer.aliases.size());
    QCOMPARE(answer.nextName, nextName);
    QCOMPARE(answer.ttl, ttl);
  }

  void otherSectionsSteppedOver() {
    // One malformed A record in the additional section does not fail an A reply.
    QByteArray message =
        reply("a.test", 1, {FakeDnsServer::a("a.test", QHostAddress("192.0.2.1"))});
    // Changing only the counts moves the valid A record, bytes untouched, from the answer section
    // to the additional one.
    setU16(message, 6, 0);   // ANCOUNT
    setU16(message, 10, 1);  // ARCOUNT
    message.append(FakeDnsServer::encodeName("x.test"));
    // Type A with RDLENGTH 5 and five data bytes: wrong for an address, yet the length is
    // consistent, so a parser can still step over it and finish at the end of the message.
    message.append(
        QByteArray::fromHex("0001000100000010"
                            "0005"
                            "0102030405"));
    setU16(message, 10, 2);
    const ParsedAnswer answer = DnsQuery::parseReply(message, kId, QStringLiteral("a.test"), 1);
    QVERIFY(answer.ok);
    // Not even the well-formed additional record may supply an address.
    QVERIFY(answer.addresses.isEmpty());
  }

  void compressedNames() {
    // Question at 12; the answer owner is a pointer to it (0xc00c).
    QByteArray message = reply("a.test", 1, {});
    // The reply was built without answers, so ANCOUNT has to be raised for the record appended by
    // hand.
    setU16(message, 6, 1);
    message.append(
        QByteArray::fromHex("c00c"
                            "0001"
                            "0001"
                            "0000003c"
                            "0004"
                            "c0000201"));
    ParsedAnswer answer = DnsQuery::parseReply(message, kId, QStringLiteral("a.test"), 1);
    QVERIFY(answer.ok);
    QCOMPARE(answer.addresses, QList<QHostAddress>{QHostAddress("192.0.2.1")});

    // A pointer to its own position or forward fails.
    QByteArray self = reply("a.test", 1, {});
    setU16(self, 6, 1);
    // The offset the next appended byte will get. Split over two bytes under the 0xc0 pointer
    // mark, it makes the owner name point at itself, which would loop forever if followed.
    const int at = self.size();
    self.append(char(0xc0 | (at >> 8)));
    self.append(char(at & 0xff));
    self.append(
        QByteArray::fromHex("0001"
                            "0001"
                            "0000003c"
                            "0004"
                            "c0000201"));
    QVERIFY(!DnsQuery::parseReply(self, kId, QStringLiteral("a.test"), 1).ok);
  }

  void nameLimits() {
    // 127 one-letter labels: exactly 253 characters and 127 steps.
    QByteArray name;
    for (int i = 0; i < 127; ++i) name.append(QByteArray::fromHex("0161"));
    name.append('\0');
    int offset = 0;
    QString out;
    QVERIFY(DnsQuery::readName(name, offset, out));
    // 127 letters and the 126 dots between them make 253.
    QCOMPARE(out.size(), 253);
    QCOMPARE(offset, name.size());

    QByteArray tooLong = QByteArray::fromHex("0161") + name;  // 128 labels
    // readName() takes offset as its start and moves it past the name, so it is set again before
    // each call.
    offset = 0;
    QVERIFY(!DnsQuery::readName(tooLong, offset, out));

    // The top two bits of 0x41 are 01, neither a length (00) nor a pointer (11). The rest would
    // read as a one-letter label if those bits were ignored.
    QByteArray badLabelType = QByteArray::fromHex("4161") + QByteArray(1, '\0');
    offset = 0;
    QVERIFY(!DnsQuery::readName(badLabelType, offset, out));

    QByteArray root(1, '\0');
    offset = 0;
    QVERIFY(DnsQuery::readName(root, offset, out));
    QVERIFY(out.isEmpty());
    QCOMPARE(offset, 1);

    // The offset after a pointer is right after the pointer.
    QByteArray pointed = QByteArray::fromHex(
        "0161"
        "00"
        "0162"
        "c000");
    // Reading starts at label "b", then the pointer at 5 leads back to "a" at 0, giving "b.a". The
    // offset ends at 7, not at 3 where the pointed-to name ends; otherwise the fields after a
    // compressed name would be read from the wrong place.
    offset = 3;
    QVERIFY(DnsQuery::readName(pointed, offset, out));
    QCOMPARE(out, QStringLiteral("b.a"));
    QCOMPARE(offset, 7);
  }
};

QTEST_GUILESS_MAIN(TestDnsMessage)
#include "tst_dnsMessage.moc"
