#include <QFile>
#include <QJsonDocument>
#include <QtTest>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "config/configBuilder.h"
#include "config/outboundGroups.h"
#include "logCapture.h"
#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "subscription/shareLinks.h"
#include "subscription/subscription.h"
#include "subscription/subscriptionContent.h"
#include "testEnvironment.h"
#include "utils/backgroundWork.h"

namespace {

// Parses one link the way the content decoder does; an empty object when it was refused, with
// the reason word in `refusal`.
QJsonObject parse(const QString& line, QStringList* tagsOut = nullptr, QString* refusal = nullptr) {
  QJsonArray outbounds;
  QStringList tags;
  const QString scheme = line.left(line.indexOf(u"://"));
  if (!parseShareLink(shareLinkUrl(line), outbounds, tags, scheme, refusal)) {
    return QJsonObject();
  }
  if (tagsOut) *tagsOut = tags;
  return outbounds.at(0).toObject();
}

QByteArray fixture(const QString& name) {
  QFile file(TestEnvironment::fixturesDir() + QStringLiteral("/subscription/") + name);
  if (!file.open(QIODevice::ReadOnly)) qFatal("missing fixture %s", qPrintable(name));
  return file.readAll();
}

QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// 400 lines of every kind: links kept, repeated tags, refused and reserved links, remarks, blank
// lines, a byte-order mark and CR LF.
QByteArray mixedLines() {
  QByteArray plain = "\xEF\xBB\xBF";
  for (int i = 0; i < 400; ++i) {
    const QByteArray n = QByteArray::number(i);
    switch (i % 8) {
      case 0:
        plain += "vless://id-" + n + "@192.0.2.1:443#T" + QByteArray::number(i % 37) + "\r\n";
        break;
      case 1:
        plain += "remark " + n + "\n\n";
        break;
      case 2:
        plain += "vmess://refused-" + n + "\n";
        break;
      case 3:
        plain += "hy2://pw-" + n + "@192.0.2.2:443?obfs=gibberish#Bad" + n + "\n";
        break;
      case 4:
        plain += "vless://reserved-" + n + "@192.0.2.3:443#proxy\n";
        break;
      default:
        plain += "hy2://pw-" + n + "@192.0.2.4:443#T" + QByteArray::number(i % 53) + "\n";
    }
  }
  return plain;
}

// The "app" records written while `run` ran.
template <typename Run>
QStringList recordsOf(Run run) {
  const qsizetype before = LogCapture::flushAndReadAll().size();
  run();
  return LogCapture::flushAndReadAll().mid(before);
}

}  // namespace

class ShareLinksTest : public QObject {
  Q_OBJECT

 private slots:
  void refusedLinks_data() {
    QTest::addColumn<QString>("link");
    QTest::newRow("vless without port") << "vless://id@192.0.2.1#A";
    QTest::newRow("vless without host") << "vless://id@:443#A";
    QTest::newRow("vless without uuid") << "vless://192.0.2.1:443#A";
    QTest::newRow("vless port 0") << "vless://id@192.0.2.1:0#A";
    QTest::newRow("sip002 without colon")
        << QString::fromLatin1("ss://" + QByteArray("methodonly").toBase64() + "@192.0.2.1:8388");
    QTest::newRow("ss authority port not a number")
        << QString::fromLatin1(
               "ss://" + QByteArray("aes-256-gcm:pw@192.0.2.1:abc").toBase64(QByteArray::OmitTrailingEquals));
    QTest::newRow("hysteria without user") << "hy2://192.0.2.1:443";
    QTest::newRow("hysteria without port") << "hysteria2://pw@192.0.2.1";
    QTest::newRow("vmess") << "vmess://eyJhZGQiOiIxOTIuMC4yLjEifQ";
    QTest::newRow("trojan") << "trojan://pw@192.0.2.1:443#T";
    QTest::newRow("unknown scheme") << "socks5://192.0.2.1:1080";
    QTest::newRow("capital scheme, url scheme checked again") << "VLESS-x://id@192.0.2.1:443";
  }
  void refusedLinks() {
    QFETCH(QString, link);
    QVERIFY2(parse(link).isEmpty(), qPrintable(link));
  }

  void vlessMinimalAndGeneratedTag() {
    QStringList tags;
    const QJsonObject out = parse(QStringLiteral("vless://id-1@192.0.2.1:443"), &tags);
    QCOMPARE(out.keys(), (QStringList{"packet_encoding", "server", "server_port", "tag", "type", "uuid"}));
    QCOMPARE(out.value("server_port").toInt(), 443);
    QCOMPARE(out.value("packet_encoding").toString(), QStringLiteral("xudp"));
    QVERIFY(QRegularExpression(QStringLiteral("^vless-[0-9]+$")).match(tags.at(0)).hasMatch());
    QCOMPARE(out.value("tag").toString(), tags.at(0));
  }

  void vlessTlsAndTransports_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("expected");
    QTest::newRow("TLS in capitals is no tls") << "security=TLS" << "tls" << "";
    QTest::newRow("reality without fp gets chrome")
        << "security=reality&pbk=K&sid=1"
        << "tls"
        << R"({"enabled":true,"reality":{"enabled":true,"public_key":"K","short_id":"1"},"utls":{"enabled":true,"fingerprint":"chrome"}})";
    QTest::newRow("reality keeps its fp")
        << "security=reality&fp=firefox&pbk=K"
        << "tls" << R"({"enabled":true,"reality":{"enabled":true,"public_key":"K"},"utls":{"enabled":true,"fingerprint":"firefox"}})";
    QTest::newRow("alpn keeps empty pieces")
        << "security=tls&alpn=h2,,http/1.1&sni=a.invalid"
        << "tls" << R"({"alpn":["h2","","http/1.1"],"enabled":true,"server_name":"a.invalid"})";
    QTest::newRow("ws") << "type=ws&host=h.invalid&path=/p" << "transport"
                        << R"({"headers":{"Host":"h.invalid"},"path":"/p","type":"ws"})";
    QTest::newRow("http host array") << "type=http&host=h.invalid" << "transport"
                                     << R"({"host":["h.invalid"],"type":"http"})";
    QTest::newRow("httpupgrade host string") << "type=httpupgrade&host=h.invalid" << "transport"
                                             << R"({"host":"h.invalid","type":"httpupgrade"})";
    QTest::newRow("grpc") << "type=grpc&serviceName=svc" << "transport"
                          << R"({"service_name":"svc","type":"grpc"})";
    QTest::newRow("tcp has none") << "type=tcp" << "transport" << "";
  }
  void vlessTlsAndTransports() {
    QFETCH(QString, query);
    QFETCH(QString, member);
    QFETCH(QString, expected);
    const QJsonObject out = parse(QStringLiteral("vless://id@192.0.2.1:443?") + query + QStringLiteral("#T"));
    QVERIFY(!out.isEmpty());
    if (expected.isEmpty()) {
      QVERIFY(!out.contains(member));
    } else {
      QCOMPARE(out.value(member).toObject(), json(expected.toUtf8()));
    }
  }

  void vlessFastOpenOnlyForOne() {
    QCOMPARE(parse("vless://id@192.0.2.1:443?tfo=1").value("tcp_fast_open").toBool(), true);
    QVERIFY(!parse("vless://id@192.0.2.1:443?tfo=true").contains("tcp_fast_open"));
  }

  void shadowsocksForms() {
    const QByteArray userInfo = QByteArray("aes-128-gcm:pa:ss").toBase64(QByteArray::OmitTrailingEquals);
    QJsonObject sip = parse("ss://" + userInfo + "@192.0.2.2:8388?plugin=obfs-local;obfs=http;host=a#S");
    QCOMPARE(sip.value("method").toString(), QStringLiteral("aes-128-gcm"));
    QCOMPARE(sip.value("password").toString(), QStringLiteral("pa:ss"));
    QCOMPARE(sip.value("plugin").toString(), QStringLiteral("obfs-local"));
    QCOMPARE(sip.value("plugin_opts").toString(), QStringLiteral("obfs=http;host=a"));

    const QByteArray authority = QByteArray("chacha20-ietf-poly1305:pw@x@192.0.2.3:8389").toBase64();
    const QJsonObject whole = parse("ss://" + authority + "#W");
    QCOMPARE(whole.value("server").toString(), QStringLiteral("192.0.2.3"));
    QCOMPARE(whole.value("server_port").toInt(), 8389);
    QCOMPARE(whole.value("password").toString(), QStringLiteral("pw@x"));

    // URL-safe SIP002 credentials ("-" and "_" in the base64 text) decode too.
    const QByteArray urlSafe = QByteArray("aes-256-gcm:>>>?").toBase64(QByteArray::Base64UrlEncoding);
    QVERIFY(urlSafe.contains('-') || urlSafe.contains('_'));
    QCOMPARE(parse(QString::fromLatin1("ss://" + urlSafe + "@192.0.2.5:1")).value("password").toString(),
             QStringLiteral(">>>?"));
  }

  // Credentials are percent-decoded once and fully; links the core would refuse are refused here,
  // each with its reason.
  void credentialsAndCoreRefusals_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("expected");  // members the outbound must hold, or a refusal word
    QTest::newRow("SIP002 with %3D padding")
        << "ss://YWVzLTI1Ni1nY206cHctb2s%3D@192.0.2.20:8388#P"
        << R"({"method":"aes-256-gcm","password":"pw-ok","server":"192.0.2.20","server_port":8388})";
    QTest::newRow("legacy base64 holding /")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTprL3k/eEAxOTIuMC4yLjIxOjgzODk=#L"
        << R"({"method":"chacha20-ietf-poly1305","password":"k/y?x","server":"192.0.2.21","server_port":8389,"tag":"L"})";
    QTest::newRow("legacy base64 with / before a query")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTprL3k/eEAxOTIuMC4yLjIxOjgzODk=/?plugin=obfs-local#L"
        << R"({"password":"k/y?x","server":"192.0.2.21","plugin":"obfs-local"})";
    QTest::newRow("2022 method, plain percent-encoded key")
        << "ss://2022-blake3-aes-128-gcm:%2B%2F%2B%2F%2B%2F%2B%2F%2B%2F%2B%2F%2B%2F%2B%2F%2B%2F%2B%2F%2Fg%3D%3D"
           "@192.0.2.22:8388#K"
        << R"({"method":"2022-blake3-aes-128-gcm","password":"+/+/+/+/+/+/+/+/+/+//g==","server_port":8388})";
    QTest::newRow("hysteria password with escaped delimiters")
        << "hy2://p%40ss%3Aw@192.0.2.23:443#H" << R"({"password":"p@ss:w","server":"192.0.2.23"})";
    QTest::newRow("hysteria user and password") << "hysteria2://us%2Fer:pa%25ss@192.0.2.23:443"
                                                << R"({"password":"us/er:pa%ss"})";
    QTest::newRow("method the core lacks")
        << QString::fromLatin1("ss://" + QByteArray("rc5-magic:pw").toBase64() + "@192.0.2.24:8388")
        << "unsupported_method";
    QTest::newRow("plain method the core lacks") << "ss://rc5-magic:pw@192.0.2.24:8388"
                                                 << "unsupported_method";
    QTest::newRow("obfs the core lacks") << "hy2://pw@192.0.2.25:443?obfs=gibberish"
                                         << "unsupported_obfs";
    QTest::newRow("flow the core lacks")
        << "vless://id@192.0.2.26:443?flow=xtls-rprx-direct-udp443&security=tls"
        << "unsupported_flow";
    QTest::newRow("reality without public key")
        << "vless://id@192.0.2.27:443?security=reality&sid=ab&sni=a.invalid"
        << "reality_without_public_key";
  }
  void credentialsAndCoreRefusals() {
    QFETCH(QString, link);
    QFETCH(QString, expected);
    QString refusal;
    const QJsonObject out = parse(link, nullptr, &refusal);
    if (!expected.startsWith(u'{')) {
      QVERIFY2(out.isEmpty(), qPrintable(QJsonDocument(out).toJson()));
      QCOMPARE(refusal, expected);
      return;
    }
    QVERIFY2(!out.isEmpty(), qPrintable(link));
    QVERIFY(refusal.isEmpty());
    const QJsonObject members = json(expected.toUtf8());
    for (auto it = members.begin(); it != members.end(); ++it) QCOMPARE(out.value(it.key()), it.value());
  }

  void hysteriaSchemes() {
    const QJsonObject out = parse("hy2://user:pass@192.0.2.4:443?insecure=1&obfs=salamander#H");
    QCOMPARE(out.value("type").toString(), QStringLiteral("hysteria2"));
    QCOMPARE(out.value("password").toString(), QStringLiteral("user:pass"));
    QCOMPARE(out.value("tls").toObject(), json(R"({"enabled":true,"insecure":true})"));
    QCOMPARE(out.value("obfs").toObject(), json(R"({"type":"salamander"})"));
    QVERIFY(!parse("hysteria://u@192.0.2.4:443?insecure=true").value("tls").toObject().contains("insecure"));
  }

  void sameFragmentTwice() {
    QJsonArray outbounds;
    QStringList tags;
    QVERIFY(parseVlessLink(QUrl("vless://a@192.0.2.1:1#X"), outbounds, tags));
    QVERIFY(parseVlessLink(QUrl("vless://b@192.0.2.2:1#X"), outbounds, tags));
    QCOMPARE(tags, (QStringList{"X", "X"}));
    QCOMPARE(outbounds.size(), 2);
  }

  void subscriptionFixtureDecodes() {
    QJsonObject config;
    const QByteArray body = fixture("content.b64");
    QVERIFY(configFromSubscriptionContent(body, &config));
    const QStringList records = LogCapture::flushAndReadAll();
    QVERIFY(records.filter("code=invalid_proxy_uri scheme=vmess").size() == 1);
    QVERIFY2(!records.filter(QStringLiteral("[Subscription][Parse]: inputBytes=%1 parsedEntries=3 "
                                            "rejectedEntries=1 skippedEntries=1").arg(body.size()))
                  .isEmpty(),
             qPrintable(records.join('\n')));
    // Building the document registered the node secrets: a later record carrying them is masked.
    Logger() << "probe ss-pass obfs-secret 0f6b9c9e-3c1a-4d8e-9b52-7a1d2c3e4f50";
    QVERIFY(!LogCapture::anyRecordContains(QStringLiteral("ss-pass")));
    QVERIFY(!LogCapture::anyRecordContains(QStringLiteral("obfs-secret")));
    QVERIFY(!LogCapture::anyRecordContains(QStringLiteral("0f6b9c9e-3c1a-4d8e-9b52-7a1d2c3e4f50")));
    QVERIFY(LogCapture::anyRecordContains(QStringLiteral("probe")));
    const SubscriptionOutbounds result = extractProxyOutbounds(config);
    QCOMPARE(result.tags, (QStringList{"HK-VIP-01", "JP-01", "US-FREE-1"}));
    const QJsonArray golden = QJsonDocument::fromJson(fixture("outbounds.json")).array();
    QCOMPARE(result.outbounds, golden);
    const QJsonObject vless = result.outbounds.at(0).toObject();
    QVERIFY(!vless.contains("tcp_fast_open"));
    QCOMPARE(vless.value("tls").toObject().value("utls").toObject().value("fingerprint").toString(),
             QStringLiteral("chrome"));
  }

  // Values reach the outbound exactly, whatever characters they hold: quotes, backslashes,
  // control characters, accents and characters outside the basic plane.
  void valuesKeepEveryCharacter() {
    const QString fragment = QStringLiteral("a\"b\\c\u00e9\U0001F600");
    const QString password = QStringLiteral("p\"w\\\t\u0001\u4e2d");
    const QString link = QStringLiteral("hy2://") +
                         QString::fromLatin1(QUrl::toPercentEncoding(password)) +
                         QStringLiteral("@192.0.2.40:443?sni=%22s%5C#") +
                         QString::fromLatin1(QUrl::toPercentEncoding(fragment));
    QStringList tags;
    const QJsonObject out = parse(link, &tags);
    QCOMPARE(out.value("tag").toString(), fragment);
    QCOMPARE(tags, QStringList{fragment});
    QCOMPARE(out.value("password").toString(), password);
    QCOMPARE(out.value("tls").toObject().value("server_name").toString(), QStringLiteral("\"s\\"));

    QJsonObject config;
    SubscriptionOutbounds decoded;
    QVERIFY(configFromSubscriptionContent(link.toUtf8().toBase64(), &config, &decoded));
    QCOMPARE(decoded.nodes(), QJsonArray{out});
  }

  // The decoder hands out the outbounds it built, the same as reading the document back:
  // duplicate tags merged, members the document drops dropped, reserved tags left out. The
  // document and the secrets it masks are those of building it from the parsed links.
  // Query values read in one pass are those QUrlQuery reads: the first of a name, fully decoded.
  void queryValuesAsQUrlQueryReadsThem_data() {
    QTest::addColumn<QString>("query");
    QTest::newRow("plain") << "sni=a.invalid&fp=chrome";
    QTest::newRow("first of a name") << "sni=first&sni=second";
    QTest::newRow("no value, empty value, empty items") << "sni&fp=&&=x&type=tcp&";
    QTest::newRow("equals in value, plus kept") << "path=/a=b+c&host=x+y";
    QTest::newRow("percent-encoded") << "path=%2Fws%3Fed%3D2048&sni=%E4%BE%8B&fp=%26";
    QTest::newRow("encoded delimiters") << "sni=a%26fp%3Db&fp=c";
    QTest::newRow("encoded name") << "%73ni=x&fp=y";
    QTest::newRow("raw space and non-ASCII") << "sni=a b&fp=\u00e9&path=\u4f8b";
    QTest::newRow("broken escape") << "sni=%zz&fp=%4";
    QTest::newRow("case of names") << "SNI=x&Sni=y";
  }
  void queryValuesAsQUrlQueryReadsThem() {
    QFETCH(QString, query);
    const QUrl link = shareLinkUrl("vless://id@192.0.2.1:443?" + query + "#T");
    const ShareLinkQuery read(link);
    const QUrlQuery reference(link);
    for (const char* name : {"sni", "fp", "type", "path", "host"}) {
      const QLatin1StringView key(name);
      const QString expected = reference.queryItemValue(key, QUrl::FullyDecoded);
      QCOMPARE(read.value(key), expected);
      QCOMPARE(read.value(key).isEmpty(), expected.isEmpty());
    }
  }

  void decodedOutboundsAreTheDocumentsOwn() {
    const QByteArray plain =
        "vless://replaced-node-uuid@192.0.2.1:443?tfo=1&security=reality&pbk=K#A\n"
        "ss://" + QByteArray("aes-128-gcm:pw").toBase64() + "@192.0.2.2:8388#B\n"
        "hy2://pw@192.0.2.3:443#A\n"
        "vless://reserved-tag-uuid@192.0.2.4:443#proxy\n"
        "hy2://pw2@192.0.2.5:443#C\n"
        "vless://d@192.0.2.6:443?tfo=1#D\n";
    QJsonObject config;
    SubscriptionOutbounds decoded;
    QVERIFY(configFromSubscriptionContent(plain.toBase64(), &config, &decoded));
    const QStringList probe =
        recordsOf([] { Logger() << "probe replaced-node-uuid reserved-tag-uuid"; });
    QCOMPARE(probe.filter("replaced-node-uuid").size(), 0);
    QCOMPARE(probe.filter("reserved-tag-uuid").size(), 1);
    QJsonArray parsed;
    QStringList parsedTags;
    for (const QByteArray& line : plain.split('\n')) {
      const QString text = QString::fromUtf8(line);
      if (text.isEmpty() || text.endsWith(u"#proxy")) continue;
      QVERIFY(parseShareLink(shareLinkUrl(text), parsed, parsedTags, text.left(text.indexOf(u':'))));
    }
    QCOMPARE(config, buildConfig(parsed, parsedTags, QString(), QString(), QString(), false,
                                 QString(), 1080));
    const SubscriptionOutbounds read = extractProxyOutbounds(config);
    QCOMPARE(decoded.tags, (QStringList{"A", "B", "C", "D"}));
    QCOMPARE(decoded.tags, read.tags);
    QCOMPARE(decoded.nodes(), read.outbounds);
    QCOMPARE(decoded.size(), read.outbounds.size());
    QCOMPARE(decoded.nodes().at(0).toObject().value("type").toString(), QStringLiteral("hysteria2"));
    for (const QJsonValue& outbound : decoded.nodes())
      QVERIFY(!outbound.toObject().contains("tcp_fast_open"));
    // The secrets a held subscription masks are those of its merged outbounds.
    QCOMPARE(QSet<QString>(decoded.textSensitiveValues.cbegin(), decoded.textSensitiveValues.cend()),
             sensitiveValuesOf(read.outbounds));
    // The fetch's decode hands out the same, without the document.
    SubscriptionOutbounds fetched;
    QVERIFY(decodeSubscriptionContent(plain.toBase64(), &fetched));
    QCOMPARE(fetched.tags, read.tags);
    QCOMPARE(fetched.nodes(), read.outbounds);
    QCOMPARE(fetched.textSensitiveValues, decoded.textSensitiveValues);
    QVERIFY(!decodeSubscriptionContent(QByteArray("remark only\n").toBase64(), &fetched));
    // A held subscription is in the document's form: a connection's document takes its nodes
    // as they are, whatever tags its selector lists and whichever it starts on.
    for (const bool tun : {false, true}) {
      const QStringList selectable{"D", "A"};
      QCOMPARE(buildConfig(DocumentNodes{fetched.nodes(), selectable, fetched.sensitiveValues()},
                           "127.0.0.1:9090", "s", "proxy", tun, "A", 2080),
               buildConfig(fetched.nodes(), selectable, "127.0.0.1:9090", "s", "proxy", tun, "A",
                           2080));
    }
  }

  // Repeated tags merge as the document merges them (the last of a tag at the place of the
  // first), and only the merged nodes' secrets stay with the subscription.
  void repeatedTagsMergeAsTheDocument_data() {
    QTest::addColumn<QStringList>("linkTags");
    QTest::newRow("none repeated") << QStringList{"C", "B", "A"};
    QTest::newRow("one repeated") << QStringList{"A", "B", "A"};
    QTest::newRow("repeats interleaved") << QStringList{"A", "B", "A", "C", "B", "A"};
    QTest::newRow("all the same") << QStringList{"X", "X", "X"};
    QTest::newRow("same length, other units") << QStringList{"ab", "ba", "ab", "b", "a"};
  }
  void repeatedTagsMergeAsTheDocument() {
    QFETCH(QStringList, linkTags);
    QStringList links;
    for (qsizetype i = 0; i < linkTags.size(); ++i)
      links << QStringLiteral("hy2://secret-%1@192.0.2.%1:443#%2").arg(i + 1).arg(linkTags.at(i));
    QJsonArray parsed;
    QStringList parsedTags;
    for (const QString& link : std::as_const(links))
      QVERIFY(parseShareLink(shareLinkUrl(link), parsed, parsedTags, QStringLiteral("hy2")));
    const SubscriptionOutbounds expected = extractProxyOutbounds(
        buildConfig(parsed, parsedTags, QString(), QString(), QString(), false, QString(), 1080));
    SubscriptionOutbounds decoded;
    QVERIFY(decodeSubscriptionContent(links.join(u'\n').toUtf8().toBase64(), &decoded));
    QCOMPARE(decoded.tags, expected.tags);
    QCOMPARE(decoded.nodes(), expected.outbounds);
    QCOMPARE(decoded.size(), expected.outbounds.size());
    QCOMPARE(QSet<QString>(decoded.textSensitiveValues.cbegin(), decoded.textSensitiveValues.cend()),
             sensitiveValuesOf(expected.outbounds));
  }

  // Lines read one by one read as the whole decoded text split into lines would.
  void linesReadAsTheWholeText_data() {
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QStringList>("tags");
    QTest::addColumn<QString>("counts");
    const QByteArray a = "vless://a@192.0.2.1:443#A";
    const QByteArray b = "vless://b@192.0.2.2:443#B";
    QTest::newRow("byte-order mark at the start")
        << "\xEF\xBB\xBF" + a + "\n" + b << QStringList{"A", "B"}
        << "parsedEntries=2 rejectedEntries=0 skippedEntries=0";
    // Only the text's first mark is dropped; a later one makes its line's scheme unknown.
    QTest::newRow("byte-order mark on a later line")
        << a + "\n\xEF\xBB\xBF" + b << QStringList{"A"}
        << "parsedEntries=1 rejectedEntries=1 skippedEntries=0";
    QTest::newRow("broken sequence at a line's end")
        << a + "\xE4\xBD\n" + b << QStringList{QStringLiteral("A\uFFFD\uFFFD"), "B"}
        << "parsedEntries=2 rejectedEntries=0 skippedEntries=0";
    QTest::newRow("CRLF, blank and space-only lines")
        << "\r\n" + a + "\r\n\r\n \t\n\n" + b + "\r\n" << QStringList{"A", "B"}
        << "parsedEntries=2 rejectedEntries=0 skippedEntries=3";
    QTest::newRow("surrounding Unicode spaces")
        << "\xE3\x80\x80" + a + "\xC2\xA0\n" + b << QStringList{"A", "B"}
        << "parsedEntries=2 rejectedEntries=0 skippedEntries=0";
  }
  void linesReadAsTheWholeText() {
    QFETCH(QByteArray, plain);
    QFETCH(QStringList, tags);
    QFETCH(QString, counts);
    SubscriptionOutbounds decoded;
    bool ok = false;
    const QStringList records =
        recordsOf([&] { ok = decodeSubscriptionContent(plain.toBase64(), &decoded); });
    QVERIFY(ok);
    QCOMPARE(decoded.tags, tags);
    QCOMPARE(records.filter(counts).size(), 1);
  }

  // A large content is decoded on several threads; the joined result and its records are those of
  // one pass, wherever the stretches are cut.
  void threadsDecodeAsOnePass() {
    const QByteArray plain = mixedLines();
    const auto decode = [&plain](SubscriptionOutbounds* out) {
      QStringList parse;
      for (const QString& record :
           recordsOf([&] { QVERIFY(decodeSubscriptionContent(plain.toBase64(), out)); })) {
        if (record.contains("[Subscription][Parse]"))
          parse << record.mid(record.indexOf("[Subscription][Parse]"));
      }
      return parse;
    };
    SubscriptionOutbounds onePass;
    const QStringList onePassRecords = decode(&onePass);
    QCOMPARE(onePassRecords.filter("code=").size(), 20);
    for (const int linesPerThread : {1, 7, 64, 399}) {
      setSubscriptionDecodeThreadsForTesting(linesPerThread, 6);
      SubscriptionOutbounds threaded;
      const QStringList threadedRecords = decode(&threaded);
      setSubscriptionDecodeThreadsForTesting(0, 0);
      QCOMPARE(threadedRecords, onePassRecords);
      QCOMPARE(threaded.outboundsText, onePass.outboundsText);
      QCOMPARE(threaded.tags, onePass.tags);
      QCOMPARE(threaded.textCount, onePass.textCount);
      QCOMPARE(threaded.textSensitiveValues, onePass.textSensitiveValues);
    }
  }

  // A piece that runs out of memory, wherever it lies, fails that parse only.
  void failedPieceFailsTheParse_data() {
    QTest::addColumn<int>("throwingPiece");
    QTest::newRow("first piece") << 0;
    QTest::newRow("a middle piece") << 31;
  }
  void failedPieceFailsTheParse() {
    QFETCH(int, throwingPiece);
    QByteArray plain;
    for (int i = 0; i < 64; ++i)
      plain += "hy2://pw-" + QByteArray::number(i) + "@192.0.2.40:443#F-" + QByteArray::number(i) + "\n";
    setSubscriptionDecodeThreadsForTesting(8, 4);
    setSubscriptionDecodeFaultsForTesting(throwingPiece, false);
    QJsonObject config{{"kept", true}};
    bool decoded = true;
    const QStringList records =
        recordsOf([&] { decoded = configFromSubscriptionContent(plain.toBase64(), &config); });
    setSubscriptionDecodeFaultsForTesting(-1, false);
    // Nothing is left behind: the same content decodes on the next try.
    SubscriptionOutbounds again;
    const bool decodedAgain = decodeSubscriptionContent(plain.toBase64(), &again);
    setSubscriptionDecodeThreadsForTesting(0, 0);
    QVERIFY(!decoded);
    QCOMPARE(config, (QJsonObject{{"kept", true}}));
    QCOMPARE(
        records.filter("[Subscription][Parse]: code=decode_failed reason=std::bad_alloc").size(),
        1);
    QVERIFY(decodedAgain);
    QCOMPARE(again.tags.size(), 64);
  }

  // The threads take small pieces in turn, and the caller takes over any piece still out once
  // none is left: a worker the scheduler starves (here one held inside its first piece until the
  // decode lets it go) or one that never starts holds nothing back, and the result is still that
  // of one pass.
  void starvedWorkersHoldNothingBack_data() {
    QTest::addColumn<bool>("refuseThreads");
    QTest::newRow("a worker held inside a piece") << false;
    QTest::newRow("no worker starts") << true;
  }
  void starvedWorkersHoldNothingBack() {
    QFETCH(bool, refuseThreads);
    const QByteArray content = mixedLines().toBase64();
    SubscriptionOutbounds onePass;
    QVERIFY(decodeSubscriptionContent(content, &onePass));

    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable_any changed;
    int heldPiece = -1;
    bool letGo = false;
    const auto tookPiece = [&](int piece) {
      std::unique_lock lock(mutex);
      if (std::this_thread::get_id() == caller) {
        // The caller goes on once a worker holds a piece.
        if (!refuseThreads)
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return heldPiece >= 0; });
        return;
      }
      if (heldPiece >= 0) return;
      heldPiece = piece;
      changed.notify_all();
      // Until the decode no longer needs this thread, or 20 s.
      const std::stop_token decodeDone = BackgroundStopScope::current();
      changed.wait_for(lock, decodeDone, std::chrono::seconds(20), [] { return false; });
      letGo = decodeDone.stop_requested();
    };
    setSubscriptionDecodeThreadsForTesting(64, 4);
    setSubscriptionDecodeFaultsForTesting(-1, refuseThreads, tookPiece);
    SubscriptionOutbounds decoded;
    const bool ok = decodeSubscriptionContent(content, &decoded);
    setSubscriptionDecodeFaultsForTesting(-1, false);
    setSubscriptionDecodeThreadsForTesting(0, 0);
    QVERIFY(ok);
    if (!refuseThreads) {
      QVERIFY2(heldPiece >= 0, "no worker took a piece");
      QVERIFY2(letGo, "the held worker was let go by the time limit, not by the decode");
    } else {
      QCOMPARE(heldPiece, -1);
    }
    QCOMPARE(decoded.outboundsText, onePass.outboundsText);
    QCOMPARE(decoded.tags, onePass.tags);
    QCOMPARE(decoded.textCount, onePass.textCount);
    QCOMPARE(decoded.textSensitiveValues, onePass.textSensitiveValues);
  }

  void unusableContent_data() {
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("only comments and blanks") << QByteArray("remark\n   \n\n");
    QTest::newRow("only refused links") << QByteArray("vmess://x\r\n://nothing\r\n");
    QTest::newRow("reserved tags") << QByteArray("vless://a@192.0.2.1:1#proxy\nvless://b@192.0.2.1:2#direct\n");
  }
  void unusableContent() {
    QFETCH(QByteArray, plain);
    QJsonObject config{{"kept", true}};
    QVERIFY(!configFromSubscriptionContent(plain.toBase64(), &config));
    QCOMPARE(config, (QJsonObject{{"kept", true}}));
  }

  // One link the core would refuse costs the subscription nothing else.
  void oneRefusedLineAmongGoodOnes() {
    QByteArray plain;
    for (int i = 0; i < 100; ++i)
      plain += "hy2://pw-" + QByteArray::number(i) + "@192.0.2.30:443#N-" + QByteArray::number(i) + "\n";
    plain += "hy2://pw@192.0.2.31:443?obfs=gibberish#Bad\n";
    QJsonObject config;
    bool decoded = false;
    const QStringList records =
        recordsOf([&] { decoded = configFromSubscriptionContent(plain.toBase64(), &config); });
    QVERIFY(decoded);
    QCOMPARE(extractProxyOutbounds(config).outbounds.size(), 100);
    QCOMPARE(records.filter("[Subscription][Parse]: code=invalid_proxy_uri scheme=hy2 reason=unsupported_obfs").size(), 1);
    QCOMPARE(records.filter("parsedEntries=100 rejectedEntries=1 skippedEntries=0").size(), 1);
    QVERIFY(records.filter("loggedRejections").isEmpty());
  }

  // A hostile body cannot flood the log: the first refusals get records, the counts cover all.
  void refusalRecordsAreBounded() {
    QByteArray plain;
    for (int i = 0; i < 10000; ++i) plain += (i % 2 ? "vmess://x" : "vless://id@192.0.2.1") + QByteArray("\n");
    QJsonObject config;
    bool decoded = true;
    const QStringList records =
        recordsOf([&] { decoded = configFromSubscriptionContent(plain.toBase64(), &config); });
    QVERIFY(!decoded);
    QCOMPARE(records.filter("code=invalid_proxy_uri").size(), 20);
    const QStringList counts = records.filter("[Subscription][Parse]: inputBytes=");
    QCOMPARE(counts.size(), 1);
    QVERIFY2(counts.first().endsWith("parsedEntries=0 rejectedEntries=10000 skippedEntries=0 loggedRejections=20"),
             qPrintable(counts.first()));
  }

  void extractSkipsGroupsAndMergesTags() {
    const QJsonObject config = json(R"({"outbounds":[
      {"type":"Selector","tag":"proxy"},{"tag":"A"},{"type":"vless","tag":"A"},
      {"type":"vless"},7,{"type":"DNS","tag":"dns"},{"type":"urltest","tag":"u"}]})");
    const SubscriptionOutbounds result = extractProxyOutbounds(config);
    QCOMPARE(result.outbounds.size(), 3);
    QCOMPARE(result.tags, QStringList{"A"});
    QVERIFY(extractProxyOutbounds(json(R"({"outbounds":{}})")).outbounds.isEmpty());
  }

  void outboundCache() {
    SubscriptionHandler* cache = SubscriptionHandler::instance();
    QSignalSpy changed(cache, &SubscriptionHandler::subscriptionNamesChanged);
    cache->clear();
    QCOMPARE(changed.size(), 0);  // already empty: nothing announced
    SubscriptionOutbounds b{QJsonArray{json(R"({"tag":"B"})")}, {"B"}};
    cache->setOutbounds("/api/subscribe?token=b", b);
    cache->setOutbounds("/api/subscribe?token=a", SubscriptionOutbounds{});
    QCOMPARE(cache->subscriptionNames(), (QStringList{"/api/subscribe?token=a", "/api/subscribe?token=b"}));
    QCOMPARE(cache->outboundsFor("/api/subscribe?token=b").tags, QStringList{"B"});
    QVERIFY(cache->outboundsFor("/api/subscribe?token=B").tags.isEmpty());
    const QMap<QString, SubscriptionOutbounds> only{{"/api/subscribe?token=b", b}};
    cache->replaceAll(only);
    cache->replaceAll(only);
    QCOMPARE(changed.size(), 4);
    QCOMPARE(cache->subscriptionNames(), QStringList{"/api/subscribe?token=b"});
    cache->clear();
    QCOMPARE(changed.size(), 5);
    QVERIFY(cache->subscriptionNames().isEmpty());
  }

  void contentUrlAndToken() {
    const QUrl url = subscriptionConfigUrl(QStringLiteral("/api/subscribe"), QStringLiteral("a b&c"));
    QCOMPARE(subscriptionTokenFromUrl(url.toString()), QStringLiteral("a b&c"));
    QVERIFY(subscriptionConfigUrl(QStringLiteral("/api/subscribe"), QString()).isEmpty());
    QCOMPARE(subscriptionConfigUrl(QStringLiteral("/api/subscribe"), QStringLiteral("tok123")).toString(),
             QStringLiteral("/api/subscribe?token=tok123"));
    QCOMPARE(subscriptionTokenFromUrl(QStringLiteral("/api/subscribe?token=%41%42")), QStringLiteral("AB"));
    QVERIFY(subscriptionTokenFromUrl(QStringLiteral("/api/subscribe?x=1")).isNull());
    QVERIFY(subscriptionTokenFromUrl(QString()).isNull());
  }
};

QTEST_GUILESS_MAIN(ShareLinksTest)
#include "tst_shareLinks.moc"
