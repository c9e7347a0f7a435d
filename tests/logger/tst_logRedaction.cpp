#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <thread>

#include "fakeHttpServer.h"
#include "logCapture.h"
#include "logger/logRedaction.h"
#include "network/networkHandler.h"
#include "subscription/subscription.h"
#include "testEnvironment.h"

namespace {

// The JSON part of a record (from its first brace), parsed; empty when it is not JSON.
QJsonObject jsonPart(const QString& record) {
  const qsizetype brace = record.indexOf(u'{');
  if (brace < 0) return {};
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(record.mid(brace).toUtf8(), &error);
  return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

// `count` nodes with a uuid and a password each, as a subscription's outbounds.
SubscriptionOutbounds nodes(int count, const QString& prefix) {
  SubscriptionOutbounds result;
  for (int i = 0; i < count; ++i) {
    const QString tag = QStringLiteral("%1-%2").arg(prefix).arg(i);
    result.outbounds.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("vless")},
                                        {QStringLiteral("tag"), tag},
                                        {QStringLiteral("uuid"), tag + QStringLiteral("-uuid")},
                                        {QStringLiteral("password"), tag + QStringLiteral("-pw")}});
    result.tags.append(tag);
  }
  return result;
}

}  // namespace

class LogRedactionTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Registered once for the whole process, as the connection service does per configuration.
    registerSensitiveValues(QJsonArray{QJsonObject{
        {QStringLiteral("type"), QStringLiteral("vless")},
        {QStringLiteral("server"), QStringLiteral("node7.invalid")},
        {QStringLiteral("uuid"), QStringLiteral("Kq9")},
        {QStringLiteral("tls"),
         QJsonObject{{QStringLiteral("Private_Key"), QStringLiteral("pk-abcdef")}}},
        {QStringLiteral("users"),
         QJsonArray{QJsonObject{{QStringLiteral("PASSWORD"), QStringLiteral("wolfram")}}}},
        {QStringLiteral("token"), QStringLiteral("wolframite")},
        {QStringLiteral("access_token"), QStringLiteral("notregistered1")},
        {QStringLiteral("secretKey"), QStringLiteral("notregistered2")},
        {QStringLiteral("secret"), 12345},
        {QStringLiteral("password"), QString()},
    }});
  }

  void redacts_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    auto row = [](const char* name, const QString& in, const QString& out) {
      QTest::newRow(name) << in << out;
    };
    // Registered values.
    row("long value anywhere, any case", "at NODE7.INVALIDx", "at [redacted]x");
    row("long value from nested object", "key pk-abcdef used", "key [redacted] used");
    row("longer overlapping value first", "wolframite and wolfram", "[redacted] and [redacted]");
    row("short value alone", "id kq9, (KQ9)", "id [redacted], ([redacted])");
    row("short value touching word chars", "xKq9 Kq9_ Kq91", "xKq9 Kq9_ Kq91");
    row("keys only match whole", "notregistered1 notregistered2", "notregistered1 notregistered2");
    // Share links, bearer, JWT.
    row("share link", "import vless://id@192.0.2.1:443?x=1#n done",
        "import [redacted VPN URI] done");
    row("share link schemes", "SS://a hy2://b tuic://c socks5://d \"trojan://e\"",
        "[redacted VPN URI] [redacted VPN URI] [redacted VPN URI] [redacted VPN URI] \"[redacted "
        "VPN URI]\"");
    row("bearer", "sent Bearer abc.def-1", "sent Bearer [redacted]");
    row("authorization header", "Authorization: Bearer abc",
        "Authorization: [redacted] [redacted]");
    row("jwt", "got eyJhbGciOi.eyJzdWIiOi.sig_-1 ok", "got [redacted token] ok");
    row("jwt in token member", R"({"token":"eyJa.eyJb.c"})", R"({"token":"[redacted]"})");
    // Key-value secrets.
    row("json password", "{\"password\":\"hunter\\\"2\",\"user\":\"u\"}",
        R"({"password":"[redacted]","user":"u"})");
    row("single quoted", "secret='x y'", "secret='[redacted]'");
    row("unquoted until separator", "passwd=abc&next=1; uuid: 0f-1,",
        "passwd=[redacted]&next=1; uuid: [redacted],");
    row("subscription url token", "GET /api/subscribe?token=Zm9vYmFy&flag=1",
        "GET /api/subscribe?token=[redacted]&flag=1");
    row("subscription url in diagnostic json",
        "{\"url\":\"https://127.0.0.1:18443/api/subscribe?token=abc123\"}",
        "{\"url\":\"https://127.0.0.1:18443/api/subscribe?token=[redacted]\"}");
    row("access and refresh tokens", "access-token=a1 Refresh_Token:\"b2\"",
        "access-token=[redacted] Refresh_Token:\"[redacted]\"");
    row("key inside a word stays", "mytoken=abc", "mytoken=abc");
    // The patterns ignore letter case as Unicode does: these spellings are keys too.
    row("key spelt with the Kelvin sign", "to\u212Aen=abc", "to\u212Aen=[redacted]");
    row("key spelt with long s", "pa\u017F\u017Fword=abc q", "pa\u017F\u017Fword=[redacted] q");
    row("bearer in capitals", "BEARER abc", "Bearer [redacted]");
    // Addresses.
    row("public ipv4", "203.0.113.7", "[redacted address]");
    row("192.168", "192.168.1.10", "192.168.1.10");
    row("10/8", "10.0.0.1", "10.0.0.1");
    row("172.16/12", "172.19.0.1", "172.19.0.1");
    row("172.32 public", "172.32.0.1", "[redacted address]");
    row("loopback", "127.0.0.1", "127.0.0.1");
    row("link-local v4", "169.254.1.1", "169.254.1.1");
    row("zero", "0.0.0.0", "0.0.0.0");
    row("cgnat", "100.64.0.1", "[redacted address]");
    row("four-part version", "1.6.2.0", "[redacted address]");
    row("public ipv6", "to 2001:db8::1 now", "to [redacted address] now");
    row("ipv6 loopback", "::1", "::1");
    row("ipv6 link-local", "fe80::1", "fe80::1");
    row("ipv6 unspecified", "::", "::");
    row("clock time", "12:34:56", "12:34:56");
    row("kept ipv4 before a public one", "127.0.0.1 then 203.0.113.9",
        "127.0.0.1 then [redacted address]");
    row("digit runs too long for ipv4", "1234.5.6.7 1.2.3.4567 1.2.3.4a",
        "1234.5.6.7 1.2.3.4567 1.2.3.4a");
    row("ipv6 joined to a word", "\u00e92001:db8::1 _2001:db8::1 -2001:db8::1",
        "\u00e92001:db8::1 _2001:db8::1 -2001:db8::1");
    row("ipv6 after non-ASCII text", "\u5730\u5740 2001:db8::1", "\u5730\u5740 [redacted address]");
    row("record prefix untouched", "[2026-03-01T08:15:30.042Z pid=42] x",
        "[2026-03-01T08:15:30.042Z pid=42] x");
    row("mixed record", "peer 203.0.113.9 via 192.168.0.1 and [2001:db8:1::2]:443",
        "peer [redacted address] via 192.168.0.1 and [[redacted address]]:443");
    row("short value beside a long one", "wolframKq9 x", "[redacted][redacted] x");
    // The user-info of any URL.
    row("url user and password", "GET https://u:s3cret@127.0.0.1:8443/x",
        "GET https://[redacted]@127.0.0.1:8443/x");
    row("url user only", "ftp://anon@files.example.invalid/a",
        "ftp://[redacted]@files.example.invalid/a");
    row("url user-info in json with an escaped quote",
        "{\"url\":\"https://u:a\\\"b@host.invalid/x\"}",
        "{\"url\":\"https://[redacted]@host.invalid/x\"}");
    row("url password with a quote", "GET https://user:it's@host.invalid/x",
        "GET https://[redacted]@host.invalid/x");
    row("url with slashes escaped as in json", R"({"u":"https:\/\/user:pass@host.invalid\/x"})",
        R"({"u":"https:\/\/[redacted]@host.invalid\/x"})");
    row("url without a scheme", "see //user:pass@host.invalid/x or \"//u:p@h.invalid\"",
        "see //[redacted]@host.invalid/x or \"//[redacted]@h.invalid\"");
    row("escaped slashes in a path are no user-info", R"(https:\/\/host.invalid\/p@x)",
        R"(https:\/\/host.invalid\/p@x)");
    row("at sign in a path or query is no user-info",
        "https://host.invalid/p@x https://host.invalid/?a=b@c mail me@host.invalid",
        "https://host.invalid/p@x https://host.invalid/?a=b@c mail me@host.invalid");
  }

  void redacts() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(redactLogText(input), expected);
  }

  // Node values that are common words are masked where they stand as values and in free text,
  // never in the record prefix, its tags, a JSON key or a JSON token other than a string.
  void recordsStayReadable_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    const QString prefix = QStringLiteral(
        "[2026-03-01T08:15:30.042Z pid=42] [src/service/serviceSlots.cpp:10] "
        "[bool service::selectProxy(const QString&) [with proxy = connected]]: ");
    QTest::newRow("diagnostic record")
        << prefix + R"([Service][ConnectionDiagnostic]: {"connected":true,"event":"connected",)"
                    R"("proxy":"proxy","route":"proxy-1","tun":false,"when":null,"n":12345})"
        << prefix + R"([Service][ConnectionDiagnostic]: {"connected":true,"event":"[redacted]",)"
                    R"("proxy":"[redacted]","route":"[redacted]-1","tun":false,"when":null,"n":12345})";
    QTest::newRow("tags of a plain line") << "[Service][Connected] proxy is connected"
                                          << "[Service][Connected] [redacted] is [redacted]";
    QTest::newRow("nested json and arrays")
        << R"([Service]: {"a":{"proxy":["proxy",1.5e3,{"connected":"x"}]}})"
        << R"([Service]: {"a":{"proxy":["[redacted]",1.5e3,{"connected":"x"}]}})";
    QTest::newRow("escape sequence never cut")
        << "[Network]: {\"v\":\"pass\\\"word\"}"
        << R"([Network]: {"v":"[redacted]word"})";
    QTest::newRow("braces that are not json are free text")
        << "[Main] {proxy, connected}" << "[Main] {[redacted], [redacted]}";
    QTest::newRow("captured line")
        << "[2026-03-01T08:15:30.042Z pid=42] [stdout]: [Info] outbound/proxy connected"
        << "[2026-03-01T08:15:30.042Z pid=42] [stdout]: [Info] outbound/[redacted] [redacted]";
    QTest::newRow("secret inside a longer value") << R"(x {"k":"node-edgeproxy.invalid"})"
                                                  << R"(x {"k":"node-edge[redacted].invalid"})";
  }
  void recordsStayReadable() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    const qsizetype before = registeredSensitiveValueCount();
    replaceSensitiveValues(
        QStringLiteral("readable"),
        QJsonArray{QJsonObject{{QStringLiteral("server"), QStringLiteral("proxy")},
                               {QStringLiteral("uuid"), QStringLiteral("connected")},
                               {QStringLiteral("password"), QStringLiteral("pass\\")}},
                   QJsonObject{{QStringLiteral("password"), QStringLiteral("true")},
                               {QStringLiteral("secret"), QStringLiteral("NULL")},
                               {QStringLiteral("token"), QStringLiteral("False")}},
                   QJsonObject{{QStringLiteral("password"), QStringLiteral("1234")},
                               {QStringLiteral("uuid"), QStringLiteral("alse")}}});
    // The JSON literals are not registered at all.
    QCOMPARE(registeredSensitiveValueCount(), before + 5);
    const QString output = redactLogText(input);
    replaceSensitiveValues(QStringLiteral("readable"), QJsonValue());
    QCOMPARE(output, expected);
    if (!jsonPart(input).isEmpty()) QVERIFY2(!jsonPart(output).isEmpty(), qPrintable(output));
  }

  // The registered node values are those of the subscriptions held now: a refresh replaces
  // them and a sign-out empties them, so the set never grows with the refreshes.
  void refreshReplacesRegisteredNodeValues() {
    SubscriptionHandler* held = SubscriptionHandler::instance();
    const qsizetype before = registeredSensitiveValueCount();
    held->replaceAll({{QStringLiteral("/api/subscribe?token=big"), nodes(20000, "big")}});
    QCOMPARE(registeredSensitiveValueCount(), before + 40000);
    QCOMPARE(redactLogText(QStringLiteral("x big-19999-pw y")), QStringLiteral("x [redacted] y"));

    held->replaceAll({{QStringLiteral("/api/subscribe?token=small"), nodes(3, "small")}});
    QCOMPARE(registeredSensitiveValueCount(), before + 6);
    QCOMPARE(redactLogText(QStringLiteral("x big-19999-pw y")), QStringLiteral("x big-19999-pw y"));
    QCOMPARE(redactLogText(QStringLiteral("x small-2-uuid y")), QStringLiteral("x [redacted] y"));

    held->setOutbounds(QStringLiteral("/api/subscribe?token=more"), nodes(1, "more"));
    QCOMPARE(registeredSensitiveValueCount(), before + 8);
    held->clear();
    QCOMPARE(registeredSensitiveValueCount(), before);
  }

  // A subscription's own list, shared by the scopes that hold it (held, its document, its
  // running core), keeps its values masked while any of them holds it, also across the changes
  // that need no new matcher, and once none does they are plain text again.
  void sharedListsStayMaskedWhileHeld() {
    const QStringList first{QStringLiteral("first-node-pw-5c1"), QStringLiteral("first-uuid-93a")};
    const QStringList second{QStringLiteral("second-node-pw-7d2")};
    const QString text = QStringLiteral("a first-node-pw-5c1 b first-uuid-93a c second-node-pw-7d2");
    replaceSensitiveValues(QStringLiteral("shared held"), QList<QStringList>{first, second});
    QCOMPARE(redactLogText(text), QStringLiteral("a [redacted] b [redacted] c [redacted]"));
    replaceSensitiveValues(QStringLiteral("shared document"), first);
    replaceSensitiveValues(QStringLiteral("shared running"), first);
    QCOMPARE(redactLogText(text), QStringLiteral("a [redacted] b [redacted] c [redacted]"));

    replaceSensitiveValues(QStringLiteral("shared held"), QList<QStringList>{second});
    QCOMPARE(redactLogText(text), QStringLiteral("a [redacted] b [redacted] c [redacted]"));
    replaceSensitiveValues(QStringLiteral("shared document"), QStringList());
    replaceSensitiveValues(QStringLiteral("shared held"), QList<QStringList>{});
    QCOMPARE(redactLogText(text), QStringLiteral("a [redacted] b [redacted] c second-node-pw-7d2"));
    replaceSensitiveValues(QStringLiteral("shared running"), QStringList());
    QCOMPARE(redactLogText(text), text);
  }

  // A list whose matching was built ahead masks once registered, also beside lists that were
  // not, and a prepared list that is never registered masks nothing.
  void preparedListsMaskOnlyOnceRegistered() {
    const QStringList prepared{QStringLiteral("prepared-node-pw-4e1")};
    const QStringList plain{QStringLiteral("plain-node-pw-8b0")};
    const QStringList unused{QStringLiteral("unused-node-pw-2f9")};
    prepareSensitiveValues(prepared);
    prepareSensitiveValues(unused);
    const QString text =
        QStringLiteral("a prepared-node-pw-4e1 b plain-node-pw-8b0 c unused-node-pw-2f9");
    QCOMPARE(redactLogText(text), text);
    replaceSensitiveValues(QStringLiteral("prepared held"), QList<QStringList>{prepared, plain});
    QCOMPARE(redactLogText(text), QStringLiteral("a [redacted] b [redacted] c unused-node-pw-2f9"));
    replaceSensitiveValues(QStringLiteral("prepared held"), QList<QStringList>{plain});
    QCOMPARE(redactLogText(text),
             QStringLiteral("a prepared-node-pw-4e1 b [redacted] c unused-node-pw-2f9"));
    replaceSensitiveValues(QStringLiteral("prepared held"), QList<QStringList>{});
    QCOMPARE(redactLogText(text), text);
  }

  // A list equal to one that has a matcher built ahead is handed that list, so one copy and one
  // matcher serve both, and the matcher goes once nothing else holds the list: lists nobody can
  // register any more keep no memory.
  void preparedMatchersGoWithTheirLists() {
    (void)redactLogText(QStringLiteral("settle"));
    const qsizetype base = sensitiveValueMatcherCount();
    {
      const QStringList list{QStringLiteral("equal-node-pw-6a3"), QStringLiteral("equal-uuid-1c7")};
      const QStringList equal(list.cbegin(), list.cend());
      QVERIFY(!equal.isSharedWith(list));
      QVERIFY(prepareSensitiveValues(list).isSharedWith(list));
      QVERIFY(prepareSensitiveValues(equal).isSharedWith(list));
      QCOMPARE(sensitiveValueMatcherCount(), base + 1);
      QCOMPARE(preparedSensitiveValueListCount(), 1);
    }
    QCOMPARE(sensitiveValueMatcherCount(), base);
    QCOMPARE(preparedSensitiveValueListCount(), 0);
  }

  // A request to a URL with credentials uses them; no stored record shows the password.
  void urlCredentialsNeverReachTheStore() {
    TestEnvironment::trustDevelopmentCa();
    FakeHttpServer server;
    QVERIFY(server.listen());
    QByteArray authorization;
    server.route("GET", "/x", [&authorization](const FakeHttpServer::Request& request) {
      authorization = request.header("Authorization");
      if (authorization.isEmpty())
        return FakeHttpServer::text(401, "").header("WWW-Authenticate", "Basic realm=\"t\"");
      return FakeHttpServer::text(200, "ok");
    });
    QUrl url = server.url(QStringLiteral("/x"));
    url.setUserName(QStringLiteral("u"));
    url.setPassword(QStringLiteral("s3cret"));
    NetworkRequest request;
    request.method = "GET";
    request.url = url;
    const NetworkResult result = NetworkHandler::instance()->sendBlocking(request);
    QCOMPARE(result.httpStatus, 200);
    QCOMPARE(authorization, QByteArray("Basic ") + QByteArray("u:s3cret").toBase64());
    // The request's own record names the address without its user info at all.
    QVERIFY(LogCapture::anyRecordContains(QStringLiteral("\"url\":\"") + url.toString(QUrl::RemoveUserInfo)));
    QVERIFY(!LogCapture::anyRecordContains(QStringLiteral("s3cret")));
    QVERIFY(!LogCapture::anyRecordContains(QStringLiteral("//u:")));
  }

  // A record redacted while another thread registers values sees a consistent copy.
  void concurrentRegistration() {
    std::thread writer([] {
      for (int i = 0; i < 200; ++i)
        registerSensitiveValues(
            QJsonObject{{QStringLiteral("password"), QStringLiteral("concurrent%1").arg(i)}});
    });
    for (int i = 0; i < 200; ++i) redactLogText(QStringLiteral("concurrent%1 text").arg(i));
    writer.join();
    QCOMPARE(redactLogText(QStringLiteral("concurrent199")), QStringLiteral("[redacted]"));
  }
};

QTEST_GUILESS_MAIN(LogRedactionTest)
#include "tst_logRedaction.moc"
