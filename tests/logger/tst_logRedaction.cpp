#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>
#include <thread>

#include "logger/logRedaction.h"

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
    row("record prefix untouched", "[2026-03-01T08:15:30.042Z pid=42] x",
        "[2026-03-01T08:15:30.042Z pid=42] x");
    row("mixed record", "peer 203.0.113.9 via 192.168.0.1 and [2001:db8:1::2]:443",
        "peer [redacted address] via 192.168.0.1 and [[redacted address]]:443");
  }

  void redacts() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(redactLogText(input), expected);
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
