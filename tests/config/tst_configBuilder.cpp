/*
 * Builds configuration documents for the core from a decoded subscription fixture and from small
 * hand-written nodes, and compares the resulting JSON with expected text, with a second build, or
 * with the rule files written to disk. Most inputs go through buildConfig as arguments, but the
 * routing rules switch, the LAN proxy switch and the IPv6 state are read from outside: the first
 * two from the AppConfig singleton, the last from a small file redirected at start. The switches
 * are reset before each test, the file is not. Building with rules on also publishes rule set
 * files in the application's data directory, so those tests check the disk as well as the
 * document.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTcpServer>
#include <QRegularExpression>
#include <QtTest>

#include "app/appConfig.h"
#include "config/configBuilder.h"
#include "config/coreDocument.h"
#include "config/outboundGroups.h"
#include "config/routeRules.h"
#include "hostileEntry.h"
#include "subscription/subscriptionContent.h"
#include "logCapture.h"
#include "testEnvironment.h"

namespace {

// Ends the whole test process when the file can't be opened, so a missing fixture never reaches a
// comparison as empty bytes. Paths starting with ":/" read the copy built into the executable.
QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read %s", qPrintable(path));
  return file.readAll();
}

// For objects only: text that is malformed, or that holds an array, comes back as an empty object.
// Expected arrays are therefore parsed with QJsonDocument directly, as inboundsByMode does.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// Decodes the stored subscription and takes the proxy nodes and their tags from it. Callers use
// tags.at(1) as the selected node, so the fixture must hold at least two tags.
SubscriptionOutbounds fixtureOutbounds() {
  QJsonObject config;
  if (!configFromSubscriptionContent(
          readFile(TestEnvironment::fixturesDir() + QStringLiteral("/subscription/content.b64")), &config)) {
    qFatal("fixture subscription did not decode");
  }
  return extractProxyOutbounds(config);
}

// Fixed rather than random because it goes into the build whose text must equal the golden file
// byte for byte.
const QString kSecret = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows of the slot it is named after. Rule set files and the IPv6 file stay on disk
// from one slot to the next, so a slot that depends on either sets it up itself.
class ConfigBuilderTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once, before the other slots. The organisation and application names must be set first
  // because Qt derives AppDataLocation from them, and routingRulesPublishRuleSets looks for the
  // published files there.
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    // Stands in for the system's own IPv6 switch, so that tests can turn IPv6 on and off by
    // writing a file. Without TAVLO_TEST_TMP it lies in the system's temporary directory.
    ipv6File = QDir(qEnvironmentVariable("TAVLO_TEST_TMP", QDir::tempPath())).filePath("disable_ipv6");
    setIpv6DisableFileForTesting(ipv6File);
  }

  // Runs before each test and again before each data row, which is why tests that turn the rules
  // or the LAN proxy on don't turn them back. A new test that relies on another AppConfig value
  // has to set it itself or add it here.
  void init() {
    AppConfig::instance()->setNoRules(true);
    AppConfig::instance()->setLanProxy(false);
  }

  // Compares the compact text, not the parsed objects, so a change in how a value is written shows
  // up too. The second tag is the selected one, which differs from the first tag a selector falls
  // back to.
  void proxyModeDocumentMatchesGolden() {
    const SubscriptionOutbounds nodes = fixtureOutbounds();
    const QJsonObject document = buildConfig(nodes.outbounds, nodes.tags, QStringLiteral("127.0.0.1:24601"),
                                             kSecret, QStringLiteral("proxy"), false, nodes.tags.at(1), 1080);
    const QByteArray compact = QJsonDocument(document).toJson(QJsonDocument::Compact);
    const QString goldenPath = TestEnvironment::fixturesDir() + QStringLiteral("/config/proxy-mode.json");
    // Setting this variable, even to an empty value, rewrites the golden file from the current
    // output first, so the comparison below then passes by construction. Look at the difference in
    // the golden file before keeping it.
    if (qEnvironmentVariableIsSet("TAVLO_UPDATE_GOLDEN")) {
      // The file object must go out of scope before the golden file is read again: its destructor
      // flushes and closes it. The newline added here is what trimmed() takes off below.
      QFile out(goldenPath);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write(compact + '\n');
    }
    const QByteArray golden = readFile(goldenPath).trimmed();
    QCOMPARE(compact, golden);
  }

  // Nodes held as their array's text are written where Qt's writer writes the objects: the same
  // text for nodes Qt wrote, and the same document when read back, with or without a
  // controller and in both modes; a refused frame is no document.
  void textNodesAreWrittenInPlace_data() {
    QTest::addColumn<QString>("controller");
    QTest::addColumn<bool>("tun");
    QTest::newRow("proxy mode, controller") << QStringLiteral("127.0.0.1:24601") << false;
    QTest::newRow("tunnel mode, no controller") << QString() << true;
  }
  void textNodesAreWrittenInPlace() {
    QFETCH(QString, controller);
    QFETCH(bool, tun);
    // The rules are turned on so that the text around the nodes also carries the rule sets and the
    // DNS rules.
    AppConfig::instance()->setNoRules(false);
    const SubscriptionOutbounds nodes = fixtureOutbounds();
    // The reference build: the nodes are given as objects in the first field. The build below
    // leaves that field empty and gives the same nodes as text in the fourth.
    const QJsonObject whole = buildConfig(DocumentNodes{nodes.outbounds, nodes.tags, {}}, controller,
                                          kSecret, QStringLiteral("proxy"), tun, nodes.tags.at(1), 1080);
    QVERIFY(!whole.isEmpty());
    const QByteArray nodesText = QJsonDocument(nodes.outbounds).toJson(QJsonDocument::Compact);
    const CoreDocument spliced =
        buildCoreDocument(DocumentNodes{{}, nodes.tags, {}, nodesText}, controller, kSecret,
                          QStringLiteral("proxy"), tun, nodes.tags.at(1), 1080);
    // The length the start record gives is known before the text is written.
    QCOMPARE(spliced.textSize(), QJsonDocument(whole).toJson(QJsonDocument::Compact).size());
    // The length must not depend on which form holds the nodes: a document wrapped around a
    // finished object reports the same size as the spliced one.
    QCOMPARE(CoreDocument(whole).textSize(), spliced.textSize());
    QCOMPARE(spliced.toJson(), QJsonDocument(whole).toJson(QJsonDocument::Compact));
    QCOMPARE(spliced.toObject(), whole);
    // The two lookups cover both sides of the splice: "outbounds" holds the nodes kept as text and
    // has to be read back from it, while "inbounds" lies outside that text.
    QCOMPARE(spliced.value(QStringLiteral("outbounds")), whole.value(QStringLiteral("outbounds")));
    QCOMPARE(spliced.value(QStringLiteral("inbounds")), whole.value(QStringLiteral("inbounds")));

    // A selected tag that is not in the tag list refuses the document in the text form as well,
    // matching what refusedDocuments checks for nodes given as objects.
    QVERIFY(buildCoreDocument(DocumentNodes{{}, nodes.tags, {}, nodesText}, controller, kSecret,
                              QStringLiteral("proxy"), tun, QStringLiteral("not a tag"), 1080)
                .isEmpty());
  }

  // Publishing is a side effect of building with rules on: the files are expected to be there
  // after buildConfig returns, with no separate call.
  void routingRulesPublishRuleSets() {
    AppConfig::instance()->setNoRules(false);
    const QStringList tags{QStringLiteral("A")};
    const QJsonArray nodes{json(R"({"type":"direct","tag":"A"})")};
    const QJsonObject first = buildConfig(nodes, tags, QString(), QString(), QStringLiteral("proxy"), false, {}, 1080);
    QVERIFY(!first.isEmpty());

    const QString rules = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/rules";
    QHash<QString, QDateTime> written;
    for (const QString& name : ruleSetNames()) {
      const QFileInfo info(rules + '/' + name + ".srs");
      QVERIFY2(info.exists(), qPrintable(info.filePath()));
      // The mask keeps the read, write and execute bits of owner, current user, group and others,
      // one hexadecimal digit each. The expected value is 0x6600, which is mode 0600: the two low
      // digits, group and others, must be zero. Qt reports the user digit next to the owner's
      // because the test runs as the file's owner.
      QCOMPARE(info.permissions() & 0x7777,
               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
      written.insert(name, info.lastModified());
    }
    // What is published is the shipped data, as its provenance records it.
    const QByteArray sums =
        readFile(TestEnvironment::sourceDir() + QStringLiteral("/resources/rules/SHA256SUMS"));
    for (const QString& name : ruleSetNames()) {
      const QByteArray digest =
          QCryptographicHash::hash(readFile(rules + '/' + name + ".srs"), QCryptographicHash::Sha256);
      // The match takes in the digest, the two spaces, the file name and the line end, so a
      // correct digest listed under another rule set's name does not pass.
      QVERIFY2(sums.contains(digest.toHex() + "  " + name.toUtf8() + ".srs\n"), qPrintable(name));
    }
    const QJsonObject route = first.value("route").toObject();
    // Two rules more than the six that noRulesLeavesRuleSetsOut counts. Index 7 is thus the last
    // one, which sends the geoip-cn addresses direct.
    QCOMPARE(route.value("rule_set").toArray().size(), 4);
    QCOMPARE(route.value("rules").toArray().size(), 8);
    QCOMPARE(route.value("rules").toArray().at(7).toObject(),
             json(R"({"outbound":"direct","rule_set":["geoip-cn"]})"));
    QVERIFY(first.value("dns").toObject().contains("rules"));

    QTest::qWait(20);  // file times have millisecond resolution; an unchanged file keeps its time
    // An identical second build must leave the files untouched. Comparing modification times
    // catches a rewrite with the same content, which comparing bytes would miss.
    QVERIFY(!buildConfig(nodes, tags, QString(), QString(), QStringLiteral("proxy"), false, {}, 1080).isEmpty());
    for (const QString& name : ruleSetNames()) {
      QCOMPARE(QFileInfo(rules + '/' + name + ".srs").lastModified(), written.value(name));
    }

    // A damaged copy is replaced; the others are left alone.
    QFile damaged(rules + "/geoip-cn.srs");
    // Truncating and writing one byte leaves a regular file whose length and content both differ
    // from the bundled copy.
    QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("x");
    damaged.close();
    QVERIFY(!extractRuleSets(ruleSetNames()).isEmpty());
    QCOMPARE(readFile(rules + "/geoip-cn.srs"), readFile(":/rules/geoip-cn.srs"));
  }

  // Whatever lies at a rule set's path, it is published without blocking or reading a byte of
  // anything but a regular file of the bundled length: the bundled copy replaces it, in its
  // place (never where a link leads); what was there is moved aside with one record (a regular
  // file that differs is simply replaced).
  void ruleSetPathThatIsNotAFile_data() { HostileEntry::addRows(); }
  void ruleSetPathThatIsNotAFile() {
    QFETCH(int, kind);
    // Publishes first, so that the directory exists and the removal below has a regular file to
    // remove before the odd entry takes its place.
    const QString directory = extractRuleSets(ruleSetNames());
    QVERIFY(!directory.isEmpty());
    const QString path = directory + QStringLiteral("/geoip-cn.srs");
    const QByteArray bundled = readFile(QStringLiteral(":/rules/geoip-cn.srs"));
    QVERIFY(QFile::remove(path));
    HostileEntries entries;
    QVERIFY(entries.make(HostileEntry::Kind(kind), path, bundled.size()));
    const QString aside = path + QStringLiteral(".refused");
    // A row that fails midway returns before its own cleanup at the end, so a leftover from an
    // earlier row or run is cleared here.
    TestEnvironment::removePath(aside);
    // The number of log lines so far. Taking the lines after it restricts the count below to what
    // the next call logs, leaving out records of earlier rows about the same path.
    const qsizetype earlier = LogCapture::flushAndReadAll().size();

    QCOMPARE(extractRuleSets(ruleSetNames()), directory);
    QVERIFY(!entries.rescued());
    const QFileInfo published(path);
    // Both checks are needed: isFile() follows a link and is true for one that leads to a regular
    // file, so only isSymLink() shows that the link itself is gone.
    QVERIFY(published.isFile() && !published.isSymLink());
    QCOMPARE(readFile(path), bundled);
    const QStringList records = LogCapture::flushAndReadAll().mid(earlier).filter(path);
    // This kind is a regular file that differs, so it is replaced in place: no record and nothing
    // set aside. The checks below apply to the other kinds.
    if (kind == HostileEntry::OverBound) {
      QVERIFY2(records.isEmpty(), qPrintable(records.join(u'\n')));
      QVERIFY(!QFileInfo::exists(aside));
      return;
    }
    QCOMPARE(records.size(), 1);
    QVERIFY2(records.first().contains(QStringLiteral("; moved to ") + aside), qPrintable(records.first()));
    // exists() follows links and is false for one whose target is missing, so a dangling link that
    // was moved aside is recognised by isSymLink().
    QVERIFY(QFileInfo(aside).exists() || QFileInfo(aside).isSymLink());
    // The file the link led to must still have its own content, which shows that publishing
    // replaced the link and did not write through it.
    if (kind == HostileEntry::LinkElsewhere)
      QCOMPARE(readFile(entries.elsewherePath()), HostileEntries::elsewhereContent());
    TestEnvironment::removePath(aside);
  }

  // Calls buildRoute directly and relies on init() having turned the rules off. What remains is
  // six rules, with the program's own traffic at index 1.
  void noRulesLeavesRuleSetsOut() {
    const QJsonObject route = buildRoute(QStringLiteral("proxy"));
    QVERIFY(!route.contains("rule_set"));
    const QJsonArray rules = route.value("rules").toArray();
    QCOMPARE(rules.size(), 6);
    QCOMPARE(rules.at(1).toObject().value("process_path_regex").toString(),
             QStringLiteral("(?i).*tst_configBuilder.*"));
    QCOMPARE(route.value("final").toString(), QStringLiteral("proxy"));
  }

  // The program's own traffic goes direct: the tunnel document's rule matches the running
  // executable, nothing else.
  void ownTrafficRuleMatchesTheRunningProgram() {
    const SubscriptionOutbounds nodes = fixtureOutbounds();
    const QJsonObject document = buildConfig(nodes.outbounds, nodes.tags,
                                             QStringLiteral("127.0.0.1:24601"), kSecret,
                                             QStringLiteral("proxy"), true, nodes.tags.at(1), 1080);
    // Index 1 holds because init() turned the LAN proxy off; with it on, three rules come first
    // and this one moves to index 4.
    const QJsonObject rule =
        document.value("route").toObject().value("rules").toArray().at(1).toObject();
    QCOMPARE(rule.value("outbound").toString(), QStringLiteral("direct"));
    const QRegularExpression pattern(rule.value("process_path_regex").toString());
    QVERIFY(pattern.isValid());
    QVERIFY(pattern.match(QCoreApplication::applicationFilePath()).hasMatch());
    // The pattern begins with (?i), so the path matches in capitals too.
    QVERIFY(pattern.match(QCoreApplication::applicationFilePath().toUpper()).hasMatch());
    QVERIFY(!pattern.match(QStringLiteral("/usr/bin/firefox")).hasMatch());
    // A different executable must not match, even in a folder that resembles the program's own:
    // the pattern looks for the executable's name.
    QVERIFY(!pattern.match(QStringLiteral("/opt/Tavlo VPN/bin/other")).hasMatch());
  }

  // With the LAN proxy on, three rules come before the others, which stay as they are: the
  // mixed inbound's clients from other hosts have their destination resolved, then are refused
  // anything on this machine (in tunnel mode the tunnel's prefixes too, which exist only once the
  // core runs), and the core's own connections back into the mixed inbound are refused.
  void lanProxyRulesComeFirst_data() {
    QTest::addColumn<bool>("tun");
    QTest::addColumn<QStringList>("tunnelPrefixes");
    QTest::newRow("proxy mode") << false << QStringList();
    QTest::newRow("tunnel mode") << true
                                 << QStringList{"172.19.0.0/30", "::ffff:172.19.0.0/126",
                                                "fdfe:dcba:9876::/126"};
  }
  void lanProxyRulesComeFirst() {
    QFETCH(bool, tun);
    QFETCH(QStringList, tunnelPrefixes);
    QFile ipv6(ipv6File);
    QVERIFY(ipv6.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // "0" means IPv6 is not disabled. The tunnel row expects the fdfe:dcba:9876::/126 prefix, and
    // inboundsByMode shows that the tunnel gets no IPv6 address when this file is missing.
    ipv6.write("0\n");
    ipv6.close();
    // The switches are read when the lambda is called, so the two calls differ in the LAN proxy
    // setting alone and their lists can be compared rule by rule.
    const auto rulesOf = [tun] {
      const QJsonObject document = buildConfig({json(R"({"type":"direct","tag":"A"})")}, {"A"},
                                               QString(), QString(), "proxy", tun, QString(), 1080);
      return document.value("route").toObject().value("rules").toArray();
    };
    const QJsonArray plain = rulesOf();
    AppConfig::instance()->setLanProxy(true);
    const QJsonArray rules = rulesOf();

    QCOMPARE(rules.size(), plain.size() + 3);
    // The old rules must follow unchanged and in order, three places later: plain.at(0) is found
    // at rules.at(3).
    for (qsizetype i = 0; i < plain.size(); ++i) QCOMPARE(rules.at(i + 3), plain.at(i));
    const char* lanClient =
        R"({"inbound":["mixed-in"]},)"
        R"({"invert":true,"source_ip_cidr":["127.0.0.0/8","::1/128","::ffff:127.0.0.0/104"]})";
    QCOMPARE(rules.at(0).toObject(),
             json((QByteArray(R"({"action":"resolve","type":"logical","mode":"and","rules":[)") +
                   lanClient + "]}")
                      .constData()));
    const QJsonObject refusal = rules.at(1).toObject();
    QCOMPARE(refusal.value("action").toString(), QStringLiteral("reject"));
    const QJsonArray conditions = refusal.value("rules").toArray();
    QCOMPARE(QJsonArray({conditions.at(0), conditions.at(1)}),
             QJsonDocument::fromJson(QByteArray("[") + lanClient + "]").array());
    // The third condition is a nested list of destinations on this machine: address prefixes
    // first, then the name localhost, then names ending in .localhost.
    const QJsonArray towardsThisMachine = conditions.at(2).toObject().value("rules").toArray();
    QCOMPARE(towardsThisMachine.at(1).toObject(), json(R"({"domain":["localhost"]})"));
    QCOMPARE(towardsThisMachine.at(2).toObject(), json(R"({"domain_suffix":[".localhost"]})"));
    const QJsonArray prefixes = towardsThisMachine.at(0).toObject().value("ip_cidr").toArray();
    for (const char* prefix : {"127.0.0.0/8", "0.0.0.0/8", "::1/128", "::/128",
                               "::ffff:127.0.0.0/104", "::ffff:0.0.0.0/104"})
      QVERIFY2(prefixes.contains(QString::fromLatin1(prefix)), prefix);
    for (const QString& prefix : tunnelPrefixes)
      QVERIFY2(prefixes.contains(prefix), qPrintable(prefix));
    // The proxy row's prefix list is empty, so the loop above checks nothing there. This line
    // covers that case: the tunnel's network must be absent in proxy mode and present in tunnel
    // mode.
    QCOMPARE(prefixes.contains(QStringLiteral("172.19.0.0/30")), tun);
    QCOMPARE(
        rules.at(2).toObject(),
        json(R"({"action":"reject","type":"logical","mode":"and","rules":[)"
             R"({"inbound":["mixed-in"]},{"process_path_regex":"(?i).*tst_configBuilder.*"}]})"));
  }

  void inboundsByMode_data() {
    QTest::addColumn<bool>("tun");
    QTest::addColumn<bool>("lan");
    // The content of the disable file: "0" and a line end leaves IPv6 on, "1" turns it off, and an
    // empty value means the file is not created, which also counts as off.
    QTest::addColumn<QByteArray>("ipv6");
    QTest::addColumn<QString>("expected");
    QTest::newRow("proxy, loopback") << false << false << QByteArray("0\n")
        << R"([{"listen":"127.0.0.1","listen_port":1080,"tag":"mixed-in","type":"mixed"}])";
    QTest::newRow("proxy, lan") << false << true << QByteArray("0\n")
        << R"([{"listen":"0.0.0.0","listen_port":1080,"tag":"mixed-in","type":"mixed"}])";
    // With the tunnel alone there is no mixed inbound. The next row adds the LAN proxy and gets
    // both, the tunnel first; the order matters because the arrays are compared whole.
    QTest::newRow("tun alone, ipv6") << true << false << QByteArray("0\n")
        << R"([{"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"mtu":1400,"stack":"system","tag":"tun-in","type":"tun"}])";
    QTest::newRow("tun and lan, ipv6 off") << true << true << QByteArray("1")
        << R"([{"address":["172.19.0.1/30"],"auto_route":true,"mtu":1400,"stack":"system","tag":"tun-in","type":"tun"},)"
           R"({"listen":"0.0.0.0","listen_port":1080,"tag":"mixed-in","type":"mixed"}])";
    QTest::newRow("tun, ipv6 file missing") << true << false << QByteArray()
        << R"([{"address":["172.19.0.1/30"],"auto_route":true,"mtu":1400,"stack":"system","tag":"tun-in","type":"tun"}])";
  }
  void inboundsByMode() {
    QFETCH(bool, tun);
    QFETCH(bool, lan);
    QFETCH(QByteArray, ipv6);
    QFETCH(QString, expected);
    // The file outlives a row, so it is removed first; otherwise the row for a missing file would
    // read what the row before it wrote.
    QFile::remove(ipv6File);
    if (!ipv6.isEmpty()) {
      // Declared inside the block so that it is flushed and closed before buildConfig reads the
      // state.
      QFile file(ipv6File);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(ipv6);
    }
    AppConfig::instance()->setLanProxy(lan);
    const QJsonObject document = buildConfig({json(R"({"type":"direct","tag":"A"})")}, {"A"}, QString(),
                                             QString(), "proxy", tun, QString(), 1080);
    QCOMPARE(document.value("inbounds").toArray(), QJsonDocument::fromJson(expected.toUtf8()).array());
  }

  void emptyControllerLeavesOnlyCacheFile() {
    // A secret is passed along with the empty controller on purpose: it must leave no trace in the
    // experimental section.
    const QJsonObject document = buildConfig({json(R"({"type":"direct","tag":"A"})")}, {"A"}, QString(),
                                             kSecret, QString(), false, QString(), 1080);
    QCOMPARE(document.value("experimental").toObject(), json(R"({"cache_file":{"enabled":false}})"));
    // Without a selector tag the proxied DNS servers still carry an (empty) detour.
    QCOMPARE(document.value("dns").toObject().value("servers").toArray().at(0).toObject().value("detour").toString(),
             QString());
  }

  void refusedDocuments() {
    // An empty tag list, then a selected tag "C" that is not in the list A, B: each refusal is an
    // empty object, which callers have to check for.
    QVERIFY(buildConfig({json(R"({"type":"vless","tag":"A"})")}, {}, "127.0.0.1:1", kSecret, "proxy", false, {}, 1080)
                .isEmpty());
    QVERIFY(buildConfig({json(R"({"type":"vless","tag":"A"})")}, {"A", "B"}, "127.0.0.1:1", kSecret, "proxy", false,
                        "C", 1080)
                .isEmpty());
  }

  void selectorDefaults() {
    // An empty default falls back to the first tag, a listed one is kept, and an unlisted one
    // refuses the selector. When the first tag is itself empty the selector is still made, but
    // without a "default" key.
    QCOMPARE(createSelector({"A", "B"}, "proxy", QString()).value("default").toString(), QStringLiteral("A"));
    QCOMPARE(createSelector({"A", "B"}, "proxy", "B").value("default").toString(), QStringLiteral("B"));
    QVERIFY(createSelector({"A", "B"}, "proxy", "C").isEmpty());
    QVERIFY(!createSelector({"", "B"}, "proxy", QString()).contains("default"));
    // The same list again, with another default or selector tag, and another list of the same
    // first tag: each selector as asked.
    const QStringList tags{"A", "B"};
    QCOMPARE(createSelector(tags, "proxy", "B").value("default").toString(), QStringLiteral("B"));
    QCOMPARE(createSelector(tags, "proxy", "A").value("default").toString(), QStringLiteral("A"));
    QCOMPARE(createSelector(tags, "other", "A").value("tag").toString(), QStringLiteral("other"));
    QCOMPARE(createSelector({"A", "C"}, "other", "A").value("outbounds").toArray(),
             (QJsonArray{"A", "C"}));
  }

  void outboundsMergeByTagAndNormalise() {
    const QJsonArray nodes{
        json(R"({"type":"vless","tag":"A","server":"192.0.2.1","tcp_fast_open":true,
                 "tls":{"enabled":true,"reality":{"enabled":true}}})"),
        json(R"({"type":"vless","tag":"B"})"),
        json(R"({"type":"shadowsocks","tag":"A","server":"192.0.2.9"})"),
        json(R"({"type":"vless","tag":"proxy"})"),
    };
    // Four nodes go in and four outbounds come out: A, B, the selector and direct. The later A
    // takes the first one's place, hence the server ending in .9, and the node tagged "proxy" is
    // dropped because the selector uses that tag. Z has no node, yet stays in the selector's list.
    const QJsonArray result = createOutbounds(nodes, {"A", "B", "Z"}, "proxy", "B");
    QCOMPARE(result.size(), 4);
    QCOMPARE(result.at(0).toObject().value("server").toString(), QStringLiteral("192.0.2.9"));
    QCOMPARE(result.at(2).toObject().value("type").toString(), QStringLiteral("selector"));
    QCOMPARE(result.at(2).toObject().value("outbounds").toArray(), QJsonArray({"A", "B", "Z"}));
    QCOMPARE(result.at(3).toObject(), json(R"({"type":"direct","tag":"direct"})"));

    // Uses the first A by itself, since in the merge above the later A replaces it. Normalising
    // removes tcp_fast_open and, for this TLS block with reality enabled, adds a utls entry with
    // the chrome fingerprint.
    const QJsonArray single = createOutbounds({nodes.at(0)}, {"A"}, "proxy", QString());
    const QJsonObject normalised = single.at(0).toObject();
    QVERIFY(!normalised.contains("tcp_fast_open"));
    QCOMPARE(normalised.value("tls").toObject().value("utls").toObject(),
             json(R"({"enabled":true,"fingerprint":"chrome"})"));
  }

  void listenPortSearch() {
    QTcpServer first;
    QTcpServer second;
    quint16 base = 0;
    // Find three consecutive free ports and occupy the first two.
    for (quint16 candidate = 20080; candidate < 21000 && base == 0; candidate += 3) {
      if (isTcpPortFree(QHostAddress::LocalHost, candidate) && isTcpPortFree(QHostAddress::LocalHost, candidate + 1) &&
          isTcpPortFree(QHostAddress::LocalHost, candidate + 2)) {
        base = candidate;
      }
    }
    QVERIFY(base != 0);
    QCOMPARE(chooseListenPort("127.0.0.1", base, "mixed proxy"), int(base));
    // Both servers keep listening until the test returns, so the ports stay taken for the checks
    // below.
    QVERIFY(first.listen(QHostAddress::LocalHost, base));
    QVERIFY(second.listen(QHostAddress::LocalHost, base + 1));
    // The search has to pass over two taken ports: with a base of 20080, ports 20080 and 20081 are
    // held and 20082 is returned.
    QCOMPARE(chooseListenPort("127.0.0.1", base, "mixed proxy"), int(base + 2));
    const QString line = QStringLiteral("[Config] Port %1 is in use; mixed proxy uses %2").arg(base).arg(base + 2);
    QCOMPARE(LogCapture::flushAndReadAll().filter(line).size(), 1);
    // isTcpPortFree returns a port number, not a flag: zero means the port is taken, which is why
    // the search above can use it as a condition.
    QCOMPARE(isTcpPortFree(QHostAddress::LocalHost, base), quint16(0));
  }

 private:
  // Set once in initTestCase. Its content carries over between tests, so a test whose expected
  // result depends on IPv6 has to write or remove it first.
  QString ipv6File;
};

// Creates a QCoreApplication, so no display is needed, and it exists before the first slot runs;
// applicationFilePath() in the own-traffic test depends on it.
QTEST_GUILESS_MAIN(ConfigBuilderTest)
#include "tst_configBuilder.moc"
