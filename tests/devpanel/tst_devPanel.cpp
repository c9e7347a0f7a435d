#include <sodium.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTest>
#include <QUrl>
#include <optional>

#include "devPanelServer.h"
#include "dns/appDnsResolver.h"
#include "testEnvironment.h"

namespace {

constexpr char kControlToken[] = "test-control-token";
constexpr char kPassword[] = "Passw0rd!";

struct Reply {
  int status = 0;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QByteArray body;
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
  QJsonObject data() const { return json().value("data").toObject(); }
};

// A DNS message with one question; the name is given as its labels joined by ".".
QByteArray dnsQuery(const QByteArray& name, quint16 type, quint16 qclass = 1,
                    quint16 flags = 0x0100, quint16 questions = 1) {
  QByteArray bytes;
  auto add16 = [&bytes](quint16 value) {
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xff));
  };
  add16(0x1234);
  add16(flags);
  add16(questions);
  add16(0);
  add16(0);
  add16(0);
  for (const QByteArray& label : name.split('.')) {
    bytes.append(char(label.size()));
    bytes.append(label);
  }
  bytes.append('\0');
  add16(type);
  add16(qclass);
  return bytes;
}

quint16 read16(const QByteArray& bytes, int at) {
  return quint16((quint8(bytes.at(at)) << 8) | quint8(bytes.at(at + 1)));
}

QJsonObject jwtPayload(const QString& token) {
  const QStringList parts = token.split('.');
  if (parts.size() != 3) return {};
  return QJsonDocument::fromJson(
             QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding))
      .object();
}

}  // namespace

class tst_DevPanel : public QObject {
  Q_OBJECT

 private:
  Reply send(const QByteArray& method, const QString& pathAndQuery, const QByteArray& body = {},
             const HttpHeaders& headers = {}, int timeoutMs = 5000) {
    QNetworkRequest request(QUrl(base_ + pathAndQuery));
    request.setTransferTimeout(timeoutMs);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    QNetworkReply* reply = nam_.sendCustomRequest(request, method, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished()) finished.wait(timeoutMs + 2000);
    Reply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    result.body = reply->readAll();
    for (const auto& [name, value] : reply->rawHeaderPairs())
      result.headers.insert(name.toLower(), value);
    reply->deleteLater();
    return result;
  }

  Reply api(const QByteArray& method, const QString& path, const QJsonObject& body = {},
            const QString& token = {}) {
    HttpHeaders headers;
    if (!token.isEmpty()) headers.append(qMakePair(QByteArray("Authorization"), token.toUtf8()));
    QByteArray payload;
    if (method == "POST" || method == "PUT") {
      headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
      if (!body.isEmpty()) payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    }
    return send(method, path, payload, headers);
  }

  QJsonObject control(const QByteArray& method, const QString& action,
                      const QJsonObject& body = {}) {
    const Reply reply =
        send(method, "/_control/" + action, QJsonDocument(body).toJson(QJsonDocument::Compact),
             {{"X-Control-Token", kControlToken}, {"Content-Type", "application/json"}});
    return reply.json();
  }

  QString signIn(const QString& email) {
    const Reply reply = api("POST", "/v1/auth/login",
                            {{"email", email}, {"identifier", email}, {"password", kPassword}});
    return reply.data().value("token").toString();
  }

  QJsonArray subscriptionsOf(const QString& token) {
    return api("GET", "/v1/public/user/subscribe", {}, token).data().value("list").toArray();
  }

  std::unique_ptr<DevPanelServer> server_;
  QNetworkAccessManager nam_;
  QString base_;
  QStringList serverLog_;

 private slots:
  void initTestCase() {
    TestEnvironment::trustDevelopmentCa();
    QVERIFY(sodium_init() >= 0);
    server_ = std::make_unique<DevPanelServer>();
    server_->setLogSink([this](const QString& line) { serverLog_.append(line); });
    DevPanelServer::Options options = DevPanelServer::defaultOptions();
    options.port = 0;
    options.dnsPort = -1;
    options.controlToken = kControlToken;
    QString error;
    QVERIFY2(server_->start(options, &error), qPrintable(error));
    QVERIFY(server_->port() != 0);
    QVERIFY(server_->dnsPort() != 0);
    base_ = server_->baseUrl();
  }

  void init() {
    QVERIFY(control("POST", "reset").value("ok").toBool());
    serverLog_.clear();
  }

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

    const QJsonArray log =
        control("GET", "requests?path=/v1/public/user/info").value("requests").toArray();
    QCOMPARE(log.size(), 2);
    const QJsonObject first = log.at(0).toObject();
    QCOMPARE(first.value("method").toString(), QString("GET"));
    QCOMPARE(first.value("headers").toObject().value("Authorization").toString(), token);
    QCOMPARE(first.value("reply").toObject().value("status").toInt(), 503);
    QVERIFY(first.value("reply").toObject().value("scripted").toBool());
    QCOMPARE(log.at(1).toObject().value("reply").toObject().value("status").toInt(), 200);
    QVERIFY(!log.at(1).toObject().value("reply").toObject().value("scripted").toBool());
  }

  void controlApiNeedsItsToken() {
    const Reply noToken = send("GET", "/_control/requests");
    QCOMPARE(noToken.status, 401);
    const Reply wrongToken = send("POST", "/_control/reset", {}, {{"X-Control-Token", "nope"}});
    QCOMPARE(wrongToken.status, 401);
    // Control requests stay out of the request log.
    QCOMPARE(control("GET", "requests").value("requests").toArray().size(), 0);
  }

  void scriptedDelayTimesAndSilence() {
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
    QVERIFY(timer.elapsed() >= 280);
    QCOMPARE(delayed.json().value("min_version").toString(), QString("9.9.9"));
    QCOMPARE(send("GET", "/version.json").json().value("min_version").toString(), QString("1.0.0"));

    control("POST", "script", {{"path", "/tavlo.json"}, {"never_answer", true}});
    const Reply silent = send("GET", "/tavlo.json", {}, {}, 400);
    QCOMPARE(silent.status, 0);
    QVERIFY(silent.error != QNetworkReply::NoError);
    const QJsonArray log = control("GET", "requests?path=/tavlo.json").value("requests").toArray();
    QCOMPARE(log.size(), 1);
    QVERIFY(log.at(0).toObject().value("reply").toObject().value("never_answer").toBool());

    control("POST", "script", {{"path", "/tavlo.json"}, {"status", 500}, {"sticky", true}});
    QCOMPARE(send("GET", "/tavlo.json").status, 500);
    QCOMPARE(send("GET", "/tavlo.json").status, 500);
    control("DELETE", "script?path=/tavlo.json");
    QCOMPARE(send("GET", "/tavlo.json").status, 200);
  }

  // The hosts the program talks to are named; the page a browser opens keeps the address.
  void remoteConfigurationNamesThisServer() {
    const QJsonObject config = send("GET", "/tavlo.json").json();
    const QString named = QStringLiteral("panel.tavlo.test:%1").arg(server_->port());
    const QString address = QStringLiteral("127.0.0.1:%1").arg(server_->port());
    QCOMPARE(config.value("api_domains").toArray(), QJsonArray{named});
    const QList<std::pair<const char*, QString>> urls{{"version_url", address},
                                                      {"log_upload_url", named},
                                                      {"payment_return_url", address},
                                                      {"subscription_plan_url", named}};
    for (const auto& [key, authority] : urls) {
      const QUrl url(config.value(key).toArray().at(0).toString(), QUrl::StrictMode);
      QVERIFY2(url.isValid() && url.scheme() == "https", key);
      QCOMPARE(url.authority(), authority);
      QCOMPARE(send("GET", url.path()).status == 404, false);
    }
  }

  void nameServerAnswers_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("error");
    const QStringList loopback{"127.0.0.1", "::1"};
    QTest::newRow("the panel's name") << "panel.tavlo.test" << loopback << "";
    QTest::newRow("the zone itself") << "tavlo.test" << loopback << "";
    QTest::newRow("any name in the zone") << "a.b.tavlo.test" << loopback << "";
    QTest::newRow("a name outside the zone")
        << "example.com" << QStringList() << "DNS response code 5";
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
    options.servers = {{QHostAddress(QHostAddress::LocalHost), server_->dnsPort()}};
    options.systemFallback = false;
    options.diagnostics = false;
    AppDnsResolver resolver(options);
    std::optional<AppDnsResolver::Result> result;
    resolver.resolve(host, this, [&result](const AppDnsResolver::Result& r) { result = r; });
    QTRY_VERIFY(result.has_value());
    QStringList found;
    for (const QHostAddress& address : result->addresses) found.append(address.toString());
    found.sort();
    QCOMPARE(found, addresses);
    QCOMPARE(result->error, error);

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
    QTest::newRow("a type without records")
        << dnsQuery("panel.tavlo.test", 15) << 0 << QByteArray();
    QTest::newRow("another class") << dnsQuery("panel.tavlo.test", 1, 3) << 5 << QByteArray();
    QTest::newRow("two questions")
        << dnsQuery("panel.tavlo.test", 1, 1, 0x0100, 2) << 1 << QByteArray();
    QTest::newRow("a status request")
        << dnsQuery("panel.tavlo.test", 1, 1, 0x1000) << 4 << QByteArray();
    QTest::newRow("a cut name") << dnsQuery("panel.tavlo.test", 1).left(20) << 1 << QByteArray();
    QByteArray pointer = dnsQuery("x", 1);
    pointer[12] = char(0xc0);
    pointer[13] = char(0x0c);
    QTest::newRow("a compressed name") << pointer << 1 << QByteArray();
    QTest::newRow("a reply") << dnsQuery("panel.tavlo.test", 1, 1, 0x8100) << -1 << QByteArray();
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
    if (rcode == 0 || rcode == 5) {
      QCOMPARE(read16(reply, 4), quint16(1));
      QCOMPARE(reply.mid(12, query.size() - 12), query.mid(12));
    }
    if (!answerData.isEmpty()) {
      QVERIFY(reply.endsWith(answerData));
      const int record = query.size();
      QCOMPARE(read16(reply, record), quint16(0xc00c));  // the question's name
      QCOMPARE(read16(reply, record + 2), read16(query, query.size() - 4));
      QCOMPARE(read16(reply, record + 10), quint16(answerData.size()));
      QCOMPARE(reply.size(), record + 12 + answerData.size());
    }
  }

  // Over TCP every message carries its length, and one connection may ask several questions.
  void nameServerOverTcp() {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server_->dnsPort());
    QVERIFY(socket.waitForConnected(5000));
    QByteArray framed;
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

  void signIn_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<bool>("sendSmsFirst");
    QTest::addColumn<int>("code");
    QTest::addColumn<qint64>("userId");
    const QString alice = "alice@tavlo.test";
    const QString phone = "13800138000";
    QTest::newRow("e-mail and password")
        << "/v1/auth/login"
        << QJsonObject{{"email", alice}, {"identifier", alice}, {"password", kPassword}} << false
        << 200 << qint64(1001);
    QTest::newRow("e-mail, wrong password")
        << "/v1/auth/login"
        << QJsonObject{{"email", alice}, {"identifier", alice}, {"password", "x"}} << false << 20003
        << qint64(0);
    QTest::newRow("unknown e-mail")
        << "/v1/auth/login" << QJsonObject{{"email", "nobody@tavlo.test"}, {"password", kPassword}}
        << false << 20002 << qint64(0);
    const QJsonObject phoneBase{
        {"telephone", phone}, {"telephone_area_code", "86"}, {"identifier", phone}};
    QJsonObject withPassword = phoneBase;
    withPassword.insert("telephone_code", "");
    withPassword.insert("password", kPassword);
    QTest::newRow("telephone and password")
        << "/v1/auth/login/telephone" << withPassword << false << 200 << qint64(1002);
    QJsonObject wrongPassword = withPassword;
    wrongPassword.insert("password", "nope");
    QTest::newRow("telephone, wrong password")
        << "/v1/auth/login/telephone" << wrongPassword << false << 20003 << qint64(0);
    QJsonObject withCode = phoneBase;
    withCode.insert("telephone_code", "654321");
    QTest::newRow("telephone and SMS code")
        << "/v1/auth/login/telephone" << withCode << true << 200 << qint64(1002);
    QTest::newRow("SMS code never sent")
        << "/v1/auth/login/telephone" << withCode << false << 20005 << qint64(0);
    QJsonObject wrongCode = withCode;
    wrongCode.insert("telephone_code", "000000");
    QTest::newRow("wrong SMS code")
        << "/v1/auth/login/telephone" << wrongCode << true << 20005 << qint64(0);
  }

  // Sign-ins return a JWT whose payload carries "exp" and "UserId".
  void signIn() {
    QFETCH(QString, path);
    QFETCH(QJsonObject, body);
    QFETCH(bool, sendSmsFirst);
    QFETCH(int, code);
    QFETCH(qint64, userId);
    if (sendSmsFirst) {
      const Reply sent =
          api("POST", "/v1/common/send_sms_code",
              {{"telephone", "13800138000"}, {"telephone_area_code", "86"}, {"type", 2}});
      QVERIFY(sent.data().value("status").toBool());
    }
    const Reply reply = api("POST", path, body);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.json().value("code").toInt(), code);
    const QString token = reply.data().value("token").toString();
    if (code != 200) {
      QVERIFY(token.isEmpty());
      QVERIFY(!reply.json().value("msg").toString().isEmpty());
      return;
    }
    QCOMPARE(reply.json().value("msg").toString(), QString("success"));
    const QJsonObject payload = jwtPayload(token);
    QCOMPARE(payload.value("UserId").toInteger(), userId);
    QVERIFY(payload.value("exp").toInteger() > QDateTime::currentSecsSinceEpoch());
    QCOMPARE(api("GET", "/v1/public/user/info", {}, token).data().value("id").toInteger(), userId);
  }

  void tokenRefusals_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("no token") << "none" << 40002;
    QTest::newRow("not a token") << "garbage" << 40003;
    // The token goes in "Authorization" exactly as issued, with no scheme word.
    QTest::newRow("a valid token after \"Bearer \"") << "bearer" << 40003;
    QTest::newRow("forged signature") << "forged" << 40003;
    QTest::newRow("past its exp") << "issued-expired" << 40004;
    QTest::newRow("expired through the control API") << "expire-token" << 40004;
    QTest::newRow("all tokens of the user expired") << "expire-user" << 40004;
  }

  void tokenRefusals() {
    QFETCH(QString, kind);
    QFETCH(int, code);
    QString token;
    if (kind == "garbage") token = "not-a-jwt";
    if (kind == "bearer") {
      token = signIn("alice@tavlo.test");
      QCOMPARE(api("GET", "/v1/public/user/info", {}, token).json().value("code").toInt(), 200);
      token = "Bearer " + token;
    }
    if (kind == "forged") {
      token = signIn("alice@tavlo.test");
      token.chop(2);
      token += token.endsWith('A') ? "BB" : "AA";
    }
    if (kind == "issued-expired") {
      token = control("POST", "issue-token", {{"email", "alice@tavlo.test"}, {"expires_in", -10}})
                  .value("token")
                  .toString();
      QCOMPARE(jwtPayload(token).value("UserId").toInteger(), 1001);
    }
    if (kind == "expire-token" || kind == "expire-user") {
      token = signIn("alice@tavlo.test");
      QCOMPARE(api("GET", "/v1/public/user/info", {}, token).json().value("code").toInt(), 200);
      const QJsonObject target = kind == "expire-token"
                                     ? QJsonObject{{"token", token}}
                                     : QJsonObject{{"email", "alice@tavlo.test"}};
      QVERIFY(control("POST", "expire-token", target).value("ok").toBool());
    }
    for (const QString& path : {"/v1/public/user/info", "/v1/public/user/subscribe",
                                "/v1/public/subscribe/list", "/v1/public/announcement/list"}) {
      const Reply reply = api("GET", path, {}, token);
      QCOMPARE(reply.status, 200);
      QCOMPARE(reply.json().value("code").toInt(), code);
      QVERIFY(reply.json().value("msg").toString() != "success");
    }
    if (kind == "expire-user") {
      // Signing in again gives a working token.
      QCOMPARE(api("GET", "/v1/public/user/info", {}, signIn("alice@tavlo.test"))
                   .json()
                   .value("code")
                   .toInt(),
               200);
    }
  }

  void tokenRefusalForms_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    for (const QString form : {"code", "http"}) {
      const bool http = form == "http";
      QTest::addRow("%s: no token", qPrintable(form))
          << form << "none" << (http ? 401 : 200) << 40002;
      QTest::addRow("%s: \"Bearer \" in front", qPrintable(form))
          << form << "bearer" << (http ? 401 : 200) << 40003;
      QTest::addRow("%s: expired", qPrintable(form))
          << form << "expired" << (http ? 401 : 200) << 40004;
      QTest::addRow("%s: unknown user", qPrintable(form))
          << form << "unknown" << (http ? 403 : 200) << 40005;
    }
  }

  // Refusals of the session token come as a 4000x code in an HTTP 200 envelope or, switched per
  // route through the control API, with HTTP 401/403 as well; other routes keep their form.
  void tokenRefusalForms() {
    QFETCH(QString, form);
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(int, code);
    const QString path = "/v1/public/user/info";
    QVERIFY(
        control("POST", "token-refusals", {{"path", path}, {"form", form}}).value("ok").toBool());
    QString token;
    if (kind == "bearer") token = "Bearer " + signIn("alice@tavlo.test");
    if (kind == "expired") token = server_->routes().issueToken(1001, -5);
    if (kind == "unknown") token = server_->routes().issueToken(999999, 3600);
    const Reply reply = api("GET", path, {}, token);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.json().value("code").toInt(), code);
    QVERIFY(reply.json().value("msg").toString() != "success");
    QCOMPARE(api("GET", "/v1/public/user/subscribe", {}, token).status, 200);
    QCOMPARE(api("GET", path, {}, signIn("alice@tavlo.test")).json().value("code").toInt(), 200);
  }

  // Without a path the form holds for every route that has none of its own; reset brings back the
  // 200 envelope.
  void tokenRefusalFormForEveryRoute() {
    QVERIFY(control("POST", "token-refusals", {{"form", "http"}}).value("ok").toBool());
    QVERIFY(
        control("POST", "token-refusals", {{"path", "/v1/public/subscribe/list"}, {"form", "code"}})
            .value("ok")
            .toBool());
    QCOMPARE(api("GET", "/v1/public/user/subscribe").status, 401);
    QCOMPARE(api("GET", "/v1/public/subscribe/list").status, 200);
    QVERIFY(control("POST", "token-refusals", {{"form", "401"}}).contains("error"));
    QVERIFY(control("POST", "reset").value("ok").toBool());
    QCOMPARE(api("GET", "/v1/public/user/subscribe").status, 200);
  }

  // Codes, registration and password reset by e-mail and by telephone.
  void registrationAndReset() {
    const QString email = "new@tavlo.test";
    Reply check = api("POST", "/v1/common/check_verification_code",
                      {{"method", "email"}, {"account", email}, {"code", "123456"}, {"type", 1}});
    QVERIFY2(!check.data().value("status").toBool(), "a code that was never sent must not pass");
    const Reply sent = api("POST", "/v1/common/send_code", {{"email", email}, {"type", 1}});
    QCOMPARE(sent.json().value("msg").toString(), QString("success"));
    QVERIFY(sent.data().value("status").toBool());
    QVERIFY(serverLog_.join('\n').contains("123456"));
    check = api("POST", "/v1/common/check_verification_code",
                {{"method", "email"}, {"account", email}, {"code", "999999"}, {"type", 1}});
    QVERIFY(!check.data().value("status").toBool());
    check = api("POST", "/v1/common/check_verification_code",
                {{"method", "email"}, {"account", email}, {"code", "123456"}, {"type", 1}});
    QCOMPARE(check.json().value("msg").toString(), QString("success"));
    QVERIFY(check.data().value("status").toBool());

    QJsonObject registration{{"email", email},        {"identifier", email},
                             {"password", "secret1"}, {"domain", "Tavlo VPN"},
                             {"code", "123456"},      {"invite", "NOSUCH"}};
    QCOMPARE(api("POST", "/v1/auth/register", registration).json().value("msg").toString(),
             QString("Invalid invite code"));
    registration.insert("invite", "ALICE01");
    const Reply registered = api("POST", "/v1/auth/register", registration);
    QCOMPARE(registered.json().value("code").toInt(), 200);
    const QString token = registered.data().value("token").toString();
    QVERIFY(jwtPayload(token).value("UserId").toInteger() > 1004);
    QCOMPARE(api("GET", "/v1/public/user/info", {}, token).data().value("referer_id").toInteger(),
             1001);
    QCOMPARE(subscriptionsOf(token).size(), 0);
    QCOMPARE(api("POST", "/v1/auth/register", registration).json().value("code").toInt(), 20001);
    QCOMPARE(api("POST", "/v1/common/send_code", {{"email", email}, {"type", 1}})
                 .json()
                 .value("code")
                 .toInt(),
             20001);

    // Password reset by e-mail needs a type-2 code.
    const QJsonObject reset{
        {"email", email}, {"identifier", email}, {"password", "secret2"}, {"code", "123456"}};
    QCOMPARE(api("POST", "/v1/auth/reset", reset).json().value("code").toInt(), 20005);
    QVERIFY(api("POST", "/v1/common/send_code", {{"email", email}, {"type", 2}})
                .data()
                .value("status")
                .toBool());
    QCOMPARE(api("POST", "/v1/auth/reset", reset).json().value("msg").toString(),
             QString("success"));
    QCOMPARE(api("POST", "/v1/auth/login",
                 {{"email", email}, {"identifier", email}, {"password", "secret2"}})
                 .json()
                 .value("code")
                 .toInt(),
             200);

    // Telephone registration and reset.
    const QString phone = "13900139000";
    QVERIFY(api("POST", "/v1/common/send_sms_code",
                {{"telephone", phone}, {"telephone_area_code", "86"}, {"type", 1}})
                .data()
                .value("status")
                .toBool());
    check = api("POST", "/v1/common/check_verification_code",
                {{"method", "mobile"}, {"account", "86" + phone}, {"code", "654321"}, {"type", 1}});
    QVERIFY(check.data().value("status").toBool());
    const Reply phoneRegistered = api("POST", "/v1/auth/register/telephone",
                                      {{"telephone", phone},
                                       {"telephone_area_code", "86"},
                                       {"identifier", phone},
                                       {"password", "secret1"},
                                       {"domain", "Tavlo VPN"},
                                       {"code", "654321"}});
    QCOMPARE(phoneRegistered.json().value("code").toInt(), 200);
    QVERIFY(api("POST", "/v1/common/send_sms_code",
                {{"telephone", phone}, {"telephone_area_code", "86"}, {"type", 2}})
                .data()
                .value("status")
                .toBool());
    QCOMPARE(api("POST", "/v1/auth/reset/telephone",
                 {{"telephone", phone},
                  {"telephone_area_code", "86"},
                  {"identifier", phone},
                  {"password", "secret3"},
                  {"code", "654321"}})
                 .json()
                 .value("msg")
                 .toString(),
             QString("success"));
    QCOMPARE(api("POST", "/v1/auth/login/telephone",
                 {{"telephone", phone},
                  {"telephone_area_code", "86"},
                  {"identifier", phone},
                  {"telephone_code", ""},
                  {"password", "secret3"}})
                 .json()
                 .value("code")
                 .toInt(),
             200);
  }

  void siteConfigAndUserInfo() {
    const QJsonObject site = api("GET", "/v1/common/site/config").json();
    QCOMPARE(site.value("msg").toString(), QString("success"));
    const QJsonObject data = site.value("data").toObject();
    QVERIFY(data.value("auth").toObject().value("mobile").toObject().value("enable").toBool());
    QCOMPARE(data.value("currency").toObject().value("currency_symbol").toString(), QString("$"));

    const QJsonObject user =
        api("GET", "/v1/public/user/info", {}, signIn("alice@tavlo.test")).data();
    QCOMPARE(user.value("balance").toInteger(), 5000);
    QCOMPARE(user.value("gift_amount").toInteger(), 1000);
    QCOMPARE(user.value("refer_code").toString(), QString("ALICE01"));
    QCOMPARE(user.value("auth_methods").toArray().at(0).toObject().value("auth_type").toString(),
             QString("email"));
  }

  // The subscription list has the shape the client insists on, and each token's content is base64
  // of share links on TEST-NET addresses.
  void subscriptionsAndContent() {
    const QJsonArray list = subscriptionsOf(signIn("alice@tavlo.test"));
    QCOMPARE(list.size(), 2);
    QSet<QString> tags;
    QSet<QString> schemes;
    for (const QJsonValue& value : list) {
      const QJsonObject item = value.toObject();
      for (const char* key : {"id", "order_id", "subscribe_id", "expire_time", "status"}) {
        QVERIFY2(item.value(key).isDouble(), key);
      }
      QVERIFY(item.value("id").toInteger() >= 1);
      QVERIFY(item.value("subscribe").toObject().value("name").isString());
      QVERIFY(item.value("expire_time").toInteger() > QDateTime::currentSecsSinceEpoch());
      const QString token = item.value("token").toString();
      const Reply content = send("GET", "/api/subscribe?token=" + QUrl::toPercentEncoding(token));
      QCOMPARE(content.status, 200);
      const QByteArray decoded =
          QByteArray::fromBase64(content.body, QByteArray::AbortOnBase64DecodingErrors);
      QVERIFY(!decoded.isEmpty());
      const QStringList links = QString::fromUtf8(decoded).split('\n');
      QCOMPARE(links.size(), item.value("nodes").toArray().size());
      for (const QString& link : links) {
        const QUrl url(link, QUrl::StrictMode);
        QVERIFY2(url.isValid(), qPrintable(link));
        QVERIFY2(url.host().startsWith("192.0.2."), qPrintable(link));
        QVERIFY(url.port() > 0);
        QVERIFY(!url.fragment().isEmpty());
        schemes.insert(url.scheme());
        tags.insert(url.fragment());
        if (url.scheme() == "vless") {
          const QUrlQuery query(url);
          QCOMPARE(query.queryItemValue("security"), QString("reality"));
          QVERIFY(!query.queryItemValue("pbk").isEmpty());
        }
        if (url.scheme() == "ss") {
          QVERIFY(QByteArray::fromBase64(url.userInfo().toLatin1()).contains(':'));
        }
      }
    }
    QVERIFY(tags.contains("HK-VIP-01") && tags.contains("JP-VIP-1") && tags.contains("SG-Game-1"));
    QCOMPARE(schemes, (QSet<QString>{"vless", "ss", "hysteria2", "hy2"}));
    QCOMPARE(send("GET", "/api/subscribe?token=unknown").status, 404);

    const QJsonArray expired = subscriptionsOf(signIn("expired@tavlo.test"));
    QCOMPARE(expired.size(), 1);
    QVERIFY(expired.at(0).toObject().value("expire_time").toInteger() <
            QDateTime::currentSecsSinceEpoch());
  }

  void freePlanClaim() {
    static const QRegularExpression kWait(R"(^Please wait (\d+) seconds$)");
    // Claimed an hour ago: the cooldown speaks through the message.
    Reply reply = api("POST", "/v1/public/subscribe/claim_free", {}, signIn("free@tavlo.test"));
    QRegularExpressionMatch match = kWait.match(reply.json().value("msg").toString());
    QVERIFY2(match.hasMatch(), reply.body.constData());
    QVERIFY(match.captured(1).toInt() > 82000 && match.captured(1).toInt() <= 82800);

    // A paid plan in force: answered, but not granted.
    reply = api("POST", "/v1/public/subscribe/claim_free", {}, signIn("alice@tavlo.test"));
    QCOMPARE(reply.json().value("msg").toString(), QString("success"));
    QVERIFY(!reply.data().value("success").toBool());

    // Only an expired plan: granted, listed, then the cooldown starts.
    const QString token = signIn("expired@tavlo.test");
    reply = api("POST", "/v1/public/subscribe/claim_free", {}, token);
    QCOMPARE(reply.json().value("msg").toString(), QString("success"));
    QVERIFY(reply.data().value("success").toBool());
    const QJsonArray list = subscriptionsOf(token);
    QCOMPARE(list.size(), 2);
    QCOMPARE(list.at(1).toObject().value("subscribe").toObject().value("name").toString(),
             QString("Free"));
    const QString freeToken = list.at(1).toObject().value("token").toString();
    const QString links = QString::fromUtf8(
        QByteArray::fromBase64(send("GET", "/api/subscribe?token=" + freeToken).body));
    QVERIFY(links.contains("#US-FREE-1"));
    reply = api("POST", "/v1/public/subscribe/claim_free", {}, token);
    QVERIFY(kWait.match(reply.json().value("msg").toString()).hasMatch());
  }

  void catalogueAndPaymentMethods() {
    const QString token = signIn("alice@tavlo.test");
    const QJsonObject catalogue =
        api("GET", "/v1/public/subscribe/list?language=zh-CN", {}, token).data();
    const QJsonArray plans = catalogue.value("list").toArray();
    QCOMPARE(catalogue.value("total").toInt(), plans.size());
    QVERIFY(plans.size() >= 3);
    bool sawDiscountTiers = false;
    for (const QJsonValue& value : plans) {
      const QJsonObject plan = value.toObject();
      QVERIFY(plan.value("id").toInt() >= 1);
      QVERIFY(plan.value("show").isBool() && plan.value("sell").isBool());
      QVERIFY(plan.value("discount").isArray() || plan.value("discount").isNull());
      QCOMPARE(plan.value("unit_price").toDouble(), double(plan.value("unit_price").toInteger()));
      QVERIFY(!plan.contains("links"));
      sawDiscountTiers |= plan.value("discount").toArray().size() >= 2;
    }
    QVERIFY(sawDiscountTiers);

    const QJsonArray methods =
        api("GET", "/v1/public/portal/payment-method", {}, token).data().value("list").toArray();
    QStringList platforms;
    for (const QJsonValue& method : methods)
      platforms.append(method.toObject().value("platform").toString());
    QVERIFY(platforms.contains("balance"));
    QVERIFY(platforms.size() >= 3);
  }

  void orderQuote_data() {
    QTest::addColumn<int>("plan");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<int>("payment");
    QTest::addColumn<QString>("coupon");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QList<qint64>>("figures");  // price, discount, coupon discount, fee, amount
    QTest::newRow("one month") << 2 << 1 << 2 << ""
                               << "" << QList<qint64>{1999, 0, 0, 0, 1999};
    QTest::newRow("three months, 90% tier") << 2 << 3 << 2 << ""
                                            << "" << QList<qint64>{5997, 600, 0, 0, 5397};
    QTest::newRow("twelve months, best tier") << 2 << 12 << 2 << ""
                                              << "" << QList<qint64>{23988, 4798, 0, 0, 19190};
    QTest::newRow("percent coupon") << 2 << 3 << 2 << "WELCOME10"
                                    << "" << QList<qint64>{5997, 600, 539, 0, 4858};
    QTest::newRow("fixed coupon, percent fee") << 4 << 1 << 3 << "FIVEOFF"
                                               << "" << QList<qint64>{999, 0, 500, 9, 508};
    QTest::newRow("fixed fee") << 4 << 1 << 4 << ""
                               << "" << QList<qint64>{999, 0, 0, 50, 1049};
    QTest::newRow("unknown coupon") << 2 << 1 << 2 << "NOPE"
                                    << "Coupon does not exist" << QList<qint64>{};
    QTest::newRow("plan not for sale") << 6 << 1 << 2 << ""
                                       << "Subscription plan is not available" << QList<qint64>{};
    QTest::newRow("unknown payment") << 2 << 1 << 99 << ""
                                     << "Payment method does not exist" << QList<qint64>{};
  }

  void orderQuote() {
    QFETCH(int, plan);
    QFETCH(int, quantity);
    QFETCH(int, payment);
    QFETCH(QString, coupon);
    QFETCH(QString, error);
    QFETCH(QList<qint64>, figures);
    QJsonObject body{{"subscribe_id", plan}, {"quantity", quantity}, {"payment", payment}};
    if (!coupon.isEmpty()) body.insert("coupon", coupon);
    const Reply reply = api("POST", "/v1/public/order/pre", body, signIn("alice@tavlo.test"));
    if (!error.isEmpty()) {
      QCOMPARE(reply.json().value("msg").toString(), error);
      return;
    }
    QCOMPARE(reply.json().value("msg").toString(), QString("success"));
    const QJsonObject data = reply.data();
    const QList<qint64> got{data.value("price").toInteger(), data.value("discount").toInteger(),
                            data.value("coupon_discount").toInteger(),
                            data.value("fee_amount").toInteger(), data.value("amount").toInteger()};
    QCOMPARE(got, figures);
  }

  // Purchase, checkout through this server's page, then the order reads paid and a subscription
  // appears; balance orders pay at checkout; renewal and reset change the subscription.
  void orderFlow() {
    const QString token = signIn("alice@tavlo.test");
    Reply reply = api("POST", "/v1/public/order/purchase",
                      {{"subscribe_id", 3}, {"quantity", 1}, {"payment", 2}}, token);
    const QString orderNo = reply.data().value("order_no").toString();
    QVERIFY(!orderNo.isEmpty());
    QCOMPARE(api("GET", "/v1/public/order/detail?order_no=" + orderNo, {}, token)
                 .data()
                 .value("status")
                 .toInt(),
             1);
    // Another user cannot see it.
    QCOMPARE(
        api("GET", "/v1/public/order/detail?order_no=" + orderNo, {}, signIn("free@tavlo.test"))
            .json()
            .value("code")
            .toInt(),
        404);

    reply = api("POST", "/v1/public/portal/order/checkout",
                {{"orderNo", orderNo}, {"returnUrl", base_ + "/payment/return"}}, token);
    QCOMPARE(reply.data().value("type").toString(), QString("url"));
    const QUrl checkoutUrl(reply.data().value("checkout_url").toString());
    QCOMPARE(checkoutUrl.toString(), base_ + "/pay/" + orderNo);
    const Reply page = send("GET", checkoutUrl.path());
    QVERIFY(page.body.contains("action=\"/pay/" + orderNo.toLatin1() + "/confirm\""));
    QCOMPARE(send("POST", checkoutUrl.path() + "/confirm").status, 200);
    QCOMPARE(api("GET", "/v1/public/order/detail?order_no=" + orderNo, {}, token)
                 .data()
                 .value("status")
                 .toInt(),
             5);
    QJsonArray list = subscriptionsOf(token);
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(2).toObject().value("subscribe_id").toInt(), 3);
    QCOMPARE(api("POST", "/v1/public/portal/order/checkout",
                 {{"orderNo", orderNo}, {"returnUrl", ""}}, token)
                 .json()
                 .value("msg")
                 .toString(),
             QString("Order is not pending payment"));

    // Balance: paid at checkout, balance lowered.
    reply = api("POST", "/v1/public/order/purchase",
                {{"subscribe_id", 4}, {"quantity", 1}, {"payment", 1}}, token);
    const QString balanceOrder = reply.data().value("order_no").toString();
    reply = api("POST", "/v1/public/portal/order/checkout",
                {{"orderNo", balanceOrder}, {"returnUrl", ""}}, token);
    QCOMPARE(reply.data().value("type").toString(), QString("balance"));
    QVERIFY(!reply.data().contains("checkout_url"));
    QCOMPARE(api("GET", "/v1/public/order/detail?order_no=" + balanceOrder, {}, token)
                 .data()
                 .value("status")
                 .toInt(),
             5);
    QCOMPARE(api("GET", "/v1/public/user/info", {}, token).data().value("balance").toInteger(),
             5000 - 999);

    // Renewal extends, reset clears the traffic used.
    const qint64 expireBefore =
        subscriptionsOf(token).at(0).toObject().value("expire_time").toInteger();
    reply = api("POST", "/v1/public/order/renewal",
                {{"user_subscribe_id", 5001}, {"quantity", 1}, {"payment", 2}}, token);
    control("POST", "orders/pay", {{"order_no", reply.data().value("order_no").toString()}});
    const qint64 expireAfter =
        subscriptionsOf(token).at(0).toObject().value("expire_time").toInteger();
    QCOMPARE(expireAfter - expireBefore, qint64(30) * 24 * 3600);
    reply =
        api("POST", "/v1/public/order/reset", {{"user_subscribe_id", 5001}, {"payment", 2}}, token);
    const QString resetOrder = reply.data().value("order_no").toString();
    QCOMPARE(api("GET", "/v1/public/order/detail?order_no=" + resetOrder, {}, token)
                 .data()
                 .value("amount")
                 .toInteger(),
             500);
    control("POST", "orders/pay", {{"order_no", resetOrder}});
    QCOMPARE(subscriptionsOf(token).at(0).toObject().value("download").toInteger(), 0);
    // Someone else's subscription cannot be renewed.
    QCOMPARE(api("POST", "/v1/public/order/renewal",
                 {{"user_subscribe_id", 5003}, {"quantity", 1}, {"payment", 2}}, token)
                 .json()
                 .value("code")
                 .toInt(),
             404);
  }

  void announcements() {
    const QString token = signIn("alice@tavlo.test");
    const QJsonObject page =
        api("GET", "/v1/public/announcement/list?page=1&size=50", {}, token).data();
    const QJsonArray all = page.value("announcements").toArray();
    QCOMPARE(page.value("total").toInt(), all.size());
    int pinned = 0;
    for (const QJsonValue& value : all) {
      for (const char* key :
           {"id", "title", "content", "show", "pinned", "popup", "created_at", "updated_at"}) {
        QVERIFY2(value.toObject().contains(key), key);
      }
      pinned += value.toObject().value("pinned").toBool() ? 1 : 0;
    }
    QVERIFY(pinned >= 1);
    const QJsonArray popups =
        api("GET", "/v1/public/announcement/list?page=1&size=10&popup=true", {}, token)
            .data()
            .value("announcements")
            .toArray();
    QVERIFY(!popups.isEmpty());
    bool visiblePopup = false;
    for (const QJsonValue& value : popups) {
      QVERIFY(value.toObject().value("popup").toBool());
      visiblePopup |= value.toObject().value("show").toBool();
    }
    QVERIFY(visiblePopup);
    const QJsonObject second =
        api("GET", "/v1/public/announcement/list?page=2&size=2", {}, token).data();
    QCOMPARE(second.value("announcements").toArray().size(), 2);
    QCOMPARE(second.value("announcements").toArray().at(0), all.at(2));
  }

  // The version document offers nothing newer than the program by default; offered a release,
  // it points at an installer whose detached signature, by the test update key, names that
  // release and the installer's SHA-256.
  void versionDocumentAndSignedInstaller() {
    QCOMPARE(send("GET", "/version.json").json().value("latest_version").toString(),
             QString("1.6.2"));
    server_->state().setLatestVersion(QStringLiteral("1.6.3"));
    const QJsonObject version = send("GET", "/version.json").json();
    server_->state().setLatestVersion(QString());
    QCOMPARE(version.value("min_version").toString(), QString("1.0.0"));
    QCOMPARE(version.value("latest_version").toString(), QString("1.6.3"));
    QCOMPARE(version.value("update_url").toString(), base_ + "/");
    const QUrl download(version.value("download_urls").toObject().value("linux").toString(),
                        QUrl::StrictMode);
    QCOMPARE(download.scheme(), QString("https"));
    const Reply installer = send("GET", download.path());
    QCOMPARE(installer.status, 200);
    QVERIFY(installer.body.size() > 63);
    QVERIFY(
        installer.body.startsWith("\x7f"
                                  "ELF"));
    server_->state().setLatestVersion(QStringLiteral("1.6.3"));
    const Reply sig = send("GET", download.path() + ".sig");
    server_->state().setLatestVersion(QString());
    const QByteArray signature =
        QByteArray::fromBase64(sig.body.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    QCOMPARE(signature.size(), qsizetype(crypto_sign_BYTES));

    QFile keyFile(TestEnvironment::fixturesDir() + "/keys/test-update-signing.public.b64");
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    const QByteArray publicKey = QByteArray::fromBase64(keyFile.readAll().trimmed());
    QCOMPARE(publicKey.size(), qsizetype(crypto_sign_PUBLICKEYBYTES));
    auto verifies = [&](const QByteArray& message) {
      return crypto_sign_verify_detached(
                 reinterpret_cast<const unsigned char*>(signature.constData()),
                 reinterpret_cast<const unsigned char*>(message.constData()),
                 static_cast<unsigned long long>(message.size()),
                 reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
    };
    auto release = [](const char* version, const QByteArray& bytes) {
      return QByteArray("tavlo-installer-signature-v1\nversion=") + version + "\nsha256=" +
             QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + "\n";
    };
    QVERIFY(verifies(release("1.6.3", installer.body)));
    QVERIFY(!verifies(release("1.6.2", installer.body)));
    QVERIFY(!verifies(installer.body));
    QByteArray tampered = installer.body;
    tampered[tampered.size() - 1] = char(tampered.at(tampered.size() - 1) ^ 1);
    QVERIFY(!verifies(release("1.6.3", tampered)));
  }

  void presentationDocument() {
    const Reply reply = send("GET", "/subscription-plans.json");
    QVERIFY(reply.body.size() <= 262144);
    const QJsonObject groups = reply.json().value("groups").toObject();
    QVERIFY(!groups.isEmpty());
    QSet<QString> planIds;
    for (const QJsonValue& group : groups) {
      for (const QJsonValue& id : group.toObject().value("plan_ids").toArray())
        planIds.insert(id.toString());
    }
    const QJsonArray plans = api("GET", "/v1/public/subscribe/list", {}, signIn("alice@tavlo.test"))
                                 .data()
                                 .value("list")
                                 .toArray();
    for (const QJsonValue& plan : plans) {
      QVERIFY(planIds.contains(QString::number(plan.toObject().value("id").toInt())));
    }
  }

  void logUploadSink() {
    const QByteArray archive(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
        "archive-bytes",
        23);
    Reply reply = send("PUT", "/logs/upload", archive,
                       {{"X-Auth-Phone", "13800138000"}, {"X-Auth-Phone-Area", "86"}});
    QCOMPARE(reply.status, 200);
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
    QCOMPARE(QByteArray::fromBase64(control("GET", "uploads")
                                        .value("uploads")
                                        .toArray()
                                        .at(1)
                                        .toObject()
                                        .value("body_base64")
                                        .toString()
                                        .toLatin1()),
             large);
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
    api("POST", "/v1/common/send_code", {{"email", email}, {"type", 1}});
    const QJsonObject registration{
        {"email", email}, {"identifier", email}, {"password", "secret1"}, {"code", "123456"}};
    QCOMPARE(api("PUT", "/v1/auth/register", registration).status, 405);
    QCOMPARE(api("POST", "/v1/auth/login", {{"email", email}, {"password", "secret1"}})
                 .json()
                 .value("code")
                 .toInt(),
             20002);
    QCOMPARE(send("GET", "/v1/public/nothing").status, 404);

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
    QSignalSpy encrypted(&socket, &QSslSocket::encrypted);
    socket.connectToHostEncrypted("127.0.0.1", server_->port());
    if (!encrypted.wait(5000)) return "no TLS: " + socket.errorString().toUtf8();
    QByteArray received;
    connect(&socket, &QSslSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.write(raw);
    QTest::qWaitFor(
        [&] {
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
    QTest::newRow("body too large")
        << QByteArray("PUT /logs/upload HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n")
        << QByteArray("HTTP/1.1 413 ");
    QTest::newRow("headers too large")
        << "GET / HTTP/1.1\r\nX-Long: " + QByteArray(70 * 1024, 'a') << QByteArray("HTTP/1.1 431 ");
  }

  // Broken requests get an error status and the connection is closed; nothing reaches a route.
  void malformedRequests() {
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, statusLine);
    bool closed = false;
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
          return bytes.count("HTTP/1.1 ") == 2 && bytes.endsWith("}");
        });
    QVERIFY(reply.startsWith("HTTP/1.1 200 "));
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
    QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine(), 10000);
    const QString first = QString::fromLatin1(process.readLine()).trimmed();
    static const QRegularExpression kListening(R"(^listening 127\.0\.0\.1:(\d+)$)");
    const QRegularExpressionMatch match = kListening.match(first);
    QVERIFY2(match.hasMatch(), qPrintable(first));
    const QString saved = base_;
    base_ = "https://127.0.0.1:" + match.captured(1);
    const Reply config = send("GET", "/tavlo.json");
    const Reply control = send("GET", "/_control/info", {}, {{"X-Control-Token", "child-token"}});
    base_ = saved;
    process.terminate();
    process.waitForFinished(5000);
    QCOMPARE(config.json().value("api_domains").toArray().at(0).toString(),
             "panel.tavlo.test:" + match.captured(1));
    QCOMPARE(control.status, 200);
  }
};

QTEST_GUILESS_MAIN(tst_DevPanel)
#include "tst_devPanel.moc"
