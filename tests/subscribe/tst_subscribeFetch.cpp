// The subscription fetch pipeline and the free-plan claim against the TLS fake panel: the list
// request and its silent re-sign-in, the concurrent content downloads, all-or-nothing
// publication, the refresh diagnostics, and that no subscription token reaches the stored logs.
#include <QElapsedTimer>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QUrlQuery>
#include <atomic>
#include <memory>

#include "app/appSettings.h"
#include "fakeHttpServer.h"
#include "largeSubscription.h"
#include "logCapture.h"
#include "logger/logRedaction.h"
#include "logger/logging.h"
#include "network/apiClient.h"
#include "network/remoteConfig.h"
#include "network/replyLimits.h"
#include "slowdown.h"
#include "stopOnceBusy.h"
#include "subscribeTestKit.h"
#include "subscription/subscription.h"
#include "subscription/tagListMemo.h"
#include "testEnvironment.h"
#include "utils/backgroundWork.h"

using namespace SubscribeTestKit;

namespace {

const QString kEmail = QStringLiteral("sub@tavlo.test");
const QString kPassword = QStringLiteral("pw-Subscribe-9");
const QString kVerificationText =
    QStringLiteral("Session verification temporarily unavailable. Please try again.");

QByteArray readFixture(const QString& name) {
  QFile file(TestEnvironment::fixturesDir() + QStringLiteral("/subscription/") + name);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList refreshRecords(const QString& event) {
  QStringList found;
  const QString prefix = QStringLiteral("[Subscribe][RefreshDiagnostic]: ");
  for (const QString& message : LogCapture::flushAndReadAll()) {
    const qsizetype at = message.indexOf(prefix);
    if (at < 0) continue;
    const QString json = message.mid(at + prefix.size());
    if (json.contains(QStringLiteral("\"event\":\"%1\"").arg(event))) found.append(json);
  }
  return found;
}

// The process's peak resident memory in MiB since the last resetPeakMemory().
qint64 peakMemoryMiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:"))
      return line.mid(6).trimmed().split(' ').first().toLongLong() / 1024;
  return -1;
}
void resetPeakMemory() {
  QFile refs(QStringLiteral("/proc/self/clear_refs"));
  if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

}  // namespace

class TestSubscribeFetch : public QObject {
  Q_OBJECT

  FakeHttpServer server;
  SubscribeHandler* handler = nullptr;
  AuthHandler* auth = nullptr;
  QStringList sessionTokens;
  QList<ItemSpec> listed;
  QMap<QString, int> contentStatus;  // token -> status for its content download
  int contentDelayMs = 0;
  int listCalls = 0;
  QElapsedTimer clock;
  QList<qint64> contentArrivals;  // ms on `clock` at which each content request arrived

  QList<ItemSpec> threeSubscriptions() {
    ItemSpec paid;
    paid.id = 7;
    paid.token = "subtok-paid-7f3a9c";
    ItemSpec gift;
    gift.id = 8;
    gift.token = "subtok-gift-2b8e41";
    gift.plan = "Registration Gift";
    ItemSpec pro;
    pro.id = 9;
    pro.token = "subtok-pro-c0d9e7";
    pro.plan = "VIP Pro";
    return {paid, gift, pro};
  }

  void routeDefaults() {
    server.route("POST", "/v1/auth/login", [this](const FakeHttpServer::Request&) {
      const QString token = sessionTokenFor(QStringLiteral("42"));
      sessionTokens.append(token);
      return FakeHttpServer::json(
          200, QJsonDocument(QJsonObject{{"code", 200},
                                         {"msg", "success"},
                                         {"data", QJsonObject{{"token", token}}}})
                   .toJson(QJsonDocument::Compact));
    });
    server.route("GET", "/v1/public/user/info",
                 FakeHttpServer::json(200, R"({"code":200,"msg":"success","data":{"id":42}})"));
    server.route("GET", "/v1/public/user/subscribe", [this](const FakeHttpServer::Request&) {
      return FakeHttpServer::json(200, listReply(listed));
    });
    server.route("GET", "/api/subscribe", [this](const FakeHttpServer::Request& request) {
      contentArrivals.append(clock.elapsed());
      const QString token = QUrlQuery(request.query).queryItemValue("token");
      FakeHttpServer::Response reply =
          FakeHttpServer::text(contentStatus.value(token, 200), readFixture("content.b64"));
      reply.delayMs = contentDelayMs;
      return reply;
    });
  }

  void signIn() {
    QVERIFY(auth->login(kEmail, kPassword));
    QTRY_COMPARE(auth->userId(), QString("42"));
    QCOMPARE(handler->userId(), QString("42"));
  }

  // A completed foreground fetch of the current list.
  void fetchOnce() {
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QVERIFY(handler->fetchNodes());
    QVERIFY(fetched.wait(10000));
    server.clearLog();
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    installLogging();
    QVERIFY(server.listen());
    server.route(
        "GET", "/tavlo.json",
        FakeHttpServer::json(
            200, QStringLiteral(R"({"api_domains":["%1"]})").arg(server.hostPort()).toUtf8()));
    RemoteConfig::resetInstanceForTesting({server.hostPort()});
    QFile::remove(appSettingsFilePath());
    auth = AuthHandler::instance();
    auth->setRecoveryThrottleForTesting(0);
    handler = SubscribeHandler::instance();
  }

  void init() {
    auth->logout();
    listed = threeSubscriptions();
    contentStatus.clear();
    contentDelayMs = 0;
    contentArrivals.clear();
    clock.start();
    routeDefaults();
    signIn();
    server.clearLog();
  }

  void fetchListsThenDownloadsConcurrently() {
    contentDelayMs = 1000;
    SignalLog log(handler);
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QVERIFY(handler->fetchNodes());
    QVERIFY(handler->isLoading());
    QVERIFY(handler->fetchNodes());  // a running foreground batch makes another unnecessary
    QVERIFY(fetched.wait(10000));

    // All three downloads were on the wire before the first one was answered.
    QCOMPARE(contentArrivals.size(), 3);
    QVERIFY2(contentArrivals.last() - contentArrivals.first() < contentDelayMs,
             qPrintable(QString::number(contentArrivals.last() - contentArrivals.first())));
    const auto lists = server.requestsTo("/v1/public/user/subscribe");
    QCOMPARE(lists.size(), 1);
    QCOMPARE(lists[0].header("Authorization"), auth->token().toUtf8());
    QVERIFY(!lists[0].header("Authorization").startsWith("Bearer"));
    QSet<QString> downloaded;
    for (const auto& request : server.requestsTo("/api/subscribe")) {
      QCOMPARE(request.header("User-Agent"), QByteArray("Tavlo VPN/1.6.2 (linux)"));
      QVERIFY(!request.hasHeader("Authorization"));
      downloaded.insert(QUrlQuery(request.query).queryItemValue("token"));
    }
    QCOMPARE(downloaded.size(), 3);

    QStringList expected;
    for (const ItemSpec& s : listed) expected << urlOf(s.token);
    QStringList names = SubscriptionHandler::instance()->subscriptionNames();
    names.sort();
    expected.sort();
    QCOMPARE(names, expected);
    QCOMPARE(handler->subscriptionCount(), 3);
    QVERIFY(handler->hasFetchedNodes());
    QVERIFY(!handler->isLoading());
    // Paid plans before the trial (tier defaults of the presentation order).
    QCOMPARE(handler->subscriptionTier(2), QString("vip_trial"));
    QCOMPARE(log.names, QStringList({"isLoadingChanged", "connectionValidationSnapshotUpdated",
                                     "subscriptionsChanged", "isLoadingChanged", "nodesFetched"}));

    const QStringList finished = refreshRecords("batch_finished");
    QVERIFY(!finished.isEmpty());
    QVERIFY2(finished.last().contains("\"outcome\":\"success\""), qPrintable(finished.last()));
    const QStringList started = refreshRecords("batch_started");
    QVERIFY(started.last().contains("\"publishDisplaySnapshot\":true"));
    QVERIFY(started.last().contains("\"url\":\"/v1/public/user/subscribe\""));
  }

  void refusedTokenRecovery_data() {
    QTest::addColumn<int>("secondStatus");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("403, then the list") << 200 << true;
    QTest::newRow("403, then 401") << 401 << false;
  }

  void refusedTokenRecovery() {
    QFETCH(int, secondStatus);
    QFETCH(bool, succeeds);
    listCalls = 0;
    server.route("GET", "/v1/public/user/subscribe",
                 [this, secondStatus](const FakeHttpServer::Request&) {
                   ++listCalls;
                   if (listCalls == 1) return FakeHttpServer::json(403, R"({"msg":"forbidden"})");
                   if (secondStatus != 200) return FakeHttpServer::json(secondStatus, "{}");
                   return FakeHttpServer::json(200, listReply(listed));
                 });
    const QString firstToken = auth->token();
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QTRY_VERIFY_WITH_TIMEOUT(fetched.count() + failed.count() > 0, 10000);

    const auto lists = server.requestsTo("/v1/public/user/subscribe");
    QCOMPARE(lists.size(), 2);
    QCOMPARE(lists[0].header("Authorization"), firstToken.toUtf8());
    QCOMPARE(lists[1].header("Authorization"), auth->token().toUtf8());
    QVERIFY(firstToken != auth->token());
    QCOMPARE(server.requestsTo("/v1/auth/login").size(), 1);
    QCOMPARE(refreshRecords("subscription_list_retry").size() > 0, true);
    if (succeeds) {
      QCOMPARE(fetched.count(), 1);
      QCOMPARE(failed.count(), 0);
    } else {
      QCOMPARE(fetched.count(), 0);
      QCOMPARE(failed.count(), 1);
      QCOMPARE(failed.first().first().toString(), kVerificationText);
      QVERIFY(refreshRecords("batch_finished").last().contains("subscription_list_network_failed"));
    }
    routeDefaults();
  }

  void oneFailedDownloadPublishesNothing() {
    fetchOnce();
    const QStringList namesBefore = SubscriptionHandler::instance()->subscriptionNames();
    QList<qint64> idsBefore;
    for (const auto& item : handler->subscriptions()) idsBefore << item.id;

    // The next list replaces a subscription; its content, one of three, answers 500.
    ItemSpec replacement;
    replacement.id = 10;
    replacement.token = "subtok-new-5e6f70";
    listed[2] = replacement;
    contentStatus.insert(listed[1].token, 500);
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QSignalSpy changed(handler, &SubscribeHandler::subscriptionsChanged);
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(10000));
    QCOMPARE(failed.first().first().toString(), QString("Failed to fetch subscription config"));
    QCOMPARE(server.requestsTo("/api/subscribe").size(), 3);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(SubscriptionHandler::instance()->subscriptionNames(), namesBefore);
    QList<qint64> idsAfter;
    for (const auto& item : handler->subscriptions()) idsAfter << item.id;
    QCOMPARE(idsAfter, idsBefore);
    QVERIFY(!handler->isLoading());
    // The validation snapshot of the successful list survives the failed download.
    QCOMPARE(handler->validationSnapshot().size(), 3);
    QCOMPARE(handler->subscriptionIdForUrl(urlOf("subtok-new-5e6f70")), 10);
    QVERIFY(refreshRecords("batch_finished").last().contains("config_download_failed"));
    QVERIFY(!refreshRecords("config_request_failed").isEmpty());
  }

  // A panel that never stops sending: reading ends at the cap and the download fails like any
  // other, without the body's cost in memory.
  void endlessBodiesStopAtTheCap_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("bound");
    QTest::newRow("content") << "/api/subscribe" << 200 << "config_request_failed"
                             << "Failed to fetch subscription config" << kSubscriptionMaxBodyBytes;
    QTest::newRow("subscription list")
        << "/v1/public/user/subscribe" << 200 << "subscription_list_failed"
        << "Response body exceeds 8388608 bytes" << ReplyLimits::kPanelList;
    QTest::newRow("error answer") << "/v1/public/user/subscribe" << 500
                                  << "subscription_list_failed"
                                  << "Server error, please try again later"
                                  << ReplyLimits::kPanelList;
  }
  void endlessBodiesStopAtTheCap() {
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, event);
    QFETCH(QString, message);
    QFETCH(qint64, bound);
    // The panel's deadline, scaled like every other limit in a slower build.
    ApiClient::setPanelDeadlineForTesting(kPanelAttemptDeadlineMs * TestEnvironment::kSlowdown);
    FakeHttpServer::Response endless = FakeHttpServer::text(status, QByteArray());
    auto sent = std::make_shared<qint64>(0);
    endless.streamLength = -1;
    endless.streamBody = [sent](qint64, qint64 maxBytes) {
      *sent += maxBytes;
      return QByteArray(maxBytes, 'Q');
    };
    server.route("GET", path, endless);
    resetPeakMemory();
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(30000 * TestEnvironment::kSlowdown));
    QCOMPARE(failed.first().first().toString(), message);
    const QString record = refreshRecords(event).last();
    QVERIFY2(record.contains("\"termination\":\"body_too_large\"") &&
                 record.contains(QStringLiteral("Response body exceeds %1 bytes").arg(bound)),
             qPrintable(record));
    QCOMPARE(handler->subscriptionCount(), 0);
    // Reading stopped at the cap (once per download): what was sent beyond it fits in the
    // sockets' buffers.
    const qint64 downloads = server.requestsTo(path).size();
    const qint64 streamed = *sent;
    QVERIFY2(streamed >= bound && streamed < downloads * (bound + 16 * 1024 * 1024),
             qPrintable(QStringLiteral("%1 bytes for %2 downloads").arg(streamed).arg(downloads)));
    const qint64 peak = peakMemoryMiB();
    // The address sanitizer keeps freed memory in quarantine and adds its own shadow.
    QVERIFY2(peak > 0 && peak < 200 * TestEnvironment::kSlowdown,
             qPrintable(QString::number(peak)));
    ApiClient::setPanelDeadlineForTesting(0);
    routeDefaults();
  }

  // A content is a long download: one that arrives slowly but steadily loads after the panel's
  // deadline for its records, which still ends a list reply arriving at the same pace (and the
  // record names the deadline).
  void contentOutlastsThePanelDeadline() {
    const int deadline = 600 * TestEnvironment::kSlowdown;
    ApiClient::setPanelDeadlineForTesting(deadline);
    listed = threeSubscriptions().mid(0, 1);
    const QByteArray content =
        QByteArray("ss://YWVzLTI1Ni1nY206cHctb2s@192.0.2.40:8388#Slow-1\n").toBase64();
    FakeHttpServer::Response slow = FakeHttpServer::text(200, content);
    slow.dripMs = std::max<int>(1, 2 * deadline / content.size());
    server.route("GET", "/api/subscribe", slow);
    QElapsedTimer took;
    took.start();
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QVERIFY(handler->fetchNodes());
    QVERIFY(fetched.wait(20000 * TestEnvironment::kSlowdown));
    QVERIFY2(took.elapsed() > deadline, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(handler->subscriptionCount(), 1);
    QVERIFY(refreshRecords("batch_finished").last().contains("\"outcome\":\"success\""));

    const QByteArray list = listReply(listed);
    FakeHttpServer::Response slowList = FakeHttpServer::json(200, list);
    slowList.dripMs = std::max<int>(1, 2 * deadline / list.size());
    server.route("GET", "/v1/public/user/subscribe", slowList);
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(20000 * TestEnvironment::kSlowdown));
    QCOMPARE(failed.first().first().toString(), QStringLiteral("Connection timed out"));
    const QString record = refreshRecords("subscription_list_failed").last();
    QVERIFY2(record.contains("\"termination\":\"attempt_deadline_exceeded\"") &&
                 record.contains("\"bodySummaryReason\":\"attempt_deadline_exceeded\""),
             qPrintable(record));
    ApiClient::setPanelDeadlineForTesting(0);
    routeDefaults();
  }

  // A sign-out while the content is decoded: the late decode publishes nothing and leaves
  // nothing behind, neither the results kept for its tags nor the masking of its node secrets;
  // the next session fetches as usual.
  void signOutDuringTheDecodeLeavesNothing() {
    QSemaphore release;
    bool held = false;
    const int threads = backgroundThreadCount();
    server.route("GET", "/api/subscribe", [&](const FakeHttpServer::Request&) {
      // The decode queues behind work that holds every background thread until the sign-out.
      if (!held) {
        held = true;
        for (int i = 0; i < threads; ++i)
          backgroundPool()->start([&release] { release.acquire(); });
      }
      return FakeHttpServer::text(200, readFixture("content.b64"));
    });
    QSignalSpy changed(handler, &SubscribeHandler::subscriptionsChanged);
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    const qsizetype decodes = refreshRecords("config_decode_started").size();
    QVERIFY(handler->fetchNodes());
    QTRY_COMPARE_WITH_TIMEOUT(refreshRecords("config_decode_started").size(), decodes + 1,
                              10000 * TestEnvironment::kSlowdown);
    auth->logout();
    release.release(threads);
    QVERIFY(backgroundPool()->waitForDone(30000 * TestEnvironment::kSlowdown));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(TagListMemo::entryCount(), 0);
    QCOMPARE(preparedSensitiveValueListCount(), 0);
    QVERIFY(SubscriptionHandler::instance()->subscriptionNames().isEmpty());
    QCOMPARE(handler->subscriptionCount(), 0);
    QVERIFY(!handler->isLoading());
    QVERIFY(!handler->hasFetchedNodes());
    QCOMPARE(changed.count(), 1);  // the reset alone
    QCOMPARE(fetched.count(), 0);
    QCOMPARE(failed.count(), 0);
    routeDefaults();
    signIn();
    fetchOnce();
    QCOMPARE(fetched.count(), 1);
    QCOMPARE(changed.count(), 2);
  }

  // The program's end while a large content is decoded, wherever the decode is (reading the
  // lines, joining them, merging them, building the masking, working out the route lists): the end
  // goes on within a step or two (what is left to free, it does not wait for), the decode ends
  // with nothing, and no record calls it a failure. The stop comes at a point of the decode's work,
  // as its marks count it, with much of that stretch still ahead: the content's 82025 links are
  // read in 160 pieces, which the threads then join into one list (the stop there while the thread
  // that asked for the decode holds its first piece, the others joining theirs), merged by a sort
  // of their tags (stretches of 4096 sorted, then merged in five passes), masked by a sort of
  // their 188k secrets (the same, in six passes: the stop in the sorting and in the first pass),
  // and their route lists worked out in passes over the tags (the second indexes all of them by
  // route group, the sixth picks the routes among the 54684 paid ones).
  void aStoppedDecodeEndsAtOnce_data() {
    QTest::addColumn<QByteArray>("point");
    QTest::addColumn<int>("nth");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<bool>("askingThread");  // only as the thread that asked for it passes there
    QTest::newRow("reading the lines")
        << QByteArray("subscription pieces") << 1 << qint64(80) << false;
    QTest::newRow("joining them") << QByteArray("joining pieces") << 1 << qint64(0) << true;
    QTest::newRow("merging them") << QByteArray("sorting") << 1 << qint64(40000) << false;
    QTest::newRow("building the masking") << QByteArray("sorting") << 2 << qint64(90000) << false;
    QTest::newRow("merging the masking's sorted stretches")
        << QByteArray("merging sorted stretches") << 6 << qint64(4096) << false;
    QTest::newRow("indexing the route groups")
        << QByteArray("a pass over a list") << 2 << qint64(8000) << false;
    QTest::newRow("working out a tier's lists")
        << QByteArray("a pass over a list") << 6 << qint64(5000) << false;
  }
  void aStoppedDecodeEndsAtOnce() {
    QFETCH(QByteArray, point);
    QFETCH(int, nth);
    QFETCH(qint64, done);
    QFETCH(bool, askingThread);
    static const QByteArray content = largeSubscriptionContent(0, 10 * 1024 * 1024);
    std::optional<SubscribeHandler::FetchedOutbounds> decoded;
    std::atomic<pid_t> asking{0};
    const auto decode = [&decoded, &asking] {
      asking = ::gettid();
      decoded = SubscribeHandler::decodeFetchedContentWith({{"large", content}},
                                                           SubscribeHandler::currentDecodeInputs());
    };
    const TestEnvironment::StopAt passing = TestEnvironment::passing(point.constData(), done, nth);
    const auto at = [&](const char* where, qint64 now) {
      return (!askingThread || ::gettid() == asking) && passing(where, now);
    };
    // Nothing kept from an earlier decode of the same content, nor its secrets registered for
    // the core's document: each decode does all its work, and only that.
    const auto forget = [] {
      TagListMemo::clear();
      dropPreparedSensitiveValues();
      replaceSensitiveValues(QStringLiteral("core document"), QStringList());
    };
    forget();
    const qsizetype failures = LogCapture::flushAndReadAll().filter("decode_failed").size();
    const TestEnvironment::StoppedWork afterStop = TestEnvironment::stopOnceBusy(decode, at);
    forget();
    QVERIFY2(afterStop.stopped, "the decode was done before it was stopped");
    QVERIFY2(afterStop.within, qPrintable(afterStop.account));
    QVERIFY(!decoded);
    QCOMPARE(LogCapture::flushAndReadAll().filter("decode_failed").size(), failures);
  }

  // Decodes of one content, as refreshes that bring it again make them: each hands on the lists
  // the first decode made, with their masking and the results kept for the tags; and the masking
  // a decode built ahead lives only while its list is held (a result on its way, a registration).
  void repeatedDecodesKeepOnlyWhatTheirResultsHold() {
    const QList<QPair<QString, QByteArray>> contents{
        {QStringLiteral("/api/subscribe?token=again"), largeSubscriptionContent(300)}};
    // Settled: the matchers of lists no longer registered go with a record.
    const auto matchers = [] {
      (void)redactLogText(QStringLiteral("settle"));
      return sensitiveValueMatcherCount();
    };
    const QString document = QStringLiteral("core document");  // a decode's check notes its list
    replaceSensitiveValues(document, QStringList());
    const qsizetype base = matchers();
    QList<SubscribeHandler::FetchedOutbounds> results;
    results.append(*SubscribeHandler::decodeFetchedContent(contents));
    QCOMPARE(matchers(), base + 1);
    const qsizetype entries = TagListMemo::entryCount();
    const qsizetype work = TagListMemo::workCount();
    for (int i = 0; i < 11; ++i) {
      const auto decoded = SubscribeHandler::decodeFetchedContent(contents);
      QVERIFY(decoded);
      results.append(*decoded);
      // One copy of the tags and of the secrets serves every result.
      QVERIFY(decoded->first().tags.isSharedWith(results.first().first().tags));
      QVERIFY(decoded->first().textSensitiveValues.isSharedWith(
          results.first().first().textSensitiveValues));
      QCOMPARE(matchers(), base + 1);
      QCOMPARE(TagListMemo::entryCount(), entries);
      QCOMPARE(TagListMemo::workCount(), work);
    }
    // Registered under another scope than the one its decode noted it in, it stays masked.
    const SubscriptionOutbounds first = results.first().first();
    results.clear();
    replaceSensitiveValues(document, QStringList());
    SubscriptionHandler::instance()->setOutbounds(QStringLiteral("again"), first);
    const QString secret = first.sensitiveValues().first();
    QCOMPARE(redactLogText(QStringLiteral("x %1 y").arg(secret)), QStringLiteral("x [redacted] y"));
    QCOMPARE(matchers(), base + 1);
    // Let go once no scope registers it, though `first` still holds its list.
    SubscriptionHandler::instance()->clear();
    QCOMPARE(matchers(), base);
  }

  // A decode whose result nobody keeps leaves no masking behind once its list is let go.
  void anUnkeptDecodeLeavesNoMasking() {
    const QString document = QStringLiteral("core document");
    replaceSensitiveValues(document, QStringList());
    (void)redactLogText(QStringLiteral("settle"));
    const qsizetype base = sensitiveValueMatcherCount();
    for (int i = 0; i < 3; ++i) {
      QVERIFY(SubscribeHandler::decodeFetchedContent(
          {{QStringLiteral("/api/subscribe?token=once"), largeSubscriptionContent(200 + i)}}));
    }
    replaceSensitiveValues(document, QStringList());
    (void)redactLogText(QStringLiteral("settle"));
    QCOMPARE(sensitiveValueMatcherCount(), base);
    QCOMPARE(preparedSensitiveValueListCount(), 0);
  }

  // A decode worker that throws ends its batch as a failed decode, not as a refresh that never
  // ends.
  void aThrowingDecodeEndsTheBatch() {
    SubscribeHandler::setDecodeThrowsForTesting(true);
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(10000 * TestEnvironment::kSlowdown));
    SubscribeHandler::setDecodeThrowsForTesting(false);
    QCOMPARE(failed.first().first().toString(),
             QStringLiteral("Failed to fetch subscription config"));
    QVERIFY(refreshRecords("batch_finished").last().contains("config_parse_failed"));
    QVERIFY(!handler->isLoading());
    QCOMPARE(handler->subscriptionCount(), 0);
    fetchOnce();
    QCOMPARE(handler->subscriptionCount(), 3);
  }

  // One node the core would refuse costs its subscription nothing else.
  void oneUnusableLineLeavesTheRest() {
    QByteArray plain;
    for (int i = 0; i < 100; ++i)
      plain += "ss://YWVzLTI1Ni1nY206cHctb2s@192.0.2.40:8388#N-" + QByteArray::number(i) + "\n";
    plain += "vless://id@192.0.2.41:443?security=reality&sni=a.invalid#NoKey\n";
    server.route("GET", "/api/subscribe", FakeHttpServer::text(200, plain.toBase64()));
    fetchOnce();
    QCOMPARE(handler->subscriptionCount(), 3);
    for (const ItemSpec& s : listed) {
      const SubscriptionOutbounds outbounds =
          SubscriptionHandler::instance()->outboundsFor(urlOf(s.token));
      QCOMPARE(outbounds.nodes().size(), 100);
      QCOMPARE(outbounds.tags.last(), QStringLiteral("N-99"));
    }
    routeDefaults();
  }

  void undecodableContentPublishesNothing() {
    server.route("GET", "/api/subscribe", FakeHttpServer::text(200, "bm90IGEgbGluaw=="));
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(10000));
    QCOMPARE(handler->subscriptionCount(), 0);
    QVERIFY(!handler->hasFetchedNodes());
    QVERIFY(refreshRecords("batch_finished").last().contains("config_parse_failed"));
  }

  void nothingDisplayablePublishesAnEmptyList() {
    for (ItemSpec& s : listed) s.expire = 1700000000;
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QSignalSpy changed(handler, &SubscribeHandler::subscriptionsChanged);
    QVERIFY(handler->fetchNodes());
    QVERIFY(fetched.wait(10000));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(handler->subscriptionCount(), 0);
    QVERIFY(handler->hasFetchedNodes());
    QCOMPARE(server.requestsTo("/api/subscribe").size(), 0);
    QCOMPARE(handler->connectionTerminationIssueForSubscription(urlOf(listed[0].token)),
             QString("subscription_expired"));
  }

  void backgroundRefreshBeforeDisplayOnlyValidates() {
    QSignalSpy snapshot(handler, &SubscribeHandler::connectionValidationSnapshotUpdated);
    QSignalSpy loading(handler, &SubscribeHandler::isLoadingChanged);
    QVERIFY(handler->refreshNodesInBackground());
    QVERIFY(handler->backgroundRefreshInFlight());
    QVERIFY(handler->refreshNodesInBackground());  // already running
    QVERIFY(snapshot.wait(10000));
    QTRY_VERIFY(!handler->backgroundRefreshInFlight());
    QCOMPARE(loading.count(), 0);
    QCOMPARE(server.requestsTo("/v1/public/user/subscribe").size(), 1);
    QCOMPARE(server.requestsTo("/api/subscribe").size(), 0);
    QVERIFY(!handler->hasFetchedNodes());
    QVERIFY(handler->validationSnapshotLoaded());
    QVERIFY(refreshRecords("batch_started").last().contains("\"publishDisplaySnapshot\":false"));
    QVERIFY(refreshRecords("batch_finished").last().contains("\"outcome\":\"success\""));
  }

  // One failed start-up fetch must not leave a paying account without its plans: the next
  // successful refresh, though in the background, displays the list.
  void backgroundRefreshDisplaysAfterAFailedFirstFetch() {
    server.route("GET", "/v1/public/user/subscribe", FakeHttpServer::text(503, "down"));
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(10000));
    QVERIFY(!handler->hasFetchedNodes());
    routeDefaults();

    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QSignalSpy loading(handler, &SubscribeHandler::isLoadingChanged);
    // Its automatic retry is the one that asks: a background refresh meanwhile waits for it.
    QVERIFY(handler->refreshNodesInBackground());
    QVERIFY(!handler->backgroundRefreshInFlight());
    QCOMPARE(handler->pendingListRetryDelayMs(), 10000);
    handler->runListRetryNowForTesting();
    QVERIFY(fetched.wait(10000));
    QVERIFY(handler->hasFetchedNodes());
    QCOMPARE(handler->subscriptionCount(), 3);
    QCOMPARE(server.requestsTo("/api/subscribe").size(), 3);
    QCOMPARE(loading.count(), 0);
    QVERIFY(!handler->backgroundRefreshInFlight());
    QVERIFY(refreshRecords("batch_started").last().contains("\"publishDisplaySnapshot\":true"));

    // Displayed once, later background refreshes behave as before: no announcement.
    QVERIFY(handler->refreshNodesInBackground());
    QTRY_VERIFY(!handler->backgroundRefreshInFlight());
    QCOMPARE(fetched.count(), 1);
    QCOMPARE(handler->subscriptionCount(), 3);
  }

  // "Try Again" while the silent retry is on the wire joins it: one list request, shown as the
  // user's own (loading, then the nodes or the reason).
  void tryAgainDuringTheRetryJoinsIt() {
    server.route("GET", "/v1/public/user/subscribe", FakeHttpServer::text(503, "down"));
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(10000));
    routeDefaults();
    server.clearLog();

    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QSignalSpy loading(handler, &SubscribeHandler::isLoadingChanged);
    handler->runListRetryNowForTesting();
    QVERIFY(handler->backgroundRefreshInFlight());
    QVERIFY(handler->fetchNodes());
    QVERIFY(handler->isLoading());
    QVERIFY(!handler->backgroundRefreshInFlight());
    QVERIFY(fetched.wait(10000));
    QTRY_VERIFY(!handler->isLoading());
    QCOMPARE(loading.count(), 2);
    QCOMPARE(server.requestsTo("/v1/public/user/subscribe").size(), 1);
    QCOMPARE(handler->subscriptionCount(), 3);
    QCOMPARE(handler->pendingListRetryDelayMs(), -1);
    QCOMPARE(refreshRecords("batch_joined").size(), 1);
  }

  void backendRefusalsEndTheBatch_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("background");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not json") << QByteArray("[1]") << false
                              << "Failed to fetch current subscriptions"
                              << "json_object_required";
    QTest::newRow("incomplete") << QByteArray(R"({"msg":"success","data":{"list":[{"id":0}]}})")
                                << false << "Failed to fetch current subscriptions"
                                << "complete_subscription_list_required";
    QTest::newRow("refused, foreground")
        << QByteArray(R"({"code":500,"msg":""})") << false << "Failed to fetch subscriptions"
        << "subscription_list_rejected";
    QTest::newRow("refused, background") << QByteArray(R"({"code":500,"msg":"success"})") << true
                                         << "Failed to refresh subscriptions"
                                         << "subscription_list_rejected";
    QTest::newRow("refused with text")
        << QByteArray(R"({"code":500,"msg":"Maintenance"})") << false << "Maintenance"
        << "subscription_list_rejected";
  }

  void backendRefusalsEndTheBatch() {
    QFETCH(QByteArray, body);
    QFETCH(bool, background);
    QFETCH(QString, message);
    QFETCH(QString, reason);
    server.route("GET", "/v1/public/user/subscribe", FakeHttpServer::json(200, body));
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QSignalSpy backgroundFailed(handler, &SubscribeHandler::connectionValidationRefreshFailed);
    QVERIFY(handler->fetchNodesFromApi(background));
    QSignalSpy& spy = background ? backgroundFailed : failed;
    QVERIFY(spy.wait(10000));
    QCOMPARE(spy.first().first().toString(), message);
    QCOMPARE((background ? failed : backgroundFailed).count(), 0);
    QVERIFY(!handler->validationSnapshotLoaded());
    QVERIFY(refreshRecords("batch_finished").last().contains("\"reason\":\"" + reason + "\""));
    routeDefaults();
  }

  void signedOutStartsNothing() {
    auth->logout();
    server.clearLog();
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QSignalSpy backgroundFailed(handler, &SubscribeHandler::connectionValidationRefreshFailed);
    QSignalSpy claimFailed(handler, &SubscribeHandler::freeSubscriptionClaimFailed);
    QVERIFY(!handler->fetchNodes());
    QVERIFY(!handler->refreshNodesInBackground());
    QVERIFY(!handler->ensureNodesLoaded());
    QVERIFY(!handler->claimFreeSubscription());
    QCOMPARE(failed.count(), 2);
    QCOMPARE(failed.first().first().toString(), QString("Not logged in"));
    QCOMPARE(backgroundFailed.count(), 1);
    QCOMPARE(claimFailed.first().first().toString(), QString("Not logged in"));
    QVERIFY(!handler->isLoading());
    QVERIFY(server.requests().isEmpty());
  }

  void signOutDuringTheListMakesTheBatchStale() {
    server.route("GET", "/v1/public/user/subscribe", [this](const FakeHttpServer::Request&) {
      FakeHttpServer::Response reply = FakeHttpServer::json(200, listReply(listed));
      reply.delayMs = 300;
      return reply;
    });
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QSignalSpy snapshot(handler, &SubscribeHandler::connectionValidationSnapshotUpdated);
    QVERIFY(handler->fetchNodes());
    QTRY_COMPARE(server.requestsTo("/v1/public/user/subscribe").size(), 1);
    const int finishedBefore = refreshRecords("batch_finished").size();
    auth->logout();
    QVERIFY(!handler->isLoading());
    // A later batch of the new session proves the old reply has been dealt with.
    signIn();
    routeDefaults();
    fetchOnce();
    QCOMPARE(failed.count(), 0);
    QCOMPARE(fetched.count(), 1);
    QCOMPARE(snapshot.count(), 1);
    QCOMPARE(refreshRecords("batch_finished").size(), finishedBefore + 1);
  }

  void signOutDuringDownloadsPublishesNothing() {
    contentDelayMs = 300;
    QSignalSpy changed(handler, &SubscribeHandler::subscriptionsChanged);
    QSignalSpy fetched(handler, &SubscribeHandler::nodesFetched);
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QTRY_COMPARE(server.requestsTo("/api/subscribe").size(), 3);
    const int finishedBefore = refreshRecords("batch_finished").size();
    auth->logout();
    QCOMPARE(changed.count(), 1);  // the reset drops the snapshot
    QVERIFY(SubscriptionHandler::instance()->subscriptionNames().isEmpty());
    // The new session's downloads are answered after the old ones, which must leave no trace.
    signIn();
    fetchOnce();
    QCOMPARE(fetched.count(), 1);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(refreshRecords("batch_finished").size(), finishedBefore + 1);
  }

  void claimReplies_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("outcome");  // "claimed", "unavailable:<n>" or "failed:<text>"
    QTest::newRow("granted") << 200
                             << QByteArray(
                                    R"({"code":200,"msg":"success","data":{"success":true}})")
                             << "claimed";
    QTest::newRow("wait in text") << 200
                                  << QByteArray(R"({"msg":"Please wait 120 seconds","data":{}})")
                                  << "unavailable:120";
    QTest::newRow("one SECOND") << 200 << QByteArray(R"({"msg":"Retry in 1 SECOND"})")
                                << "unavailable:1";
    QTest::newRow("0 seconds") << 200 << QByteArray(R"({"msg":"wait 0 seconds"})")
                               << "failed:wait 0 seconds";
    QTest::newRow("not granted")
        << 200 << QByteArray(R"({"msg":"success","data":{"success":false,"remaining_time":3600}})")
        << "unavailable:3600";
    QTest::newRow("not granted, no time")
        << 200 << QByteArray(R"({"msg":"success","data":{}})") << "unavailable:0";
    QTest::newRow("data time wins")
        << 200 << QByteArray(R"({"msg":"wait 5 seconds","data":{"remaining_time":"60"}})")
        << "unavailable:60";
    QTest::newRow("31 days")
        << 200
        << QByteArray(R"({"msg":"success","data":{"success":false,"remaining_time":2678400}})")
        << "unavailable:2678400";
    // A wait the interface cannot show truthfully reads as none given: the message's wait counts,
    // and without one the claim is unavailable (no countdown) or fails with the panel's message.
    QTest::newRow("beyond 31 days")
        << 200
        << QByteArray(R"({"msg":"success","data":{"success":false,"remaining_time":2678401}})")
        << "unavailable:0";
    QTest::newRow("fraction of a second")
        << 200 << QByteArray(R"({"msg":"wait","data":{"remaining_time":59.5}})") << "failed:wait";
    QTest::newRow("huge") << 200 << QByteArray(R"({"msg":"wait","data":{"remaining_time":1e300}})")
                          << "failed:wait";
    QTest::newRow("negative, wait in text")
        << 200 << QByteArray(R"({"msg":"Please wait 120 seconds","data":{"remaining_time":-60}})")
        << "unavailable:120";
    QTest::newRow("empty text, wait in text")
        << 200 << QByteArray(R"({"msg":"Please wait 120 seconds","data":{"remaining_time":""}})")
        << "unavailable:120";
    QTest::newRow("not a number, wait in text")
        << 200 << QByteArray(R"({"msg":"Please wait 120 seconds","data":{"remaining_time":"abc"}})")
        << "unavailable:120";
    QTest::newRow("not a number, not granted")
        << 200 << QByteArray(R"({"msg":"success","data":{"success":false,"remaining_time":"60s"}})")
        << "unavailable:0";
    QTest::newRow("no message") << 200 << QByteArray(R"({"data":{}})")
                                << "failed:Failed to claim free plan";
    QTest::newRow("not json") << 200 << QByteArray("oops") << "failed:Failed to claim free plan";
    QTest::newRow("403") << 403 << QByteArray("{}")
                         << "failed:Authentication expired, please log in again";
  }

  void claimReplies() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, outcome);
    server.route("POST", "/v1/public/subscribe/claim_free", FakeHttpServer::json(status, body));
    QSignalSpy claimed(handler, &SubscribeHandler::freeSubscriptionClaimed);
    QSignalSpy unavailable(handler, &SubscribeHandler::freeSubscriptionClaimUnavailable);
    QSignalSpy failed(handler, &SubscribeHandler::freeSubscriptionClaimFailed);

    const bool result = handler->claimFreeSubscription();
    const auto claims = server.requestsTo("/v1/public/subscribe/claim_free");
    QCOMPARE(claims.size(), 1);
    QCOMPARE(claims[0].header("Authorization"), auth->token().toUtf8());
    QCOMPARE(claims[0].header("Content-Type"), QByteArray("application/json"));
    QVERIFY(claims[0].body.isEmpty());

    if (outcome == u"claimed") {
      QVERIFY(result);
      QCOMPARE(claimed.count(), 1);
      // The new free plan is fetched right away.
      QVERIFY(handler->isLoading());
      QTRY_COMPARE(server.requestsTo("/v1/public/user/subscribe").size(), 1);
      QTRY_VERIFY(!handler->isLoading());
    } else if (outcome.startsWith(u"unavailable:")) {
      QVERIFY(!result);
      QCOMPARE(unavailable.count(), 1);
      QCOMPARE(unavailable.first().first().toLongLong(), outcome.section(u':', 1).toLongLong());
      QCOMPARE(server.requestsTo("/v1/public/user/subscribe").size(), 0);
    } else {
      QVERIFY(!result);
      QCOMPARE(failed.count(), 1);
      QCOMPARE(failed.first().first().toString(), outcome.section(u':', 1));
    }
    QCOMPARE(claimed.count() + unavailable.count() + failed.count(), 1);
  }

  void noSubscriptionTokenInStoredLogs() {
    // Failures log the content URL; every path above ran by now.
    contentStatus.insert(listed[0].token, 503);
    QSignalSpy failed(handler, &SubscribeHandler::fetchFailed);
    QVERIFY(handler->fetchNodes());
    QVERIFY(failed.wait(10000));
    QVERIFY(!refreshRecords("config_request_failed").isEmpty());
    for (const ItemSpec& s : threeSubscriptions())
      QVERIFY2(!LogCapture::anyRecordContains(s.token), qPrintable(s.token));
    QVERIFY(!LogCapture::anyRecordContains(QStringLiteral("subtok-new-5e6f70")));
  }
};

QTEST_GUILESS_MAIN(TestSubscribeFetch)
#include "tst_subscribeFetch.moc"
