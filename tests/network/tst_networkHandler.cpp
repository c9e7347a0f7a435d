// The dispatcher against the loopback fake server: results, diagnostics, timers, route changes,
// redirects (of uploads, and of requests that carry a secret) and error-result building.
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>

#include "dariro/announcementHandler.h"
#include "dariro/authRequests.h"
#include "dariro/storeRequests.h"
#include "fakeHttpServer.h"
#include "logger/logUpload.h"
#include "network/networkError.h"
#include "network/networkHandler.h"
#include "network/routeState.h"
#include "networkTestLog.h"
#include "slowdown.h"
#include "testEnvironment.h"

namespace {

// Drives the shared NetworkHandler with requests to local servers that run on the test's own
// thread, so a server answers only while the event loop turns. Nearly every test follows one path:
// set a route, send through sendAsync, let a QTRY macro spin the loop until Pending holds a
// result, then compare that result with what the server saw and with the records NetworkTestLog
// caught. The two member servers live for the whole run and keep their routes and request logs, so
// counting tests clear the log or use paths of their own. The route state is global and is set
// back after each test. One test stops the application's event loops and has to stay last.
NetworkRequest getRequest(const QUrl& url) {
  NetworkRequest request;
  request.method = "GET";
  request.url = url;
  return request;
}

// Sends asynchronously and keeps the result.
struct Pending {
  std::optional<NetworkResult> result;
  bool done() const { return result.has_value(); }
};

// The callback holds its own share of Pending, so a result that arrives after a failed QTRY has
// already left the test function still has somewhere valid to go. A null context ties the callback
// to no object; passing one lets the callback be dropped when that object dies, as
// destroyedContextDropsCallback checks.
std::shared_ptr<Pending> sendAsync(const NetworkRequest& request, QObject* context = nullptr) {
  auto pending = std::make_shared<Pending>();
  NetworkHandler::instance()->send(request, context,
                                   [pending](const NetworkResult& r) { pending->result = r; });
  return pending;
}

}  // namespace

// Registers the type with Qt's meta-type system, through which secretRule_data keeps whole
// requests in a data column and QFETCH reads them back. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(NetworkRequest)

class TestNetworkHandler : public QObject {
  Q_OBJECT

 private slots:
  // QTest runs this once before the tests, and a failed check here skips them all. The certificate
  // authority has to be trusted before the first request, since both member servers speak https,
  // and the servers must be listening before a test builds a URL from their ports.
  void initTestCase() {
    TestEnvironment::trustDevelopmentCa();
    QVERIFY(server.listen());
    QVERIFY(otherServer.listen());
  }
  // Runs after each test function and each data row, failed ones included. A check that returns
  // early while the tunnel is marked active therefore cannot make the following tests run with a
  // sensitive route.
  void cleanup() {
    tunnelActive = false;
    routeRecoveryUntilMs = 0;
  }

  // Both requests are under way before either is waited for, which lets the test check that
  // request ids are handed out in sending order and that each request gets its own pair of
  // records.
  void successfulGetHasBodyAndTwoDiagnostics() {
    NetworkTestLog log;
    server.route("GET", "/ok", FakeHttpServer::text(200, "hello"));
    auto first = sendAsync(getRequest(server.url("/ok")));
    auto second = sendAsync(getRequest(server.url("/ok")));
    QTRY_VERIFY_WITH_TIMEOUT(first->done() && second->done(), 5000);

    const NetworkResult& result = *first->result;
    QVERIFY(!result.error);
    QCOMPARE(result.body, QByteArray("hello"));
    QCOMPARE(result.httpStatus, 200);
    QVERIFY(result.requestSent);
    // Ids are decimal numbers in text form that grow by one per request: if the first is "7", the
    // second must be "8". Any other request sent between the two would break this check.
    QCOMPARE(second->result->requestId.toULongLong(), result.requestId.toULongLong() + 1);

    // Picks out the records of this one request, in the order they were logged: index 0 is the
    // start, index 1 the finish. Later tests count on the same order when they read value(0) and
    // value(1).
    const QList<QJsonObject> records = log.requestRecords(result.requestId);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0]["event"].toString(), QStringLiteral("request_start"));
    QCOMPARE(records[0]["asynchronous"].toBool(), true);
    QCOMPARE(records[0]["tunnelActive"].toBool(), false);
    QCOMPARE(records[0]["method"].toString(), QStringLiteral("GET"));
    QCOMPARE(records[0]["url"].toString(), server.url("/ok").toString());
    QCOMPARE(records[1]["event"].toString(), QStringLiteral("request_finished"));
    QCOMPARE(records[1]["outcome"].toString(), QStringLiteral("success"));
    QCOMPARE(records[1]["termination"].toString(), QStringLiteral("completed"));
    QCOMPARE(records[1]["qtErrorCode"].toInt(), 0);
    QCOMPARE(records[1]["consumerAlive"].toBool(), true);
    // On success these members are left out altogether, not written as empty strings, so a reader
    // of the records can test for their presence.
    QVERIFY(!records[1].contains("error"));
    QVERIFY(!records[1].contains("responseUrl"));
    // The compact form lists keys in ascending order.
    const QString line = log.lines.filter(QStringLiteral("request_finished")).value(0);
    // Searches the raw line because a parsed QJsonObject sorts its keys itself and would hide the
    // order in which they were written.
    QVERIFY(line.indexOf(QStringLiteral("\"consumerAlive\"")) <
            line.indexOf(QStringLiteral("\"durationMs\"")));
  }

  // An empty location means the server sends no Location header. The last column says whether the
  // finish record must carry the redirect members.
  void finishedRecordNamesTheTermination_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("termination");
    QTest::addColumn<bool>("redirectMembers");
    QTest::newRow("404") << 404 << QByteArray() << "http_error" << false;
    QTest::newRow("500") << 500 << QByteArray() << "http_error" << false;
    // The server is reached over https and points to plain http. Although the status stays 301 in
    // the record, the termination is network_error: the failure lies in the redirect, not in the
    // status.
    QTest::newRow("insecure redirect")
        << 301 << QByteArray("http://127.0.0.1:1/plain") << "network_error" << true;
  }
  void finishedRecordNamesTheTermination() {
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QString, termination);
    QFETCH(bool, redirectMembers);
    NetworkTestLog log;
    FakeHttpServer::Response response = FakeHttpServer::text(status, "");
    if (!location.isEmpty()) {
      response.header("Location", location);
    }
    server.route("GET", "/finish", response);
    auto pending = sendAsync(getRequest(server.url("/finish")));
    QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);
    QVERIFY(pending->result->error);
    // value(1) gives an empty object when there is no second record, so a missing finish shows up
    // as a failed comparison on "event" instead of an out-of-range access.
    const QJsonObject finished = log.requestRecords(pending->result->requestId).value(1);
    QCOMPARE(finished["event"].toString(), QStringLiteral("request_finished"));
    QCOMPARE(finished["outcome"].toString(), QStringLiteral("failure"));
    QCOMPARE(finished["termination"].toString(), termination);
    QCOMPARE(finished["httpStatus"].toInt(), status);
    QVERIFY(!finished["error"].toString().isEmpty());
    // Checked in both directions: the redirect row must have the member, and the 404 and 500 rows
    // must not.
    QCOMPARE(finished.contains("redirectLocation"), redirectMembers);
    if (redirectMembers) {
      QCOMPARE(finished["redirectLocation"].toString(), QString::fromUtf8(location));
      QCOMPARE(finished["redirectTargetUrl"].toString(), QString::fromUtf8(location));
      QVERIFY(!finished["responseUrl"].toString().isEmpty());
      // "url" stays the URL the caller gave.
      QCOMPARE(finished["url"].toString(), server.url("/finish").toString());
    }
  }

  // The server accepts the request and never answers, so the 300 ms deadline is what ends it. The
  // 5000 ms of the wait is only a generous margin for a slow machine.
  void attemptDeadlineEndsSilentServer() {
    NetworkTestLog log;
    FakeHttpServer::Response silent;
    silent.neverAnswer = true;
    server.route("GET", "/silent", silent);
    NetworkRequest request = getRequest(server.url("/silent"));
    request.attemptTimeoutMs = 300;
    auto pending = sendAsync(request);
    QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);
    const NetworkResult& result = *pending->result;
    QVERIFY(result.error);
    // 5 is QNetworkReply::OperationCanceledError. The silence limit and a route change end with
    // the same code, so the termination text is what tells these cases apart.
    QCOMPARE(result.error->qtErrorCode, 5);
    QCOMPARE(result.error->termination, QStringLiteral("attempt_deadline_exceeded"));
    QCOMPARE(userErrorMessage(*result.error), QStringLiteral("Connection timed out"));
    const QList<QJsonObject> records = log.requestRecords(result.requestId);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[1]["termination"].toString(), QStringLiteral("attempt_deadline_exceeded"));
    QCOMPARE(records[1]["outcome"].toString(), QStringLiteral("failure"));
  }

  // A request without a deadline of its own still gets one: a reply that keeps trickling in,
  // never silent for the inactivity limit, ends there.
  void everyAttemptHasADeadline() {
    NetworkTestLog log;
    server.route("GET", "/quick", FakeHttpServer::text(200, "ok"));
    auto quick = sendAsync(getRequest(server.url("/quick")));
    QTRY_VERIFY_WITH_TIMEOUT(quick->done(), 5000);
    // The request set no attempt timeout, yet its start record states the default one: the
    // deadline is filled in before the record is written.
    QCOMPARE(log.requestRecords(quick->result->requestId).value(0)["attemptTimeoutMs"].toInt(),
             kDefaultAttemptDeadlineMs);

    FakeHttpServer::Response drip = FakeHttpServer::text(200, QByteArray(1000, 'd'));
    // Steps of 50 ms stay far below the 400 ms silence limit set further down, so that limit keeps
    // being renewed and only the overall deadline can end this reply.
    drip.dripMs = 50;
    server.route("GET", "/drip", drip);
    // Lowers the deadline for requests in the whole process to 600 ms, so the test need not sit
    // through the default. The request itself still names no deadline, which is the case under
    // test.
    NetworkHandler::setDeadlineCapForTesting(600);
    NetworkRequest request = getRequest(server.url("/drip"));
    request.transferTimeoutMs = 400;
    QElapsedTimer clock;
    clock.start();
    auto pending = sendAsync(request);
    QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 10000);
    // Zero lifts the cap again. Later tests compare the recorded deadline with
    // kDefaultAttemptDeadlineMs and need the full value in force.
    NetworkHandler::setDeadlineCapForTesting(0);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(pending->result->error);
    QCOMPARE(pending->result->error->termination, QStringLiteral("attempt_deadline_exceeded"));
    QCOMPARE(userErrorMessage(*pending->result->error), QStringLiteral("Connection timed out"));
    // The part of the body that had arrived is not the answer: the record names the deadline.
    QCOMPARE(pending->result->error->details["bodySummaryReason"].toString(),
             QStringLiteral("attempt_deadline_exceeded"));
  }

  // A transfer that goes silent, before its answer or in the middle of its body, ends at the
  // silence limit, and the result and the records name that limit; the user reads that the
  // connection timed out.
  void silenceLimitNamesItself_data() {
    // A negative count stands for a server that never answers at all; a positive one is the number
    // of body bytes it sends before going quiet. The summary differs because in the first case
    // there is no body to speak of, while in the second a partial one was cut off.
    QTest::addColumn<qint64>("sentBytes");
    QTest::addColumn<QString>("summary");
    QTest::newRow("no answer") << qint64(-1) << "empty_body";
    QTest::newRow("stopped mid-body") << qint64(1024) << "transfer_timeout_exceeded";
  }
  void silenceLimitNamesItself() {
    QFETCH(qint64, sentBytes);
    QFETCH(QString, summary);
    NetworkTestLog log;
    FakeHttpServer::Response silent;
    if (sentBytes < 0) {
      silent.neverAnswer = true;
    } else {
      // The answer announces four times what it delivers. With sentBytes 1024 the client expects
      // 4096 bytes: at offset 0 the clamp gives up to 1024, at offset 1024 it gives 0, and the
      // empty piece leaves the client waiting for the other 3072.
      silent.streamLength = 4 * sentBytes;
      silent.streamBody = [sentBytes](qint64 offset, qint64 maxBytes) {
        return QByteArray(int(std::clamp<qint64>(sentBytes - offset, 0, maxBytes)), 'x');
      };
    }
    server.route("GET", "/goes-silent", silent);
    NetworkRequest request = getRequest(server.url("/goes-silent"));
    request.transferTimeoutMs = 300;
    // Set far beyond the 300 ms silence limit, so the attempt deadline cannot be what ends the
    // transfer.
    request.attemptTimeoutMs = 60000;
    // Leaves through the break once the checks pass. Only the mid-body row can go round again,
    // since for the other row empty_body is the expected summary; on the third attempt a wrong
    // summary is no longer excused and fails the comparison below.
    for (int attempt = 1;; ++attempt) {
      QElapsedTimer clock;
      clock.start();
      auto pending = sendAsync(request);
      QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 20000);
      // Well under the 60000 ms deadline, so passing this shows that the shorter limit was at
      // work.
      QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
      const NetworkError& error = *pending->result->error;
      QCOMPARE(error.qtErrorCode, 5);
      QCOMPARE(error.termination, QStringLiteral("transfer_timeout_exceeded"));
      QCOMPARE(userErrorMessage(error), QStringLiteral("Connection timed out"));
      const QString got = error.details["bodySummaryReason"].toString();
      // A busy machine may hold this process past the limit before the server (on this thread)
      // sends its first bytes: rightly ended as silent before the answer. The cut is tried again.
      if (got == QLatin1String("empty_body") && got != summary && attempt < 3) {
        qInfo("attempt %d ended before the body's first bytes; trying again", attempt);
        continue;
      }
      QCOMPARE(got, summary);
      const QList<QJsonObject> records = log.requestRecords(pending->result->requestId);
      QCOMPARE(records.size(), 2);
      QCOMPARE(records[1]["termination"].toString(), QStringLiteral("transfer_timeout_exceeded"));
      break;
    }
  }

  // The server answers on this thread, as the program's local proxy does: a request made just
  // before the thread is held up longer than its deadline (a slow first load of the window) is
  // still served once the thread runs again.
  void attemptDeadlineStartsWithTheEventLoop() {
    server.route("GET", "/late", FakeHttpServer::text(200, "served"));
    NetworkRequest request = getRequest(server.url("/late"));
    // Scaled, as every limit is, in a slower build: served within the deadline once running.
    request.attemptTimeoutMs = 300 * TestEnvironment::kSlowdown;
    // The request is sent before the thread sleeps, and the server cannot answer during the sleep
    // because it needs this thread's event loop. Counted from here, a 300 ms deadline would be
    // long past after the 600 ms sleep.
    auto pending = sendAsync(request);
    // The held-up thread, not a wait for anything.
    QThread::msleep(600 * TestEnvironment::kSlowdown);
    // The wait is what first lets the loop run again. The deadline has to count from about this
    // point for the request to be served.
    QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 10000);
    QVERIFY2(!pending->result->error, qPrintable(pending->result->error->termination));
    QCOMPARE(pending->result->body, QByteArray("served"));
  }

  // Covers two effects of an active tunnel: each request gets a connection of its own, and
  // abortActiveRequests ends requests that depend on the route while it spares loopback ones.
  void routeSensitiveRequestsUseFreshConnectionsAndAbortOnRouteChange() {
    // 127.0.0.2 is the local machine but not a loopback name for the dispatcher.
    FakeHttpServer other(FakeHttpServer::Transport::Http);
    QVERIFY(other.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    other.route("GET", "/ok", FakeHttpServer::text(200, "x"));
    tunnelActive = true;

    // The second request goes out only after the first is finished. A connection kept alive would
    // then be idle and ready for reuse, so differing connection ids show that it was not kept.
    for (int i = 0; i < 2; ++i) {
      auto pending = sendAsync(getRequest(other.url("/ok")));
      QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);
      QVERIFY(!pending->result->error);
    }
    const QList<FakeHttpServer::Request> seen = other.requestsTo("/ok");
    QCOMPARE(seen.size(), 2);
    QVERIFY(seen[0].connectionId != seen[1].connectionId);
    QCOMPARE(seen[0].header("Connection").toLower(), QByteArray("close"));
    QCOMPARE(seen[1].header("Connection").toLower(), QByteArray("close"));

    FakeHttpServer::Response silent;
    silent.neverAnswer = true;
    other.route("GET", "/hang", silent);
    FakeHttpServer::Response slow = FakeHttpServer::text(200, "local");
    // Long enough for the local request to be still open when the abort comes; an instant answer
    // would prove nothing about its being spared.
    slow.delayMs = 300;
    server.route("GET", "/slow", slow);
    auto a = sendAsync(getRequest(other.url("/hang")));
    auto b = sendAsync(getRequest(other.url("/hang")));
    auto local = sendAsync(getRequest(server.url("/slow")));
    // Waits until the server has seen both requests. Aborting earlier could hit them before they
    // had left, which is another case from the one meant here.
    QTRY_COMPARE_WITH_TIMEOUT(other.requestsTo("/hang").size(), 2, 5000);
    NetworkHandler::instance()->abortActiveRequests();
    QTRY_VERIFY_WITH_TIMEOUT(a->done() && b->done() && local->done(), 5000);
    for (const auto& aborted : {a, b}) {
      QVERIFY(aborted->result->error);
      QCOMPARE(aborted->result->error->qtErrorCode, 5);
      // The reason given to the caller is the route change, so it can be told from a timeout that
      // carries the same Qt code.
      QCOMPARE(aborted->result->error->termination, QStringLiteral("route_changed"));
    }
    QVERIFY(!local->result->error);
    QCOMPARE(local->result->body, QByteArray("local"));
    // Loopback requests also go without connection reuse while the route is sensitive.
    QCOMPARE(server.requestsTo("/slow").value(0).header("Connection").toLower(),
             QByteArray("close"));
  }

  void expiredRecoveryDeadlineIsCleared() {
    NetworkTestLog log;
    // One millisecond in the past is enough to count as expired.
    routeRecoveryUntilMs = QDateTime::currentMSecsSinceEpoch() - 1;
    server.route("GET", "/ok", FakeHttpServer::text(200, "hello"));
    auto pending = sendAsync(getRequest(server.url("/ok")));
    QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);
    // Sending a request does more than ignore the stale time: it writes 0 back to the shared
    // value, so later requests find no recovery pending.
    QCOMPARE(routeRecoveryUntilMs.load(), 0);
    QCOMPARE(log.requestRecords(pending->result->requestId).value(0)["routeRecovery"].toBool(),
             false);
    // Uses the last request to this path because earlier tests also asked for it and the log is
    // not cleared here. With no tunnel and no recovery the connection may be kept, so the header
    // is either absent or something other than "close".
    QVERIFY(!server.requestsTo("/ok").last().hasHeader("Connection") ||
            server.requestsTo("/ok").last().header("Connection").toLower() != "close");
  }

  // QTest pairs this with the _data function of the same name below, once per row. The redirect
  // stays within one origin, so the body it carries does not get it refused.
  void uploadIsResentOnlyAfter307Or308() {
    QFETCH(int, status);
    QFETCH(bool, resentWithBody);
    server.clearLog();
    FakeHttpServer::Response redirect = FakeHttpServer::text(status, "");
    // A relative Location, to be resolved against the URL of the request that was answered.
    redirect.header("Location", "/target");
    server.route("POST", "/start", redirect);
    // An empty method makes the route answer whatever method arrives. That is needed because the
    // test wants to see whether the second request is a POST or a GET.
    server.route("", "/target", FakeHttpServer::text(200, "done"));
    NetworkRequest request = postRequest(server.url("/start"));
    request.body = "payload";
    request.contentType = "text/plain";
    auto pending = sendAsync(request);
    QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);
    QVERIFY2(!pending->result->error, pending->result->error ? pending->result->error->what() : "");
    const QList<FakeHttpServer::Request> targets = server.requestsTo("/target");
    QCOMPARE(targets.size(), 1);
    // After 307 and 308 the method and body are kept. After 302 and 303 the follow-up is a GET,
    // and the body must then be gone as well.
    QCOMPARE(targets[0].method, resentWithBody ? QByteArray("POST") : QByteArray("GET"));
    QCOMPARE(targets[0].body, resentWithBody ? QByteArray("payload") : QByteArray());
  }
  void uploadIsResentOnlyAfter307Or308_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("resentWithBody");
    QTest::newRow("307") << 307 << true;
    QTest::newRow("308") << 308 << true;
    QTest::newRow("302") << 302 << false;
    QTest::newRow("303") << 303 << false;
  }

  // After one 307 the body goes once more; a second redirect that would send it again ends the
  // attempt instead.
  void bodyGoesOnceMoreAtMost() {
    // Sets up the chain /once, /again, /last. The first step is a 307 and may repeat the body; the
    // second is a 308 and would need it a third time. /last would answer 200, so if it were
    // reached the request would succeed and the error check would fail.
    server.clearLog();
    FakeHttpServer::Response first = FakeHttpServer::text(307, "");
    first.header("Location", "/again");
    FakeHttpServer::Response second = FakeHttpServer::text(308, "");
    second.header("Location", "/last");
    server.route("POST", "/once", first);
    server.route("POST", "/again", second);
    server.route("POST", "/last", FakeHttpServer::text(200, "done"));
    NetworkRequest request = postRequest(server.url("/once"));
    request.body = "payload";
    auto pending = sendAsync(request);
    QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);
    QVERIFY(pending->result->error);
    QCOMPARE(server.requestsTo("/once").size(), 1);
    QCOMPARE(server.requestsTo("/again").size(), 1);
    QCOMPARE(server.requestsTo("/again")[0].body, QByteArray("payload"));
    // The attempt has to stop before anything is sent to the third address, not after its answer
    // is in.
    QVERIFY(server.requestsTo("/last").isEmpty());
  }

  // Which requests hold something for their own server alone: the program's own requests by
  // their builders, and the rule's edges.
  void secretRule_data() {
    // The rows mark out the rule. Accept, Accept-Encoding, Cache-Control and User-Agent do not
    // make a request secret, any other header does, and so do user name and password in the URL. A
    // POST without a body is not secret. No request is sent: the test calls carriesSecret
    // directly.
    QTest::addColumn<NetworkRequest>("request");
    QTest::addColumn<bool>("secret");
    const QUrl panel(QStringLiteral("https://panel.example/v1/x"));
    NetworkRequest document = getRequest(panel);
    document.rawHeaders = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
    NetworkRequest installer = getRequest(panel);
    installer.rawHeaders = {{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}};
    // A token in the query does not count as a secret under this rule, so such a request may be
    // redirected to another origin.
    NetworkRequest content = getRequest(QUrl(QStringLiteral("https://h/api/subscribe?token=t")));
    content.rawHeaders = {{"User-Agent", "Tavlo"}};
    NetworkRequest cookie = getRequest(panel);
    // Written in lower case and not an authorization header: the rule works from the headers it
    // knows to be harmless, so an unlisted one counts as secret.
    cookie.rawHeaders = {{"cookie", "session=1"}};
    QTest::newRow("site configuration") << AuthRequests::siteConfig() << false;
    QTest::newRow("version document") << document << false;
    QTest::newRow("installer signature") << installer << false;
    QTest::newRow("subscription content") << content << false;
    QTest::newRow("bodiless POST") << postRequest(panel) << false;
    QTest::newRow("sign-in") << AuthRequests::emailLogin("a@example.com", "pw") << true;
    QTest::newRow("catalogue") << StoreRequests::catalog("token") << true;
    QTest::newRow("announcements") << announcementListRequest(1, 10, false, "token") << true;
    QTest::newRow("log upload identity")
        << makeLogUploadRequest("https://h/up", {}, {{}, "a@example.com"}) << true;
    QTest::newRow("any other header") << cookie << true;
    QTest::newRow("credentials in the URL")
        << getRequest(QUrl(QStringLiteral("https://u:p@h/"))) << true;
  }
  void secretRule() {
    QFETCH(NetworkRequest, request);
    QFETCH(bool, secret);
    QCOMPARE(carriesSecret(request), secret);
  }

  void originOfAUrl_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("origin");
    QTest::newRow("default https port") << "https://Panel.Example/x?y"
                                        << "https://panel.example:443";
    QTest::newRow("default http port") << "http://h"
                                       << "http://h:80";
    QTest::newRow("IPv6 with a port") << "https://[::1]:8443/"
                                      << "https://[::1]:8443";
    QTest::newRow("relative") << "/v1/x"
                              << "";
  }
  void originOfAUrl() {
    QFETCH(QString, url);
    QFETCH(QString, origin);
    QCOMPARE(requestOrigin(QUrl(url)), origin);
  }

  // A request that carries a secret follows a redirect only within its origin; a redirect
  // elsewhere ends the attempt before anything reaches the other origin, as an answer the program
  // cannot use (the request has reached its server), with one record that names both origins and
  // nothing else of the target.
  void redirectOfASecretStaysInItsOrigin_data() {
    // Each row is one request and one redirect. A secret sits either in the named header or in the
    // body; rows with neither show that ordinary requests may still change origin.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("secretHeader");  // carries kSecret; empty: none
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("target");  // "same", or another "host", "port" or "scheme"
    QTest::addColumn<bool>("followed");
    // Reached first through a 307 within the origin, which the dispatcher follows itself.
    QTest::addColumn<bool>("viaOwnHop");
    const QByteArray login = "password=" + kSecret;
    // "host" leads to the same server under the name localhost, so the address reached would be
    // the same. It is refused all the same because origins are compared by name.
    QTest::newRow("password, 307 to another host")
        << QByteArray("POST") << QByteArray() << login << 307 << "host" << false << false;
    QTest::newRow("password, 308 to another port")
        << QByteArray("POST") << QByteArray() << login << 308 << "port" << false << false;
    // A 303 would be followed by a GET without the password, and is still refused. What counts is
    // the request that was made, not what the next one would contain.
    QTest::newRow("password, 303 to another host")
        << QByteArray("POST") << QByteArray() << login << 303 << "host" << false << false;
    QTest::newRow("token, 302 to another host") << QByteArray("GET") << QByteArray("Authorization")
                                                << QByteArray() << 302 << "host" << false << false;
    // Host and port number stay the same here and only the scheme changes, which is enough to make
    // another origin.
    QTest::newRow("token, 301 to http") << QByteArray("GET") << QByteArray("Authorization")
                                        << QByteArray() << 301 << "scheme" << false << false;
    QTest::newRow("log upload identity, 302 to another port")
        << QByteArray("PUT") << QByteArray("X-Auth-Email") << QByteArray() << 302 << "port"
        << false << false;
    QTest::newRow("token, 302 within the origin")
        << QByteArray("GET") << QByteArray("Authorization") << QByteArray() << 302 << "same"
        << true << false;
    QTest::newRow("password, 308 within the origin")
        << QByteArray("POST") << QByteArray() << login << 308 << "same" << true << false;
    // Same redirect as in the refused token row, but with nothing to protect, so it must be
    // followed.
    QTest::newRow("no secret, 302 to another host")
        << QByteArray("GET") << QByteArray() << QByteArray() << 302 << "host" << true << false;
    QTest::newRow("no secret, 301 to another port")
        << QByteArray("GET") << QByteArray() << QByteArray() << 301 << "port" << true << false;
    // The second hop is a request the dispatcher makes on its own behalf. It must be guarded like
    // the first, or one redirect within the origin would open the way to any other.
    QTest::newRow("password, 307 within the origin, then 302 to another host")
        << QByteArray("POST") << QByteArray() << login << 302 << "host" << false << true;
  }

  void redirectOfASecretStaysInItsOrigin() {
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, secretHeader);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, target);
    QFETCH(bool, followed);
    QFETCH(bool, viaOwnHop);
    // The rows share their paths, so both logs are emptied for the size checks to count this row
    // alone.
    server.clearLog();
    otherServer.clearLog();
    // "same" and "host" both end at the first server, "port" at the second. The last case,
    // "scheme", names the first server's port with plain http.
    const QString targetOrigin =
        target == "same"   ? server.origin()
        : target == "host" ? QStringLiteral("https://localhost:%1").arg(server.serverPort())
        : target == "port" ? otherServer.origin()
                           : QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    FakeHttpServer::Response redirect = FakeHttpServer::text(status, "");
    // The query is a marker: "collect" appears nowhere else in the exchange, so finding it in a
    // log line would show that more than the target's origin had been written.
    redirect.header("Location", targetOrigin.toUtf8() + "/elsewhere?collect=1");
    FakeHttpServer::Response hop = FakeHttpServer::text(307, "");
    hop.header("Location", "/hop");
    server.route("", "/guarded", viaOwnHop ? hop : redirect);
    server.route("", "/hop", redirect);
    // Either server can be the landing place, so both would answer. A redirect wrongly followed
    // over https then arrives and is counted, instead of failing for some other reason.
    for (FakeHttpServer* landing : {&server, &otherServer}) {
      landing->route("", "/elsewhere", FakeHttpServer::text(200, "landed"));
    }
    NetworkRequest request = getRequest(server.url("/guarded"));
    request.method = method;
    request.body = body;
    if (!secretHeader.isEmpty()) request.rawHeaders[secretHeader] = kSecret;
    // Created right before sending, so the records read below belong to this request and its hops
    // only.
    NetworkTestLog log;
    auto pending = sendAsync(request);
    QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);
    const NetworkResult& result = *pending->result;
    const QList<FakeHttpServer::Request> landed =
        server.requestsTo("/elsewhere") + otherServer.requestsTo("/elsewhere");
    QCOMPARE(server.requestsTo("/guarded").size(), 1);

    if (followed) {
      QVERIFY2(!result.error, result.error ? result.error->what() : "");
      QCOMPARE(result.body, QByteArray("landed"));
      QCOMPARE(landed.size(), 1);
      QCOMPARE(landed[0].header("Host"), QUrl(targetOrigin).authority().toUtf8());
      if (!secretHeader.isEmpty()) QCOMPARE(landed[0].header(secretHeader), kSecret);
      if (!body.isEmpty()) {
        // The body went once more, in a request of the dispatcher's own that names the first.
        QCOMPARE(landed[0].body, body);
        const QList<QJsonObject> finished = log.records("RequestDiagnostic", "request_finished");
        QCOMPARE(finished.size(), 2);
        QCOMPARE(finished[0]["termination"].toString(), QStringLiteral("redirect_followed"));
        // The result carries the id of the last hop. Its start record points back through
        // redirectOf to the first request, so the two can be joined when reading the log.
        const QJsonObject hop = log.requestRecords(result.requestId).value(0);
        QCOMPARE(hop["redirectOf"].toString(), finished[0]["requestId"].toString());
        // Both hops name the attempt's one deadline, not what was left of it.
        for (const QJsonObject& start : log.records("RequestDiagnostic", "request_start"))
          QCOMPARE(start["attemptTimeoutMs"].toInt(), kDefaultAttemptDeadlineMs);
      }
      return;
    }
    // The core of the test: neither server saw a request at the target, under any method and with
    // or without the secret.
    QVERIFY(landed.isEmpty());
    if (viaOwnHop) {
      const QList<FakeHttpServer::Request> hops = server.requestsTo("/hop");
      QCOMPARE(hops.size(), 1);
      // The hop within the origin did receive the full body, so the refusal came at the second
      // redirect and not at the first.
      QCOMPARE(hops[0].body, body);
      const QList<QJsonObject> finished = log.records("RequestDiagnostic", "request_finished");
      QCOMPARE(finished.size(), 2);
      QCOMPARE(finished[0]["termination"].toString(), QStringLiteral("redirect_followed"));
      QCOMPARE(log.requestRecords(result.requestId).value(0)["redirectOf"].toString(),
               finished[0]["requestId"].toString());
    }
    QVERIFY(result.error);
    const NetworkError& error = *result.error;
    QCOMPARE(error.termination, QStringLiteral("cross_origin_redirect"));
    QCOMPARE(error.qtErrorCode, int(QNetworkReply::InsecureRedirectError));
    // The server did answer, with a 3xx status, but that status is not passed on. The caller gets
    // 0 and has to look at the termination instead.
    QCOMPARE(error.httpStatus, 0);
    QCOMPARE(result.httpStatus, 0);
    // The server answered: the request may have had its effect there.
    QVERIFY(result.requestSent);
    QCOMPARE(userErrorMessage(error), QStringLiteral("Redirect to another origin refused"));
    const QJsonObject finished = log.requestRecords(result.requestId).value(1);
    QCOMPARE(finished["event"].toString(), QStringLiteral("request_finished"));
    QCOMPARE(finished["termination"].toString(), QStringLiteral("cross_origin_redirect"));
    QCOMPARE(finished["origin"].toString(), server.origin());
    // The record names the target by origin alone, enough to diagnose a misplaced redirect without
    // its path or query.
    QCOMPARE(finished["redirectOrigin"].toString(), targetOrigin);
    // Goes through every captured line, not just the finish record, since a secret could equally
    // slip into a start record or a plain message.
    for (const QString& line : log.lines) {
      QVERIFY2(!line.contains(QString::fromUtf8(kSecret)) && !line.contains("collect"),
               qPrintable(line));
    }
  }

  // Sends four shapes of request to one route that accepts any method, and checks what goes over
  // the wire for each.
  void operationsByMethod() {
    server.clearLog();
    server.route("", "/m", FakeHttpServer::text(200, ""));
    NetworkRequest post = postRequest(server.url("/m"));
    NetworkRequest del = getRequest(server.url("/m"));
    del.method = "DELETE";
    NetworkRequest headWithBody = getRequest(server.url("/m"));
    headWithBody.method = "GET";
    // A GET may carry a body too; it has to arrive with the method unchanged.
    headWithBody.body = "q";
    NetworkRequest withHeaders = getRequest(server.url("/m"));
    withHeaders.contentType = "application/json";
    // Gives Content-Type twice, here and in contentType. The raw header must win, as the last
    // check confirms.
    withHeaders.rawHeaders = {{"X-B", "2"}, {"Content-Type", "text/x-override"}};
    // Each request is finished before the next is sent, so the order in the server's log matches
    // this list and seen[0] to seen[3] can be read by position.
    for (const NetworkRequest& request : {post, del, headWithBody, withHeaders}) {
      auto pending = sendAsync(request);
      QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);
      QVERIFY(!pending->result->error);
    }
    const QList<FakeHttpServer::Request> seen = server.requestsTo("/m");
    QCOMPARE(seen.size(), 4);
    QCOMPARE(seen[0].method, QByteArray("POST"));
    // A POST without a body states a length of 0 instead of leaving the header out, and so does
    // the DELETE below. No Content-Type is made up for it either.
    QCOMPARE(seen[0].header("Content-Length"), QByteArray("0"));
    QVERIFY(!seen[0].hasHeader("Content-Type"));
    QCOMPARE(seen[1].method, QByteArray("DELETE"));
    QCOMPARE(seen[1].header("Content-Length"), QByteArray("0"));
    QCOMPARE(seen[2].method, QByteArray("GET"));
    QCOMPARE(seen[2].body, QByteArray("q"));
    QCOMPARE(seen[3].header("X-B"), QByteArray("2"));
    QCOMPARE(seen[3].header("Content-Type"), QByteArray("text/x-override"));
  }

  // An empty message column means the text is not checked. An invalid backendCode means the key
  // must be missing from the details, not merely zero.
  void errorResultBuilding() {
    QFETCH(int, status);
    QFETCH(QByteArrayList, headers);
    QFETCH(QByteArray, body);
    QFETCH(int, retryAfter);
    QFETCH(QString, message);
    QFETCH(QString, summary);
    QFETCH(QVariant, backendCode);

    FakeHttpServer::Response response = FakeHttpServer::text(status, body);
    // Drops the headers the helper set, so each row's list decides alone whether there is a
    // Retry-After or a Date.
    response.headers.clear();
    for (const QByteArray& header : headers) {
      // Splits at the first colon only, as HTTP dates contain more of them: "Date: Wed, 21 Oct
      // 2015 07:28:00 GMT" gives the name "Date" and keeps the time whole.
      const qsizetype colon = header.indexOf(':');
      response.header(header.left(colon), header.mid(colon + 1).trimmed());
    }
    server.route("GET", "/err", response);
    // The same answer with and without a body bound: a bounded request takes the error body out
    // of the reply as it arrives, and reads it from there.
    for (const qint64 bound : {qint64(0), qint64(1024 * 1024)}) {
      NetworkRequest request = getRequest(server.url("/err"));
      request.maxBodyBytes = bound;
      auto pending = sendAsync(request);
      QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);
      const NetworkResult& result = *pending->result;
      QVERIFY(result.error);
      // The error body never reaches the caller as a result body. Only its size, the fact that it
      // was left out and a one-word summary appear in the details.
      QVERIFY(result.body.isEmpty());
      QCOMPARE(result.httpStatus, status);
      QCOMPARE(result.error->httpStatus, status);
      QCOMPARE(result.error->retryAfterSeconds, retryAfter);
      if (!message.isEmpty()) {
        QCOMPARE(QString::fromUtf8(result.error->message), message);
      }
      QCOMPARE(result.error->details["bodySummaryReason"].toString(), summary);
      QCOMPARE(result.error->details["responseBodyBytes"].toInteger(), body.size());
      QCOMPARE(result.error->details["responseBodyOmitted"].toBool(), !body.isEmpty());
      QCOMPARE(result.error->details["requestId"].toString(), result.requestId);
      // Empty for an answer with an error status, though the log record for such an answer says
      // http_error. A caller tells these cases by httpStatus.
      QCOMPARE(result.error->termination, QString());
      if (backendCode.isValid()) {
        QCOMPARE(result.error->details["backendCode"].toInt(), backendCode.toInt());
        QCOMPARE(result.error->details["errorMessageSource"].toString(),
                 QStringLiteral("backend_msg"));
      } else {
        QVERIFY(!result.error->details.contains("backendCode"));
      }
    }
  }
  // Rows fall into two groups: how Retry-After becomes seconds, from 0 up to a ceiling of 3600,
  // and how the body is summed up.
  void errorResultBuilding_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArrayList>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("retryAfter");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QVariant>("backendCode");
    const QByteArray slowDown = jsonText("{'code':1001,'msg':'slow down'}");
    QTest::newRow("429 seconds and backend msg")
        << 429 << QByteArrayList{"Retry-After: 120"} << slowDown << 120 << "slow down"
        << "json_message" << QVariant(1001);
    // Honoured up to an hour, however far the server asks.
    QTest::newRow("retry-after beyond the ceiling")
        << 429 << QByteArrayList{"Retry-After:  99999999999 "} << QByteArray() << 3600 << ""
        << "empty_body" << QVariant();
    QTest::newRow("retry-after an hour")
        << 429 << QByteArrayList{"Retry-After: 3600"} << QByteArray() << 3600 << ""
        << "empty_body" << QVariant();
    // Measured against the Date header the wait would be more than 67 years. The ceiling applies
    // to dates as it does to plain numbers, so the result is 3600.
    QTest::newRow("http-date years ahead")
        << 503
        << QByteArrayList{"Date: Wed, 21 Oct 2015 07:28:00 GMT",
                          "Retry-After: Fri, 01 Jan 2083 00:00:00 GMT"}
        << QByteArray() << 3600 << ""
        << "empty_body" << QVariant();
    // The wait is the distance between the server's own two times, 07:29:30 minus 07:28:00, which
    // is 90 s. The local clock plays no part, so a wrong one on either side does no harm.
    QTest::newRow("http-date against Date header")
        << 503
        << QByteArrayList{"Date: Wed, 21 Oct 2015 07:28:00 GMT",
                          "Retry-After: Wed, 21 Oct 2015 07:29:30 GMT"}
        << QByteArray("busy") << 90 << ""
        << "non_json" << QVariant();
    // The date lies 60 s before the server's own time. The result is 0, never a negative wait.
    QTest::newRow("http-date before Date header")
        << 503
        << QByteArrayList{"Date: Wed, 21 Oct 2015 07:28:00 GMT",
                          "Retry-After: Wed, 21 Oct 2015 07:27:00 GMT"}
        << QByteArray() << 0 << ""
        << "empty_body" << QVariant();
    // Not a usable count of seconds, so it comes out as 0, the same as having no header.
    QTest::newRow("negative number")
        << 429 << QByteArrayList{"Retry-After: -5"} << QByteArray() << 0 << ""
        << "empty_body" << QVariant();
    // A message of blanks counts as no message, and a code given as text is not taken as a number,
    // so backendCode stays out of the details.
    QTest::newRow("blank msg, code as text")
        << 400 << QByteArrayList{} << QByteArray(jsonText("{'code':'7','msg':'  '}")) << 0 << ""
        << "json_without_message" << QVariant();
    QTest::newRow("array body") << 404 << QByteArrayList{} << QByteArray("[1,2]") << 0 << ""
                                << "json_without_message" << QVariant();
    // One byte over the limit of 65536. The body is not examined at all, yet its full size of
    // 65537 is still reported.
    QTest::newRow("too large") << 500 << QByteArrayList{} << QByteArray(65537, 'x') << 0 << ""
                               << "body_too_large" << QVariant();
    // Exactly at the limit the body is still examined, and found not to be JSON. Together with the
    // row above this pins the comparison down to the byte.
    QTest::newRow("at the limit") << 500 << QByteArrayList{} << QByteArray(65536, 'x') << 0 << ""
                                  << "non_json" << QVariant();
  }

  void retryAfterDateWithoutDateHeaderRoundsUp() {
    // 90.5 s ahead of now, whole seconds on the wire: between 90 and 91 after rounding up.
    const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(91);
    // The C locale keeps day and month names in English, as the HTTP date format demands, whatever
    // the machine's language. Fractions of a second are lost here: at 12:00:00.5 the target is
    // 12:01:31.5 and the text says 12:01:31.
    const QByteArray value =
        QLocale::c().toString(at, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1();
    FakeHttpServer::Response response = FakeHttpServer::text(429, "");
    response.header("Retry-After", value);
    server.route("GET", "/date", response);
    auto pending = sendAsync(getRequest(server.url("/date")));
    QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);
    // With no Date header the local clock is the reference, and it moves on while the request
    // travels. The lower bound of 89 leaves room for that; 91 is the most that rounding up can
    // give.
    QVERIFY(pending->result->error->retryAfterSeconds >= 89);
    QVERIFY(pending->result->error->retryAfterSeconds <= 91);
  }

  // requestSent tells a caller whether the server may already have acted. It is false when no
  // connection was made and true once the request may have reached the server, even though both
  // end in an error. DELETE is used because repeating it blindly matters.
  void requestSentRule() {
    // A port nobody listens on: connection refused.
    QTcpServer closed;
    // Listening first makes the system pick a free port; closing again leaves a port number on
    // which, in all likelihood, nothing answers.
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    NetworkRequest del = getRequest(QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(port)));
    del.method = "DELETE";
    auto refused = sendAsync(del);
    QTRY_VERIFY_WITH_TIMEOUT(refused->done(), 5000);
    // 1 is QNetworkReply::ConnectionRefusedError.
    QCOMPARE(refused->result->error->qtErrorCode, 1);
    QVERIFY(!refused->result->requestSent);

    FakeHttpServer::Response drop;
    // The server takes the connection and closes it without an answer, so the client cannot know
    // whether the request had an effect.
    drop.dropConnection = true;
    server.route("", "/drop", drop);
    NetworkRequest dropDelete = getRequest(server.url("/drop"));
    dropDelete.method = "DELETE";
    auto closedDelete = sendAsync(dropDelete);
    QTRY_VERIFY_WITH_TIMEOUT(closedDelete->done(), 5000);
    // Closed by the remote host, or its resend refused by the single-attempt upload.
    const int code = closedDelete->result->error->qtErrorCode;
    // 2 is QNetworkReply::RemoteHostClosedError and 205 is ContentReSendError. Which of them comes
    // depends on whether Qt tries to send again after the close, so both are accepted.
    QVERIFY2(code == 2 || code == 205, qPrintable(QString::number(code)));
    QVERIFY(closedDelete->result->requestSent);
  }

  // The request outlives its consumer: it runs to its end and writes its finish record, but the
  // callback is not called.
  void destroyedContextDropsCallback() {
    NetworkTestLog log;
    FakeHttpServer::Response slow = FakeHttpServer::text(200, "late");
    slow.delayMs = 200;
    server.route("GET", "/late", slow);
    auto context = std::make_unique<QObject>();
    auto pending = sendAsync(getRequest(server.url("/late")), context.get());
    // Destroyed before the event loop has turned once, so the context is certainly gone when the
    // answer arrives 200 ms later.
    context.reset();
    // Waits for the finish record, since pending->done() must stay false and would never end the
    // wait.
    QTRY_VERIFY_WITH_TIMEOUT(!log.records("RequestDiagnostic", "request_finished").isEmpty(), 5000);
    QVERIFY(!pending->done());
    QCOMPARE(log.records("RequestDiagnostic", "request_finished").last()["consumerAlive"].toBool(),
             false);
  }

  // The blocking form returns the result on success and throws NetworkError on failure, so a
  // result that comes back needs no error check. It has to run an event loop inside, or the server
  // on this same thread could never answer.
  void sendBlockingReturnsOrThrows() {
    server.route("GET", "/ok", FakeHttpServer::text(200, "hello"));
    server.route("GET", "/missing", FakeHttpServer::text(404, "nope"));
    NetworkTestLog log;
    const NetworkResult ok =
        NetworkHandler::instance()->sendBlocking(getRequest(server.url("/ok")));
    QCOMPARE(ok.body, QByteArray("hello"));
    QCOMPARE(log.requestRecords(ok.requestId).value(0)["asynchronous"].toBool(), false);
    try {
      NetworkHandler::instance()->sendBlocking(getRequest(server.url("/missing")));
      // Reached only if nothing was thrown, which would mean the 404 had passed for a success.
      QFAIL("no exception");
    } catch (const NetworkError& error) {
      QCOMPARE(error.httpStatus, 404);
    }
  }

  // Ends the application's event loops, so it runs last.
  void sendBlockingInterrupted() {
    FakeHttpServer::Response silent;
    silent.neverAnswer = true;
    server.route("GET", "/forever", silent);
    // Fires inside the loop that sendBlocking runs. exit(0) ends the thread's event loops, that
    // one included, while the request is still open, and the call must then throw instead of
    // returning an empty result or waiting on.
    QTimer::singleShot(100, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    try {
      NetworkHandler::instance()->sendBlocking(getRequest(server.url("/forever")));
      QFAIL("no exception");
    } catch (const NetworkError& error) {
      // Again the code for a cancelled operation. The message tells an interrupted wait from a
      // timeout.
      QCOMPARE(error.qtErrorCode, 5);
      QCOMPARE(QByteArray(error.what()), QByteArray("Request interrupted"));
    }
  }

 private:
  // A distinctive text, so that finding it in a log line can only mean the secret was written
  // there.
  static inline const QByteArray kSecret = QByteArrayLiteral("secret-8341");
  FakeHttpServer server;
  // A second server on another port, needed wherever a redirect must lead to an origin that
  // differs in nothing but the port.
  FakeHttpServer otherServer;
};

// Provides main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestNetworkHandler)
#include "tst_networkHandler.moc"
