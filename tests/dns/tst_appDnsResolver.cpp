// The app resolver against loopback DNS servers: queries on the wire, lookups, cache and logging.
#include <QCryptographicHash>
#include <QtTest>
#include <memory>

#include "dns/appDnsProxy.h"
#include "dns/appDnsResolver.h"
#include "dns/dnsQuery.h"
#include "fakeDnsServer.h"

using AppDns::DnsQuery;
using AppDns::ParsedAnswer;

namespace {

// Collects the "[Network][DNS]:" messages the resolver writes through the Qt message logger.
QStringList* dnsLines = nullptr;
// Set once in initTestCase(). It gets every message the tests don't collect, so QtTest still sees
// warnings and other output as usual.
QtMessageHandler previousHandler = nullptr;

// Takes a message out of the stream only while a test is running and the prefix matches.
// Everything else goes on to the previous handler, including resolver lines written between two
// tests, when dnsLines is null.
void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (dnsLines && message.startsWith(QLatin1String("[Network][DNS]:"))) {
    dnsLines->append(message);
    return;
  }
  if (previousHandler) previousHandler(type, context, message);
}

struct Delivery {
  QList<QHostAddress> addresses;
  QString error;
  AppDnsResolver::Source source = AppDnsResolver::Source::Configured;
};

// Records deliveries in arrival order.
struct Recorder {
  QList<std::pair<int, Delivery>> got;
  // The closure keeps a pointer to this Recorder, so the Recorder must stay in place for as long
  // as a lookup can still report. The tag tells the calls apart in got, where the position gives
  // the order of arrival.
  AppDnsResolver::Callback callback(int tag) {
    return [this, tag](const AppDnsResolver::Result& result) {
      got.append({tag, Delivery{result.addresses, result.error, result.source}});
    };
  }
};

// Works out the id expected in the log line independently of the resolver: the first 12 hex
// digits, that is the first 6 bytes, of the SHA-256 of the name in UTF-8.
QString hostId(const QString& name) {
  return QString::fromLatin1(
      QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
}

// In the calls below type 1 is an A question (IPv4) and type 28 an AAAA question (IPv6). A full
// lookup of a name asks a server for both, which is why question counts grow in steps of two.
int countType(const QList<FakeDnsServer::Question>& questions, quint16 type) {
  int n = 0;
  for (const auto& q : questions) n += q.type == type ? 1 : 0;
  return n;
}

}  // namespace

// The first group of tests drives a single DnsQuery against a fake server and looks at the bytes,
// the transport and the error text. The second drives AppDnsResolver, which adds joining of equal
// lookups, the cache, several servers, the system fallback and the log line. Log lines reach a
// test through the member lines, to which the global message handler appends.
class TestAppDnsResolver : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { previousHandler = qInstallMessageHandler(captureHandler); }
  // Runs before every test function and every data row, so counts such as lines.size() start from
  // zero each time.
  void init() {
    lines.clear();
    dnsLines = &lines;
  }
  void cleanup() { dnsLines = nullptr; }

  // ---- One query on the wire ----

  void queryBytesAddressAndTtl() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    dns.setAddresses("a.test", {QHostAddress("192.0.2.7")}, 321);
    ParsedAnswer answer;
    bool done = false;
    // The callback writes to locals by reference, so the test has to wait for the report before it
    // returns. The query's own limit of 2000 ms is shorter than the 3000 ms wait below, so even a
    // query without a reply reports its timeout in time.
    new DnsQuery(
        this, "a.test", 1, dns.address(), dns.port(),
        [&](const ParsedAnswer& a) { answer = a, done = true; }, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(done, 3000);
    QCOMPARE(dns.questions().size(), 1);
    const FakeDnsServer::Question q = dns.questions().first();
    QVERIFY(!q.viaTcp);
    // The 12-byte header comes first: a placeholder id, flags 0100 (recursion desired), one
    // question and three empty sections. Then the name as length-prefixed labels, 01 "a" and 04
    // "test", closed by 00, and last type 1 and class 1.
    QByteArray expected = QByteArray::fromHex(
        "0000"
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
    // The id differs from query to query, so it is copied from the received question, high byte
    // first: 0x1234 becomes 12 34. All the other bytes are fixed.
    expected[0] = char(q.id >> 8);
    expected[1] = char(q.id & 0xff);
    QCOMPARE(q.message, expected);
    QVERIFY(answer.ok);
    QVERIFY(answer.error.isEmpty());
    QCOMPARE(answer.addresses, QList<QHostAddress>{QHostAddress("192.0.2.7")});
    QCOMPARE(answer.ttl, 321u);
  }

  // The fake server marks its UDP reply as truncated and gives the full answer over TCP only. The
  // query must then repeat the very same message on one TCP connection and report just once, with
  // the TCP answer.
  void truncatedReplyRetriesOverTcpWithSameId() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    FakeDnsServer::Response response;
    response.truncateOverUdp = true;
    response.answers = {FakeDnsServer::a("big.test", QHostAddress("192.0.2.9"), 50)};
    dns.setResponse("big.test", 1, response);
    ParsedAnswer answer;
    bool done = false;
    new DnsQuery(
        this, "big.test", 1, dns.address(), dns.port(),
        [&](const ParsedAnswer& a) { answer = a, done = true; }, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(done, 3000);
    const auto questions = dns.questions();
    QCOMPARE(questions.size(), 2);
    QVERIFY(!questions[0].viaTcp);
    QVERIFY(questions[1].viaTcp);
    QCOMPARE(questions[1].message, questions[0].message);  // same id, byte for byte
    QCOMPARE(dns.tcpConnectionCount(), 1);
    QVERIFY(answer.ok);
    QCOMPARE(answer.addresses, QList<QHostAddress>{QHostAddress("192.0.2.9")});
  }

  void aliasOnlyAnswerAsksForTheTarget() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    // The reply for n.test holds the alias but no address for m.test, so the query has to send a
    // second question itself. The alias lives 40 s and the address 300 s; the result may be kept
    // only as long as its shortest-lived part, hence 40.
    dns.setAlias("n.test", "m.test", 40);
    dns.setAddresses("m.test", {QHostAddress("192.0.2.20")}, 300);
    ParsedAnswer answer;
    bool done = false;
    new DnsQuery(
        this, "n.test", 1, dns.address(), dns.port(),
        [&](const ParsedAnswer& a) { answer = a, done = true; }, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(done, 3000);
    const auto questions = dns.questions();
    QCOMPARE(questions.size(), 2);
    QCOMPARE(questions[0].name, QStringLiteral("n.test"));
    QCOMPARE(questions[1].name, QStringLiteral("m.test"));
    QCOMPARE(questions[1].type, quint16(1));
    QVERIFY(answer.ok);
    QCOMPARE(answer.addresses, QList<QHostAddress>{QHostAddress("192.0.2.20")});
    QCOMPARE(answer.ttl, 40u);  // smallest over both replies
  }

  void aliasFollowUpRules_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("error");
    QTest::newRow("alias back to the first name") << "n.test"
                                                  << "Invalid DNS alias cycle";
  }

  void aliasFollowUpRules() {
    QFETCH(QString, target);
    QFETCH(QString, error);
    FakeDnsServer dns;
    QVERIFY(dns.start());
    // The first reply leads from n.test to m.test and the second back to n.test. Without a check
    // on names already seen the query would go round until its timeout; instead it must fail with
    // an error of its own.
    dns.setAlias("n.test", "m.test");
    dns.setAlias("m.test", target);
    ParsedAnswer answer;
    bool done = false;
    new DnsQuery(
        this, "n.test", 1, dns.address(), dns.port(),
        [&](const ParsedAnswer& a) { answer = a, done = true; }, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(done, 3000);
    QVERIFY(!answer.ok);
    QCOMPARE(answer.error, error);
  }

  // Each reply carries one alias, c0 to c1, c1 to c2 and so on, so every step costs a question.
  // The 17 questions are c0 to c16: sixteen aliases are followed, and the seventeenth, from c16 to
  // c17, ends the query. The chain has 20 links so that the limit is reached before the names run
  // out.
  void longAliasChainAcrossRepliesIsCut() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    for (int i = 0; i < 20; ++i) {
      dns.setAlias(QStringLiteral("c%1.test").arg(i), QStringLiteral("c%1.test").arg(i + 1));
    }
    ParsedAnswer answer;
    bool done = false;
    new DnsQuery(
        this, "c0.test", 1, dns.address(), dns.port(),
        [&](const ParsedAnswer& a) { answer = a, done = true; }, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(done, 4000);
    QCOMPARE(answer.error, QStringLiteral("DNS alias chain exceeds limit"));
    QCOMPARE(dns.questions().size(), 17);
  }

  void udpRepliesThatDoNotMatchAreIgnored_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("wrong id") << 0;
    QTest::newRow("other sender port") << 1;
  }

  // The server stays silent, so the forged datagram is the only reply the query ever gets. The
  // error "DNS timeout" then proves two things: the datagram was not taken as an answer, and it
  // did not end the query early either.
  void udpRepliesThatDoNotMatchAreIgnored() {
    QFETCH(int, kind);
    FakeDnsServer dns;
    QVERIFY(dns.start());
    FakeDnsServer::Response silent;
    silent.drop = true;
    dns.setResponse("a.test", 1, silent);
    ParsedAnswer answer;
    bool done = false;
    new DnsQuery(
        this, "a.test", 1, dns.address(), dns.port(),
        [&](const ParsedAnswer& a) { answer = a, done = true; }, 400);
    // The forged reply needs the id and the sender port of the real question, so the question must
    // have arrived first. All of this has to fit into the query's 400 ms.
    QTRY_COMPARE_WITH_TIMEOUT(dns.questions().size(), 1, 2000);
    const FakeDnsServer::Question q = dns.questions().first();
    QByteArray forged =
        FakeDnsServer::buildReply(q, {FakeDnsServer::a("a.test", QHostAddress("192.0.2.66"))});
    QUdpSocket otherPort;
    if (kind == 0) {
      // Flips the lowest bit of the id, whose low byte is at index 1, and sends from the server's
      // own socket: only the id is wrong. The other row keeps the bytes intact and sends them from
      // a different socket, so only the source port is wrong.
      forged[1] = char(forged[1] ^ 0x01);
      dns.sendUdp(forged, q.senderAddress, q.senderPort);
    } else {
      otherPort.writeDatagram(forged, q.senderAddress, q.senderPort);
    }
    QTRY_VERIFY_WITH_TIMEOUT(done, 2000);
    QCOMPARE(answer.error, QStringLiteral("DNS timeout"));
    QVERIFY(answer.addresses.isEmpty());
  }

  // The server has no entry for this name and replies with code 3 (no such name). ok therefore
  // means that a valid reply came, not that there are addresses; a caller has to look at error as
  // well.
  void rcodeIsAnAnswer() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    ParsedAnswer answer;
    bool done = false;
    new DnsQuery(
        this, "nx.test", 1, dns.address(), dns.port(),
        [&](const ParsedAnswer& a) { answer = a, done = true; }, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(done, 3000);
    QVERIFY(answer.ok);
    QCOMPARE(answer.error, QStringLiteral("DNS response code 3"));
  }

  // A datagram the system will not send (no port) is a send failure, not a transport failure,
  // though the socket reports it as an error too.
  void unsentDatagramIsASendFailure() {
    ParsedAnswer answer;
    // A counter instead of a flag: if the failed send and the socket's error signal both reported,
    // the count would reach 2 and the comparison with 1 would fail.
    int reports = 0;
    new DnsQuery(
        this, "a.test", 1, QHostAddress::LocalHost, 0,
        [&](const ParsedAnswer& a) { answer = a, ++reports; }, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(reports, 1, 3000);
    QVERIFY(!answer.ok);
    QCOMPARE(answer.error, QStringLiteral("DNS UDP send failed"));
  }

  void tcpRepliesAreChecked() {
    // Over TCP a reply that does not match ends the query.
    FakeDnsServer dns;
    QVERIFY(dns.start());
    FakeDnsServer::Response response;
    response.truncateOverUdp = true;
    dns.setResponse("t.test", 1, response);
    FakeDnsServer::Response bad;
    // Over UDP the reply is empty but marked truncated, which sends the query to TCP. There the
    // reply is well formed but has the id plus one, wrapping from 65535 to 0. The expected error
    // differs from "DNS timeout", which shows that the query stops at once instead of waiting for
    // another reply as it does over UDP.
    bad.raw = [](const FakeDnsServer::Question& q) {
      if (!q.viaTcp) return FakeDnsServer::buildReply(q, {}, 0, true);
      FakeDnsServer::Question other = q;
      other.id = quint16(q.id + 1);
      return FakeDnsServer::buildReply(other, {});
    };
    dns.setResponse("t.test", 1, bad);
    ParsedAnswer answer;
    bool done = false;
    new DnsQuery(
        this, "t.test", 1, dns.address(), dns.port(),
        [&](const ParsedAnswer& a) { answer = a, done = true; }, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(done, 3000);
    QCOMPARE(answer.error, QStringLiteral("Invalid DNS response"));
  }

  void tcpFraming_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("reply in three pieces") << 0 << "";
    QTest::newRow("length prefix 11") << 1 << "Invalid DNS TCP length";
    QTest::newRow("truncated again over TCP") << 2 << "Truncated DNS TCP response";
  }

  void tcpFraming() {
    QFETCH(int, kind);
    QFETCH(QString, error);
    FakeDnsServer dns;
    QVERIFY(dns.start());
    FakeDnsServer::Response response;
    response.truncateOverUdp = true;
    // Over TCP each DNS message follows a two-byte length, high byte first, and the stream may be
    // cut anywhere. This function builds that framing by hand so that each row can bend one part
    // of it.
    response.tcpPieces = [kind](const FakeDnsServer::Question& q) -> QList<QByteArray> {
      const QByteArray reply = FakeDnsServer::buildReply(
          q, {FakeDnsServer::a("t.test", QHostAddress("192.0.2.30"))}, 0, kind == 2);
      QByteArray framed;
      framed.append(char(reply.size() >> 8));
      framed.append(char(reply.size() & 0xff));
      framed.append(reply);
      // A length of 11 is one less than the 12-byte DNS header, so no valid message can have it.
      // The 11 bytes do follow, so the error comes from the length and not from missing data.
      if (kind == 1) return {QByteArray::fromHex("000b") + QByteArray(11, '\0')};
      if (kind == 2) return {framed};
      // The first cut falls inside the length prefix, the second inside the header: the middle
      // piece holds the second length byte and the first 9 bytes of the message. The reader must
      // gather bytes until both the length and the message are complete.
      return {framed.left(1), framed.mid(1, 10), framed.mid(11)};
    };
    dns.setResponse("t.test", 1, response);
    ParsedAnswer answer;
    bool done = false;
    new DnsQuery(
        this, "t.test", 1, dns.address(), dns.port(),
        [&](const ParsedAnswer& a) { answer = a, done = true; }, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(done, 3000);
    QCOMPARE(answer.error, error);
    if (error.isEmpty()) {
      QCOMPARE(answer.addresses, QList<QHostAddress>{QHostAddress("192.0.2.30")});
    }
  }

  // ---- The resolver ----

  void joinedLookupsCacheAndFlush() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    dns.setAddresses("a.test", {QHostAddress("192.0.2.1"), QHostAddress("2001:db8::1")}, 120);
    // The application's proxy holds the resolver that flushAppDnsCache() reaches.
    auto* proxy = new AppDnsProxy(dns.resolverOptions(), this);
    appDnsProxyHandle = proxy;
    AppDnsResolver* resolver = proxy->resolver();

    Recorder recorder;
    QObject receiver;
    resolver->resolve("a.test", &receiver, recorder.callback(1));
    resolver->resolve("A.TEST.", &receiver, recorder.callback(2));
    resolver->resolve("a.test", nullptr, recorder.callback(3));
    QVERIFY(recorder.got.isEmpty());  // never from inside resolve()
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 3, 3000);
    QCOMPARE(recorder.got[0].first, 1);
    QCOMPARE(recorder.got[1].first, 2);
    QCOMPARE(recorder.got[2].first, 3);
    // IPv4 comes before IPv6 in the merged list, whichever of the two replies arrives first.
    const QList<QHostAddress> expected = {QHostAddress("192.0.2.1"), QHostAddress("2001:db8::1")};
    for (const auto& [tag, delivery] : recorder.got) {
      QCOMPARE(delivery.addresses, expected);
      QVERIFY(delivery.error.isEmpty());
      QCOMPARE(delivery.source, AppDnsResolver::Source::Configured);
    }
    // Three callers cost one A and one AAAA question and one log line, since both belong to the
    // lookup and not to the caller. After the flush the same pair is asked again, which makes the
    // total of 4 further down.
    QCOMPARE(countType(dns.questions(), 1), 1);
    QCOMPARE(countType(dns.questions(), 28), 1);
    QCOMPARE(lines.size(), 1);

    // A cached answer sends nothing and logs nothing.
    resolver->resolve("a.test", &receiver, recorder.callback(4));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 4, 1000);
    QCOMPARE(recorder.got[3].second.addresses, expected);
    QCOMPARE(dns.questions().size(), 2);
    QCOMPARE(lines.size(), 1);

    flushAppDnsCache();
    QCOMPARE(resolver->cacheSize(), 0);
    resolver->resolve("a.test", &receiver, recorder.callback(5));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 5, 3000);
    QCOMPARE(dns.questions().size(), 4);

    delete proxy;
    QVERIFY(appDnsProxyHandle.isNull());
    flushAppDnsCache();  // no proxy: nothing happens
  }

  void diagnosticLineCarriesHostIdNotName() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    dns.setAddresses("secret-host.test", {QHostAddress("192.0.2.3")});
    AppDnsResolver resolver(dns.resolverOptions());
    Recorder recorder;
    resolver.resolve("secret-host.test", nullptr, recorder.callback(1));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 1, 3000);
    QCOMPARE(lines.size(), 1);
    const QString line = lines.first();
    QVERIFY2(!line.contains("secret-host"), qPrintable(line));
    // Anchored at both ends, so any extra field would break the match. On success the error field
    // is empty and the line ends in a space. Changing the log format, even its double spaces,
    // means changing this pattern.
    const QRegularExpression pattern(
        "^\\[Network\\]\\[DNS\\]: hostId= ([0-9a-f]{12})  source= configured  resolvers= "
        "127\\.0\\.0\\.1"
        "  addresses= 1  elapsedMs= \\d+  error= $");
    const QRegularExpressionMatch match = pattern.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QCOMPARE(match.captured(1), hostId("secret-host.test"));

    // A failure carries its text; international names are hashed in their ACE form.
    lines.clear();
    // The letter c is written as \x63 because a plain c after \xbc would be read as one more hex
    // digit. The server doesn't know the name, so this lookup also supplies the failure, code 3,
    // that the line has to carry.
    resolver.resolve(QString::fromUtf8("b\xc3\xbc\x63her.test"), nullptr, recorder.callback(2));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 2, 3000);
    QCOMPARE(recorder.got[1].second.error, QStringLiteral("DNS response code 3"));
    QCOMPARE(dns.questions().last().name, QStringLiteral("xn--bcher-kva.test"));
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().startsWith("[Network][DNS]: hostId= " + hostId("xn--bcher-kva.test")));
    QVERIFY(lines.first().endsWith(" error= DNS response code 3"));
  }

  void refusalsAndLiteralsAreLocal_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("error");
    QTest::newRow("IPv4 literal") << "192.0.2.44"
                                  << "192.0.2.44"
                                  << "";
    QTest::newRow("IPv6 literal") << "2001:db8::44"
                                  << "2001:db8::44"
                                  << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "Invalid DNS hostname";
    QTest::newRow("two trailing dots") << "a.test.."
                                       << ""
                                       << "Invalid DNS hostname";
    QTest::newRow("underscore") << "a_b.test"
                                << ""
                                << "Invalid DNS hostname";
  }

  // Address literals and invalid names need no server, yet their result still arrives through the
  // event loop and not from inside resolve(). Callers can thus rely on one order of events for
  // every host. Nothing is asked, cached or logged on this path.
  void refusalsAndLiteralsAreLocal() {
    QFETCH(QString, host);
    QFETCH(QString, address);
    QFETCH(QString, error);
    FakeDnsServer dns;
    QVERIFY(dns.start());
    AppDnsResolver resolver(dns.resolverOptions());
    Recorder recorder;
    resolver.resolve(host, nullptr, recorder.callback(1));
    QVERIFY(recorder.got.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 1, 1000);
    const Delivery& delivery = recorder.got.first().second;
    QCOMPARE(delivery.error, error);
    QCOMPARE(delivery.source, AppDnsResolver::Source::Configured);
    if (address.isEmpty()) {
      QVERIFY(delivery.addresses.isEmpty());
    } else {
      QCOMPARE(delivery.addresses, QList<QHostAddress>{QHostAddress(address)});
    }
    QVERIFY(dns.questions().isEmpty());
    QCOMPARE(resolver.cacheSize(), 0);
    QVERIFY(lines.isEmpty());
  }

  void normalization_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");  // "<null>" for invalid
    // A text column can't show the difference between a null and an empty string, so this marker
    // stands for null. normalization() then insists on isNull(); an empty but non-null result
    // would fail the row.
    const QString null = QStringLiteral("<null>");
    QTest::newRow("capitals and trailing dot") << "WWW.Example.TEST."
                                               << "www.example.test";
    QTest::newRow("two trailing dots") << "a.test.." << null;
    QTest::newRow("empty") << "" << null;
    QTest::newRow("lone dot") << "." << null;
    QTest::newRow("leading hyphen") << "-a.test" << null;
    QTest::newRow("trailing hyphen") << "a-.test" << null;
    QTest::newRow("inner hyphen") << "a-b.test"
                                  << "a-b.test";
    QTest::newRow("underscore") << "a_b.test" << null;
    QTest::newRow("63-char label") << QString(63, 'a') + ".test" << QString(63, 'a') + ".test";
    QTest::newRow("64-char label") << QString(64, 'a') + ".test" << null;
    // 51 times "abcd." makes 255 characters, and "test" brings it to 259. Each label has only 4
    // characters, far below the label limit of 63, so only the limit on the whole name can refuse
    // it.
    QString longName;
    for (int i = 0; i < 51; ++i) longName += "abcd.";
    longName += "test";  // 259 bytes
    QTest::newRow("longer than 253") << longName << null;
    QTest::newRow("international")
        << QString::fromUtf8("B\xc3\xbc\x63her.test") << "xn--bcher-kva.test";
  }

  void normalization() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    const QString got = normalizeDnsHostname(input);
    if (expected == QLatin1String("<null>")) {
      QVERIFY2(got.isNull(), qPrintable(got));
    } else {
      QCOMPARE(got, expected);
    }
  }

  void optionBounds() {
    AppDnsResolver::Options options;
    options.staggerMs = 5000;
    options.queryTimeoutMs = 1200;
    for (int i = 1; i <= 9; ++i) {
      options.servers.append({QHostAddress(QStringLiteral("192.0.2.%1").arg(i)), 53});
    }
    // The list is now .1, the entry with port 0, the entry without an address, then .2 to .9. The
    // two unusable entries must go before the list is cut to 8, which leaves .1 to .8. Cutting
    // first would leave only six servers, ending at .6.
    options.servers.insert(1, {QHostAddress("192.0.2.100"), 0});
    options.servers.insert(2, {QHostAddress(), 53});
    options.maxTtlSeconds = 900;
    options.maxCacheEntries = 5000;
    options.settleDelayMs = -4;
    options.systemTimeoutMs = 1;
    AppDnsResolver resolver(options);
    const AppDnsResolver::Options& effective = resolver.options();
    // Each value out of range is moved to the nearest bound and not rejected: the stagger of 5000
    // falls to the query timeout of 1200, the TTL from 900 to 300, the cache from 5000 to 1024,
    // while the settle delay rises from -4 to 0 and the system timeout from 1 to 50.
    QCOMPARE(effective.staggerMs, 1200);
    QCOMPARE(effective.servers.size(), 8);
    QCOMPARE(effective.servers.last().address, QHostAddress("192.0.2.8"));
    QCOMPARE(effective.maxTtlSeconds, 300);
    QCOMPARE(effective.maxCacheEntries, 1024);
    QCOMPARE(effective.settleDelayMs, 0);
    QCOMPARE(effective.systemTimeoutMs, 50);

    // A query timeout of 10 is raised to 50, and the stagger, still 5000 here, ends at 50 too. So
    // it is bounded by the corrected timeout and not by the 10 passed in; the order of the two
    // steps matters.
    options.queryTimeoutMs = 10;
    QCOMPARE(AppDnsResolver(options).options().queryTimeoutMs, 50);
    QCOMPARE(AppDnsResolver(options).options().staggerMs, 50);
  }

  void serverListFromBuildConfiguration() {
    const auto production = AppDnsResolver::parseServerList(
        "223.5.5.5:53,[2400:3200::1]:53,223.6.6.6:53,[2400:3200:baba::1]:53");
    QCOMPARE(production.size(), 4);
    QCOMPARE(production[0].address, QHostAddress("223.5.5.5"));
    QCOMPARE(production[1].address, QHostAddress("2400:3200::1"));
    QCOMPARE(production[2].address, QHostAddress("223.6.6.6"));
    QCOMPARE(production[3].address, QHostAddress("2400:3200:baba::1"));
    for (const auto& server : production) QCOMPARE(server.port, quint16(53));
    // Bad entries are dropped one by one without spoiling the rest: "bogus" is no address, the
    // second has no port and the third has port 0. Only the last remains. IPv6 addresses stand in
    // brackets to part their colons from the one before the port.
    QCOMPARE(AppDnsResolver::parseServerList("bogus,1.2.3.4,[::1]:0,127.0.0.1:18053").size(), 1);
    // The tests are built with the development preset: one loopback resolver.
    const AppDnsResolver::Options defaults = AppDnsResolver::defaultOptions();
    QCOMPARE(defaults.servers.size(), 1);
    QCOMPARE(defaults.servers[0].address, QHostAddress("127.0.0.1"));
    QCOMPARE(defaults.servers[0].port, quint16(18053));
    QCOMPARE(defaults.queryTimeoutMs, 1200);
    QCOMPARE(defaults.maxCacheEntries, 256);
  }

  void cacheLifetimeAndEviction() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    dns.setAddresses("zero.test", {QHostAddress("192.0.2.1")}, 0);
    dns.setAddresses("x.test", {QHostAddress("192.0.2.2")}, 600);
    dns.setAddresses("y.test", {QHostAddress("192.0.2.3")}, 600);
    dns.setAddresses("z.test", {QHostAddress("192.0.2.4")}, 600);
    AppDnsResolver::Options options = dns.resolverOptions();
    options.maxCacheEntries = 2;
    AppDnsResolver resolver(options);
    Recorder recorder;
    // Waits for each delivery before the next lookup starts, so that the order of use in the cache
    // is exactly the order of the calls below.
    auto resolveNow = [&](const QString& name) {
      const int before = recorder.got.size();
      resolver.resolve(name, nullptr, recorder.callback(0));
      QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), before + 1, 3000);
    };
    resolveNow("zero.test");
    QCOMPARE(resolver.cacheSize(), 0);  // TTL 0 is not cached
    resolveNow("nx.test");
    QCOMPARE(resolver.cacheSize(), 0);  // failures are not cached
    resolveNow("x.test");
    resolveNow("y.test");
    resolveNow("x.test");  // a hit counts as a use: y is now the least recently used
    // Forgets the questions asked so far, so the two checks below count only what is sent after
    // this point.
    dns.clearQuestions();
    resolveNow("z.test");
    QCOMPARE(resolver.cacheSize(), 2);
    // x has to be checked before y. Storing z pushed out y and left x and z; asking for y again
    // stores it and would in turn push out x, the older of the two.
    resolveNow("x.test");
    QVERIFY(dns.questionsFor("x.test").isEmpty());
    resolveNow("y.test");
    QCOMPARE(dns.questionsFor("y.test").size(), 2);
  }

  void settleAndWindows() {
    // Server 0 answers NXDOMAIN; server 1 answers with addresses: its answer wins.
    FakeDnsServer first;
    FakeDnsServer second;
    QVERIFY(first.start());
    QVERIFY(second.start());
    second.setAddresses("w.test", {QHostAddress("192.0.2.5")}, 60);
    AppDnsResolver::Options options = first.resolverOptions();
    // The order of the list is the order of asking. Server 0 fails quickly, and that failure must
    // start server 1 without waiting for the stagger.
    options.servers = {first.server(), second.server()};
    options.staggerMs =
        5000;  // bounded to the query timeout; the failure launches server 1 at once
    AppDnsResolver resolver(options);
    Recorder recorder;
    QElapsedTimer clock;
    clock.start();
    resolver.resolve("w.test", nullptr, recorder.callback(1));
    // Well before the stagger would have asked server 1; how much before depends on the machine.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 1, 4000);
    QVERIFY(clock.elapsed() < options.staggerMs);
    QCOMPARE(recorder.got[0].second.addresses, QList<QHostAddress>{QHostAddress("192.0.2.5")});
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains("resolvers= 127.0.0.1 "), qPrintable(lines[0]));

    // A answers, AAAA never does: the lookup settles after the settle delay with A only.
    FakeDnsServer::Response silent;
    silent.drop = true;
    second.setResponse("s.test", 1, {{FakeDnsServer::a("s.test", QHostAddress("192.0.2.6"))}});
    // Only the IPv6 question stays open. With a settle delay of 100 ms and a query timeout of 5000
    // ms, a result within the 4000 ms wait shows that the lookup gave up on AAAA early, and the
    // lower bound of 100 ms shows that it did give it a chance.
    second.setResponse("s.test", 28, silent);
    options.servers = {second.server()};
    options.settleDelayMs = 100;
    options.queryTimeoutMs = 5000;
    AppDnsResolver settling(options);
    clock.restart();
    settling.resolve("s.test", nullptr, recorder.callback(2));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 2, 4000);
    QVERIFY(clock.elapsed() >= 100);
    QVERIFY(clock.elapsed() < options.queryTimeoutMs);  // not held until AAAA times out
    QCOMPARE(recorder.got[1].second.addresses, QList<QHostAddress>{QHostAddress("192.0.2.6")});

    // Both families answer without data: "DNS returned no addresses".
    second.setAddresses("empty.test", {}, 60);
    AppDnsResolver empty(options);
    empty.resolve("empty.test", nullptr, recorder.callback(3));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 3, 3000);
    QCOMPARE(recorder.got[2].second.error, QStringLiteral("DNS returned no addresses"));
  }

  void systemFallback() {
    // The configured server knows nothing; "localhost" is then found by the operating system.
    FakeDnsServer dns;
    QVERIFY(dns.start());
    AppDnsResolver::Options options = dns.resolverOptions();
    options.systemFallback = true;
    Recorder recorder;

    // Destroyed once the system has been asked (with no servers, at once), before its answer:
    // nobody is called, and the sanitizer build finds nothing of that lookup left at the end.
    // First in the process: Qt answers a name it has looked up from a cache, another path.
    {
      AppDnsResolver::Options systemOnly = options;
      systemOnly.servers.clear();
      AppDnsResolver doomed(systemOnly);
      doomed.resolve("localhost", nullptr, recorder.callback(0));
      QCoreApplication::processEvents();  // the lookup starts
    }
    // Gives a late answer or a queued call the chance to arrive, so that the empty list below
    // means something.
    QCoreApplication::processEvents();
    QVERIFY(recorder.got.isEmpty());

    AppDnsResolver resolver(options);
    // The configured server replies that the name doesn't exist, and with the fallback switched on
    // that is not final: the system is asked next. The source field tells the caller and the log
    // which of the two answered.
    resolver.resolve("localhost", nullptr, recorder.callback(1));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 1, 5000);
    const Delivery& delivery = recorder.got.first().second;
    QCOMPARE(delivery.source, AppDnsResolver::Source::System);
    QVERIFY2(delivery.error.isEmpty(), qPrintable(delivery.error));
    QVERIFY(!delivery.addresses.isEmpty());
    QCOMPARE(resolver.cacheSize(), 1);  // cached for 15 s
    QVERIFY(lines.last().contains(" source= system "));

    // With no servers at all the lookup goes straight to the system phase.
    options.servers.clear();
    // A new resolver starts with an empty cache, so this result can't come from the entry stored
    // above.
    AppDnsResolver direct(options);
    direct.resolve("localhost", nullptr, recorder.callback(2));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 2, 5000);
    QCOMPARE(recorder.got[1].second.source, AppDnsResolver::Source::System);
  }

  void cancellationAndDestruction() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    FakeDnsServer::Response slow;
    slow.drop = true;
    dns.setResponse("slow.test", 1, slow);
    dns.setResponse("slow.test", 28, slow);
    AppDnsResolver::Options options = dns.resolverOptions();
    options.queryTimeoutMs = 5000;
    AppDnsResolver resolver(options);
    Recorder recorder;
    {
      auto keep = std::make_unique<QObject>();
      auto gone = std::make_unique<QObject>();
      // Both calls join one lookup, each tied to the life of its receiver. The replies are
      // dropped, so the lookup would stay open for 5 s if nobody cancelled it.
      resolver.resolve("slow.test", gone.get(), recorder.callback(1));
      resolver.resolve("slow.test", keep.get(), recorder.callback(2));
      // The A and AAAA questions are on the wire before a receiver goes, so the cancellation hits
      // a lookup that is really running.
      QTRY_COMPARE_WITH_TIMEOUT(dns.questions().size(), 2, 2000);
      gone.reset();
      QCOMPARE(resolver.activeLookupCount(), 1);  // the other caller still waits
      // The last waiting caller is gone, so the lookup ends right here, inside the destructor of
      // the receiver: the count is 0 before any event is processed. It still writes its one log
      // line, with the cancellation as its error, but calls nobody.
      keep.reset();
    }
    QCOMPARE(resolver.activeLookupCount(), 0);
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().endsWith(" error= DNS request cancelled"));
    QTest::qWait(0);
    QVERIFY(recorder.got.isEmpty());

    // Destroying the resolver mid-lookup calls nobody and logs nothing.
    lines.clear();
    {
      AppDnsResolver doomed(options);
      doomed.resolve("slow.test", nullptr, recorder.callback(3));
      // Two questions came from the first lookup and two more from this one, hence 4. The new
      // resolver shares nothing with the first.
      QTRY_COMPARE_WITH_TIMEOUT(dns.questions().size(), 4, 2000);
      doomed.resolve("192.0.2.1", nullptr, recorder.callback(4));  // queued delivery dropped too
    }
    QCoreApplication::processEvents();
    QVERIFY(recorder.got.isEmpty());
    QVERIFY(lines.isEmpty());
  }

  void pendingLimitAndFlushDuringLookup() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    FakeDnsServer::Response silent;
    silent.drop = true;
    // Names the server doesn't know get no reply, and the query timeout of 10 s is far longer than
    // the waits here. The 256 lookups below thus stay open and fill the limit for the whole test.
    dns.setUnknownNameReply(silent);
    dns.setAddresses("cached.test", {QHostAddress("192.0.2.8")}, 60);
    AppDnsResolver::Options options = dns.resolverOptions();
    options.queryTimeoutMs = 10000;
    options.diagnostics = false;
    AppDnsResolver resolver(options);
    Recorder recorder;
    resolver.resolve("cached.test", nullptr, recorder.callback(0));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 1, 3000);
    for (int i = 0; i < 256; ++i) {
      resolver.resolve(QStringLiteral("n%1.test").arg(i), nullptr, recorder.callback(1));
    }
    QCOMPARE(resolver.activeLookupCount(), 256);
    // This would be lookup number 257 and is refused. The next two calls need no new lookup, so
    // the limit doesn't touch them: n7 waits with the running one, and the cached name is
    // answered. That gives three results in all, counting the first one, and nothing for tag 3.
    resolver.resolve("refused.test", nullptr, recorder.callback(2));
    resolver.resolve("n7.test", nullptr, recorder.callback(3));      // joined
    resolver.resolve("cached.test", nullptr, recorder.callback(4));  // served
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 3, 2000);
    QCOMPARE(recorder.got[1].first, 2);
    QCOMPARE(recorder.got[1].second.error, QStringLiteral("Too many pending DNS lookups"));
    QCOMPARE(recorder.got[2].first, 4);

    // A flush keeps running lookups counting against the limit but lets the name start again.
    resolver.flush();
    QCOMPARE(resolver.activeLookupCount(), 256);
    // Before the flush this call would have joined the running n7 lookup and stayed silent. Now it
    // needs a lookup of its own, finds all 256 places still taken and is refused.
    resolver.resolve("n7.test", nullptr, recorder.callback(5));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 4, 2000);
    QCOMPARE(recorder.got[3].second.error, QStringLiteral("Too many pending DNS lookups"));
  }

  void flushDuringLookupDoesNotCache() {
    FakeDnsServer dns;
    QVERIFY(dns.start());
    FakeDnsServer::Response slowA;
    // The delay leaves time to flush while both replies are still on their way. Waiting for the
    // two questions first makes sure that the lookup has begun.
    slowA.delayMs = 150;
    slowA.answers = {FakeDnsServer::a("f.test", QHostAddress("192.0.2.10"), 60)};
    dns.setResponse("f.test", 1, slowA);
    FakeDnsServer::Response slowAaaa;
    slowAaaa.delayMs = 150;
    dns.setResponse("f.test", 28, slowAaaa);
    AppDnsResolver resolver(dns.resolverOptions());
    Recorder recorder;
    resolver.resolve("f.test", nullptr, recorder.callback(1));
    QTRY_COMPARE_WITH_TIMEOUT(dns.questions().size(), 2, 2000);
    resolver.flush();
    // The flush has cut the running lookup off from new callers, so this call asks the server
    // again instead of joining: two active lookups and 4 questions in the end. The first caller
    // still gets its addresses, but an answer asked for before the flush must not fill the cache
    // after it.
    resolver.resolve("f.test", nullptr, recorder.callback(2));  // a second lookup
    QCOMPARE(resolver.activeLookupCount(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.got.size(), 2, 3000);
    QCOMPARE(recorder.got[0].first, 1);
    QCOMPARE(recorder.got[0].second.addresses, QList<QHostAddress>{QHostAddress("192.0.2.10")});
    QCOMPARE(dns.questions().size(), 4);
    QCOMPARE(resolver.cacheSize(), 1);  // only the second lookup's answer
  }

 private:
  // Filled by captureHandler() through dnsLines. It belongs to the test object, so it outlives
  // each test function that the pointer is set for.
  QStringList lines;
};

QTEST_GUILESS_MAIN(TestAppDnsResolver)
#include "tst_appDnsResolver.moc"
