// Announcements against the TLS fake panel with the real account object: the pop-up fetch after a
// sign-in, the page list and its order, lenient reading of the reply, bad replies and their
// diagnostic records, the refusals of the blocking fetch, the clearing rules, and late replies
// that must not fill a list.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <memory>

#include "authTestKit.h"
#include "dariro/announcementHandler.h"
#include "logCapture.h"
#include "network/replyLimits.h"

using namespace AuthTestKit;

namespace {

// Used both to register the route and to count requests, which the server keeps by path with the
// query held apart.
const QString kListPath = QStringLiteral("/v1/public/announcement/list");
const QString kPrefix = QStringLiteral("[Announcement][FetchDiagnostic]: ");

// Both times are 1765000000 plus the id, so entry 2 carries 1765000002 and a test can tell which
// entry it reads back.
QJsonObject entry(int id, const QString& title, bool pinned = false, bool popup = false,
                  bool show = true) {
  return {{"id", id},
          {"title", title},
          {"content", "<p>" + title + "</p>"},
          {"show", show},
          {"pinned", pinned},
          {"popup", popup},
          {"created_at", 1765000000 + id},
          {"updated_at", 1765000000 + id}};
}

// The total counts every entry given, hidden ones included, because the panel side of these tests
// does no filtering.
QByteArray listBody(const QJsonArray& entries) {
  return QJsonDocument(QJsonObject{{"code", 200},
                                   {"msg", "success"},
                                   {"data", QJsonObject{{"announcements", entries},
                                                        {"total", int(entries.size())}}}})
      .toJson(QJsonDocument::Compact);
}

// A delay holds back this one reply, which lets a test start another fetch or sign out while the
// request is still out.
FakeHttpServer::Response listReply(const QJsonArray& entries, int delayMs = 0) {
  FakeHttpServer::Response reply = FakeHttpServer::json(200, listBody(entries));
  reply.delayMs = delayMs;
  return reply;
}

// Every stored fetch record, oldest first, as the JSON text after the prefix.
QStringList fetchRecordTexts() {
  // Reads the whole captured log on each call, so records of earlier tests come back too; callers
  // cut them off with recordMark.
  QStringList found;
  for (const QString& message : LogCapture::flushAndReadAll()) {
    const qsizetype at = message.indexOf(kPrefix);
    if (at >= 0) found.append(message.mid(at + kPrefix.size()));
  }
  return found;
}

// "event", or "event outcome/reason" for a finished fetch, or "event reason" for a parse failure.
QString summary(const QJsonObject& record) {
  // A start record has neither outcome nor reason and stays "fetch_started". An outcome of
  // "success" with the reason "completed" gives "fetch_finished success/completed".
  QString text = record.value("event").toString();
  if (record.contains("outcome"))
    text += " " + record.value("outcome").toString() + "/";
  else if (record.contains("reason"))
    text += " ";
  if (record.contains("reason")) text += record.value("reason").toString();
  return text;
}

// Reads through the count and the index getter, the same way a view would, so the order returned
// is the order shown.
QStringList titles(AnnouncementHandler& handler, bool popup) {
  QStringList list;
  const int count = popup ? handler.popupAnnouncementCount() : handler.pageAnnouncementCount();
  for (int i = 0; i < count; ++i)
    list.append((popup ? handler.getPopupAnnouncement(i) : handler.getPageAnnouncement(i))
                    .value("title")
                    .toString());
  return list;
}

}  // namespace

// Drives one account object and one announcement handler, shared by all the tests, against a fake
// panel in the same process. Signing in makes the handler fetch pop-ups by itself, while page
// lists are fetched on request by calls that return once the fetch has ended. Tests queue special
// replies in scripted or change listOf, then check the lists, the signals and the log records
// written since the last mark. init() signs out and restores the default lists before each test,
// but the log and the fetch numbers run on through the process.
class TestAnnouncementHandler : public QObject {
  Q_OBJECT

  FakeHttpServer server;
  // Declared before the handler, which is built on its raw pointer: members are destroyed in
  // reverse order, so the handler goes first.
  std::unique_ptr<AuthHandler> auth;
  std::unique_ptr<AnnouncementHandler> handler;
  QMap<QString, QString> tokenOf;  // e-mail -> the token the panel hands out for it
  QStringList issuedTokens;        // every token of the run, checked against the stored logs
  // Replies of the list route in arrival order; once used up, each user's own list.
  QList<FakeHttpServer::Response> scripted;
  // Keyed by the bare Authorization header, since the client sends the token with no scheme word
  // before it.
  QMap<QString, QJsonArray> listOf;  // token -> the entries the panel lists for it
  // Number of fetch records already in the log at the last mark; records from this index on belong
  // to the step under test.
  qsizetype recordMark = 0;

  // Leaves the mark where it is, so repeated calls return the same records plus later ones. The
  // polling checks for late replies depend on this.
  QList<QJsonObject> newRecords() {
    QList<QJsonObject> records;
    const QStringList texts = fetchRecordTexts();
    for (qsizetype i = recordMark; i < texts.size(); ++i)
      records.append(QJsonDocument::fromJson(texts.at(i).toUtf8()).object());
    return records;
  }
  QStringList newSummaries() {
    QStringList list;
    for (const QJsonObject& record : newRecords()) list.append(summary(record));
    return list;
  }
  // Call it right before the step to be checked; anything logged earlier then drops out of
  // newRecords() and newSummaries().
  void markRecords() { recordMark = fetchRecordTexts().size(); }

  // A failed check leaves only this helper: the calling test is marked as failed but runs on.
  void signIn(const QString& email) {
    QVERIFY(auth->login(email, QStringLiteral("pw")));
    QCOMPARE(auth->token(), tokenOf.value(email));
  }

  // Signed in with the pop-up fetch of the sign-in done.
  void signInSettled(const QString& email) {
    // wait() counts only signals emitted after it is called, so this relies on the pop-up reply
    // being handled after login() has returned. The signal also comes for an empty pop-up list,
    // which is why accounts without pop-ups can be settled as well.
    QSignalSpy popups(handler.get(), &AnnouncementHandler::popupAnnouncementsChanged);
    signIn(email);
    QVERIFY(popups.wait(10000));
  }

 private slots:
  void initTestCase() {
    QVERIFY(startPanel(server));
    auth = std::make_unique<AuthHandler>(std::make_shared<MemorySecretStore>());
    handler = std::make_unique<AnnouncementHandler>(auth.get());
    // Each account gets one token for the whole run. Signing out and in again therefore yields the
    // same token, which the test of an ended session needs.
    for (const auto& [email, id] : {std::pair{"alice@a.test", 7}, {"bob@a.test", 8}}) {
      tokenOf.insert(email, tokenFor(id, inOneHour()));
      issuedTokens.append(tokenOf.value(email));
    }
    server.route("POST", "/v1/auth/login", [this](const FakeHttpServer::Request& request) {
      return tokenReply(tokenOf.value(bodyOf(request).value("email").toString()));
    });
    // A scripted reply goes to whichever list request arrives next, pop-up or page, of any user.
    // To aim one at a page fetch, append it after signInSettled(), or the pop-up fetch of the
    // sign-in takes it.
    server.route("GET", kListPath, [this](const FakeHttpServer::Request& request) {
      if (!scripted.isEmpty()) return scripted.takeFirst();
      const QString token = QString::fromUtf8(request.header("Authorization"));
      return listReply(listOf.value(token));
    });
  }

  void init() {
    // Comes first so that the session of the previous test is over before its replies and lists
    // are replaced.
    auth->logout();
    scripted.clear();
    // Alice's five entries cover the cases: plain, pinned, pop-up, hidden pop-up and a second
    // pinned one. On the page they read 2, 5, 1, 3, with pinned entries first, arrival order kept
    // within each group and 4 left out.
    listOf.clear();
    listOf.insert(
        tokenOf.value("alice@a.test"),
        {entry(1, "Plain one"), entry(2, "Pinned two", true), entry(3, "Pop-up three", false, true),
         entry(4, "Hidden pop-up", false, true, false), entry(5, "Pinned five", true)});
    listOf.insert(tokenOf.value("bob@a.test"), {entry(21, "Bob's news")});
    server.clearLog();
    // Last, so that records already logged by the sign-out above lie before the mark.
    markRecords();
  }

  // Runs first: the fetch numbers of the process start here.
  void signInAndRestoreInOneTurnFetchPopupsOnce() {
    // Both triggers fire before control returns to the event loop, and the handler must merge them
    // into a single request.
    QSignalSpy popups(handler.get(), &AnnouncementHandler::popupAnnouncementsChanged);
    signIn("alice@a.test");
    // Qt signals are public functions, so the test can raise this one without a real restored
    // session.
    emit auth->sessionRestored();
    QVERIFY(popups.wait(10000));
    QTest::qWait(0);  // a second fetch would have been queued by now

    const auto sent = server.requestsTo(kListPath);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].query, QString("page=1&size=10&popup=true"));
    QCOMPARE(sent[0].header("Authorization"), tokenOf.value("alice@a.test").toUtf8());
    // The panel returns all five entries whatever the query asks, so it is the handler that drops
    // those not flagged as pop-ups and the hidden pop-up 4.
    QCOMPARE(titles(*handler, true), QStringList{"Pop-up three"});
    QCOMPARE(popups.size(), 1);

    const QStringList texts = fetchRecordTexts().mid(recordMark);
    // One start and one finish record: a second fetch would show here even if its request never
    // reached the panel.
    QCOMPARE(texts.size(), 2);
    QVERIFY2(QRegularExpression(
                 R"(^\{"durationMs":\d+,"event":"fetch_started","fetchId":"1","popup":true,)"
                 R"("url":"/v1/public/announcement/list\?page=1&size=10&popup=true"\}$)")
                 .match(texts[0])
                 .hasMatch(),
             qPrintable(texts[0]));
    const QJsonObject finished = QJsonDocument::fromJson(texts[1].toUtf8()).object();
    QCOMPARE(summary(finished), QString("fetch_finished success/completed"));
    // Counts the entries left after filtering, 1 of the 5 received.
    QCOMPARE(finished.value("visibleCount").toInt(), 1);
    QCOMPARE(finished.value("fetchId").toString(), QString("1"));
  }

  void pageListPinnedFirstAndMapsForQml() {
    signInSettled("alice@a.test");
    // Leaves out content, pinned, popup and updated_at and sends its time as text, to show the
    // defaults further down. It is added after the sign-in, so only the page fetch sees it.
    listOf[tokenOf.value("alice@a.test")].append(
        QJsonObject{{"id", 9}, {"title", "Times"}, {"show", true}, {"created_at", "1765000000"}});
    QSignalSpy page(handler.get(), &AnnouncementHandler::pageAnnouncementsChanged);
    QSignalSpy loading(handler.get(), &AnnouncementHandler::isLoadingChanged);
    // Drops the pop-up request of the sign-in, so the counts below cover page requests alone.
    server.clearLog();

    QVERIFY(handler->ensurePageAnnouncements());
    QCOMPARE(server.requestsTo(kListPath).size(), 1);
    QCOMPARE(server.requestsTo(kListPath)[0].query, QString("page=1&size=50"));
    // A popup=false entry stays on the page; a hidden one is in neither list.
    QCOMPARE(titles(*handler, false),
             QStringList({"Pinned two", "Pinned five", "Plain one", "Pop-up three", "Times"}));
    QVERIFY(handler->hasFetchedPageAnnouncements());
    QCOMPARE(page.size(), 1);
    // Once when loading starts and once when it ends.
    QCOMPARE(loading.size(), 2);

    const QVariantMap first = handler->getPageAnnouncement(0);
    // QVariantMap sorts its keys, so the expected names are alphabetical and not in the order
    // sent.
    QCOMPARE(first.keys(), QStringList({"content", "created_at", "id", "pinned", "popup", "show",
                                        "title", "updated_at"}));
    QCOMPARE(first.value("id").userType(), QMetaType::Int);
    // A double holds whole numbers exactly up to 2^53, so even a time in milliseconds such as
    // 1765000000123, too big for an int, survives.
    QCOMPARE(first.value("created_at").userType(), QMetaType::Double);
    QCOMPARE(first.value("created_at").toDouble(), 1765000002.0);
    const QVariantMap times = handler->getPageAnnouncement(4);
    QCOMPARE(times.value("created_at").toDouble(), 1765000000.0);
    QCOMPARE(times.value("updated_at").toDouble(), 0.0);
    QCOMPARE(times.value("content").toString(), QString());
    // An index below zero, one equal to the count, and 1 in a pop-up list of one entry each give
    // an empty map instead of an error.
    QVERIFY(handler->getPageAnnouncement(-1).isEmpty());
    QVERIFY(handler->getPageAnnouncement(handler->pageAnnouncementCount()).isEmpty());
    QVERIFY(handler->getPopupAnnouncement(1).isEmpty());

    // The same user again: no request, no record, no signal.
    markRecords();
    QVERIFY(handler->ensurePageAnnouncements());
    QCOMPARE(server.requestsTo(kListPath).size(), 1);
    QCOMPARE(newRecords().size(), 0);
    QCOMPARE(page.size(), 1);
    QCOMPARE(loading.size(), 2);
  }

  // Each row names only the fields it is about; the other fields of the entry are not compared.
  void readsEntriesLeniently_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QVariantMap>("expected");  // the keys compared
    QTest::newRow("id as string") << QByteArray(R"({"id":"7"})") << QVariantMap{{"id", 0}};
    QTest::newRow("id fractional") << QByteArray(R"({"id":7.5})") << QVariantMap{{"id", 0}};
    QTest::newRow("id beyond 32 bits")
        << QByteArray(R"({"id":4294967296})") << QVariantMap{{"id", 0}};
    QTest::newRow("negative id") << QByteArray(R"({"id":-3})") << QVariantMap{{"id", -3}};
    // Only a JSON boolean counts as true; the text "true" and the number 1 both read as false.
    QTest::newRow("show as the string true")
        << QByteArray(R"({"show":"true","pinned":1,"popup":true})")
        << QVariantMap{{"show", false}, {"pinned", false}, {"popup", true}};
    QTest::newRow("time as digits")
        << QByteArray(R"({"created_at":"1765000000","updated_at":1765000001})")
        << QVariantMap{{"created_at", 1765000000.0}, {"updated_at", 1765000001.0}};
    // No unit is detected or converted: the number reaches the map unchanged.
    QTest::newRow("time in milliseconds kept as sent")
        << QByteArray(R"({"created_at":1765000000123})")
        << QVariantMap{{"created_at", 1765000000123.0}};
    QTest::newRow("time not a number") << QByteArray(R"({"created_at":"soon","updated_at":true})")
                                       << QVariantMap{{"created_at", 0.0}, {"updated_at", 0.0}};
    QTest::newRow("title and content not strings")
        << QByteArray(R"({"title":5,"content":{"a":1}})")
        << QVariantMap{{"title", QString()}, {"content", QString()}};
  }
  // Calls the parser directly, without server or sign-in, on a reply wrapped around the one entry
  // of the row.
  void readsEntriesLeniently() {
    QFETCH(QByteArray, json);
    QFETCH(QVariantMap, expected);
    const QJsonObject reply{
        {"msg", "success"},
        {"data", QJsonObject{{"announcements", QJsonArray{QJsonDocument::fromJson(json).object()}},
                             {"total", "3"}}}};
    const AnnouncementListResponse parsed = parseAnnouncementList(reply);
    // The total was sent as the text "3" and reads as 0. It is not worked out from the entries
    // either, as one entry was parsed.
    QCOMPARE(parsed.total, 0);
    QCOMPARE(parsed.announcements.size(), 1);
    const QVariantMap map = announcementToVariantMap(parsed.announcements[0]);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
      QCOMPARE(map.value(it.key()), it.value());
  }

  // Rows fall into two groups. With the msg "success" the fetch succeeds and replaces the list,
  // even with nothing when the data is unusable; otherwise it fails and the earlier list stays.
  void badRepliesEndAsSpecified_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("neverAnswer");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("failure");  // the operationFailed text, "" for none
    QTest::addColumn<QStringList>("pageAfter");
    QTest::addColumn<QStringList>("records");  // after "fetch_started"

    // What the page shows after Alice's normal fetch, and so what a failed fetch must leave in
    // place.
    const QStringList kept{"Pinned two", "Pinned five", "Plain one", "Pop-up three"};
    const QString parseObject = "response_parse_failed json_object_required";
    const QString parseArray = "response_parse_failed announcements_array_required";
    const QString rejected = "fetch_finished failure/backend_rejected";
    const QString success = "fetch_finished success/completed";
    const QString network = "fetch_finished failure/network_failure";
    const QString failed = "Failed to fetch announcements";

    // A body that is not a JSON object is logged as a parse failure and then ends as a rejection.
    // With no message to pass on, the general failure text is reported.
    QTest::newRow("not json") << 200 << QByteArray("<html>busy</html>") << false << false << failed
                              << kept << QStringList{parseObject, rejected};
    QTest::newRow("json array") << 200 << QByteArray("[]") << false << false << failed << kept
                                << QStringList{parseObject, rejected};
    QTest::newRow("data missing") << 200 << QByteArray(R"({"msg":"success"})") << false << true
                                  << "" << QStringList() << QStringList{parseArray, success};
    QTest::newRow("announcements not an array")
        << 200 << QByteArray(R"({"msg":"success","data":{"announcements":{"id":1}}})") << false
        << true << "" << QStringList() << QStringList{parseArray, success};
    // Entries that are not objects are skipped without a parse record, because the array itself
    // was valid.
    QTest::newRow("entries not objects")
        << 200 << QByteArray(R"({"msg":"success","data":{"announcements":[1,"x",null]}})") << false
        << true << "" << QStringList() << QStringList{success};
    QTest::newRow("id as string")
        << 200
        << QByteArray(
               R"({"msg":"success","data":{"announcements":[{"id":"7","title":"S","show":true}]}})")
        << false << true << "" << QStringList{"S"} << QStringList{success};
    // The text "true" does not count as shown, so the entry is hidden and the list ends up empty
    // although the fetch succeeded.
    QTest::newRow("show as string")
        << 200
        << QByteArray(
               R"({"msg":"success","data":{"announcements":[{"id":7,"title":"S","show":"true"}]}})")
        << false << true << "" << QStringList() << QStringList{success};
    QTest::newRow("empty msg") << 200 << QByteArray(R"({"msg":""})") << false << false << failed
                               << kept << QStringList{rejected};
    // The HTTP status is 200, so the refusal comes from msg, whose text goes to the user as it is.
    QTest::newRow("panel message")
        << 200 << QByteArray(R"({"code":500,"msg":"Maintenance"})") << false << false
        << "Maintenance" << kept << QStringList{rejected};
    QTest::newRow("HTTP 401") << 401 << QByteArray(R"({"msg":"Unauthorized"})") << false << false
                              << "Authentication expired, please log in again" << kept
                              << QStringList{network};
    QTest::newRow("HTTP 429") << 429 << QByteArray() << false << false << "Too many requests"
                              << kept << QStringList{network};
    // The status is only a filler here, since no reply is sent; 200 also skips the httpStatus
    // check in the test body.
    QTest::newRow("never answers") << 200 << QByteArray() << true << false << "Connection timed out"
                                   << kept << QStringList{network};
    // One byte over the limit, the smallest body that must be refused.
    QTest::newRow("longer than a page of announcements")
        << 200 << QByteArray(ReplyLimits::kPanelList + 1, ' ') << false << false
        << QStringLiteral("Response body exceeds %1 bytes").arg(ReplyLimits::kPanelList) << kept
        << QStringList{network};
  }
  void badRepliesEndAsSpecified() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, neverAnswer);
    QFETCH(bool, succeeds);
    QFETCH(QString, failure);
    QFETCH(QStringList, pageAfter);
    QFETCH(QStringList, records);

    // Fills both lists first, so the checks can tell a kept list from an emptied one. The scripted
    // reply is queued only afterwards and thus meets the fetch under test.
    signInSettled("alice@a.test");
    QVERIFY(handler->ensurePageAnnouncements());
    const QStringList popupsBefore = titles(*handler, true);
    FakeHttpServer::Response reply = FakeHttpServer::json(status, body);
    reply.neverAnswer = neverAnswer;
    scripted.append(reply);
    QSignalSpy failed(handler.get(), &AnnouncementHandler::operationFailed);
    markRecords();

    // The lower bound used below is 15000 ms less 5 %, which is 14250 ms.
    QElapsedTimer clock;
    clock.start();
    // Fetches outright, because ensurePageAnnouncements() would return at once for a list already
    // fetched.
    QCOMPARE(handler->fetchPageAnnouncements(), succeeds);
    // The 15 s transfer timeout runs on Qt's coarse timers, which may fire up to 5 % early.
    if (neverAnswer)
      QVERIFY2(clock.elapsed() >= 14250, qPrintable(QString::number(clock.elapsed())));

    QCOMPARE(failed.size(), failure.isEmpty() ? 0 : 1);
    if (!failure.isEmpty()) QCOMPARE(failed[0][0].toString(), failure);
    QCOMPARE(titles(*handler, false), pageAfter);
    QCOMPARE(titles(*handler, true), popupsBefore);
    // The mark set by the first fetch outlives a failed one, so a failure does not make the kept
    // list count as never loaded.
    QVERIFY(handler->hasFetchedPageAnnouncements());
    QVERIFY(!handler->isLoading());
    const QList<QJsonObject> written = newRecords();
    QCOMPARE(newSummaries(), QStringList{"fetch_started"} + records);
    if (status != 200) QCOMPARE(written.last().value("httpStatus").toInt(), status);
    // The field must be there even when the reply carried no message, as with a body that is not
    // JSON.
    if (written.last().value("reason") == "backend_rejected")
      QVERIFY(written.last().contains("backendMessage"));
    for (const QJsonObject& record : written) QCOMPARE(record.value("popup").toBool(), false);
  }

  // Covers two refusals: without a session the user is told, while a call made during a running
  // fetch is turned down silently. Both leave a start and a finish record.
  void blockingFetchRefusals() {
    QSignalSpy failed(handler.get(), &AnnouncementHandler::operationFailed);
    QSignalSpy loading(handler.get(), &AnnouncementHandler::isLoadingChanged);
    QVERIFY(!handler->fetchPageAnnouncements());
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), QString("Not logged in"));
    QCOMPARE(loading.size(), 0);
    QCOMPARE(newSummaries(),
             QStringList({"fetch_started", "fetch_finished rejected/not_logged_in"}));

    signInSettled("alice@a.test");
    failed.clear();
    scripted.append(listReply({entry(1, "Slow")}, 600));
    // Starts as true so that the check also fails if the timer never fires.
    bool secondResult = true;
    bool loadingDuringWait = false;
    // Fires inside the fetch below, which keeps processing events while it waits: at 100 ms the
    // reply, held for 600 ms, is still out. The captured locals are alive because the test has not
    // returned.
    QTimer::singleShot(100, this, [&] {
      loadingDuringWait = handler->isLoading();
      markRecords();
      secondResult = handler->ensurePageAnnouncements();
    });
    QVERIFY(handler->fetchPageAnnouncements());
    QVERIFY(loadingDuringWait);
    QVERIFY(!secondResult);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(titles(*handler, false), QStringList{"Slow"});
    const QStringList summaries = newSummaries();
    // Only the first two records belong to the refused call; the finish record of the slow outer
    // fetch comes after them.
    QCOMPARE(summaries.mid(0, 2),
             QStringList({"fetch_started", "fetch_finished rejected/already_loading"}));
  }

  // A sign-out ends a page fetch that still waits, at once and silently; the fetch of the next
  // session is not refused as already loading.
  void signOutEndsAWaitingPageFetch() {
    signInSettled("alice@a.test");
    FakeHttpServer::Response silent;
    silent.neverAnswer = true;
    scripted.append(silent);
    QSignalSpy failed(handler.get(), &AnnouncementHandler::operationFailed);
    QTimer::singleShot(200, auth.get(), &AuthHandler::logout);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!handler->fetchPageAnnouncements());
    // Far below the 15 s transfer timeout, so the sign-out at 200 ms must have ended the wait.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(failed.size(), 0);
    QVERIFY(!handler->isLoading());

    signInSettled("alice@a.test");
    QVERIFY(handler->ensurePageAnnouncements());
    // Four of Alice's five entries, as the hidden one is left out.
    QCOMPARE(titles(*handler, false).size(), 4);
  }

  // An empty list that was fetched still counts as held, because clearing it also drops the
  // fetched mark; an empty pop-up list has nothing to drop and stays silent.
  void clearingEmitsOnlyForWhatWasHeld() {
    QSignalSpy popups(handler.get(), &AnnouncementHandler::popupAnnouncementsChanged);
    QSignalSpy page(handler.get(), &AnnouncementHandler::pageAnnouncementsChanged);
    handler->clearAnnouncements();
    QCOMPARE(popups.size() + page.size(), 0);

    listOf[tokenOf.value("bob@a.test")] = QJsonArray();
    signInSettled("bob@a.test");
    QVERIFY(handler->ensurePageAnnouncements());  // an empty list, marked fetched
    QCOMPARE(handler->popupAnnouncementCount(), 0);
    popups.clear();
    page.clear();
    handler->clearAnnouncements();
    QCOMPARE(popups.size(), 0);
    QCOMPARE(page.size(), 1);
    QVERIFY(!handler->hasFetchedPageAnnouncements());

    // A sign-out empties a filled pop-up list with its signal.
    listOf[tokenOf.value("bob@a.test")] = QJsonArray{entry(22, "Bob pop-up", false, true)};
    // A fresh sign-in is needed for the changed list to be fetched as pop-ups.
    auth->logout();
    signInSettled("bob@a.test");
    QCOMPARE(titles(*handler, true), QStringList{"Bob pop-up"});
    popups.clear();
    auth->logout();
    QCOMPARE(popups.size(), 1);
    QCOMPARE(handler->popupAnnouncementCount(), 0);
  }

  // An overtaken pop-up reply: the older fetch answers after the newer one was applied.
  void olderPopupReplyIsSuperseded() {
    // Scripted replies go out in order of arrival, so the first request gets the one held back for
    // 800 ms and the second is answered at once.
    scripted.append(listReply({entry(31, "Older", false, true)}, 800));
    scripted.append(listReply({entry(32, "Newer", false, true)}));
    QSignalSpy popups(handler.get(), &AnnouncementHandler::popupAnnouncementsChanged);
    signIn("alice@a.test");
    // Waits until the first request has taken the slow reply; otherwise the second fetch could
    // receive it and the roles would swap.
    QTRY_COMPARE(server.requestsTo(kListPath).size(), 1);
    QVERIFY(handler->fetchPopupAnnouncements());
    QCOMPARE(titles(*handler, true), QStringList{"Newer"});
    // Waits for the log record of the late reply, which proves it arrived. Without this the checks
    // below could pass before it came.
    QTRY_VERIFY_WITH_TIMEOUT(newSummaries().contains("fetch_finished ignored/superseded"), 5000);
    QCOMPARE(titles(*handler, true), QStringList{"Newer"});
    // The one signal is from the newer fetch; the late reply changed nothing and so announced
    // nothing.
    QCOMPARE(popups.size(), 1);
  }

  // A sign-out and a sign-in with the same token while a pop-up fetch is out: its reply belongs
  // to the ended session, and the fetch of the new one fills the list.
  void popupReplyOfAnEndedSessionIsIgnored() {
    scripted.append(listReply({entry(41, "Before sign-out", false, true)}, 800));
    scripted.append(listReply({entry(42, "After sign-in", false, true)}));
    signIn("alice@a.test");
    QTRY_COMPARE(server.requestsTo(kListPath).size(), 1);
    auth->logout();
    signInSettled("alice@a.test");
    QCOMPARE(titles(*handler, true), QStringList{"After sign-in"});
    // The token is the same before and after, so comparing tokens alone could not tell the two
    // sessions apart.
    QTRY_VERIFY_WITH_TIMEOUT(newSummaries().contains("fetch_finished ignored/auth_changed"), 5000);
    QCOMPARE(titles(*handler, true), QStringList{"After sign-in"});
  }

  // A page fetch whose reply lands after a sign-out and another account's sign-in fills nothing.
  void pageReplyAfterAnAccountChangeIsDropped() {
    signInSettled("alice@a.test");
    // The 2 s delay leaves time for the account change at 200 ms. Bob's own pop-up fetch finds no
    // scripted reply left and gets his own list.
    scripted.append(listReply(listOf.value(tokenOf.value("alice@a.test")), 2000));
    QSignalSpy failed(handler.get(), &AnnouncementHandler::operationFailed);
    QSignalSpy page(handler.get(), &AnnouncementHandler::pageAnnouncementsChanged);
    QTimer::singleShot(200, this, [this] {
      auth->logout();
      signIn("bob@a.test");
    });
    QVERIFY(!handler->fetchPageAnnouncements());
    // Shows that the account change ran while the fetch call was still waiting.
    QCOMPARE(auth->userEmail(), QString("bob@a.test"));
    QVERIFY(!handler->isLoading());
    QCOMPARE(failed.size(), 0);
    QCOMPARE(page.size(), 0);
    QVERIFY(!handler->hasFetchedPageAnnouncements());
    QCOMPARE(handler->pageAnnouncementCount(), 0);
    QVERIFY(newSummaries().contains("fetch_finished ignored/auth_changed"));

    // Bob must not inherit a fetched mark from Alice's dropped fetch, so this call has to send a
    // request and show his list.
    QVERIFY(handler->ensurePageAnnouncements());
    QCOMPARE(titles(*handler, false), QStringList{"Bob's news"});
    QVERIFY(handler->hasFetchedPageAnnouncements());
  }

  // Qt Test runs slots in the order declared, so as the last one this sees the log of all the
  // tests. Keep new tests above it.
  void noStoredRecordHoldsAToken() {
    for (const QString& token : std::as_const(issuedTokens))
      QVERIFY(!LogCapture::anyRecordContains(token));
    // Without any stored record the token checks above would pass while proving nothing.
    QVERIFY(!fetchRecordTexts().isEmpty());
  }
};

// Runs on QCoreApplication, which gives the event loop that network and timers need without a
// display.
QTEST_GUILESS_MAIN(TestAnnouncementHandler)
#include "tst_announcementHandler.moc"
