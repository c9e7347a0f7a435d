/*
 * Loads the built core into this process and checks the wrapper around its four entry points:
 * start, stop, status and the freeing of returned strings. Most tests build a document on free
 * ports, start the core, poll its state until it is running and then talk to its listeners with
 * curl, raw sockets or Qt's HTTP client. Knobs force results and delays on the core, and its
 * record file shows what it received. Because the core is shared by the whole process, init()
 * clears knobs and records before each row and cleanup() stops the core after it. The last tests
 * need no running core and check the handling of cache files and file fingerprints.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>
#include <algorithm>

#include "coreTestKit.h"
#include "hostileEntry.h"
#include "logCapture.h"
#include "service/nativeBridge.h"
#include "testEnvironment.h"

using namespace CoreTestKit;

// The bridge against the real development core: binding, lifecycle states, strings, cache files,
// and the core's mixed inbound and controller as the program drives them.
class NativeBridgeTest : public QObject {
  Q_OBJECT

  Knobs knobs_;
  // These texts stand in for a null result. They keep it apart from an empty string, which means
  // success.
  const QString startFallback_ = QStringLiteral("sing-box start returned a null result");
  const QString stopFallback_ = QStringLiteral("sing-box stop returned a null result");

  // An empty return says only that the core accepted the document. The start goes on in the
  // background, so callers poll state() before they use a port.
  QString startCore(const QJsonObject& document) {
    return takeNativeString(
        desktopNativeApi().startConfig(QJsonDocument(document).toJson(QJsonDocument::Compact)),
        startFallback_);
  }
  QString stopCore() { return takeNativeString(desktopNativeApi().stop(), stopFallback_); }
  static int state() {
    QString message;
    return queryNativeLifecycleState(message);
  }
  // Asks again and keeps the message instead of the state. The message is empty unless the state
  // is failed.
  static QString failureText() {
    QString message;
    queryNativeLifecycleState(message);
    return message;
  }
  // Shows only that something listens on the port, since the system completes the connection
  // before the core has answered. The socket closes again on return.
  static bool portAcceptsConnections(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(2000);
  }
  // Status and body of one controller request made with curl.
  static QPair<int, QByteArray> controller(quint16 port, const QString& method, const QString& path,
                                           const QString& authorization,
                                           const QByteArray& body = {}) {
    // The -w format makes curl print a newline and the status code after the body, so one output
    // carries both.
    QStringList args{QStringLiteral("-X"), method, QStringLiteral("-w"),
                     QStringLiteral("\n%{http_code}")};
    // An empty value leaves the header out altogether, which is how the rows without authorization
    // are made.
    if (!authorization.isEmpty())
      args << QStringLiteral("-H") << QStringLiteral("Authorization: ") + authorization;
    if (!body.isEmpty()) args << QStringLiteral("--data-binary") << QString::fromUtf8(body);
    args << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
    const CurlResult result = runCurl(args);
    // Splitting at the last newline keeps newlines inside the body intact: "{}\n200" gives 200 and
    // "{}".
    const qsizetype split = result.output.lastIndexOf('\n');
    return {result.output.mid(split + 1).toInt(), result.output.left(split)};
  }

 private slots:
  // With the records cleared, the first record a test reads comes from its own start.
  void init() {
    knobs_.set({});
    knobs_.clearRecords();
  }
  // The knobs go first. A stop result still forced to "core busy" would refuse this stop as well
  // and leave the core running for the next test.
  void cleanup() {
    knobs_.set({});
    stopCore();
  }

  // One binding per process, logged once, describing the very file the loader mapped.
  void artifactNamesTheLoadedLibrary() {
    const DesktopNativeApi& api = desktopNativeApi();
    QVERIFY(api.loadError.isEmpty());
    QVERIFY(api.startConfig && api.stop && api.status && api.freeString);
    // The same address means the same object: a second call does not bind again.
    QCOMPARE(&desktopNativeApi(), &api);

    const QString path = api.artifact.value("path").toString();
    // Canonical paths resolve symbolic links, so two spellings of the same file compare equal.
    QCOMPARE(QFileInfo(path).canonicalFilePath(),
             QFileInfo(TestEnvironment::buildDir() + "/src/main/singbox.so").canonicalFilePath());
    // The digest comes from a separate tool, so the expected value does not depend on the code
    // under test.
    QProcess sha;
    sha.start(QStringLiteral("sha256sum"), {path});
    QVERIFY(sha.waitForFinished(10000));
    // sha256sum prints the digest, spaces and the path, and the first field is the digest. The
    // length check below catches empty output from a failed run.
    const QString expectedSha =
        QString::fromLatin1(sha.readAllStandardOutput()).section(u' ', 0, 0);
    QCOMPARE(expectedSha.size(), 64);
    const QJsonObject expected{
        {"path", path},          {"exists", true},          {"bytes", QFileInfo(path).size()},
        {"sha256", expectedSha}, {"startExport", true},     {"stopExport", true},
        {"statusExport", true},  {"freeStringExport", true}};
    // Comparing whole objects also fails on a key too many or too few.
    QCOMPARE(api.artifact, expected);

    const QStringList lines = LogCapture::flushAndReadAll();
    const QString record =
        QStringLiteral("[Service][NativeArtifact]: ") +
        QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Compact));
    QCOMPARE(lines.filter(QStringLiteral("[Service][NativeArtifact]: ")).size(), 1);
    // Only the end of the line is compared, because the logger puts its own prefix before the
    // record.
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                         [&](const QString& line) { return line.endsWith("]: " + record); }),
             qPrintable(lines.join(u'\n')));
    QVERIFY(lines.filter(QStringLiteral("no lifecycle status export")).isEmpty());
  }

  // The first two columns are what the core is made to report, the last two what the wrapper must
  // make of it. Text gets through only with state 4, and a state outside 0 to 4 becomes 4 with the
  // number in the message.
  void lifecycleStates_data() {
    QTest::addColumn<int>("reported");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("message");
    QTest::newRow("stopped ignores the buffer") << 0 << "stale text" << 0 << "";
    QTest::newRow("starting") << 1 << "" << 1 << "";
    QTest::newRow("running") << 2 << "" << 2 << "";
    QTest::newRow("stopping") << 3 << "" << 3 << "";
    QTest::newRow("failed with text")
        << 4 << "start inbound: bind failed" << 4 << "start inbound: bind failed";
    // A failure without text gets a fixed one, so a failed state does not come with an empty
    // message.
    QTest::newRow("failed without text") << 4 << "" << 4 << "sing-box failed to start";
    QTest::newRow("failed with UTF-8") << 4 << "启动失败 ✓" << 4 << "启动失败 ✓";
    QTest::newRow("unknown 7") << 7 << "" << 4 << "sing-box returned an unknown lifecycle state: 7";
    QTest::newRow("unknown -2") << -2 << "" << 4
                                << "sing-box returned an unknown lifecycle state: -2";
    // The text fills all 4096 bytes and leaves no terminator. The wrapper must not read past the
    // end, and it keeps 4095 characters.
    QTest::newRow("4096 bytes without NUL") << 4 << QString(4096, u'x') << 4 << QString(4095, u'x');
  }

  void lifecycleStates() {
    QFETCH(int, reported);
    QFETCH(QString, text);
    QFETCH(int, state);
    QFETCH(QString, message);
    knobs_.set({{"statusValue", reported}, {"statusMessage", text}});
    // The old content must be replaced in every state, so a message left untouched shows up as
    // "previous".
    QString out = QStringLiteral("previous");
    QCOMPARE(queryNativeLifecycleState(out), state);
    QCOMPARE(out, message);
  }

  void nativeStrings() {
    // A null pointer gives the fallback without any call into the core, and the knobs below make
    // the core itself return null.
    QCOMPARE(takeNativeString(nullptr, startFallback_), startFallback_);
    knobs_.set({{"startResult", QJsonValue::Null}});
    QCOMPARE(startCore({}), startFallback_);
    knobs_.set({{"startResult", "forced failure"}});
    QCOMPARE(startCore({}), QStringLiteral("forced failure"));
    knobs_.set({{"stopResult", QJsonValue::Null}});
    QCOMPARE(stopCore(), stopFallback_);
    // Text from the core comes back unchanged, and to the caller any text that is not empty means
    // the stop was refused.
    knobs_.set({{"stopResult", "core busy"}});
    QCOMPARE(stopCore(), QStringLiteral("core busy"));
  }

  // The %1 in the arguments stands for the mixed port, which is chosen only when the test runs.
  void relayThroughMixedInbound_data() {
    QTest::addColumn<QStringList>("proxyArguments");
    QTest::addColumn<bool>("reachOrigin");
    QTest::addColumn<QString>("originLine");
    QTest::newRow("socks5 with host name")
        << QStringList{"--socks5-hostname", "127.0.0.1:%1"} << true << "GET /resource?x=1 HTTP/1.1";
    QTest::newRow("socks5 with address")
        << QStringList{"--socks5", "127.0.0.1:%1"} << true << "GET /resource?x=1 HTTP/1.1";
    // Here curl sends the full URL in its request line. The origin must still see only
    // "/resource?x=1", so the core has to rewrite the line.
    QTest::newRow("http absolute uri")
        << QStringList{"-x", "http://127.0.0.1:%1"} << true << "GET /resource?x=1 HTTP/1.1";
    // With -p curl opens a CONNECT tunnel even for a plain http address, so the request line
    // passes through as written.
    QTest::newRow("http connect") << QStringList{"-p", "-x", "http://127.0.0.1:%1"} << true
                                  << "GET /resource?x=1 HTTP/1.1";
    QTest::newRow("http connect to closed port")
        << QStringList{"-p", "-x", "http://127.0.0.1:%1"} << false << "";
    QTest::newRow("socks5 to closed port")
        << QStringList{"--socks5-hostname", "127.0.0.1:%1"} << false << "";
  }

  void relayThroughMixedInbound() {
    QFETCH(QStringList, proxyArguments);
    QFETCH(bool, reachOrigin);
    QFETCH(QString, originLine);
    OriginServer origin;
    QVERIFY(origin.isListening());
    const QList<quint16> ports = freePorts(2);
    const quint16 mixedPort = ports[0];
    const QJsonObject document = coreDocument(mixedPort, ports[1], QStringLiteral("s3cret"));
    QCOMPARE(startCore(document), QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);

    QStringList args;
    // Only arguments with a marker go through arg(), because Qt warns when there is nothing to
    // replace.
    for (const QString& arg : proxyArguments)
      args << (arg.contains(u'%') ? arg.arg(mixedPort) : arg);
    // freePort() gives a port on which nothing listens, so the core's own connection attempt
    // fails.
    const quint16 target = reachOrigin ? origin.serverPort() : freePort();
    args << QStringLiteral("http://127.0.0.1:%1/resource?x=1").arg(target);
    const CurlResult result = runCurl(args);
    if (reachOrigin) {
      QVERIFY2(result.exitCode == 0, result.error.constData());
      QCOMPARE(result.output, QByteArray("hello from origin"));
      // Comparing the whole list also proves that the origin got the request exactly once.
      QCOMPARE(origin.requestLines, QStringList{originLine});
    } else {
      // curl must see the failure, and the origin, which listens on another port, must not have
      // been contacted.
      QVERIFY(result.exitCode != 0);
      QVERIFY(origin.requestLines.isEmpty());
    }
    // The core got the program's document unchanged.
    const QList<QJsonObject> records = knobs_.records();
    QVERIFY(!records.isEmpty());
    QCOMPARE(records.first().value("event").toString(), QStringLiteral("start_config"));
    // Both sides are compared as parsed objects, so spacing and key order do not count.
    QCOMPARE(
        QJsonDocument::fromJson(records.first().value("document").toString().toUtf8()).object(),
        document);
  }

  // `selected` is the group's choice after the request. It begins as "HK-01 VIP", so each refused
  // request must leave that in place and only the first row moves it.
  void controllerRouteSelection_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("selected");
    const QString good = QStringLiteral("Bearer s3cret");
    QTest::newRow("member with secret")
        << "PUT"
        << "/proxies/proxy" << good << QByteArray(R"({"name":"JP-02 VIP"})") << 204 << "JP-02 VIP";
    QTest::newRow("wrong secret") << "PUT"
                                  << "/proxies/proxy"
                                  << "Bearer wrong" << QByteArray(R"({"name":"JP-02 VIP"})") << 401
                                  << "HK-01 VIP";
    QTest::newRow("no authorization")
        << "PUT"
        << "/proxies/proxy"
        << "" << QByteArray(R"({"name":"JP-02 VIP"})") << 401 << "HK-01 VIP";
    // An existing group that lacks the named member answers 400, while a group that does not exist
    // answers 404.
    QTest::newRow("not a member") << "PUT"
                                  << "/proxies/proxy" << good << QByteArray(R"({"name":"direct"})")
                                  << 400 << "HK-01 VIP";
    QTest::newRow("body without name")
        << "PUT"
        << "/proxies/proxy" << good << QByteArray("{}") << 400 << "HK-01 VIP";
    QTest::newRow("unknown group") << "PUT"
                                   << "/proxies/missing" << good
                                   << QByteArray(R"({"name":"JP-02 VIP"})") << 404 << "HK-01 VIP";
    QTest::newRow("version") << "GET"
                             << "/version" << good << QByteArray() << 200 << "HK-01 VIP";
    QTest::newRow("version without secret") << "GET"
                                            << "/version"
                                            << "" << QByteArray() << 401 << "HK-01 VIP";
  }

  void controllerRouteSelection() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, authorization);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, selected);
    const QList<quint16> ports = freePorts(2);
    const quint16 port = ports[1];
    QCOMPARE(startCore(coreDocument(ports[0], port, QStringLiteral("s3cret"))), QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);

    QCOMPARE(controller(port, method, path, authorization, body).first, status);
    // The choice is read back with the right secret whatever the row used, so rows with a refused
    // secret are checked too.
    const auto proxies = controller(port, "GET", "/proxies", "Bearer s3cret");
    QCOMPARE(proxies.first, 200);
    const QJsonObject group = QJsonDocument::fromJson(proxies.second)
                                  .object()
                                  .value("proxies")
                                  .toObject()
                                  .value("proxy")
                                  .toObject();
    QCOMPARE(group.value("now").toString(), selected);
    // Choosing a member must change neither the list nor its order.
    QCOMPARE(group.value("all").toArray(), (QJsonArray{"HK-01 VIP", "JP-02 VIP"}));

    // The record file keeps each request as it arrived.
    const QList<QJsonObject> records = knobs_.records();
    // Record 0 is the start, record 1 the row's own request and record 2 the read of /proxies, so
    // at least three must be there.
    QVERIFY(records.size() >= 3);
    const QJsonObject request = records.at(1);
    QCOMPARE(request.value("event").toString(), QStringLiteral("controller"));
    QCOMPARE(request.value("method").toString(), method);
    QCOMPARE(request.value("path").toString(), path);
    QCOMPARE(request.value("body").toString().toUtf8(), body);
    // A header that was not sent reads as an empty string here, which matches the rows without
    // authorization.
    QCOMPARE(request.value("headers").toObject().value("Authorization").toString(), authorization);
  }

  // The program reaches the controller through Qt's HTTP stack, reusing one connection.
  void controllerServesQtClient() {
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(startCore(coreDocument(ports[0], ports[1], QStringLiteral("s3cret"))), QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);
    QNetworkAccessManager manager;
    // Keeps proxy settings of the system from redirecting the loopback requests.
    manager.setProxy(QNetworkProxy::NoProxy);
    // The group starts on "HK-01 VIP", so each of the three requests really changes the choice: to
    // JP-02, back to HK-01 and to JP-02 again.
    for (const QString& tag :
         {QStringLiteral("JP-02 VIP"), QStringLiteral("HK-01 VIP"), QStringLiteral("JP-02 VIP")}) {
      QNetworkRequest request(
          QUrl(QStringLiteral("http://127.0.0.1:%1/proxies/proxy").arg(ports[1])));
      request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
      request.setRawHeader("Authorization", "Bearer s3cret");
      // The reply is deleted at the end of each round, while the manager that owns the connection
      // lives on for the next.
      std::unique_ptr<QNetworkReply> reply(manager.put(
          request, QJsonDocument(QJsonObject{{"name", tag}}).toJson(QJsonDocument::Compact)));
      QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
      QCOMPARE(reply->error(), QNetworkReply::NoError);
      QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204);
    }
    // A read through curl confirms the last choice independently of Qt's client.
    const auto proxies = controller(ports[1], "GET", "/proxies/proxy", "Bearer s3cret");
    QCOMPARE(QJsonDocument::fromJson(proxies.second).object().value("now").toString(),
             QStringLiteral("JP-02 VIP"));
  }

  void controllerKnobs() {
    const QList<quint16> ports = freePorts(2);
    const quint16 port = ports[1];
    QCOMPARE(startCore(coreDocument(ports[0], port, QStringLiteral("s3cret"))), QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);
    // The knob takes effect on a running core, with no restart needed.
    knobs_.set({{"controllerStatus", 503}});
    QCOMPARE(
        controller(port, "PUT", "/proxies/proxy", "Bearer s3cret", R"({"name":"JP-02 VIP"})").first,
        503);
    // set() replaces the earlier knobs, so the forced 503 is gone and the request is answered with
    // 200, only later.
    knobs_.set({{"controllerDelayMs", 300}});
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(controller(port, "GET", "/version", "Bearer s3cret").first, 200);
    QVERIFY(timer.elapsed() >= 300);
  }

  // stop() closes the listeners and the connections already relayed, then reports 0.
  void stopClosesEverything() {
    const QList<quint16> ports = freePorts(2);
    const quint16 mixedPort = ports[0];
    const quint16 controllerPort = ports[1];
    QCOMPARE(startCore(coreDocument(mixedPort, controllerPort, "s3cret", true)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);
    // Both ports must accept now, or their refusal after the stop would prove nothing.
    QVERIFY(portAcceptsConnections(mixedPort));
    QVERIFY(portAcceptsConnections(controllerPort));

    QTcpSocket open;
    open.connectToHost(QHostAddress::LocalHost, mixedPort);
    QVERIFY(open.waitForConnected(2000));
    // Only the greeting is sent. The answer 05 00 shows that the core itself holds the connection
    // and waits for the request, so the stop meets a handshake left half done.
    open.write(QByteArray("\x05\x01\x00", 3));
    QVERIFY(open.waitForReadyRead(2000));
    QCOMPARE(open.readAll(), QByteArray("\x05\x00", 2));

    QCOMPARE(stopCore(), QString());
    QCOMPARE(state(), NativeLifecycleState::kStopped);
    // The close reaches this socket through the event loop, so it may show a little after stop()
    // has returned.
    QTRY_COMPARE_WITH_TIMEOUT(open.state(), QAbstractSocket::UnconnectedState, 3000);
    QVERIFY(!portAcceptsConnections(mixedPort));
    QVERIFY(!portAcceptsConnections(controllerPort));
    QCOMPARE(stopCore(), QString());  // stopping a stopped core is not an error
  }

  // A stop that arrives while the core is still starting wins: nothing opens afterwards.
  void stopDuringSlowStart() {
    // The delay is twice the 30 s allowed below, so a stop that waited for the start to finish
    // would fail the check.
    knobs_.set({{"startDelayMs", 60000}});
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(startCore(coreDocument(ports[0], ports[1], "s3cret")), QString());
    // The start call returns at once and leaves the delay to the background, which gives the stop
    // a start to interrupt.
    QCOMPARE(state(), NativeLifecycleState::kStarting);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(stopCore(), QString());
    QVERIFY(timer.elapsed() < 30000);  // not held for the rest of the slow start
    QCOMPARE(state(), NativeLifecycleState::kStopped);
    QVERIFY(!portAcceptsConnections(ports[0]));
  }

  // Knobs for the program's disconnect path: refused stops, then a slow one.
  void stopKnobs() {
    // Each stop call takes the next entry of stopResults: a refusal, a null result and then an
    // empty string, which accepts the stop.
    knobs_.set(
        {{"stopResults", QJsonArray{"core busy", QJsonValue::Null, ""}}, {"stopDelayMs", 300}});
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(startCore(coreDocument(ports[0], ports[1], "s3cret")), QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);
    QCOMPARE(stopCore(), QStringLiteral("core busy"));
    // A refused stop changes nothing, so the caller can try again.
    QCOMPARE(state(), NativeLifecycleState::kRunning);
    QCOMPARE(stopCore(), stopFallback_);
    // An accepted stop returns before it is complete. During the 300 ms delay the state is
    // stopping and the mixed port is already closed, so callers must poll for stopped.
    QCOMPARE(stopCore(), QString());
    QCOMPARE(state(), NativeLifecycleState::kStopping);
    QVERIFY(!portAcceptsConnections(ports[0]));
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kStopped, 3000);
  }

  void startFailures() {
    // The mixed port is taken: the start is accepted, then the core reports why it failed.
    QTcpServer squatter;
    // Held until the test ends, so the core cannot get this port however late it tries.
    QVERIFY(squatter.listen(QHostAddress::LocalHost));
    QCOMPARE(startCore(coreDocument(squatter.serverPort(), freePort(), "s3cret")), QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kFailed, 5000);
    // The text names the inbound by type and tag, which tells the user which part of the document
    // failed.
    QVERIFY2(failureText().contains(QStringLiteral("inbound/mixed[mixed-in]")),
             qPrintable(failureText()));
    QVERIFY(failureText().contains(QStringLiteral("address already in use"), Qt::CaseInsensitive));
    // A stop also clears a failed start: the state goes from failed back to stopped, ready for the
    // next start.
    QCOMPARE(stopCore(), QString());
    QCOMPARE(state(), NativeLifecycleState::kStopped);

    // A document that is not JSON is refused at once.
    const QString refused =
        takeNativeString(desktopNativeApi().startConfig("{not json"), startFallback_);
    // Unlike the taken port, this failure comes back from the start call itself and needs no
    // polling.
    QVERIFY2(refused.startsWith(QStringLiteral("decode config:")), qPrintable(refused));
    QCOMPARE(stopCore(), QString());

    // Knobs: a slow start stays in state 1, a forced failure ends in 4 with its text.
    knobs_.set({{"startDelayMs", 400}, {"startFailure", "forced: tun device busy"}});
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(startCore(coreDocument(ports[0], ports[1], "s3cret")), QString());
    // The 400 ms delay leaves time to see this state before the forced failure replaces it.
    QCOMPARE(state(), NativeLifecycleState::kStarting);
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kFailed, 5000);
    QCOMPARE(failureText(), QStringLiteral("forced: tun device busy"));
  }

  void cacheFiles_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("stuck");  // made folders with content: cannot be removed
    QTest::addColumn<bool>("result");
    // Finding nothing to remove counts as success.
    QTest::newRow("nothing there") << QStringList{} << QStringList{} << true;
    QTest::newRow("all three") << QStringList{"cache.db", "cache.db-shm", "cache.db-wal"}
                               << QStringList{} << true;
    QTest::newRow("only the wal file") << QStringList{"cache.db-wal"} << QStringList{} << true;
    // One file that cannot be removed makes the result false, but the others must still go.
    QTest::newRow("wal file held")
        << QStringList{"cache.db"} << QStringList{"cache.db-wal"} << false;
  }

  void cacheFiles() {
    QFETCH(QStringList, files);
    QFETCH(QStringList, stuck);
    QFETCH(bool, result);
    // The data folder's path is built from these two names, so they must be set before it is asked
    // for.
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    const QDir dir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    QVERIFY(dir.mkpath("."));
    for (const QString& name : files) {
      QFile file(dir.filePath(name));
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    for (const QString& name : stuck) {
      // Removing a file does not work on a folder with content, whatever the permissions, so this
      // failure also shows when the tests run as root.
      QVERIFY(dir.mkpath(name + "/inner"));
    }
    QCOMPARE(removeSingBoxCacheFiles(), result);
    // Checked in the failing row too: the removal does not give up because another name is stuck.
    for (const QString& name : files) QVERIFY(!QFile::exists(dir.filePath(name)));
    const QStringList failures =
        LogCapture::flushAndReadAll().filter("Failed to remove sing-box cache file:");
    // Each name that could not be removed must be logged with its full path.
    for (const QString& name : stuck) {
      const QString expected =
          QStringLiteral("]: [Service] Failed to remove sing-box cache file:") + dir.filePath(name);
      QVERIFY2(std::any_of(failures.begin(), failures.end(),
                           [&](const QString& line) { return line.endsWith(expected); }),
               qPrintable(failures.join(u'\n')));
      // Cleared here because the removal under test cannot do it, and a leftover folder would make
      // a later run fail.
      QDir(dir.filePath(name)).removeRecursively();
    }
  }

  // An unknown data folder never becomes "/cache.db" or a path under the working folder.
  void cacheFilesNeedAnAbsoluteFolder() {
    QTemporaryDir work;
    // Makes "relative" a real folder below the working folder, so a removal that accepted relative
    // paths would find the file and delete it.
    QVERIFY(QDir::setCurrent(work.path()));
    QVERIFY(QDir().mkpath("relative"));
    QFile file("relative/cache.db");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // An empty or relative folder is skipped and reported as success, since there is nothing to
    // remove.
    QVERIFY(removeSingBoxCacheFilesIn(QString()));
    QVERIFY(removeSingBoxCacheFilesIn(QStringLiteral("relative")));
    QVERIFY(QFile::exists("relative/cache.db"));
  }

  void fingerprints() {
    QTemporaryDir dir;
    const QString path = dir.filePath("rules.srs");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("abc");
    file.close();
    // The digest is the well-known SHA-256 test value for "abc", so it checks the algorithm as
    // well as the reading.
    QCOMPARE(fileFingerprintJson(path, true),
             (QJsonObject{
                 {"path", path},
                 {"exists", true},
                 {"bytes", 3},
                 {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}));
    // Without the second argument the file's content is not hashed, and the sha256 key is left out
    // instead of being empty.
    QCOMPARE(fileFingerprintJson(path, false),
             (QJsonObject{{"path", path}, {"exists", true}, {"bytes", 3}}));
    // A missing file gives a reason in readError. The size and digest keys are absent, so a reader
    // cannot take a default for a real value.
    const QJsonObject missing = fileFingerprintJson(dir.filePath("missing"), true);
    QCOMPARE(missing.value("exists"), QJsonValue(false));
    QVERIFY(!missing.value("readError").toString().isEmpty());
    QVERIFY(!missing.contains("bytes") && !missing.contains("sha256"));
    // A rule set's path that holds a FIFO by now is reported, not waited on.
    HostileEntries entries;
    const QString fifo = dir.filePath("fifo");
    // A plain open of a FIFO for reading blocks until a writer comes, so the kind of file has to
    // be found out first. It still counts as existing.
    QVERIFY(entries.make(HostileEntry::Fifo, fifo));
    QCOMPARE(fileFingerprintJson(fifo, true),
             (QJsonObject{{"path", fifo}, {"exists", true}, {"readError", "a FIFO"}}));
    QVERIFY(!entries.rescued());
    // No library path (a program without the core): nothing is opened, so Qt warns of nothing.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    // The result carries the reason Qt itself would give for a file without a name, but no warning
    // may be logged on the way. failOnWarning holds until this test function ends.
    QCOMPARE(fileFingerprintJson(QString(), true),
             (QJsonObject{{"path", ""}, {"exists", false}, {"readError", "No file name specified"}}));
  }
};

// Creates a QCoreApplication, which the sockets and the network manager need for their events,
// without needing a display.
QTEST_GUILESS_MAIN(NativeBridgeTest)
#include "tst_nativeBridge.moc"
