/*
 * Checks subscription presentation documents from raw bytes to the text, colour and order finally
 * shown. Table-driven cases settle which documents the parser accepts, and a separate test checks
 * the normal form it produces. The network tests then run two local HTTP servers, one serving the
 * remote configuration and one the documents its URL list points to, and wait for the shared
 * presentation object to apply a result before querying it. The last tests cover locale fallback
 * and the cache key on their own, without a server.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "dariro/apiRecords.h"
#include "fakeHttpServer.h"
#include "logCapture.h"
#include "network/remoteConfig.h"
#include "subscription/presentationDocument.h"
#include "subscription/subscriptionPresentation.h"
#include "testEnvironment.h"
#include "utils/textCost.h"

namespace {

QByteArray documentWith(const QJsonObject& groups) {
  return QJsonDocument(QJsonObject{{"groups", groups}}).toJson(QJsonDocument::Compact);
}

// Takes raw JSON text rather than a QJsonObject so that cases can hold spellings an object would
// lose, such as 1.0 or two keys differing only in case. The group id is fixed as "g", which the
// case of a plan named after its own group depends on.
QByteArray oneGroup(const char* groupJson) {
  return QByteArray("{\"groups\":{\"g\":") + groupJson + "}}";
}

// The groups differ on purpose: "VIP" lists plan names as an array and also has plan ids and a
// badge name, "trial" has neither plans nor badge, and "game" maps a plan name to its texts and
// has no order. The lookups below use each of these differences.
const QByteArray kValidDocument = "{\"groups\":{   \"VIP\":{\"order\":5,\"name\":{\"en\":\"Premium\",\"zh-TW\":\"尊享\"},\"badge_name\":{\"en\":\"VIP badge\"},          \"color\":\"#a1b2c3\",\"emoji\":\"👑\",\"plan_names\":[\"VIP Monthly\"],\"plan_ids\":[\"2\"]},   \"trial\":{\"order\":7,\"name\":{\"en\":\"Trial\"}},   \"game\":{\"name\":{\"en\":\"Games\"},\"plan_names\":{\"Gamer\":{\"en\":\"Gamer Pack\",\"zh\":\"游戏包\"}}}}}";

}  // namespace

// Slots run in declaration order against process-wide instances. The exact revision numbers in
// fetchApplyAndLookups hold because no earlier slot loads a document.
class PresentationTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
  }

  // Each row names one rule and whether the whole document passes; a single bad group or field
  // rejects everything, not just that entry.
  void documentRules_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QJsonObject many;
    // Builds g0 to g256, which is 257 groups. Removing g256 leaves 256, so the two rows sit on
    // either side of the limit.
    for (int i = 0; i < 257; ++i) many.insert(QStringLiteral("g%1").arg(i), QJsonObject{{"order", i}});
    QJsonObject allowed = many;
    allowed.remove(QStringLiteral("g256"));
    QTest::newRow("256 groups") << documentWith(allowed) << true;
    QTest::newRow("257 groups") << documentWith(many) << false;
    QTest::newRow("empty groups") << QByteArray("{\"groups\":{}}") << false;
    QTest::newRow("empty body") << QByteArray() << false;
    // The order must be a whole number within 32-bit signed range: 1.0 counts as 1, 3.5 does not,
    // and 2147483648 is one past the maximum while -2147483648 is just inside.
    QTest::newRow("order 1.0") << oneGroup("{\"order\":1.0}") << true;
    QTest::newRow("order 3.5") << oneGroup("{\"order\":3.5}") << false;
    QTest::newRow("order string") << oneGroup("{\"order\":\"1\"}") << false;
    QTest::newRow("order too big") << oneGroup("{\"order\":2147483648}") << false;
    QTest::newRow("order min") << oneGroup("{\"order\":-2147483648}") << true;
    QTest::newRow("colour without #") << oneGroup("{\"color\":\"a1b2c3\"}") << false;
    // An empty object or null is an error here, not the same as leaving the colour out.
    QTest::newRow("colour object empty") << oneGroup("{\"color\":{}}") << false;
    QTest::newRow("colour light number") << oneGroup("{\"color\":{\"light\":1}}") << false;
    QTest::newRow("colour null") << oneGroup("{\"color\":null}") << false;
    QTest::newRow("keycap emoji") << oneGroup("{\"emoji\":\"1\xE2\x83\xA3\"}") << true;
    QTest::newRow("symbol emoji") << oneGroup("{\"emoji\":\"\xE2\x9C\x88\"}") << true;
    // A digit passes as part of a keycap sequence, but a bare letter does not, and surrounding
    // space is not trimmed away as it is for names.
    QTest::newRow("emoji letter") << oneGroup("{\"emoji\":\"a\"}") << false;
    QTest::newRow("emoji trailing space") << oneGroup("{\"emoji\":\"\xE2\x9C\x88 \"}") << false;
    // Ids are compared trimmed and without case, so "VIP" and " vip " are the same group.
    QTest::newRow("duplicate ids") << QByteArray("{\"groups\":{\"VIP\":{\"order\":1},\" vip \":{\"order\":2}}}") << false;
    // The prefix cannot be part of an id because lookups accept "group:VIP" as another way to
    // write "VIP".
    QTest::newRow("group: prefix") << QByteArray("{\"groups\":{\"Group:vip\":{\"order\":1}}}") << false;
    // A group holding only plan membership has nothing to show; adding a name, as in the next row,
    // is enough.
    QTest::newRow("membership only") << oneGroup("{\"plan_names\":[\"A\"]}") << false;
    QTest::newRow("membership and name") << oneGroup("{\"plan_names\":[\"A\"],\"name\":{\"en\":\"A\"}}") << true;
    // Plan names follow the same comparison as ids: "X" and "x " are one plan, and two groups may
    // not both claim it.
    QTest::newRow("plan claimed twice")
        << QByteArray("{\"groups\":{\"a\":{\"order\":1,\"plan_names\":[\"X\"]},\"b\":{\"order\":2,\"plan_names\":[\"x \"]}}}") << false;
    // A plan name equal to another group's id would make a lookup ambiguous. The next row shows
    // that matching its own group, here "G" against "g", is fine.
    QTest::newRow("plan named after other group")
        << QByteArray("{\"groups\":{\"a\":{\"order\":1,\"plan_names\":[\"b\"]},\"b\":{\"order\":2}}}") << false;
    QTest::newRow("plan named after own group") << oneGroup("{\"order\":1,\"plan_names\":[\"G\"]}") << true;
    // Plan ids must be strings in plain decimal form, without leading zeros or a sign. The too-big
    // row is one past the signed 64-bit maximum.
    QTest::newRow("plan id 12") << oneGroup("{\"order\":1,\"plan_ids\":[\"12\"]}") << true;
    QTest::newRow("plan id 0012") << oneGroup("{\"order\":1,\"plan_ids\":[\"0012\"]}") << false;
    QTest::newRow("plan id +12") << oneGroup("{\"order\":1,\"plan_ids\":[\"+12\"]}") << false;
    QTest::newRow("plan id number") << oneGroup("{\"order\":1,\"plan_ids\":[12]}") << false;
    QTest::newRow("plan id too big") << oneGroup("{\"order\":1,\"plan_ids\":[\"9223372036854775808\"]}") << false;
    QTest::newRow("plan ids object") << oneGroup("{\"order\":1,\"plan_ids\":{}}") << false;
    // Translations may only refer to plans the group lists, and may repeat texts given in
    // plan_names but not contradict them. Plan names and locales are matched without case, so "a"
    // with "EN" equals "A" with "en".
    QTest::newRow("translation for unknown plan")
        << oneGroup("{\"order\":1,\"plan_names\":[\"A\"],\"plan_name_translations\":{\"B\":{\"en\":\"b\"}}}") << false;
    QTest::newRow("translation differing from plan texts")
        << oneGroup("{\"order\":1,\"plan_names\":{\"A\":{\"en\":\"a\"}},\"plan_name_translations\":{\"A\":{\"en\":\"b\"}}}") << false;
    QTest::newRow("translation equal to plan texts")
        << oneGroup("{\"order\":1,\"plan_names\":{\"A\":{\"en\":\"a\"}},\"plan_name_translations\":{\"a\":{\"EN\":\"a\"}}}") << true;
    QTest::newRow("duplicate locales") << oneGroup("{\"name\":{\"en\":\"a\",\"EN\":\"b\"}}") << false;
    QTest::newRow("blank text") << oneGroup("{\"name\":{\"en\":\"   \"}}") << false;
    QTest::newRow("locale e") << oneGroup("{\"name\":{\"e\":\"a\"}}") << false;
    QTest::newRow("locale en_") << oneGroup("{\"name\":{\"en_\":\"a\"}}") << false;
    // The outer parentheses keep the joined QByteArray alive until the full expression ends, so
    // the pointer from constData() is still valid while oneGroup copies it.
    QTest::newRow("name 121 units") << oneGroup(("{\"name\":{\"en\":\"" + QByteArray(121, 'x') + "\"}}").constData()) << false;
  }
  void documentRules() {
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QCOMPARE(parsePresentationDocument(body).ok, ok);
  }

  void documentNormalisation() {
    // The flat color and color_dark fields fold into one light/dark object with upper-case hex
    // digits. Locale tags become lower case with hyphens, so "zh_Hant_TW" is stored as
    // "zh-hant-tw", and the text loses its outer spaces.
    const PresentationDocument doc = parsePresentationDocument(
        oneGroup("{\"order\":1.0,\"color\":\"#a1b2c3\",\"color_dark\":\"#000000\",\"name\":{\"zh_Hant_TW\":\" 名 \"}}"));
    QVERIFY(doc.ok);
    const QJsonObject entry = doc.groups.value("g").toObject();
    QCOMPARE(entry.value("order").toInt(), 1);
    QCOMPARE(entry.value("color").toObject(), (QJsonObject{{"light", "#A1B2C3"}, {"dark", "#000000"}}));
    QCOMPARE(entry.value("name").toObject(), (QJsonObject{{"zh-hant-tw", QStringLiteral("名")}}));
    // When color is already an object, a separate color_light does not override it.
    const PresentationDocument objectWins =
        parsePresentationDocument(oneGroup("{\"color\":{\"light\":\"#ffffff\"},\"color_light\":\"#000000\"}"));
    QCOMPARE(objectWins.groups.value("g").toObject().value("color").toObject(), (QJsonObject{{"light", "#FFFFFF"}}));
    QVERIFY(!parsePresentationDocument(QByteArray(262145, ' ')).ok);
  }

  void fetchApplyAndLookups() {
    FakeHttpServer config;
    FakeHttpServer plans;
    QVERIFY(config.listen() && plans.listen());
    // This answer is valid JSON with status 200, but an empty groups object fails the document
    // rules, so the presentation has to take the second URL.
    plans.route("GET", "/bad.json", FakeHttpServer::json(200, "{\"groups\":{}}"));
    plans.route("GET", "/good.json", FakeHttpServer::json(200, kValidDocument));
    config.route("GET", "/tavlo.json",
                 FakeHttpServer::json(200, QStringLiteral("{\"subscription_plan_url\":[\"%1\",\"%2\"]}")
                                               .arg(plans.url("/bad.json").toString(), plans.url("/good.json").toString())
                                               .toUtf8()));
    RemoteConfig::resetInstanceForTesting({config.hostPort()});
    SubscriptionPresentation* presentation = SubscriptionPresentation::instance();
    QSignalSpy changed(presentation, &SubscriptionPresentation::changed);
    presentation->ensureLoaded();
    presentation->ensureLoaded();  // still waiting for the configuration: asks nothing more
    QTRY_COMPARE_WITH_TIMEOUT(presentation->revision(), 1, 10000);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(config.requestsTo("/tavlo.json").size(), 1);
    // Both URLs are probed first; the document request itself asks for JSON.
    bool askedForJson = false;
    for (const FakeHttpServer::Request& request : plans.requestsTo("/good.json")) {
      QCOMPARE(request.method, QByteArray("GET"));
      askedForJson = askedForJson || request.header("Accept") == "application/json";
    }
    QVERIFY(askedForJson);
    QVERIFY(!plans.requestsTo("/bad.json").isEmpty());
    QVERIFY(!LogCapture::flushAndReadAll().filter("[SubscriptionPresentation]: applied, requestId=").isEmpty());

    // Takes the request count as a baseline. The short wait runs the event loop, so a request
    // wrongly started by this call would have a chance to arrive and raise the count.
    const qsizetype asked = plans.requests().size();
    presentation->ensureLoaded();  // succeeded: nothing more is asked
    QTest::qWait(50);
    QCOMPARE(plans.requests().size(), asked);

    // Lookups over the applied document.
    QCOMPARE(presentation->group("group:VIP", "zh-Hant").value("label").toString(), QStringLiteral("尊享"));
    QCOMPARE(presentation->group(" vip ", "en").value("color").toMap().value("light").toString(),
             QStringLiteral("#A1B2C3"));
    QVERIFY(presentation->group(QString(), "en").isEmpty());
    // Plan id "2" is listed under "VIP" and outweighs the unknown name and the "free" argument.
    // The label is the badge name, not the group's own "Premium".
    QCOMPARE(presentation->plan("whatever", "2", "free", "en").value("label").toString(), QStringLiteral("VIP badge"));
    // Neither the name nor id 99 is listed, so "vip_trial" decides and leads to "trial". That
    // group has no badge name, so its name becomes the label.
    QCOMPARE(presentation->plan("Nothing", "99", "vip_trial", "en").value("label").toString(), QStringLiteral("Trial"));
    QCOMPARE(presentation->storePlanName("gamer", "zh").toUtf8(), QStringLiteral("游戏包").toUtf8());
    // An unknown plan name comes back exactly as given, spaces included, although matching ignores
    // case.
    QCOMPARE(presentation->storePlanName(" Unknown ", "zh"), QStringLiteral(" Unknown "));
    // A plan's own name too costly to show whole is shown as a name.
    const QString costly = "VIP " + QString::fromUtf8("\U0001F600").repeated(4000);
    QCOMPARE(presentation->storePlanName(costly, "en"), boundedName(costly));
    QVERIFY(presentation->storeGroup("vip", QString(), "en").isEmpty());  // a group id is not a plan name
    QCOMPARE(presentation->storeGroup("Gamer", QString(), "en").value("id").toString(), QStringLiteral("game"));

    API::UserSubscribeItem paid;
    paid.subscribe.name = QStringLiteral("VIP Monthly");
    paid.subscribe_id = 9;
    // Id 9 is not listed, but the name "VIP Monthly" is, so the key is the order of "VIP", 5. The
    // free plan below matches no group and gets 40, a value that does not come from the document.
    QCOMPARE(subscriptionOrderKey(*presentation, paid), 5);
    API::UserSubscribeItem free;
    free.subscribe.name = QStringLiteral("Free plan");
    QCOMPARE(subscriptionOrderKey(*presentation, free), 40);

    // A changed URL list empties what is shown and fetches again.
    plans.route("GET", "/other.json", FakeHttpServer::json(200, kValidDocument));
    // The URL is now a plain string instead of an array; both forms are accepted.
    config.route("GET", "/tavlo.json",
                 FakeHttpServer::json(200, QStringLiteral("{\"subscription_plan_url\":\"%1\"}")
                                               .arg(plans.url("/other.json").toString())
                                               .toUtf8()));
    RemoteConfig::instance()->refresh();
    QTRY_VERIFY_WITH_TIMEOUT(!plans.requestsTo("/other.json").isEmpty(), 10000);
    // Revision 1 was the first document, 2 is the emptying when the URL list changed, and 3 is the
    // new document. Emptying counts as a change of its own.
    QTRY_COMPARE_WITH_TIMEOUT(presentation->revision(), 3, 10000);  // emptied, then applied again
  }

  // A document without end is read no further than the document's own bound; the other URL
  // serves meanwhile.
  void endlessDocumentIsCut() {
    FakeHttpServer config;
    FakeHttpServer plans;
    QVERIFY(config.listen() && plans.listen());
    FakeHttpServer::Response endless = FakeHttpServer::json(200, QByteArray());
    // The counter is shared because the callback is stored with the route while the test reads the
    // total at the end.
    auto sent = std::make_shared<qint64>(0);
    endless.streamLength = -1;
    endless.streamBody = [sent](qint64, qint64 maxBytes) {
      *sent += maxBytes;
      // JSON allows any amount of leading whitespace, so spaces alone never give the reader a
      // syntax reason to stop; only a size limit can end this body.
      return QByteArray(maxBytes, ' ');
    };
    plans.route("GET", "/endless.json", endless);
    plans.route("GET", "/good.json", FakeHttpServer::json(200, kValidDocument));
    config.route("GET", "/tavlo.json",
                 FakeHttpServer::json(200, QStringLiteral("{\"subscription_plan_url\":[\"%1\",\"%2\"]}")
                                               .arg(plans.url("/endless.json").toString(),
                                                    plans.url("/good.json").toString())
                                               .toUtf8()));
    RemoteConfig::resetInstanceForTesting({config.hostPort()});
    SubscriptionPresentation* presentation = SubscriptionPresentation::instance();
    presentation->ensureLoaded();
    QTRY_VERIFY_WITH_TIMEOUT(!presentation->group("vip", "en").isEmpty(), 10000);
    QVERIFY(!plans.requestsTo("/endless.json").isEmpty());
    // Requires one log entry that matches both the endless URL and the size termination, so a
    // failure of another kind does not count. It is polled because the good document may be
    // applied before the cut is logged.
    const auto cut = [] {
      const QStringList finished = LogCapture::flushAndReadAll().filter("\"event\":\"request_finished\"");
      return !finished.filter("/endless.json").filter("\"termination\":\"body_too_large\"").isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(cut(), 10000);
    // The counter holds what the server produced, which may run ahead of what the client read, so
    // the ceiling of 16 MiB is deliberately loose.
    QVERIFY2(*sent < 16 * 1024 * 1024, qPrintable(QString::number(*sent)));
  }

  void localeFallbacks_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");
    const QJsonObject texts{{"zh-cn", "简"}, {"zh-tw", "繁"}, {"zh", "中"}, {"en", "E"}};
    // Script or region decides the Chinese variant: Hans with CN gives "zh-cn", while Hant and MO
    // give "zh-tw". "zh-SG" has no such mapping and falls back to plain "zh", just as "en-US"
    // falls back to "en".
    QTest::newRow("zh") << "zh" << "中";
    QTest::newRow("zh-Hans-CN") << "zh-Hans-CN" << "简";
    QTest::newRow("zh-Hant") << "zh-Hant" << "繁";
    QTest::newRow("zh-MO") << "zh-MO" << "繁";
    QTest::newRow("zh-SG") << "zh-SG" << "中";
    QTest::newRow("en-US") << "en-US" << "E";
  }
  void localeFallbacks() {
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    // The keys are in lower case, the form the parser leaves them in, while the requested locale
    // may use any case.
    const QJsonObject texts{{"zh-cn", QStringLiteral("简")}, {"zh-tw", QStringLiteral("繁")},
                            {"zh", QStringLiteral("中")}, {"en", "E"}};
    QCOMPARE(localizedPresentationText(texts, locale), expected);
  }

  void cacheKeyIgnoresOrder() {
    // The same URLs in another order must find the same cache entry. An empty list yields an empty
    // key.
    QCOMPARE(presentationCacheKey({"b", "a"}), presentationCacheKey({"a", "b"}));
    QVERIFY(presentationCacheKey({}).isEmpty());
    QVERIFY(presentationCacheKey({"a"}).startsWith("subscriptionPresentation/"));
    // The prefix "subscriptionPresentation/" is 25 characters, followed by 64 more, 89 in total.
    QCOMPARE(presentationCacheKey({"a"}).size(), 25 + 64);
  }
};

QTEST_GUILESS_MAIN(PresentationTest)
#include "tst_presentation.moc"
