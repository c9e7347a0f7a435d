/*
 * Drives one in-process panel from the thread it runs on, so the panel answers only while a test
 * spins the event loop. It starts once for the class and is reset over its control API before each
 * test function and data row, so tests can count log entries and uploads from zero. Most tests act
 * on the public side, then read the outcome back through the control API. The DNS message table
 * calls the answering function directly, and the executable test talks to a child process.
 * Malformed and pipelined requests are written as raw bytes over TLS, where the test controls the
 * framing exactly.
 */
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <optional>

#include "devPanelTestBase.h"
#include "dns/appDnsResolver.h"

// The panel as a server: the control API and request log, the name server, the log sink, the
// HTTP framing, and the built executable. The account, store and content routes are in
// tst_devPanelRoutes.cpp.

namespace {

// A DNS message with one question; the name is given as its labels joined by ".".
QByteArray dnsQuery(const QByteArray& name, quint16 type, quint16 qclass = 1,
                    quint16 flags = 0x0100, quint16 questions = 1) {
  // The result is a 12-byte header followed by the question, so the first label's length sits at
  // offset 12, which the compressed-name row relies on. `questions` changes only the count in the
  // header: with 2, the message still holds one question.
  QByteArray bytes;
  // DNS fields are big-endian: 0x1234 is written as 12 34.
  auto add16 = [&bytes](quint16 value) {
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xff));
  };
  // The fixed id is what nameServerMessages() expects back in the reply.
  add16(0x1234);
  add16(flags);
  add16(questions);
  add16(0);
  add16(0);
  add16(0);
  // Each label is preceded by its length: "panel.tavlo.test" becomes 05 panel 05 tavlo 04 test.
  // With the closing zero that is 18 bytes, and 34 for the whole message.
  for (const QByteArray& label : name.split('.')) {
    bytes.append(char(label.size()));
    bytes.append(label);
  }
  // The empty root label ends the name. It is appended as a char, since the string "\0" would
  // append nothing.
  bytes.append('\0');
  add16(type);
  add16(qclass);
  return bytes;
}

// Reads a big-endian field; `at + 1` must lie inside the array. The quint8 casts stop sign
// extension where char is signed: without them the bytes 00 ff would read as 0xffff instead of
// 0x00ff.
quint16 read16(const QByteArray& bytes, int at) {
  return quint16((quint8(bytes.at(at)) << 8) | quint8(bytes.at(at + 1)));
}

}  // namespace

// Qt Test runs the private slots in declaration order and uses those ending in _data to supply
// rows for the slot of the same name. exchange() therefore sits in a plain private section, so
// that it isn't taken for a test.
class tst_DevPanel : public DevPanelTestBase {
  Q_OBJECT

 private slots:
  // A failed check inside startServer() only returns from that helper, but it marks this slot as
  // failed, and Qt Test then runs no test function against a half-started panel.
  void initTestCase() { startServer(); }
  void init() { resetServer(); }
  void cleanupTestCase() { stopNetwork(); }

  // The control API scripts a reply and the request log shows what was asked and answered.
  void scriptedReplyAppearsInRequestLog() {
    const QString token = signIn("alice@tavlo.test");
    const QJsonObject queued = control("POST", "script",
                                       {{"path", "/v1/public/user/info"},
                                        {"status", 503},
                                        {"body", QJsonObject{{"msg", "maintenance"}}},
                                        {"headers", QJsonObject{{"Retry-After", "120"}}}});
    QVERIFY(queued.value("ok").toBool());

    const Reply scripted = api("GET", "/v1/public/user/info", {}, token);
    QCOMPARE(scripted.status, 503);
    QCOMPARE(scripted.headers.value("retry-after"), QByteArray("120"));
    QCOMPARE(scripted.json().value("msg").toString(), QString("maintenance"));
    // The script is used up: the next request gets the real answer.
    const Reply real = api("GET", "/v1/public/user/info", {}, token);
    QCOMPARE(real.status, 200);
    QCOMPARE(real.data().value("id").toInteger(), 1001);

    // The sign-in was a request too; the path filter keeps it out, which leaves exactly the
    // scripted and the real answer, oldest first.
    const QJsonArray log =
        control("GET", "requests?path=/v1/public/user/info").value("requests").toArray();
    QCOMPARE(log.size(), 2);
    const QJsonObject first = log.at(0).toObject();
    QCOMPARE(first.value("method").toString(), QString("GET"));
    // api() sends the token bare, without a scheme such as "Bearer", so the logged header equals
    // it exactly.
    QCOMPARE(first.value("headers").toObject().value("Authorization").toString(), token);
    QCOMPARE(first.value("reply").toObject().value("status").toInt(), 503);
    QVERIFY(first.value("reply").toObject().value("scripted").toBool());
    QCOMPARE(log.at(1).toObject().value("reply").toObject().value("status").toInt(), 200);
    QVERIFY(!log.at(1).toObject().value("reply").toObject().value("scripted").toBool());
  }

  void controlApiNeedsItsToken() {
    // These two use send() directly because control() would add the right token.
    const Reply noToken = send("GET", "/_control/requests");
    QCOMPARE(noToken.status, 401);
    const Reply wrongToken = send("POST", "/_control/reset", {}, {{"X-Control-Token", "nope"}});
    QCOMPARE(wrongToken.status, 401);
    // Control requests stay out of the request log.
    QCOMPARE(control("GET", "requests").value("requests").toArray().size(), 0);
  }

  void scriptedDelayTimesAndSilence() {
    // Scripts for one path queue up in the order they were added: two 502s from this one, then the
    // delayed 200 from the next, then the panel's own answer with version 1.0.0.
    control("POST", "script", {{"path", "/version.json"}, {"status", 502}, {"times", 2}});
    control("POST", "script",
            {{"path", "/version.json"},
             {"method", "GET"},
             {"status", 200},
             {"delay_ms", 300},
             {"body", QJsonObject{{"min_version", "9.9.9"}}}});
    QCOMPARE(send("GET", "/version.json").status, 502);
    QCOMPARE(send("GET", "/version.json").status, 502);
    QElapsedTimer timer;
    timer.start();
    const Reply delayed = send("GET", "/version.json");
    // The 20 ms of slack below the scripted 300 allow for a timer that fires slightly early; Qt's
    // coarse timers may be off by 5%, here 15 ms.
    QVERIFY(timer.elapsed() >= 280);
    QCOMPARE(delayed.json().value("min_version").toString(), QString("9.9.9"));
    QCOMPARE(send("GET", "/version.json").json().value("min_version").toString(), QString("1.0.0"));

    control("POST", "script", {{"path", "/tavlo.json"}, {"never_answer", true}});
    // The short timeout ends the wait on the client's side; the default would hold the test for at
    // least a minute. No status line ever arrives, so the status attribute is empty and converts
    // to 0.
    const Reply silent = send("GET", "/tavlo.json", {}, {}, 400);
    QCOMPARE(silent.status, 0);
    QVERIFY(silent.error != QNetworkReply::NoError);
    const QJsonArray log = control("GET", "requests?path=/tavlo.json").value("requests").toArray();
    QCOMPARE(log.size(), 1);
    QVERIFY(log.at(0).toObject().value("reply").toObject().value("never_answer").toBool());

    // A sticky script isn't used up by answering, hence two requests with the same result; it
    // stays until it is deleted by path or the panel is reset.
    control("POST", "script", {{"path", "/tavlo.json"}, {"status", 500}, {"sticky", true}});
    QCOMPARE(send("GET", "/tavlo.json").status, 500);
    QCOMPARE(send("GET", "/tavlo.json").status, 500);
    control("DELETE", "script?path=/tavlo.json");
    QCOMPARE(send("GET", "/tavlo.json").status, 200);
  }

  // The hosts the program talks to are named; the page a browser opens keeps the address.
  void remoteConfigurationNamesThisServer() {
    const QJsonObject config = send("GET", "/tavlo.json").json();
    // The port is picked at start, so the expected authorities have to be built from the running
    // server.
    const QString named = QStringLiteral("panel.tavlo.test:%1").arg(server_->port());
    const QString address = QStringLiteral("127.0.0.1:%1").arg(server_->port());
    QCOMPARE(config.value("api_domains").toArray(), QJsonArray{named});
    const QList<std::pair<const char*, QString>> urls{{"version_url", address},
                                                      {"log_upload_url", named},
                                                      {"payment_return_url", address},
                                                      {"subscription_plan_url", named}};
    for (const auto& [key, authority] : urls) {
      // Strict parsing makes a malformed URL invalid, where the default mode would try to repair
      // it.
      const QUrl url(config.value(key).toArray().at(0).toString(), QUrl::StrictMode);
      QVERIFY2(url.isValid() && url.scheme() == "https", key);
      QCOMPARE(url.authority(), authority);
      // Only the path is requested, through base_, so the panel's name needs no resolving. Other
      // statuses than 404 are accepted because a route may exist and still refuse GET, as an
      // upload route can.
      QCOMPARE(send("GET", url.path()).status == 404, false);
    }
  }

  void nameServerAnswers_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("error");
    // In sorted order, since nameServerAnswers() sorts what it found before comparing.
    const QStringList loopback{"127.0.0.1", "::1"};
    QTest::newRow("the panel's name") << "panel.tavlo.test" << loopback << "";
    QTest::newRow("the zone itself") << "tavlo.test" << loopback << "";
    QTest::newRow("any name in the zone") << "a.b.tavlo.test" << loopback << "";
    QTest::newRow("a name outside the zone")
        << "example.com" << QStringList() << "DNS response code 5";
    // Guards against a bare suffix comparison: the zone must match from a label boundary.
    QTest::newRow("a name that only ends like the zone")
        << "nottavlo.test" << QStringList() << "DNS response code 5";
  }

  // The program's own resolver, pointed at the panel's name server, finds every name of the zone
  // on this machine and is refused every other name; the DNS log shows each question.
  void nameServerAnswers() {
    QFETCH(QString, host);
    QFETCH(QStringList, addresses);
    QFETCH(QString, error);
    AppDnsResolver::Options options = AppDnsResolver::defaultOptions();
    // The panel is the only server and the system fallback is off; otherwise a refused name such
    // as example.com could still be resolved by the machine and hide the refusal.
    options.servers = {{QHostAddress(QHostAddress::LocalHost), server_->dnsPort()}};
    options.systemFallback = false;
    options.diagnostics = false;
    AppDnsResolver resolver(options);
    std::optional<AppDnsResolver::Result> result;
    resolver.resolve(host, this, [&result](const AppDnsResolver::Result& r) { result = r; });
    QTRY_VERIFY(result.has_value());
    QStringList found;
    for (const QHostAddress& address : result->addresses) found.append(address.toString());
    // The A and AAAA answers may arrive in either order.
    found.sort();
    QCOMPARE(found, addresses);
    QCOMPARE(result->error, error);

    // One lookup asks two questions, A and AAAA, and both must be logged with the same outcome.
    // Sorting puts "udp A ..." first, because a space sorts before a letter.
    QStringList logged;
    for (const QJsonValue& value :
         control("GET", "dns?name=" + host).value("questions").toArray()) {
      const QJsonObject q = value.toObject();
      logged.append(q.value("transport").toString() + ' ' + q.value("type").toString() + ' ' +
                    q.value("rcode").toString());
    }
    logged.sort();
    const QString rcode = error.isEmpty() ? "NOERROR" : "REFUSED";
    QCOMPARE(logged, QStringList({"udp A " + rcode, "udp AAAA " + rcode}));
    QVERIFY(serverLog_.contains("dns udp A " + host + " -> " + rcode));
  }

  void nameServerMessages_data() {
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("rcode");  // -1: no reply at all
    QTest::addColumn<QByteArray>("answerData");
    QTest::newRow("A") << dnsQuery("panel.tavlo.test", 1) << 0 << QByteArray::fromHex("7f000001");
    QTest::newRow("AAAA in capitals") << dnsQuery("PANEL.Tavlo.test", 28) << 0
                                      << QByteArray::fromHex("00000000000000000000000000000001");
    // A known name without a record of this type is a success with no answers, not an error.
    QTest::newRow("a type without records")
        << dnsQuery("panel.tavlo.test", 15) << 0 << QByteArray();
    QTest::newRow("another class") << dnsQuery("panel.tavlo.test", 1, 3) << 5 << QByteArray();
    QTest::newRow("two questions")
        << dnsQuery("panel.tavlo.test", 1, 1, 0x0100, 2) << 1 << QByteArray();
    // 0x1000 puts 2 in the opcode bits, a status request, which is answered with 4, not
    // implemented.
    QTest::newRow("a status request")
        << dnsQuery("panel.tavlo.test", 1, 1, 0x1000) << 4 << QByteArray();
    // 20 bytes are the header, the whole first label (6 bytes), then a length of 5 with just one
    // byte behind it, so the second label runs past the end.
    QTest::newRow("a cut name") << dnsQuery("panel.tavlo.test", 1).left(20) << 1 << QByteArray();
    // The question's name starts at offset 12, and c0 0c there is a pointer to offset 12, that is,
    // to itself. A reader that followed it would never finish; the expected reply is a format
    // error.
    QByteArray pointer = dnsQuery("x", 1);
    pointer[12] = char(0xc0);
    pointer[13] = char(0x0c);
    QTest::newRow("a compressed name") << pointer << 1 << QByteArray();
    // The top flag bit marks a reply. Answering replies could let two servers bounce messages
    // between them forever, so silence is expected.
    QTest::newRow("a reply") << dnsQuery("panel.tavlo.test", 1, 1, 0x8100) << -1 << QByteArray();
    // One byte short of the 12-byte header.
    QTest::newRow("shorter than a header")
        << dnsQuery("panel.tavlo.test", 1).left(11) << -1 << QByteArray();
  }

  // What the name server makes of each kind of message: the id and recursion wish come back, the
  // reply is authoritative, the question is repeated when it could be read, and an address
  // record follows it.
  void nameServerMessages() {
    QFETCH(QByteArray, query);
    QFETCH(int, rcode);
    QFETCH(QByteArray, answerData);
    DevPanelDns::Question question;
    const QByteArray reply = DevPanelDns::answer(query, &question);
    // answer() signals "send nothing" with an empty array.
    if (rcode < 0) {
      QVERIFY(reply.isEmpty());
      return;
    }
    QVERIFY(reply.size() >= 12);
    QCOMPARE(read16(reply, 0), quint16(0x1234));
    const quint16 flags = read16(reply, 2);
    QCOMPARE(flags & 0x8000, 0x8000);                     // a reply
    QCOMPARE(flags & 0x0400, 0x0400);                     // authoritative
    QCOMPARE(flags & 0x7900, read16(query, 2) & 0x7900);  // opcode and RD as asked
    QCOMPARE(flags & 0x0080, 0);                          // no recursion offered
    QCOMPARE(int(flags & 0xf), rcode);
    QCOMPARE(question.rcode, rcode);
    const int answers = read16(reply, 6);
    QCOMPARE(answers, answerData.isEmpty() ? 0 : 1);
    // Only successful and refused questions must come back, and byte for byte, so a name sent in
    // capitals keeps its capitals. For the other codes the table doesn't require a question in the
    // reply.
    if (rcode == 0 || rcode == 5) {
      QCOMPARE(read16(reply, 4), quint16(1));
      QCOMPARE(reply.mid(12, query.size() - 12), query.mid(12));
    }
    if (!answerData.isEmpty()) {
      QVERIFY(reply.endsWith(answerData));
      // The record starts where the query's length ends, as the reply repeats header and question
      // first. Its fixed part takes 12 bytes: name pointer, type, class, time to live and data
      // length. For the A row that gives 34 + 12 + 4 = 50 bytes in total.
      const int record = query.size();
      QCOMPARE(read16(reply, record), quint16(0xc00c));  // the question's name
      // The query ends with type and class, two bytes each, so the type is 4 bytes from its end.
      QCOMPARE(read16(reply, record + 2), read16(query, query.size() - 4));
      QCOMPARE(read16(reply, record + 10), quint16(answerData.size()));
      QCOMPARE(reply.size(), record + 12 + answerData.size());
    }
  }

  // Over TCP every message carries its length, and one connection may ask several questions.
  void nameServerOverTcp() {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server_->dnsPort());
    // This blocks without running the panel, which works because the system completes a TCP
    // handshake for a listening socket by itself. A TLS handshake needs the panel's code, so
    // exchange() waits in the event loop instead.
    QVERIFY(socket.waitForConnected(5000));
    QByteArray framed;
    // Both questions go out in a single write, so the server has to split the stream by the length
    // prefixes.
    for (const QByteArray& query : {dnsQuery("panel.tavlo.test", 1), dnsQuery("example.com", 1)}) {
      framed.append(char(query.size() >> 8));
      framed.append(char(query.size() & 0xff));
      framed.append(query);
    }
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.write(framed);
    // The replies, each without its length prefix, once both are in.
    auto replies = [&received] {
      QList<QByteArray> messages;
      // Parses everything received so far from the start on each call. A prefix or message that is
      // still incomplete ends the loop, and the next poll tries again with more bytes. A 34-byte
      // message puts the next prefix at offset 36.
      for (int at = 0; at + 2 <= received.size();) {
        const int length = read16(received, at);
        if (at + 2 + length > received.size()) break;
        messages.append(received.mid(at + 2, length));
        at += 2 + length;
      }
      return messages;
    };
    QTRY_COMPARE(replies().size(), 2);
    QCOMPARE(read16(replies().at(0), 2) & 0xf, 0);
    QVERIFY(replies().at(0).endsWith(QByteArray::fromHex("7f000001")));
    QCOMPARE(read16(replies().at(1), 2) & 0xf, 5);
    QCOMPARE(control("GET", "dns?name=example.com")
                 .value("questions")
                 .toArray()
                 .at(0)
                 .toObject()
                 .value("transport")
                 .toString(),
             QString("tcp"));
  }

  void logUploadSink() {
    // The explicit length of 23 (10 + 13) keeps the zero bytes, at which a plain C string would
    // end. The literal is split after \xff because the hex escape would otherwise swallow the "a"
    // that follows.
    const QByteArray archive(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
        "archive-bytes",
        23);
    Reply reply = send("PUT", "/logs/upload", archive,
                       {{"X-Auth-Phone", "13800138000"}, {"X-Auth-Phone-Area", "86"}});
    QCOMPARE(reply.status, 200);
    // Without a header naming the uploader the archive is refused, and the POST below is refused
    // for its method, so only the first upload may be stored.
    reply = send("PUT", "/logs/upload", archive);
    QCOMPARE(reply.status, 400);
    QCOMPARE(send("POST", "/logs/upload", archive, {{"X-Auth-Email", "a@tavlo.test"}}).status, 405);
    const QJsonArray uploads = control("GET", "uploads").value("uploads").toArray();
    QCOMPARE(uploads.size(), 1);
    const QJsonObject upload = uploads.at(0).toObject();
    QCOMPARE(QByteArray::fromBase64(upload.value("body_base64").toString().toLatin1()), archive);
    QCOMPARE(upload.value("headers").toObject().value("X-Auth-Phone").toString(),
             QString("13800138000"));
    // Binary bodies appear base64-encoded in the request log.
    const QJsonObject logged =
        control("GET", "requests?path=/logs/upload").value("requests").toArray().at(0).toObject();
    QCOMPARE(QByteArray::fromBase64(logged.value("body_base64").toString().toLatin1()), archive);

    // A large archive is stored whole but cut in the request log.
    const QByteArray large(300 * 1024, '\xfe');
    QCOMPARE(send("PUT", "/logs/upload", large, {{"X-Auth-Email", "alice@tavlo.test"}}).status,
             200);
    // Index 1, because the refused uploads left no entry between the two stored ones.
    QCOMPARE(QByteArray::fromBase64(control("GET", "uploads")
                                        .value("uploads")
                                        .toArray()
                                        .at(1)
                                        .toObject()
                                        .value("body_base64")
                                        .toString()
                                        .toLatin1()),
             large);
    // The log holds earlier requests for this path too; the newest is last. Its body_size must
    // still give the full 307200 bytes although the logged body is shorter.
    const QJsonObject cut =
        control("GET", "requests?path=/logs/upload").value("requests").toArray().last().toObject();
    QCOMPARE(cut.value("body_size").toInteger(), large.size());
    QVERIFY(cut.value("body_truncated").toBool());
    QVERIFY(QByteArray::fromBase64(cut.value("body_base64").toString().toLatin1()).size() <
            large.size());
  }

  // A wrong method or path answers without touching the state; reset restores the fixture.
  void wrongMethodsPathsAndReset() {
    const QString email = "ghost@tavlo.test";
    // Asking for the code first makes the registration valid, so the PUT below can fail only
    // because of its method.
    api("POST", "/v1/common/send_code", {{"email", email}, {"type", 1}});
    const QJsonObject registration{
        {"email", email}, {"identifier", email}, {"password", "secret1"}, {"code", "123456"}};
    QCOMPARE(api("PUT", "/v1/auth/register", registration).status, 405);
    // The failed login shows that the refused PUT created no account.
    QCOMPARE(api("POST", "/v1/auth/login", {{"email", email}, {"password", "secret1"}})
                 .json()
                 .value("code")
                 .toInt(),
             20002);
    QCOMPARE(send("GET", "/v1/public/nothing").status, 404);

    // The same data succeeds with POST, so the PUT didn't use up the code either. The account and
    // the sticky script then give reset two different kinds of state to undo.
    QCOMPARE(api("POST", "/v1/auth/register", registration).json().value("code").toInt(), 200);
    control("POST", "script", {{"path", "/tavlo.json"}, {"status", 500}, {"sticky", true}});
    QVERIFY(control("POST", "reset").value("ok").toBool());
    QCOMPARE(api("POST", "/v1/auth/login", {{"email", email}, {"password", "secret1"}})
                 .json()
                 .value("code")
                 .toInt(),
             20002);
    QCOMPARE(send("GET", "/tavlo.json").status, 200);
  }

 private:
  // Raw bytes over one TLS connection; returns what the server wrote by the time it closed the
  // connection or `done` held for the bytes received.
  QByteArray exchange(const QByteArray& raw, bool* closed,
                      const std::function<bool(const QByteArray&)>& done = {}) {
    // The server runs on this thread, so every wait here spins the event loop.
    QSslSocket socket;
    // The spy is created before connecting so that the signal can't be missed.
    QSignalSpy encrypted(&socket, &QSslSocket::encrypted);
    socket.connectToHostEncrypted("127.0.0.1", server_->port());
    // *closed isn't written on this path, so callers must initialise it. The text doesn't start
    // with a status line, so their comparison of the reply fails.
    if (!encrypted.wait(5000)) return "no TLS: " + socket.errorString().toUtf8();
    QByteArray received;
    connect(&socket, &QSslSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.write(raw);
    // Either end is an answer: the caller reads what came and whether the panel closed.
    (void)QTest::qWaitFor(
        [&] {
          // Without `done` only the closing of the connection ends the wait early. A timeout isn't
          // reported: the caller sees it as an incomplete reply or an open connection.
          return socket.state() != QAbstractSocket::ConnectedState || (done && done(received));
        },
        5000);
    *closed = socket.state() != QAbstractSocket::ConnectedState;
    return received;
  }

 private slots:
  void malformedRequests_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("bad header line")
        << QByteArray("GET / HTTP/1.1\r\nNoColon\r\n\r\n") << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("negative length")
        << QByteArray("PUT /logs/upload HTTP/1.1\r\nContent-Length: -1\r\n\r\n")
        << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("chunked body")
        << QByteArray("PUT /logs/upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
        << QByteArray("HTTP/1.1 411 ");
    // Only the length is announced and no body is sent, so the refusal has to come from the header
    // alone.
    QTest::newRow("body too large")
        << QByteArray("PUT /logs/upload HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n")
        << QByteArray("HTTP/1.1 413 ");
    // The header never ends with a blank line, so the panel must give up on the size received
    // rather than wait for the rest.
    QTest::newRow("headers too large")
        << "GET / HTTP/1.1\r\nX-Long: " + QByteArray(70 * 1024, 'a') << QByteArray("HTTP/1.1 431 ");
  }

  // Broken requests get an error status and the connection is closed; nothing reaches a route.
  void malformedRequests() {
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, statusLine);
    bool closed = false;
    // With no `done` given, this returns once the panel closes the connection, or after 5 seconds
    // if it doesn't.
    const QByteArray reply = exchange(raw, &closed);
    QVERIFY2(reply.startsWith(statusLine), reply.left(80).constData());
    QVERIFY(closed);
    QCOMPARE(control("GET", "requests").value("requests").toArray().size(), 0);
  }

  // Requests sent back to back on one connection are answered in order; "Connection: close" ends
  // it.
  void keepAliveAndClose() {
    bool closed = false;
    QByteArray reply = exchange(
        "GET /tavlo.json HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
        &closed, [](const QByteArray& bytes) {
          // The connection stays open after both answers, so without this condition the call would
          // last the full 5 seconds. Two status lines and a closing brace mean that the second
          // JSON body has arrived.
          return bytes.count("HTTP/1.1 ") == 2 && bytes.endsWith("}");
        });
    QVERIFY(reply.startsWith("HTTP/1.1 200 "));
    // "api_domains" occurs in the first body, so the 404 must come after it. A missing 404 gives
    // -1 and fails as well.
    QVERIFY(reply.indexOf("HTTP/1.1 404 ") > reply.indexOf("api_domains"));
    QVERIFY(!closed);
    reply = exchange("GET /tavlo.json HTTP/1.1\r\nConnection: close\r\n\r\n", &closed);
    QVERIFY(reply.startsWith("HTTP/1.1 200 "));
    QVERIFY(reply.contains("Connection: close"));
    QVERIFY(closed);
  }

  // The built program: port 0 prints the chosen port first, then serves.
  void executablePrintsItsPort() {
    QProcess process;
    process.setProgram(QStringLiteral(TAVLO_DEVPANEL_BINARY));
    process.setArguments({"--port", "0", "--dns-port", "0", "--control-token", "child-token"});
    process.start();
    QVERIFY(process.waitForStarted(5000));
    // Waiting for a whole line keeps readLine() from returning half of it.
    QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine(), 10000);
    const QString first = QString::fromLatin1(process.readLine()).trimmed();
    static const QRegularExpression kListening(R"(^listening 127\.0\.0\.1:(\d+)$)");
    const QRegularExpressionMatch match = kListening.match(first);
    // A failure here returns with the child still running; the QProcess destructor kills it.
    QVERIFY2(match.hasMatch(), qPrintable(first));
    const QString saved = base_;
    // send() builds its URLs from base_, so this points it at the child. It is restored before the
    // first comparison, because a failing QCOMPARE returns at once and would leave later requests
    // aimed at a dead process.
    base_ = "https://127.0.0.1:" + match.captured(1);
    const Reply config = send("GET", "/tavlo.json");
    // send() is used because control() would send the in-process panel's token, which the child
    // doesn't know.
    const Reply control = send("GET", "/_control/info", {}, {{"X-Control-Token", "child-token"}});
    base_ = saved;
    process.terminate();
    process.waitForFinished(5000);
    QCOMPARE(config.json().value("api_domains").toArray().at(0).toString(),
             "panel.tavlo.test:" + match.captured(1));
    QCOMPARE(control.status, 200);
  }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_DevPanel)
#include "tst_devPanel.moc"
