// Value records, text helpers, endpoint pools and the remote configuration parser: no network.
#include <QCoreApplication>
#include <QSettings>
#include <QTest>

#include "app/appSettings.h"
#include "network/endpointPool.h"
#include "network/networkError.h"
#include "network/networkText.h"
#include "network/networkTrust.h"
#include "fakeHttpServer.h"
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <memory>
#include "testEnvironment.h"
#include <QSslConfiguration>
#include "network/remoteConfig.h"
#include "network/apiClient.h"
#include "networkTestLog.h"

namespace {
QSettings settings() { return appSettings(); }
const QString kKey = QStringLiteral("network/preferred/testPool");
QByteArray q(const char* text) { return jsonText(text); }
}  // namespace

class TestNetworkRecords : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("TavloTest"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_networkRecords"));
  }
  void init() { settings().remove(kKey); }

  // The build's CA is added by itself: no copy of the system store is read and parsed for it
  // (the system's roots stay with OpenSSL's lookup in their folder), and connections trust it.
  void extraCaIsTrustedWithoutReadingTheSystemStore() {
    const QString caFile = TestEnvironment::devCertDir() + QStringLiteral("/ca.pem");
    const QList<QSslCertificate> devCa = QSslCertificate::fromPath(caFile);
    QVERIFY(!devCa.isEmpty());
    QVERIFY(QSslConfiguration::defaultConfiguration().caCertificates().isEmpty());
    QVERIFY(!addTrustedCertificates(QStringLiteral("/nonexistent/ca.pem")));
    QVERIFY(addTrustedCertificates(caFile));
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), devCa);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", "/tavlo.json", FakeHttpServer::json(200, "{}"));
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(server.url("/tavlo.json"))));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::NoError);
  }

  void truncation_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fits") << QString(1024, 'a') << 1024 << QString(1024, 'a');
    QTest::newRow("one over") << QString(1025, 'a') << 1024
                              << QString(1012, 'a') + QStringLiteral(" [truncated]");
    QString surrogate = QString(1011, 'a') + QChar(0xD83D) + QChar(0xDE00) + QString(20, 'b');
    QTest::newRow("keeps surrogate pairs whole")
        << surrogate << 1024 << QString(1011, 'a') + QStringLiteral(" [truncated]");
  }
  void truncation() {
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(QString, expected);
    QCOMPARE(truncateText(text, limit), expected);
  }

  void errorConstruction() {
    const NetworkError interrupted(5, QStringLiteral("Request interrupted"));
    QCOMPARE(interrupted.httpStatus, 0);
    QCOMPARE(interrupted.retryAfterSeconds, 0);
    QVERIFY(interrupted.termination.isEmpty());
    QCOMPARE(interrupted.details, QJsonObject({{"messageTruncated", false}}));
    QCOMPARE(QByteArray(interrupted.what()), QByteArray("Request interrupted"));
    QCOMPARE(userErrorMessage(interrupted), QStringLiteral("Connection timed out"));

    const NetworkError longOne(99, QString(1025, QChar(0x00E9)));
    QCOMPARE(QString::fromUtf8(longOne.message).size(), 1024);
    QVERIFY(longOne.details["messageTruncated"].toBool());
    const QJsonObject details = networkErrorDetails(longOne);
    QCOMPARE(details["qtErrorCode"].toInt(), 99);
    QCOMPARE(details["error"].toString(), QString::fromUtf8(longOne.message));
    QVERIFY(details.contains("termination") && details.contains("retryAfterSeconds"));
  }

  void userSentences_data() {
    QTest::addColumn<int>("qtError");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("429 beats timeout") << 4 << 429 << "Too many requests";
    QTest::newRow("401 beats unknown") << 99 << 401 << "Authentication expired, please log in again";
    QTest::newRow("403") << 204 << 403 << "Authentication expired, please log in again";
    QTest::newRow("cancelled") << 5 << 0 << "Connection timed out";
    QTest::newRow("refused") << 1 << 0 << "Unable to connect to server";
    QTest::newRow("host not found") << 3 << 0 << "Unable to connect to server";
    // A connection that dropped or never got through, without an HTTP answer, whatever Qt's
    // own text for it ("Unknown error" for a request it could not send again).
    QTest::newRow("content resend") << 205 << 0 << "Unable to connect to server";
    QTest::newRow("protocol failure") << 399 << 0 << "Unable to connect to server";
    QTest::newRow("proxy closed") << 102 << 0 << "Unable to connect to server";
    // A failed TLS handshake keeps its own text: it names the certificate problem.
    QTest::newRow("tls handshake") << 6 << 0 << "own message";
    QTest::newRow("temporary network failure") << 7 << 0 << "Unable to connect to server";
    QTest::newRow("proxy timeout") << 104 << 0 << "Connection timed out";
    QTest::newRow("refused body, own text kept") << 299 << 0 << "own message";
    QTest::newRow("503") << 403 << 503 << "Server error, please try again later";
    QTest::newRow("404 own message") << 203 << 404 << "own message";
  }
  void userSentences() {
    QFETCH(int, qtError);
    QFETCH(int, status);
    QFETCH(QString, sentence);
    NetworkError error(qtError, QStringLiteral("own message"));
    error.httpStatus = status;
    QCOMPARE(userErrorMessage(error), sentence);
  }

  void excerpts() {
    QCOMPARE(responseBodyExcerpt("  text/html;   charset=utf-8  "),
             QStringLiteral("text/html; charset=utf-8"));
    QCOMPARE(responseBodyExcerpt(QByteArray(300, 'x')), QString(116, 'x') + " [truncated]");
    // 129 bytes that shrink to 128 characters carry no marker; byte 130 on never appears.
    const QByteArray shrinking = QByteArray(126, 'a') + "  " + QByteArray(12, 'z');
    QCOMPARE(responseBodyExcerpt(shrinking), QString(126, 'a') + QStringLiteral(" z"));
  }

  void httpDates_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("imf-fixdate") << QByteArray(" Wed, 21 Oct 2015 07:28:00 GMT ") << true;
    QTest::newRow("rfc 850") << QByteArray("Wednesday, 21-Oct-15 07:28:00 GMT") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("too long") << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") + QByteArray(100, ' ')
                              << false;
  }
  void httpDates() {
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    const QDateTime parsed = parseHttpDate(value);
    QCOMPARE(parsed.isValid(), valid);
    if (valid) {
      QCOMPARE(parsed, QDateTime(QDate(2015, 10, 21), QTime(7, 28), Qt::UTC));
    }
  }

  void jsonOfResult() {
    NetworkTestLog log;
    NetworkResult result;
    result.requestId = QStringLiteral("42");
    QVERIFY(result.json().isNull());
    const QList<QJsonObject> records = log.records("RequestDiagnostic", "response_parse_failed");
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0]["requestId"].toString(), QStringLiteral("42"));
    QCOMPARE(records[0].keys(), (QStringList{"event", "parseErrorCode", "parseOffset", "requestId"}));
    result.body = "[1]";
    QVERIFY(result.json().isArray());
    QCOMPARE(log.lines.size(), 1);
  }

  void poolMigration_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("afterwards");  // settings value after construction
    QTest::addColumn<QString>("fingerprint");
    const QString good = EndpointPool::fingerprint(QStringLiteral("api.example.invalid"));
    QTest::newRow("fingerprint kept") << good << good << good;
    QTest::newRow("upper-case digits removed") << good.toUpper().replace("SHA256:", "sha256:")
                                               << QString() << QString();
    QTest::newRow("short removed") << good.left(70) << QString() << QString();
    QTest::newRow("plain host migrated")
        << QStringLiteral("api.example.invalid") << good << good;
    const QString upperPrefix = QStringLiteral("SHA256:") + good.mid(7);
    QTest::newRow("upper-case prefix is a plain value")
        << upperPrefix << EndpointPool::fingerprint(upperPrefix)
        << EndpointPool::fingerprint(upperPrefix);
  }
  void poolMigration() {
    QFETCH(QString, stored);
    QFETCH(QString, afterwards);
    QFETCH(QString, fingerprint);
    settings().setValue(kKey, stored);
    EndpointPool pool(kKey, {QStringLiteral("other.invalid")});
    QCOMPARE(settings().value(kKey).toString(), afterwards);
    QCOMPARE(pool.preferredFingerprint(), fingerprint);
    QVERIFY(pool.preferred().isEmpty());
    pool.setEndpoints({QStringLiteral("other.invalid"), QStringLiteral("api.example.invalid")});
    QCOMPARE(pool.preferred(), stored == QStringLiteral("api.example.invalid") ||
                                       stored == EndpointPool::fingerprint("api.example.invalid")
                                   ? QStringLiteral("api.example.invalid")
                                   : QString());
  }

  void poolListsAndOrder() {
    EndpointPool pool(kKey, {QStringLiteral(" a "), "a", "", "b", "A"});
    QCOMPARE(pool.endpoints(), (QStringList{"a", "b", "A"}));
    QCOMPARE(EndpointPool::fingerprint("a").size(), 71);

    pool.setEndpoints({"A", "B", "C", "D"});
    pool.prefer("C");
    QCOMPARE(settings().value(kKey).toString(), EndpointPool::fingerprint("C"));
    QCOMPARE(pool.orderedEndpoints(), (QStringList{"C", "A", "B", "D"}));
    qint64 now = 1000;
    pool.setClockForTesting([&now] { return now; });
    pool.markFailure("A");
    now += 5;
    pool.markFailure("D");
    pool.markFailure("unlisted");
    QVERIFY(!pool.hasFailureMark("unlisted"));
    QCOMPARE(pool.orderedEndpoints(), (QStringList{"C", "B", "A", "D"}));
    now += 5;
    pool.markFailure("C");
    QCOMPARE(pool.orderedEndpoints(), (QStringList{"B", "A", "D", "C"}));
    QCOMPARE(pool.preferred(), QStringLiteral("C"));

    // Re-preferring clears the mark without writing.
    settings().setValue(kKey, QStringLiteral("sentinel"));
    pool.prefer("C");
    QVERIFY(!pool.hasFailureMark("C"));
    QCOMPARE(pool.orderedEndpoints().first(), QStringLiteral("C"));
    QCOMPARE(settings().value(kKey).toString(), QStringLiteral("sentinel"));
    pool.prefer("Z");
    QCOMPARE(pool.preferred(), QStringLiteral("C"));

    // Dropping an endpoint drops its mark; a preference survives its absence.
    pool.setEndpoints({"B", "D"});
    QVERIFY(!pool.hasFailureMark("A"));
    QVERIFY(pool.preferred().isEmpty());
    pool.setEndpoints({"A", "C", "D"});
    QVERIFY(!pool.hasFailureMark("A"));
    QVERIFY(pool.hasFailureMark("D"));
    QCOMPARE(pool.preferred(), QStringLiteral("C"));
  }

  // Marks read in the same millisecond are equal: the list order decides between them, and only
  // an older mark goes first.
  void equalMarksKeepListOrder() {
    EndpointPool pool(kKey, {"a", "b", "c"});
    qint64 now = 1000;
    pool.setClockForTesting([&now] { return now; });
    pool.markFailure("c");
    pool.markFailure("b");
    QCOMPARE(pool.orderedEndpoints(), (QStringList{"a", "b", "c"}));
    pool.markFailure("a");
    QCOMPARE(pool.orderedEndpoints(), (QStringList{"a", "b", "c"}));
    now = 1001;
    pool.markFailure("b");
    QCOMPARE(pool.orderedEndpoints(), (QStringList{"a", "c", "b"}));
  }

  void configParsing_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("api");
    QTest::addColumn<QStringList>("payment");
    QTest::addColumn<QStringList>("subplan");
    QTest::newRow("hosts")
        << q("{'api_domains':['API.Example.invalid:8443',' b.invalid ','https://c.invalid',"
                        "'d.invalid:0','e.invalid:65536','f.invalid:65535','g_.invalid','h.invalid.',"
                        "'[::1]:80',5]}")
        << true
        << QStringList{"api.example.invalid:8443", "b.invalid", "f.invalid:65535"}
        << QStringList{} << QStringList{};
    QTest::newRow("single string") << q("{'api_domains':'one.invalid'}") << true
                                   << QStringList{"one.invalid"} << QStringList{} << QStringList{};
    QTest::newRow("no usable key") << q("{'api_domains':['https://x'],'other':1}")
                                   << false << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("not an object") << q("[1]") << false << QStringList{}
                                   << QStringList{} << QStringList{};
    QTest::newRow("payment and plans")
        << q("{'payment_return_url':['http://p.invalid/r','ftp://q.invalid','http://p.invalid/r'],"
                        "'subscription_plan_url':['https://s.invalid/a.json','https://u:p@s.invalid/b',"
                        "'https://s.invalid/c#f','http://s.invalid/d','https://s.invalid/e f'],"
                        "'version_url':'http://v.invalid/x'}")
        << true << QStringList{}
        << QStringList{"http://p.invalid/r", "http://p.invalid/r"}
        << QStringList{"https://s.invalid/a.json"};
  }
  void configParsing() {
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(QStringList, api);
    QFETCH(QStringList, payment);
    QFETCH(QStringList, subplan);
    const auto document = RemoteConfig::parse(body);
    QCOMPARE(document.has_value(), valid);
    if (document) {
      QCOMPARE(document->apiDomains, api);
      QCOMPARE(document->paymentReturnUrls, payment);
      QCOMPARE(document->subscriptionPlanUrls, subplan);
      QVERIFY(document->versionUrls.isEmpty());
    }
  }

  // A user name or password in any address of the document would be sent and logged: every
  // such address is dropped, its neighbours kept.
  void noAddressWithUserInfo() {
    const auto document = RemoteConfig::parse(
        q("{'version_url':['https://u:p@v.invalid/x','https://v.invalid/y'],"
          "'log_upload_url':['https://u@l.invalid/u','https://l.invalid/u'],"
          "'payment_return_url':['http://:p@p.invalid/r','http://p.invalid/r'],"
          "'subscription_plan_url':['https://u:it%27s@s.invalid/b','https://s.invalid/a.json'],"
          "'api_domains':['u:p@a.invalid','a.invalid']}"));
    QVERIFY(document);
    QCOMPARE(document->versionUrls, QStringList{"https://v.invalid/y"});
    QCOMPARE(document->logUploadUrls, QStringList{"https://l.invalid/u"});
    QCOMPARE(document->paymentReturnUrls, QStringList{"http://p.invalid/r"});
    QCOMPARE(document->subscriptionPlanUrls, QStringList{"https://s.invalid/a.json"});
    QCOMPARE(document->apiDomains, QStringList{"a.invalid"});
  }

  void endpointIntoRequest_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("expected");
    QTest::newRow("placeholder with port")
        << "https://placeholder.invalid/v1/x?a=1" << "127.0.0.1:8443" << "https://127.0.0.1:8443/v1/x?a=1";
    QTest::newRow("placeholder keeps own port")
        << "https://placeholder.invalid/v1/x" << "api.invalid" << "https://api.invalid/v1/x";
    QTest::newRow("relative path") << "/v1/x?token=a%2Fb" << "127.0.0.1:9000"
                                   << "https://127.0.0.1:9000/v1/x?token=a%2Fb";
  }
  void endpointIntoRequest() {
    QFETCH(QString, url);
    QFETCH(QString, endpoint);
    QFETCH(QString, expected);
    NetworkRequest request;
    request.method = "POST";
    request.url = QUrl(url);
    request.body = "b";
    const NetworkRequest built = ApiClient::requestForEndpoint(request, endpoint);
    QCOMPARE(built.url.toString(QUrl::FullyEncoded), expected);
    QCOMPARE(built.body, QByteArray("b"));
  }
};

QTEST_GUILESS_MAIN(TestNetworkRecords)
#include "tst_networkRecords.moc"
