// The version check against loopback TLS fake servers: the document rules, failed and bad
// replies with failover, the pause after each check, and the request itself.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "app/appSettings.h"
#include "fakeHttpServer.h"
#include "logCapture.h"
#include "logger/logging.h"
#include "network/remoteConfig.h"
#include "network/replyLimits.h"
#include "testEnvironment.h"
#include "version/versionChecker.h"

namespace {

const QString kEarlierSite = QStringLiteral("https://earlier.test/");
const QString kInconclusive =
    QStringLiteral("[VersionChecker]: Check inconclusive; allowing app access: ");

// A fresh checker whose pool lists these version addresses, none of them preferred.
VersionChecker* freshChecker(const QStringList& versionUrls) {
  QSettings settings = appSettings();
  settings.remove(QStringLiteral("network/preferred"));
  RemoteConfig::resetInstanceForTesting({});
  RemoteConfig::instance()->versionUrls().setEndpoints(versionUrls);
  VersionChecker::resetInstanceForTesting();
  return VersionChecker::instance();
}

// Runs the start-up check to its end; false when it never finished.
bool runCheck(VersionChecker* checker) {
  QSignalSpy finished(checker, &VersionChecker::checkFinished);
  checker->checkMinimumSupportedVersion();
  return finished.wait(20000) && finished.size() == 1;
}

QStringList checkerLines() {
  return LogCapture::flushAndReadAll().filter(QStringLiteral("[VersionChecker]: "));
}

// A CA and a server certificate for 127.0.0.1 that the program has never heard of.
bool makeUntrustedCertificate(const QString& dir) {
  auto openssl = [&](const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(20000) && process.exitCode() == 0;
  };
  QFile extensions(dir + QStringLiteral("/server.ext"));
  if (!extensions.open(QIODevice::WriteOnly)) return false;
  extensions.write("subjectAltName=IP:127.0.0.1\n");
  extensions.close();
  const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"),
                          QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
  return openssl(QStringList{"req", "-x509", "-days", "2", "-subj", "/CN=Other Test CA", "-keyout",
                             "ca.key", "-out", "ca.pem"} +
                 ec) &&
         openssl(QStringList{"req", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out",
                             "server.csr"} +
                 ec) &&
         openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem"});
}

}  // namespace

class TestVersionChecker : public QObject {
  Q_OBJECT

  FakeHttpServer server;

  QString versionUrl(const QString& path = QStringLiteral("/version.json")) const {
    return server.url(path).toString();
  }

  // A fresh checker of a served document whose pause runs on `now` (milliseconds).
  VersionChecker* checkerOnClock(qint64* now) {
    server.route("GET", "/version.json",
                 FakeHttpServer::json(200,
                                      "{\"min_version\":\"1.0\",\"latest_version\":\"1.6.2\","
                                      "\"update_url\":\"https://site.test/\"}"));
    VersionChecker* checker = freshChecker({versionUrl()});
    checker->setCooldownClockForTesting([now] { return *now; }, 2);
    return checker;
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    installLogging();
    QVERIFY(server.listen());
  }

  void init() { server.clearLog(); }

  void versionGrammarAndOrder_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    QTest::newRow("missing zeros count as zeros") << "1.6"
                                                  << "1.6.0" << 0;
    QTest::newRow("pre-release ignored") << "1.6.2-beta"
                                         << "1.6.2" << 0;
    QTest::newRow("build part ignored") << "1.6.2+7"
                                        << "1.6.2" << 0;
    QTest::newRow("numbers, not text") << "1.10"
                                       << "1.9" << 1;
    QTest::newRow("lower") << "1.6.2"
                           << "1.6.3" << -1;
    QTest::newRow("surrounding spaces") << " 2.0 "
                                        << "1.99" << 1;
    QTest::newRow("largest number") << "2147483647"
                                    << "2147483646" << 1;
    QTest::newRow("number too large is no version") << "2147483648"
                                                    << "1" << 0;
    QTest::newRow("empty part is no version") << "1..2"
                                              << "0.1" << 0;
    QTest::newRow("letter first is no version") << "v1.7"
                                                << "1.0" << 0;
  }
  void versionGrammarAndOrder() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    QCOMPARE(VersionChecker::compareVersions(a, b), order);
    QCOMPARE(VersionChecker::compareVersions(b, a), -order);
  }

  // Each row: a fresh checker that already holds the website of an earlier document, then one
  // document from the fake server.
  void documents_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("required");
    QTest::addColumn<QString>("minimum");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("download");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("site");
    QTest::addColumn<bool>("logged");

    const QString noSite = QStringLiteral("Version response has an invalid update_url");
    const QString badMinimum = QStringLiteral("Version response has an invalid min_version");
    const QString site = QStringLiteral("https://site.test/");
    auto row = [](const char* name, const char* json) -> QTestData& {
      return QTest::newRow(name) << QByteArray(json).replace('\'', '"');
    };
    row("minimum alone", "{'min_version':'1.6.2'}") << false << "1.6.2" << noSite << ""
                                                    << "" << false << kEarlierSite << true;
    row("minimum above the app", "{'min_version':'1.6.3','update_url':'https://site.test/'}")
        << true << "1.6.3"
        << ""
        << ""
        << "" << false << site << false;
    row("minimum with two numbers", "{'min_version':'1.6','update_url':'https://site.test/'}")
        << false << "1.6"
        << ""
        << ""
        << "" << false << site << false;
    row("minimum pre-release", "{'min_version':'1.6.2-rc1','update_url':'https://site.test/'}")
        << false << "1.6.2-rc1"
        << ""
        << ""
        << "" << false << site << false;
    row("minimum with build", "{'min_version':'1.6.2+7','update_url':'https://site.test/'}")
        << false << "1.6.2+7"
        << ""
        << ""
        << "" << false << site << false;
    row("minimum with two dots", "{'min_version':'1..2','update_url':'https://site.test/'}")
        << false << "" << badMinimum << ""
        << "" << false << site << false;
    row("minimum starting with a letter", "{'min_version':'a1.0'}")
        << false << "" << badMinimum << ""
        << "" << false << kEarlierSite << false;
    row("minimum number too large", "{'min_version':'1.99999999999'}")
        << false << "" << badMinimum << ""
        << "" << false << kEarlierSite << false;
    row("minimum as a JSON number", "{'min_version':1.7,'update_url':'https://site.test/'}")
        << false << ""
        << "Version response is missing min_version"
        << ""
        << "" << false << site << false;
    row("newer release with an http download",
        "{'min_version':'1.0','latest_version':'1.7.0','update_url':'https://site.test/',"
        "'download_urls':{'linux':'http://dl.test/tavlo.run'}}")
        << false << "1.0"
        << ""
        << "1.7.0"
        << "" << true << site << false;
    row("newer release with an https download",
        "{'min_version':'1.0','latest_version':' 1.7.0 ','update_url':'https://site.test/',"
        "'download_urls':{'linux':' https://dl.test/tavlo.run?v=1.7.0 '}}")
        << false << "1.0"
        << ""
        << "1.7.0"
        << "https://dl.test/tavlo.run?v=1.7.0" << true << site << false;
    row("release older than the minimum",
        "{'min_version':'1.6.0','latest_version':'1.5.0','update_url':'https://site.test/',"
        "'download_urls':{'linux':'https://dl.test/tavlo.run'}}")
        << false << "1.6.0"
        << ""
        << ""
        << "" << false << site << false;
    row("download with a fragment",
        "{'min_version':'1.0','latest_version':'1.7.0','update_url':'https://site.test/',"
        "'download_urls':{'linux':'https://dl.test/tavlo.run#part'}}")
        << false << "1.0"
        << ""
        << "1.7.0"
        << "" << true << site << false;
    row("download with user information",
        "{'min_version':'1.0','latest_version':'1.7.0','update_url':'https://site.test/',"
        "'download_urls':{'linux':'https://user@dl.test/tavlo.run'}}")
        << false << "1.0"
        << ""
        << "1.7.0"
        << "" << true << site << false;
    row("same release as the app",
        "{'min_version':'1.0','latest_version':'1.6.2',"
        "'update_url':'https://site.test/'}")
        << false << "1.0"
        << ""
        << "1.6.2"
        << "" << false << site << false;
    row("website with a fragment", "{'min_version':'1.0','update_url':'https://site.test/#top'}")
        << false << "1.0"
        << ""
        << ""
        << "" << false << "https://site.test/#top" << false;
    row("website trimmed", "{'min_version':'1.0','update_url':' https://site.test/ '}")
        << false << "1.0"
        << ""
        << ""
        << "" << false << site << false;
    row("website in capitals", "{'min_version':'1.0','update_url':'HTTPS://Site.test'}")
        << false << "1.0"
        << ""
        << ""
        << "" << false << "HTTPS://Site.test" << false;
    row("javascript website", "{'min_version':'1.0','update_url':'javascript:alert(1)'}")
        << false << "1.0" << noSite << ""
        << "" << false << kEarlierSite << true;
    row("ftp website", "{'min_version':'1.0','update_url':'ftp://x.test'}")
        << false << "1.0" << noSite << ""
        << "" << false << kEarlierSite << true;
    row("website with user information", "{'min_version':'1.0','update_url':'https://u:p@x.test'}")
        << false << "1.0" << noSite << ""
        << "" << false << kEarlierSite << true;
  }
  void documents() {
    QFETCH(QByteArray, document);
    QFETCH(bool, required);
    QFETCH(QString, minimum);
    QFETCH(QString, error);
    QFETCH(QString, latest);
    QFETCH(QString, download);
    QFETCH(bool, available);
    QFETCH(QString, site);
    QFETCH(bool, logged);

    VersionChecker* checker = freshChecker({versionUrl()});
    checker->applyVersionResponse(
        QJsonObject{{"min_version", "1.0"}, {"update_url", kEarlierSite}});
    server.route("GET", "/version.json", FakeHttpServer::json(200, document));
    const qsizetype linesBefore = checkerLines().size();

    QVERIFY(runCheck(checker));
    QVERIFY(checker->checked());
    QVERIFY(!checker->isChecking());
    QVERIFY(checker->metadataFetchSucceeded());
    QCOMPARE(checker->updateRequired(), required);
    QCOMPARE(checker->canUseApp(), !required);
    QCOMPARE(checker->minimumVersion(), minimum);
    QCOMPARE(checker->errorMessage(), error);
    QCOMPARE(checker->latestVersion(), latest);
    QCOMPARE(checker->latestCheckSucceeded(), !latest.isEmpty());
    QCOMPARE(checker->downloadUrl(), download);
    QCOMPARE(checker->updateAvailable(), available);
    QCOMPARE(checker->updateUrl(), site);
    const QStringList added = checkerLines().mid(linesBefore);
    QCOMPARE(added.size(), logged ? 1 : 0);
    if (logged) QVERIFY(added.first().endsWith(QStringLiteral("[VersionChecker]: ") + error));
  }

  // Failures after a check that required an update and offered one: the failed check lifts the
  // requirement, drops the offer and keeps the website.
  void failedChecks_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("JSON array") << "array"
                                << "Invalid version response";
    QTest::newRow("HTML page") << "html"
                               << "Invalid version response";
    QTest::newRow("HTTP 500") << "500"
                              << "Server error, please try again later";
    QTest::newRow("connection refused") << "refused"
                                        << "Unable to connect to server";
    QTest::newRow("certificate of another CA") << "untrusted"
                                               << "";
    // Read no further than a version document can be: a page of padding is refused unread.
    QTest::newRow("longer than a document") << "huge"
                                            << "Response body exceeds 262144 bytes";
  }
  void failedChecks() {
    QFETCH(QString, kind);
    QFETCH(QString, error);

    QTemporaryDir certificates;
    FakeHttpServer untrusted;
    QString address = versionUrl();
    if (kind == QLatin1String("array")) {
      server.route("GET", "/version.json", FakeHttpServer::json(200, "[{\"min_version\":\"9\"}]"));
    } else if (kind == QLatin1String("html")) {
      server.route("GET", "/version.json", FakeHttpServer::text(200, "<html>maintenance</html>"));
    } else if (kind == QLatin1String("huge")) {
      server.route("GET", "/version.json",
                   FakeHttpServer::json(200, "{\"min_version\":\"9\"}" +
                                                 QByteArray(ReplyLimits::kHostDocument, ' ')));
    } else if (kind == QLatin1String("500")) {
      server.route("GET", "/version.json", FakeHttpServer::json(500, "{}"));
    } else if (kind == QLatin1String("refused")) {
      FakeHttpServer closed;
      QVERIFY(closed.listen());
      address = closed.url(QStringLiteral("/version.json")).toString();
    } else {
      QVERIFY2(makeUntrustedCertificate(certificates.path()), "openssl could not make a CA");
      QVERIFY(untrusted.setCertificateFiles(certificates.filePath("server.pem"),
                                            certificates.filePath("server.key")));
      QVERIFY(untrusted.listen());
      untrusted.route("GET", "/version.json", FakeHttpServer::json(200, "{\"min_version\":\"1\"}"));
      address = untrusted.url(QStringLiteral("/version.json")).toString();
    }

    VersionChecker* checker = freshChecker({address});
    checker->applyVersionResponse(
        QJsonObject{{"min_version", "9.0.0"},
                    {"latest_version", "9.1.0"},
                    {"update_url", kEarlierSite},
                    {"download_urls", QJsonObject{{"linux", "https://dl.test/tavlo.run"}}}});
    QVERIFY(checker->updateRequired());
    QVERIFY(checker->updateAvailable());
    QSignalSpy gate(checker, &VersionChecker::canUseAppChanged);

    QVERIFY(runCheck(checker));
    if (error.isEmpty()) {
      // The transport's own words for the refused certificate.
      QVERIFY2(checker->errorMessage().contains(QLatin1String("SSL"), Qt::CaseInsensitive),
               qPrintable(checker->errorMessage()));
      QCOMPARE(untrusted.requests().size(), 0);
    } else {
      QCOMPARE(checker->errorMessage(), error);
    }
    QVERIFY(!checker->metadataFetchSucceeded());
    QVERIFY(!checker->updateRequired());
    QVERIFY(checker->canUseApp());
    QCOMPARE(gate.size(), 1);
    QCOMPARE(checker->minimumVersion(), QString());
    QCOMPARE(checker->latestVersion(), QString());
    QCOMPARE(checker->downloadUrl(), QString());
    QVERIFY(!checker->updateAvailable());
    QVERIFY(!checker->latestCheckSucceeded());
    QCOMPARE(checker->updateUrl(), kEarlierSite);
    QVERIFY(checkerLines().last().endsWith(kInconclusive + checker->errorMessage()));
  }

  void secondAddressAnswersWhenTheFirstServesHtml() {
    server.route("GET", "/a/version.json", FakeHttpServer::text(200, "<html>portal</html>"));
    server.route(
        "GET", "/b/version.json",
        FakeHttpServer::json(200, "{\"min_version\":\"1.0\",\"update_url\":\"https://b.test/\"}"));
    const QString first = versionUrl(QStringLiteral("/a/version.json"));
    const QString second = versionUrl(QStringLiteral("/b/version.json"));
    VersionChecker* checker = freshChecker({first, second});
    QVERIFY(runCheck(checker));
    QVERIFY(checker->metadataFetchSucceeded());
    QCOMPARE(checker->errorMessage(), QString());
    QCOMPARE(checker->updateUrl(), QStringLiteral("https://b.test/"));
    QCOMPARE(RemoteConfig::instance()->versionUrls().preferred(), second);
  }

  void checkThatNeverGetsAnAnswerTimesOut() {
    server.route("GET", "/silent.json", [](const FakeHttpServer::Request&) {
      FakeHttpServer::Response response;
      response.neverAnswer = true;
      return response;
    });
    VersionChecker* checker = freshChecker({versionUrl(QStringLiteral("/silent.json"))});
    QElapsedTimer clock;
    clock.start();
    QVERIFY(runCheck(checker));
    const qint64 took = clock.elapsed();
    // Qt runs the transfer timeout on a coarse timer, which may fire up to 5 % early.
    QVERIFY2(took >= 14250 && took <= 17000, qPrintable(QString::number(took)));
    QCOMPARE(checker->errorMessage(), QStringLiteral("Connection timed out"));
    QVERIFY(checker->canUseApp());
  }

  // One start-up check, the pause that follows it on a clock the test moves, then a manual check.
  void pauseBetweenChecks() {
    qint64 now = 1000;
    VersionChecker* checker = checkerOnClock(&now);

    QStringList order;
    for (auto [signal, name] : {std::pair{&VersionChecker::isCheckingChanged, "isChecking"},
                                {&VersionChecker::checkedChanged, "checked"},
                                {&VersionChecker::canUseAppChanged, "canUseApp"},
                                {&VersionChecker::metadataFetchSucceededChanged, "metadata"}}) {
      connect(checker, signal, this, [&order, name = QString::fromLatin1(name)] { order << name; });
    }
    QList<bool> settledAtFinish;
    connect(checker, &VersionChecker::checkFinished, this, [&](bool manual) {
      order << QStringLiteral("finished:%1").arg(manual);
      settledAtFinish << (checker->checked() && !checker->isChecking() &&
                          checker->checkCooldownRemaining() == 30);
    });

    QVERIFY(runCheck(checker));
    QCOMPARE(order, QStringList({"isChecking", "metadata", "checked", "canUseApp", "isChecking",
                                 "finished:0"}));
    QCOMPARE(server.requests().size(), 1);
    const FakeHttpServer::Request request = server.requests().first();
    QCOMPARE(request.header("Accept"), QByteArray("application/json"));
    QVERIFY(!request.hasHeader("Authorization"));
    QVERIFY(!request.header("User-Agent").contains("Tavlo VPN"));

    // Right after the start-up check a manual one sends nothing.
    checker->checkForUpdates();
    QVERIFY(!checker->isChecking());
    QCOMPARE(server.requests().size(), 1);

    // The countdown ticks only while something receives it.
    auto* ticker = checker->findChild<QTimer*>(QStringLiteral("cooldownTicker"));
    QVERIFY(ticker && !ticker->isActive());
    QSignalSpy cooldown(checker, &VersionChecker::checkCooldownChanged);
    QVERIFY(ticker->isActive());
    QList<int> countdown{checker->checkCooldownRemaining()};
    for (int second = 1; second <= 30; ++second) {
      now += 1000;
      cooldown.clear();
      QVERIFY(cooldown.wait(2000));
      countdown << checker->checkCooldownRemaining();
    }
    QList<int> expected;
    for (int left = 30; left >= 0; --left) expected << left;
    QCOMPARE(countdown, expected);
    QTRY_VERIFY(!ticker->isActive());

    order.clear();
    checker->checkForUpdates();
    QVERIFY(checker->isChecking());
    QSignalSpy finished(checker, &VersionChecker::checkFinished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(order, QStringList({"isChecking", "isChecking", "finished:1"}));
    QCOMPARE(settledAtFinish, QList<bool>({true, true}));
    QCOMPARE(server.requests().size(), 2);
  }

  // Nothing ticks after a check until a page binds the countdown; the binding then follows it.
  void countdownTicksWhileBound() {
    qint64 now = 1000;
    VersionChecker* checker = checkerOnClock(&now);
    QVERIFY(runCheck(checker));
    auto* ticker = checker->findChild<QTimer*>(QStringLiteral("cooldownTicker"));
    QVERIFY(ticker && !ticker->isActive());

    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("checker"), checker);
    QQmlComponent component(&engine);
    component.setData(
        "import QtQml\nQtObject { property int left: checker.checkCooldownRemaining }", QUrl());
    std::unique_ptr<QObject> page(component.create());
    QVERIFY2(page, qPrintable(component.errorString()));
    QCOMPARE(page->property("left").toInt(), 30);
    QVERIFY(ticker->isActive());
    now += 12000;
    QTRY_COMPARE(page->property("left").toInt(), 18);
  }

  // A later document lifts a requirement, and a check asked for while one runs is dropped.
  void requirementFollowsTheLatestDocument() {
    server.route("GET", "/version.json", FakeHttpServer::json(200, "{\"min_version\":\"9.0.0\"}"));
    VersionChecker* checker = freshChecker({versionUrl()});
    QSignalSpy gate(checker, &VersionChecker::canUseAppChanged);
    QSignalSpy finished(checker, &VersionChecker::checkFinished);
    checker->checkMinimumSupportedVersion();
    checker->checkMinimumSupportedVersion();
    QVERIFY(finished.wait(10000));
    QVERIFY(checker->updateRequired());
    QVERIFY(!checker->canUseApp());
    QCOMPARE(gate.size(), 0);

    server.route("GET", "/version.json", FakeHttpServer::json(200, "{\"min_version\":\"1.6.2\"}"));
    QVERIFY(runCheck(checker));
    QVERIFY(checker->canUseApp());
    QCOMPARE(gate.size(), 1);
    QCOMPARE(finished.size(), 2);
    QCOMPARE(server.requests().size(), 2);
  }
};

QTEST_GUILESS_MAIN(TestVersionChecker)
#include "tst_versionChecker.moc"
