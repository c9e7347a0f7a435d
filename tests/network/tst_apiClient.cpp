// Remote configuration, failover, probing and the API front against loopback fake servers.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>

#include "app/appSettings.h"
#include "fakeHttpServer.h"
#include "network/apiClient.h"
#include "network/endpointPool.h"
#include "network/networkError.h"
#include "network/networkHandler.h"
#include "network/remoteConfig.h"
#include "network/replyLimits.h"
#include "networkTestLog.h"
#include "testEnvironment.h"

namespace {

// QSettings cannot be copied; the return works because the object is built directly in the caller.
// Each call yields a separate object, so it suits single reads and writes.
QSettings settings() { return appSettings(); }

// The outcome of one asynchronous send. The result stays empty until the completion callback runs,
// which lets tests tell "not finished" from "finished with an error".
struct Pending {
  std::optional<NetworkResult> result;
  bool done() const { return result.has_value(); }
};

// Starts a send and returns at once; the caller polls done() through a QTRY macro, which runs the
// event loop. The callback holds its own reference to the Pending, so an answer that arrives after
// a test has returned early still writes to live memory. An empty isActive leaves the call without
// a check for lost interest.
std::shared_ptr<Pending> apiSend(const QByteArray& method, const QString& url,
                                 ApiClient::IsActive isActive = {}) {
  NetworkRequest request;
  request.method = method;
  request.url = QUrl(url);
  auto pending = std::make_shared<Pending>();
  ApiClient::send(
      request, nullptr, [pending](const NetworkResult& r) { pending->result = r; },
      std::move(isActive));
  return pending;
}

// A fresh configuration holder whose API pool lists the given servers, the first preferred.
void useApiServers(const QList<FakeHttpServer*>& servers, bool preferFirst) {
  // Removing a QSettings key also removes the keys below it, such as
  // network/preferred/configDomains, so an endpoint remembered by an earlier test cannot steer
  // this one.
  settings().remove(QStringLiteral("network/preferred"));
  // The reset has to precede the pool setup, because the endpoints belong to the instance fetched
  // afterwards.
  RemoteConfig::resetInstanceForTesting({});
  QStringList endpoints;
  for (FakeHttpServer* server : servers) {
    endpoints.append(server->hostPort());
  }
  RemoteConfig::instance()->apiDomains().setEndpoints(endpoints);
  // With several servers and no preference, a request is preceded by a probe of the servers, which
  // adds to their request logs. Tests that assert an untouched second server therefore pass true.
  // The list must not be empty then, since first() needs an element.
  if (preferFirst) {
    RemoteConfig::instance()->apiDomains().prefer(endpoints.first());
  }
}

}  // namespace

// Qt Test runs the private slots in declaration order, with initTestCase once and init before each
// test function or data row. The three servers and the RemoteConfig singleton are shared, so each
// network test installs its own routes and configuration before sending. Client, servers and
// assertions share one event loop: the QTRY macros and the blocking sends are what let the servers
// answer.
class TestApiClient : public QObject {
  Q_OBJECT

 private slots:
  // The names are set before any test opens settings, so storage derived from them belongs to this
  // test program. A failed QVERIFY here makes Qt Test skip the test functions, so none of them
  // runs with a server that is not listening.
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("TavloTest"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_apiClient"));
    TestEnvironment::trustDevelopmentCa();
    for (auto& server : servers) {
      server = std::make_unique<FakeHttpServer>();
      QVERIFY(server->listen());
    }
  }
  // The servers outlive the individual tests, so request counts such as "exactly one" hold only if
  // the log starts empty each time.
  void init() {
    for (auto& server : servers) {
      server->clearLog();
    }
  }

  // Passes only in a build configured with this single loopback host; the list is compared whole,
  // so an additional host fails too.
  void builtInHostsComeFromTheBuild() {
    QCOMPARE(RemoteConfig::builtInConfigHosts(), QStringList{QStringLiteral("127.0.0.1:18443")});
  }

  void refreshFillsPoolsAndRemovesLegacyKeys() {
    FakeHttpServer& config = *servers[0];
    const QString api = servers[1]->hostPort();
    config.route("GET", "/tavlo.json",
                 FakeHttpServer::json(
                     200, jsonText(QStringLiteral("{'api_domains':['%1'], 'log_upload_url': "
                                                  "'https://%1/up'}")
                                       .arg(api))));
    // Old keys are planted with a dummy value before the load, so their absence afterwards shows
    // that they were removed and not merely never written.
    for (const char* key : {"network/remoteConfig", "network/remoteConfigPath",
                            "network/preferredApiHost", "subscriptionPresentation/cache"}) {
      settings().setValue(QLatin1String(key), 1);
    }
    settings().sync();
    NetworkTestLog log;
    RemoteConfig::resetInstanceForTesting({config.hostPort()});
    RemoteConfig* remote = RemoteConfig::instance();
    QSignalSpyLike waiting;
    remote->ensureLoaded(nullptr, [&waiting] { ++waiting.count; });
    remote->refresh();  // in flight already: sends nothing more
    QTRY_VERIFY_WITH_TIMEOUT(remote->isLoaded(), 5000);
    // The refresh() call during the running fetch neither ran the waiter a second time nor caused
    // a second download.
    QCOMPARE(waiting.count, 1);
    QCOMPARE(config.requestsTo("/tavlo.json").size(), 1);
    QCOMPARE(remote->apiDomains().endpoints(), QStringList{api});
    QCOMPARE(remote->logUploadUrls().endpoints(), QStringList{"https://" + api + "/up"});
    // What is remembered between runs is the fingerprint of the configuration host that answered,
    // not its address.
    QCOMPARE(settings().value("network/preferred/configDomains").toString(),
             EndpointPool::fingerprint(config.hostPort()));
    const QList<FakeHttpServer::Request> fetched = config.requestsTo("/tavlo.json");
    QVERIFY(log.contains(QStringLiteral("[Network][RemoteConfig]: applied, requestId=")));
    // Only the configuration fetch has been sent since the log was attached, so the last start
    // record belongs to it. Its id must reappear in the "applied" line, which ties the two records
    // together.
    const QJsonObject start = log.records("RequestDiagnostic", "request_start").last();
    QVERIFY(log.contains("[Network][RemoteConfig]: applied, requestId=" +
                         start["requestId"].toString()));
    QCOMPARE(start["attemptTimeoutMs"].toInt(), 10000);
    QSettings after = settings();
    for (const char* key :
         {"network/remoteConfig", "network/remoteConfigPath", "network/preferredApiHost"}) {
      QVERIFY2(!after.contains(QLatin1String(key)), key);
    }
    // The whole group has to be gone, not just its cache key: childGroups() lists a group as long
    // as one key remains in it.
    QVERIFY(after.childGroups().indexOf("subscriptionPresentation") < 0);
    // Loaded: later waits run at once.
    bool ran = false;
    remote->ensureLoaded(nullptr, [&ran] { ran = true; });
    QVERIFY(ran);
  }

  // The reply has status 200 and is well-formed JSON, so it is the content of api_domains that
  // makes the refresh fail. A configuration that is refused must still release its waiters, or
  // requests held back for it would hang.
  void refreshFailureRunsWaitersAndKeepsPools() {
    FakeHttpServer& config = *servers[0];
    config.route("GET", "/tavlo.json",
                 FakeHttpServer::json(200, jsonText("{'api_domains':['https://x']}")));
    NetworkTestLog log;
    RemoteConfig::resetInstanceForTesting({config.hostPort()});
    RemoteConfig* remote = RemoteConfig::instance();
    QStringList order;
    auto gone = std::make_unique<QObject>();
    remote->ensureLoaded(nullptr, [&order] { order << "first"; });
    // This waiter is bound to a context object that is destroyed before the event loop gets to
    // run. Its callback must be dropped, while the waiters on either side still run in the order
    // they were added.
    remote->ensureLoaded(gone.get(), [&order] { order << "dropped"; });
    remote->ensureLoaded(nullptr, [&order] { order << "second"; });
    gone.reset();
    QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList{"first", "second"}), 5000);
    QVERIFY(!remote->isLoaded());
    QVERIFY(log.contains(QStringLiteral("[Network][RemoteConfig]: refresh failed, requestId=")));
    // The host did answer, yet an unusable configuration counts against it just as a failed
    // connection would.
    QVERIFY(remote->configDomains().hasFailureMark(config.hostPort()));
    // Within 30 s of a failed refresh callers go ahead at once, without a new request.
    bool ran = false;
    remote->ensureLoaded(nullptr, [&ran] { ran = true; });
    QVERIFY(ran);
    QCOMPARE(config.requestsTo("/tavlo.json").size(), 1);
  }

  // The same 503 is handled differently by method: a GET moves on to the second server, a POST
  // ends with the first answer.
  void getFailsOverAndPrefersTheAnsweringEndpoint() {
    FakeHttpServer& first = *servers[0];
    FakeHttpServer& second = *servers[1];
    // The empty method lets one route serve both the GET and the later POST.
    first.route("", "/v1/x", FakeHttpServer::json(503, "{}"));
    second.route("", "/v1/x", FakeHttpServer::json(200, jsonText("{'msg':'success'}")));
    useApiServers({&first, &second}, true);
    NetworkTestLog log;

    auto get = apiSend("GET", "/v1/x");
    QTRY_VERIFY_WITH_TIMEOUT(get->done(), 5000);
    QVERIFY(!get->result->error);
    const QList<QJsonObject> failovers = log.records("ApiClient", "api_failover");
    QCOMPARE(failovers.size(), 1);
    QCOMPARE(failovers[0]["endpoint"].toString(), first.hostPort());
    QCOMPARE(failovers[0]["httpStatus"].toInt(), 503);
    QCOMPARE(failovers[0]["round"].toInt(), 1);
    // The endpoint that answered takes over the preference, so the next request starts there
    // instead of repeating the failover.
    QCOMPARE(RemoteConfig::instance()->apiDomains().preferred(), second.hostPort());
    QCOMPARE(second.requestsTo("/v1/x").value(0).method, QByteArray("GET"));

    // A POST whose 503 was received may have had an effect: no second endpoint.
    RemoteConfig::instance()->apiDomains().prefer(first.hostPort());
    // The GET has already reached the second server, so its log is emptied; the later check for no
    // requests then speaks of the POST alone.
    second.clearLog();
    // The .invalid domain is reserved and never resolves, so a received 503 shows that the host in
    // the URL was replaced by the endpoint.
    auto post = apiSend("POST", "https://placeholder.invalid/v1/x");
    QTRY_VERIFY_WITH_TIMEOUT(post->done(), 5000);
    QCOMPARE(post->result->httpStatus, 503);
    QCOMPARE(log.records("ApiClient", "api_request_failed").size(), 1);
    QCOMPARE(log.records("ApiClient", "api_request_failed")[0]["requestSent"].toBool(), true);
    QVERIFY(second.requests().isEmpty());
    QVERIFY(RemoteConfig::instance()->apiDomains().hasFailureMark(first.hostPort()));
  }

  // A request redirected out of its origin: refused before anything reaches the other origin.
  // The redirecting endpoint has had the whole request and answered it, so the request counts
  // as sent: a GET goes on to the next endpoint, a POST (a sign-in, a purchase) is not sent again.
  void redirectOutOfTheOriginIsAnAnswer_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("status");
    // Number of requests expected at the second server; zero also selects the branch that checks
    // for a final error.
    QTest::addColumn<int>("secondReached");
    QTest::newRow("POST, 303") << QByteArray("POST") << 303 << 0;
    QTest::newRow("POST, 307") << QByteArray("POST") << 307 << 0;
    QTest::newRow("GET with a token, 302") << QByteArray("GET") << 302 << 1;
  }
  void redirectOutOfTheOriginIsAnAnswer() {
    QFETCH(QByteArray, method);
    QFETCH(int, status);
    QFETCH(int, secondReached);
    FakeHttpServer& first = *servers[0];
    FakeHttpServer& second = *servers[1];
    // The target is the same listener under another name: localhost differs from the host in
    // hostPort(), and a different host means a different origin even with the same port. Had the
    // redirect been followed, the first server itself would have logged a second request.
    FakeHttpServer::Response redirect = FakeHttpServer::text(status, "");
    redirect.header(
        "Location",
        QStringLiteral("https://localhost:%1/v1/order").arg(first.serverPort()).toUtf8());
    first.route("", "/v1/order", redirect);
    second.route("", "/v1/order", FakeHttpServer::json(200, jsonText("{'msg':'success'}")));
    useApiServers({&first, &second}, true);
    NetworkTestLog log;
    NetworkRequest request;
    request.method = method;
    request.url = QUrl(QStringLiteral("/v1/order"));
    if (method == "POST") {
      request.body = "plan=1";
    } else {
      request.rawHeaders["Authorization"] = "token";
    }
    auto pending = std::make_shared<Pending>();
    ApiClient::send(request, nullptr, [pending](const NetworkResult& r) { pending->result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(pending->done(), 5000);

    const QList<FakeHttpServer::Request> atFirst = first.requestsTo("/v1/order");
    QCOMPARE(atFirst.size(), 1);
    // The one logged request carries the endpoint's own Host, so it is the original request and
    // not the redirected one.
    QCOMPARE(atFirst[0].header("Host"), first.hostPort().toUtf8());
    QCOMPARE(second.requestsTo("/v1/order").size(), secondReached);
    QVERIFY(RemoteConfig::instance()->apiDomains().hasFailureMark(first.hostPort()));
    // A request that moves on is recorded as a failover, one that ends here as a failed request;
    // both must name the first server and the redirect as the cause.
    const QString event = secondReached ? "api_failover" : "api_request_failed";
    const QList<QJsonObject> records = log.records("ApiClient", event);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0]["endpoint"].toString(), first.hostPort());
    QCOMPARE(records[0]["termination"].toString(), QStringLiteral("cross_origin_redirect"));
    QCOMPARE(records[0]["requestSent"].toBool(), true);
    if (secondReached) {
      QVERIFY(!pending->result->error);
      QCOMPARE(RemoteConfig::instance()->apiDomains().preferred(), second.hostPort());
      return;
    }
    QVERIFY(log.records("ApiClient", "api_failover").isEmpty());
    QVERIFY(pending->result->requestSent);
    QVERIFY(pending->result->error);
    // The server answered: the user is not told that it could not be reached.
    QCOMPARE(userErrorMessage(*pending->result->error),
             QStringLiteral("Redirect to another origin refused"));
  }

  // The first server takes 50 ms to send its 503 while the failover window is 20 ms. When the
  // answer arrives the window has closed, so the call ends with that 503 although the second
  // server would have returned 200.
  void closedWindowEndsTheCallDespiteRemainingEndpoints() {
    servers[0]->route("", "/v1/w", FakeHttpServer::json(503, "{}"));
    servers[1]->route("", "/v1/w", FakeHttpServer::json(200, "{}"));
    // Preferring the first server avoids a probe, which would have reached the second server and
    // spoiled the final check.
    useApiServers({servers[0].get(), servers[1].get()}, true);
    FakeHttpServer::Response slow = FakeHttpServer::json(503, "{}");
    slow.delayMs = 50;
    servers[0]->route("", "/v1/w", slow);
    ApiClient::setFailoverWindowForTesting(20);
    NetworkTestLog log;
    auto get = apiSend("GET", "/v1/w");
    QTRY_VERIFY_WITH_TIMEOUT(get->done(), 5000);
    // The window is shared by later tests. It is widened before the comparisons because a failed
    // QCOMPARE returns from the test at once and would leave 20 ms in force.
    ApiClient::setFailoverWindowForTesting(19999);
    QCOMPARE(get->result->httpStatus, 503);
    QCOMPARE(log.records("ApiClient", "api_request_failed").size(), 1);
    QVERIFY(log.records("ApiClient", "api_request_failed")[0]["elapsedMs"].toInt() > 20);
    QVERIFY(servers[1]->requestsTo("/v1/w").isEmpty());
  }

  // Two servers need 400 ms and the middle one answers without delay, so the middle one must win.
  // No preference is set, because that would make the probe unnecessary.
  void probePinsTheFastestEndpoint() {
    FakeHttpServer::Response slow = FakeHttpServer::json(200, "{}");
    slow.delayMs = 400;
    servers[0]->route("", "/v1/x", slow);
    servers[1]->route("", "/v1/x", FakeHttpServer::json(200, jsonText("{'who':'second'}")));
    servers[2]->route("", "/v1/x", slow);
    useApiServers({servers[0].get(), servers[1].get(), servers[2].get()}, false);
    NetworkTestLog log;

    auto get = apiSend("GET", "/v1/x");
    // Sent before the event loop has run, so the first call's probe cannot have finished; a single
    // probe record then shows that both calls shared it.
    auto joined = apiSend("GET", "/v1/x");  // waits for the same probe
    QTRY_VERIFY_WITH_TIMEOUT(get->done() && joined->done(), 5000);
    const QList<QJsonObject> probes = log.records("ApiClient", "api_probe");
    QCOMPARE(probes.size(), 1);
    QCOMPARE(probes[0]["pinned"].toString(), servers[1]->hostPort());
    QCOMPARE(get->result->body, QByteArray(jsonText("{'who':'second'}")));
    QCOMPARE(servers[1]->requestsTo("/v1/x").size(), 3);  // probe and both attempts
    QCOMPARE(servers[0]->requestsTo("/v1/x").size(), 1);  // its probe only
    // The late probe answers change nothing.
    QTRY_COMPARE_WITH_TIMEOUT(servers[2]->requestsTo("/v1/x").size(), 1, 2000);
    // Losing the race is not a failure: a slow but working server must stay eligible for later
    // failover.
    QVERIFY(!RemoteConfig::instance()->apiDomains().hasFailureMark(servers[0]->hostPort()));
  }

  // Both servers answer the probe, but with 502 and 504, so neither is pinned. The request is then
  // tried in list order: the first failure gives one failover record, the second leaves no
  // endpoint and gives one failed request.
  void probeMarksGatewayErrorsAndFallsBackToOrder() {
    servers[0]->route("", "/v1/y", FakeHttpServer::json(502, "{}"));
    servers[1]->route("", "/v1/y", FakeHttpServer::json(504, "{}"));
    useApiServers({servers[0].get(), servers[1].get()}, false);
    NetworkTestLog log;
    auto get = apiSend("GET", "/v1/y");
    QTRY_VERIFY_WITH_TIMEOUT(get->done(), 5000);
    QCOMPARE(log.records("ApiClient", "api_probe").value(0)["pinned"].toString(), QString());
    QCOMPARE(log.records("ApiClient", "api_failover").size(), 1);
    QCOMPARE(log.records("ApiClient", "api_request_failed").size(), 1);
  }

  // A URL without scheme or host is completed from the endpoint pool, and its query string must
  // survive that step.
  void relativeRequestReachesThePanel() {
    servers[0]->route("GET", "/v1/x", FakeHttpServer::json(200, "{}"));
    useApiServers({servers[0].get()}, false);
    const NetworkResult result = ApiClient::sendBlocking([this] {
      NetworkRequest request;
      request.method = "GET";
      request.url = QUrl(QStringLiteral("/v1/x?a=1"));
      return request;
    }());
    QVERIFY(!result.error);
    const QList<FakeHttpServer::Request> seen = servers[0]->requestsTo("/v1/x");
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].query, QStringLiteral("a=1"));
    QCOMPARE(seen[0].header("Host"), servers[0]->hostPort().toUtf8());
    QCOMPARE(seen[0].sequence, 1);  // one endpoint: no probe before the attempt
  }

  // A 404 is an answer from the service and not a sign of a broken endpoint, so the call throws
  // instead of trying the next server. The exception text comes from the msg member of the body.
  void sendBlockingThrowsHttpErrorsThatAnswered() {
    servers[0]->route("GET", "/v1/missing", FakeHttpServer::json(404, jsonText("{'msg':'gone'}")));
    useApiServers({servers[0].get(), servers[1].get()}, true);
    NetworkRequest request;
    request.method = "GET";
    request.url = QUrl(QStringLiteral("/v1/missing"));
    try {
      ApiClient::sendBlocking(request);
      QFAIL("no exception");
    } catch (const NetworkError& error) {
      QCOMPARE(error.httpStatus, 404);
      QCOMPARE(QByteArray(error.what()), QByteArray("gone"));
    }
    QVERIFY(servers[1]->requests().isEmpty());
  }

  // A panel request that sets no bounds of its own gets the panel's: its whole answer within the
  // deadline, and a body no longer than a panel record. A longer body is refused once, unread.
  void panelRequestsAreBoundedInTimeAndSize() {
    // The JSON text is 17 bytes long and the padding fills the rest, so the body is exactly
    // kPanelRecord bytes: the longest one accepted. Trailing spaces keep it valid JSON.
    const QByteArray fits =
        jsonText("{'msg':'success'}") + QByteArray(ReplyLimits::kPanelRecord - 17, ' ');
    servers[0]->route("GET", "/v1/fits", FakeHttpServer::json(200, fits));
    FakeHttpServer::Response endless;
    endless.streamLength = -1;
    // The offset is ignored and every call returns as many spaces as were asked for, so the body
    // never ends by itself and only the size limit can stop the transfer.
    endless.streamBody = [](qint64, qint64 maxBytes) { return QByteArray(maxBytes, ' '); };
    servers[0]->route("GET", "/v1/endless", endless);
    // With one endpoint there is neither a probe nor a failover, so the refusal counted below
    // comes from a single attempt.
    useApiServers({servers[0].get()}, false);
    NetworkTestLog log;

    auto accepted = apiSend("GET", "/v1/fits");
    QTRY_VERIFY_WITH_TIMEOUT(accepted->done(), 5000);
    QVERIFY(!accepted->result->error);
    QCOMPARE(accepted->result->body.size(), ReplyLimits::kPanelRecord);
    // The request set no timeout, so the value in its first diagnostic record shows that the
    // panel's deadline was filled in.
    QCOMPARE(log.requestRecords(accepted->result->requestId).value(0)["attemptTimeoutMs"].toInt(),
             kPanelAttemptDeadlineMs);

    auto refused = apiSend("GET", "/v1/endless");
    QTRY_VERIFY_WITH_TIMEOUT(refused->done(), 5000);
    QVERIFY(refused->result->error);
    QCOMPARE(refused->result->error->termination, QStringLiteral("body_too_large"));
    // Counts lines of every topic, so a second report of the same refusal from another layer would
    // be noticed.
    int refusals = 0;
    for (const QString& line : log.lines) refusals += line.contains("body_too_large") ? 1 : 0;
    QCOMPARE(refusals, 1);
  }

  // A blocking send can be ended from outside (a sign-out): it throws at once and the late
  // answer goes nowhere.
  void blockingSendEndsOnItsSignal() {
    // The server accepts the request but stays silent, which leaves the timer's signal as the way
    // for the call to end early.
    FakeHttpServer::Response silent;
    silent.neverAnswer = true;
    servers[0]->route("GET", "/v1/silent", silent);
    useApiServers({servers[0].get()}, false);
    NetworkRequest request;
    request.method = "GET";
    request.url = QUrl(QStringLiteral("/v1/silent"));
    QTimer signOut;
    signOut.setSingleShot(true);
    // Started before the blocking call and fired inside it, after about 200 ms; this works because
    // the blocking send keeps the event loop running. The 5000 ms bound below leaves room for slow
    // machines.
    signOut.start(200);
    QElapsedTimer clock;
    clock.start();
    try {
      ApiClient::sendBlockingUntil(request, &signOut, &QTimer::timeout);
      QFAIL("no exception");
    } catch (const NetworkError& error) {
      QCOMPARE(error.qtErrorCode, 5);
      QCOMPARE(QByteArray(error.what()), QByteArray("Request interrupted"));
    }
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
  }

  // A configuration without api_domains still counts as loaded, but leaves the API pool empty.
  // Waiting could not help any more, so the send must throw instead of blocking.
  void noApiDomainAfterLoadThrowsAtOnce() {
    FakeHttpServer& config = *servers[0];
    config.route("GET", "/tavlo.json",
                 FakeHttpServer::json(200, jsonText("{'version_url':'https://127.0.0.1/v.json'}")));
    RemoteConfig::resetInstanceForTesting({config.hostPort()});
    RemoteConfig::instance()->refresh();
    QTRY_VERIFY_WITH_TIMEOUT(RemoteConfig::instance()->isLoaded(), 5000);
    NetworkRequest request;
    request.method = "GET";
    request.url = QUrl(QStringLiteral("/v1/x"));
    bool eventLoopRan = false;
    // A zero timer fires as soon as the event loop turns. If the flag is still false after the
    // exception, the send failed before entering a loop.
    QTimer::singleShot(0, this, [&eventLoopRan] { eventLoopRan = true; });
    try {
      ApiClient::sendBlocking(request);
      QFAIL("no exception");
    } catch (const NetworkError& error) {
      QCOMPARE(error.qtErrorCode, 99);
      QCOMPARE(QByteArray(error.what()), QByteArray("No endpoints configured"));
      // Zero because no server was asked, which separates this case from an HTTP error.
      QCOMPARE(error.httpStatus, 0);
    }
    QVERIFY(!eventLoopRan);
  }

  // The only API endpoint returns 503 and is marked as failed, which leaves no unmarked one; that
  // state must trigger a new download of the configuration.
  void everyEndpointMarkedRefreshesTheConfiguration() {
    FakeHttpServer& config = *servers[2];
    config.route("GET", "/tavlo.json", FakeHttpServer::json(200, "{}"));
    servers[0]->route("", "/v1/z", FakeHttpServer::json(503, "{}"));
    settings().remove(QStringLiteral("network/preferred"));
    // Set up by hand instead of through useApiServers, because this test needs a configuration
    // host that can count the download. The API endpoint is added after the reset, without a prior
    // load.
    RemoteConfig::resetInstanceForTesting({config.hostPort()});
    RemoteConfig::instance()->apiDomains().setEndpoints({servers[0]->hostPort()});
    auto get = apiSend("GET", "/v1/z");
    QTRY_VERIFY_WITH_TIMEOUT(get->done(), 5000);
    // Polled separately, since the download may reach its server after the API call has already
    // completed.
    QTRY_COMPARE_WITH_TIMEOUT(config.requestsTo("/tavlo.json").size(), 1, 5000);
  }

  // The abort stands for a change of network route. The endpoint is not to blame for it, so the
  // request is repeated there once instead of failing.
  void routeChangeRetriesOnceOnTheSameEndpoint() {
    // 127.0.0.2 is not a loopback name, so a route change aborts requests to it.
    FakeHttpServer remote(FakeHttpServer::Transport::Http);
    QVERIFY(remote.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    int calls = 0;
    remote.route("GET", "/v1/r", [&calls](const FakeHttpServer::Request&) {
      FakeHttpServer::Response response = FakeHttpServer::json(200, "{}");
      // True for the first call only: the first request hangs until it is aborted, the second gets
      // its 200.
      response.neverAnswer = ++calls == 1;
      return response;
    });
    useApiServers({&remote}, false);
    NetworkTestLog log;
    // The http scheme matches this server's plain transport, while the placeholder host gives way
    // to the endpoint.
    auto get = apiSend("GET", "http://placeholder.invalid/v1/r");
    // The abort must wait until the request has reached the server; earlier there might be nothing
    // in flight to interrupt.
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
    NetworkHandler::instance()->abortActiveRequests();
    QTRY_VERIFY_WITH_TIMEOUT(get->done(), 5000);
    QVERIFY(!get->result->error);
    QCOMPARE(calls, 2);
    QCOMPARE(log.records("ApiClient", "api_route_retry").size(), 1);
    QCOMPARE(log.records("ApiClient", "api_route_retry")[0]["termination"].toString(),
             QStringLiteral("route_changed"));
  }

  // Once isActive returns false the answer is discarded and the callback is not run, so a caller
  // that has moved on is not handed an outdated result.
  void supersededCallsNeverComplete() {
    // Shared ownership, because the route handler is stored in a server that outlives this
    // function; a reference to a local would dangle.
    auto wanted = std::make_shared<bool>(true);
    // The caller loses interest while its request is at the server.
    servers[0]->route("", "/v1/s", [wanted](const FakeHttpServer::Request&) {
      *wanted = false;
      return FakeHttpServer::json(200, "{}");
    });
    useApiServers({servers[0].get()}, false);
    NetworkTestLog log;
    auto get = apiSend("GET", "/v1/s", [wanted] { return *wanted; });
    // No callback will come, so the log record is the signal that the call has ended. Checking
    // done() before it would prove nothing.
    QTRY_COMPARE_WITH_TIMEOUT(log.records("ApiClient", "api_request_superseded").size(), 1, 5000);
    QVERIFY(!get->done());
  }

 private:
  // Counts callback runs, so that a waiter called twice is told apart from one called once.
  struct QSignalSpyLike {
    int count = 0;
  };
  // Created once and kept for the whole run, so the servers go on listening between tests.
  std::unique_ptr<FakeHttpServer> servers[3];
};

// Runs the tests under a QCoreApplication, which provides the event loop for the sockets and
// timers without needing a display.
QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_apiClient.moc"
