// The panel reply envelope tests and the shared panel records: readers never fail, and the
// completeness, validity and usability checks reject exactly the shapes they should.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "dariro/apiRecords.h"
#include "dariro/apiReplies.h"
#include "utils/textCost.h"

namespace {

// Feeds small JSON literals to the reply envelope checks, the API record readers and the plan,
// list and usability checks, with no server and no event loop. Fixtures that pass through obj()
// stop the run when they do not parse, so a typing slip cannot pass as an empty object; the tables
// of raw bytes parse in the test body instead. The tables of rejected plans and list entries start
// from one accepted object and change a single member per row, so a failing row names the rule
// that broke. The slots share no state and can run alone or in another order.
QJsonObject obj(const char* json) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
  if (error.error != QJsonParseError::NoError) qFatal("bad fixture: %s", json);
  // An array at the root parses without error but gives an empty object here, so a fixture has to
  // be an object.
  return document.object();
}

// A plan object that passes every check; rows change one member.
QJsonObject validPlan() {
  return obj(R"({"id":7,"name":"Basic","unit_price":0,"unit_time":"Month","show":true,
                 "sell":true,"discount":[{"quantity":1,"discount":100}],"language":"en"})");
}

// A list entry that passes the completeness check with several members at their edge: order_id 0,
// expire_time 0, a negative status and an empty plan name are all accepted, while id and
// subscribe_id must not be 0.
QJsonObject validItem() {
  return obj(R"({"id":1,"order_id":0,"subscribe_id":3,"expire_time":0,"status":-1,
                 "subscribe":{"name":""}})");
}

}  // namespace

class TestApiRecords : public QObject {
  Q_OBJECT

 private slots:
  // The code column is what backendCode() returns, and -1 covers both a missing code and one that
  // is not a 32-bit integer: null, text, 200.5 or 3000000000.
  void envelope_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("authError");
    QTest::addColumn<int>("code");
    // A missing code counts as success here, but the null code below does not, although both read
    // as -1. The success check therefore has to look at whether the member is present and cannot
    // rely on backendCode() alone.
    QTest::newRow("success without code") << QByteArray(R"({"msg":"success"})") << true << false << -1;
    QTest::newRow("code 200") << QByteArray(R"({"msg":"success","code":200})") << true << false << 200;
    QTest::newRow("code 200.0") << QByteArray(R"({"msg":"success","code":200.0})") << true << false << 200;
    QTest::newRow("code 0") << QByteArray(R"({"msg":"success","code":0})") << false << false << 0;
    QTest::newRow("code null") << QByteArray(R"({"msg":"success","code":null})") << false << false << -1;
    QTest::newRow("code string") << QByteArray(R"({"msg":"success","code":"200"})") << false << false << -1;
    QTest::newRow("code fraction") << QByteArray(R"({"msg":"success","code":200.5})") << false << false << -1;
    // The success text is compared exactly, with its case and blanks, unlike the sign-in phrases
    // further down.
    QTest::newRow("capitalised") << QByteArray(R"({"msg":"Success"})") << false << false << -1;
    QTest::newRow("trailing blank") << QByteArray(R"({"msg":"success "})") << false << false << -1;
    // The code outranks the message: "success" next to 40005 is still an authentication error.
    QTest::newRow("40005 any message") << QByteArray(R"({"msg":"success","code":40005})") << false << true << 40005;
    QTest::newRow("40002") << QByteArray(R"({"msg":"x","code":40002})") << false << true << 40002;
    // The word "unauthorized" beside a code member, be it 40001 or null, does not make an
    // authentication error.
    QTest::newRow("40001 unauthorized") << QByteArray(R"({"msg":"unauthorized","code":40001})") << false << false << 40001;
    QTest::newRow("null code unauthorized") << QByteArray(R"({"msg":"unauthorized","code":null})") << false << false << -1;
    // Phrases are matched after trimming and without regard to case, but as a whole: the added
    // exclamation mark in the next row is enough to miss.
    QTest::newRow("phrase with blanks and capitals") << QByteArray(R"({"msg":"  TOKEN Expired "})") << false << true << -1;
    QTest::newRow("phrase with mark") << QByteArray(R"({"msg":"token expired!"})") << false << false << -1;
    QTest::newRow("chinese phrase") << QByteArray(R"({"msg":"请先登陆"})") << false << true << -1;
    QTest::newRow("user token is expired") << QByteArray(R"({"msg":"user token is expired"})") << false << true << -1;
    // 3000000000 lies above the 32-bit limit of 2147483647, so it reads as -1 and is not cut down
    // to some other code.
    QTest::newRow("out of range") << QByteArray(R"({"msg":"x","code":3000000000})") << false << false << -1;
    QTest::newRow("empty object") << QByteArray("{}") << false << false << -1;
  }
  void envelope() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, success);
    QFETCH(bool, authError);
    QFETCH(int, code);
    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    QCOMPARE(isBackendSuccess(object), success);
    QCOMPARE(isAuthError(object), authError);
    QCOMPARE(backendCode(object), code);
  }

  void successMessage() {
    QVERIFY(isSuccessMessage("success"));
    QVERIFY(!isSuccessMessage("Success"));
    QVERIFY(!isSuccessMessage(" success"));
  }

  // A panel's message reaches a failure's text bounded as a message; short ones as they are.
  void backendMessageIsBounded() {
    // This character takes two UTF-16 units, so a cut counted in QChars could leave half of it
    // behind; the expected text below holds whole ones.
    const QString grin = QString::fromUtf8("\U0001F600");
    QCOMPARE(backendMessage(obj(R"({"msg":"success"})")), QString("success"));
    QCOMPARE(backendMessage(obj(R"({"msg":"Wrong password, try again"})")),
             QString("Wrong password, try again"));
    QCOMPARE(backendMessage(obj(R"({"msg":7})")), QString());
    // The 4000 repeats have to stay above kMessageBound.pictures, or nothing would be cut and no
    // ellipsis would follow.
    const QJsonObject costly{{"msg", "Failed " + grin.repeated(4000)}};
    const QString shown = backendMessage(costly);
    // The letters of "Failed " do not use up the picture allowance: exactly kMessageBound.pictures
    // emoji remain, followed by one ellipsis.
    QCOMPARE(shown, "Failed " + grin.repeated(kMessageBound.pictures) + QChar(0x2026));
    // The three response readers must give the same bounded text as backendMessage(), so a
    // record's msg cannot carry the long one further.
    for (const QString& message : {API::SendCodeResponse::fromJson(costly).msg,
                                   API::LoginResponse::fromJson(costly).msg,
                                   API::OrderNumberResponse::fromJson(costly).msg})
      QCOMPARE(message, shown);
  }

  // Here code is optional with three outcomes: absent or null leaves it unset, a value of the
  // wrong type sets it to empty text, and a string is kept.
  void sendCodeResponse() {
    auto r = API::SendCodeResponse::fromJson(obj(R"({"msg":"success","data":{"status":true}})"));
    QCOMPARE(r.msg, QString("success"));
    QVERIFY(r.status);
    QVERIFY(!r.code.has_value());

    // Text "true" is no boolean, so status stays false, while the number 5 still marks the code as
    // present.
    r = API::SendCodeResponse::fromJson(obj(R"({"msg":"x","data":{"status":"true","code":5}})"));
    QVERIFY(!r.status);
    QVERIFY(r.code.has_value());
    QCOMPARE(*r.code, QString());

    r = API::SendCodeResponse::fromJson(obj(R"({"data":{"status":true,"code":null}})"));
    QVERIFY(!r.code.has_value());
    r = API::SendCodeResponse::fromJson(obj(R"({"data":{"code":"1234"}})"));
    // The fallback differs from the expected text, so an unset code would fail the comparison
    // visibly.
    QCOMPARE(r.code.value_or("unset"), QString("1234"));
    // With an array where the data object belongs, the reader falls back to the defaults of every
    // field.
    r = API::SendCodeResponse::fromJson(obj(R"({"msg":7,"data":[1]})"));
    QCOMPARE(r.msg, QString());
    QVERIFY(!r.status);
    QVERIFY(!r.code.has_value());
  }

  void loginResponse() {
    auto r = API::LoginResponse::fromJson(obj(R"({"msg":"success","data":{"token":"t"}})"));
    QCOMPARE(r.token, QString("t"));
    // A numeric token is not turned into "5"; it reads as empty text.
    r = API::LoginResponse::fromJson(obj(R"({"msg":"success","data":{"token":5}})"));
    QCOMPARE(r.token, QString());
  }

  // The two integer readers differ on purpose of the checks here: int32 is strict and gives 0 for
  // fractions, text and values out of range, while int64 rounds 2.6 to 3, takes the digits "123"
  // and reads true as 1.
  void conversions() {
    using namespace API::Read;
    QCOMPARE(int32(QJsonValue(5.0)), 5);
    QCOMPARE(int32(QJsonValue(5.5)), 0);
    QCOMPARE(int32(QJsonValue(3000000000.0)), 0);
    QCOMPARE(int32(QJsonValue("5")), 0);
    QCOMPARE(int64(QJsonValue(2.6)), qint64(3));
    QCOMPARE(int64(QJsonValue("123")), qint64(123));
    // Text has to be a number to its end; "12a" gives 0 and not 12.
    QCOMPARE(int64(QJsonValue("12a")), qint64(0));
    QCOMPARE(int64(QJsonValue(true)), qint64(1));
    QCOMPARE(int64(QJsonValue(3000000000.0)), qint64(3000000000));
    QCOMPARE(boolean(QJsonValue(1)), false);
    // An element of the wrong type becomes empty text in its place, so the positions of the others
    // do not shift.
    QCOMPARE(textList(QJsonArray{"a", 1, "b"}), QStringList({"a", "", "b"}));
  }

  // One entry with mixed types shows which fields are lenient: id is read from the text "42",
  // while subscribe_id needs a number and falls to 0.
  void subscriptionItem() {
    const auto item = API::UserSubscribeItem::fromJson(obj(
        R"({"id":"42","subscribe_id":"17","subscribe":{"id":"5","sell":1,"updated_at":-5},
            "nodes":[{"id":1,"tags":["a",2]},3]})"));
    QCOMPARE(item.id, qint64(42));
    QCOMPARE(item.subscribe_id, 0);
    // The text form keeps the "17" that the integer field loses, so the two fields can disagree
    // for the same reply.
    QCOMPARE(item.subscribe_id_text, QString("17"));
    QCOMPARE(item.subscribe.id, 0);
    QVERIFY(!item.subscribe.valid);
    // A number in place of the boolean leaves sell unset, which keeps it apart from an explicit
    // false; a negative updated_at is left unset too.
    QVERIFY(!item.subscribe.sell.has_value());
    QVERIFY(!item.subscribe.updated_at.has_value());
    QCOMPARE(item.nodes.size(), 2);  // the non-object element is kept with defaults
    QCOMPARE(item.nodes.at(0).tags, QStringList({"a", ""}));
    QCOMPARE(item.nodes.at(1).id, 0);
    // With no subscribe_id at all the text form is "0" and not empty, so an emptiness test would
    // not detect the missing member.
    QCOMPARE(API::UserSubscribeItem::fromJson({}).subscribe_id_text, QString("0"));

    // The fraction 1.5 leaves updated_at unset instead of being rounded, while replacement holds
    // 3000000000, beyond 32 bits.
    auto plan = API::SubscribePlan::fromJson(obj(R"({"updated_at":1.5,"sell":false,"replacement":3000000000})"));
    QVERIFY(!plan.updated_at.has_value());
    // The fallback true proves that false was really stored.
    QCOMPARE(plan.sell.value_or(true), false);
    QCOMPARE(plan.replacement, qint64(3000000000));
    plan = API::SubscribePlan::fromJson(obj(R"({"updated_at":0})"));
    // Zero is a valid time and stays set; the negative one above did not.
    QCOMPARE(plan.updated_at.value_or(-1), qint64(0));

    const auto list = API::UserSubscribeListResponse::fromJson(obj(R"({"msg":"success","data":{"list":[{},{}]}})"));
    // Empty objects still become entries, so the size of the list matches the reply.
    QCOMPARE(list.list.size(), 2);
    QVERIFY(API::UserSubscribeListResponse::fromJson(obj(R"({"data":[]})")).list.isEmpty());
  }

  void validPlanObject_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");  // Undefined removes the key
    QTest::addColumn<bool>("valid");
    // An empty key leaves the fixture as it is and proves that the base object passes.
    QTest::newRow("as is") << "" << QJsonValue() << true;
    QTest::newRow("id as digits") << "id" << QJsonValue("7") << false;
    QTest::newRow("id 0") << "id" << QJsonValue(0) << false;
    QTest::newRow("blank name") << "name" << QJsonValue("  ") << false;
    QTest::newRow("fractional price") << "unit_price" << QJsonValue(9.99) << false;
    QTest::newRow("price 0") << "unit_price" << QJsonValue(0) << true;
    QTest::newRow("sell number") << "sell" << QJsonValue(1) << false;
    // Null and absent differ for discount: null is accepted, a missing member is not.
    QTest::newRow("discount null") << "discount" << QJsonValue(QJsonValue::Null) << true;
    QTest::newRow("discount absent") << "discount" << QJsonValue(QJsonValue::Undefined) << false;
    // For language it is the other way that matters: it may be missing, but when present it must
    // be text.
    QTest::newRow("language absent") << "language" << QJsonValue(QJsonValue::Undefined) << true;
    QTest::newRow("language number") << "language" << QJsonValue(1) << false;
    // Each discount step needs whole numbers and a quantity above 0; one bad step rejects the
    // entire plan.
    QTest::newRow("step 100.5") << "discount" << QJsonValue(QJsonArray{QJsonObject{{"quantity", 1}, {"discount", 100.5}}}) << false;
    QTest::newRow("step quantity 0") << "discount" << QJsonValue(QJsonArray{QJsonObject{{"quantity", 0}, {"discount", 5}}}) << false;
    QTest::newRow("step not object") << "discount" << QJsonValue(QJsonArray{1}) << false;
  }
  void validPlanObject() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, valid);
    QJsonObject plan = validPlan();
    if (!key.isEmpty()) {
      if (value.isUndefined())
        plan.remove(key);
      else
        plan.insert(key, value);
    }
    // The check on the raw object and the flag set by the reader must agree for each row, so a
    // rule changed in one place has to hold in the other.
    QCOMPARE(isValidPlanObject(plan), valid);
    QCOMPARE(API::SubscribePlan::fromJson(plan).valid, valid);
  }

  void completeList_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("complete");
    QTest::newRow("as is") << "" << QJsonValue() << true;
    QTest::newRow("expire 1.5") << "expire_time" << QJsonValue(1.5) << false;
    QTest::newRow("subscribe_id 0") << "subscribe_id" << QJsonValue(0) << false;
    // The name has to exist but may be empty: validItem() carries an empty one and passes.
    QTest::newRow("subscribe without name") << "subscribe" << QJsonValue(QJsonObject{}) << false;
    QTest::newRow("id 0") << "id" << QJsonValue(0) << false;
    // 3000000000 does not fit 32 bits, while the fixture's own status of -1 is accepted.
    QTest::newRow("status out of range") << "status" << QJsonValue(3000000000.0) << false;
    QTest::newRow("order_id negative") << "order_id" << QJsonValue(-1) << false;
  }
  void completeList() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, complete);
    QJsonObject item = validItem();
    if (!key.isEmpty()) item.insert(key, value);
    // The list holds this one entry, so the entry alone decides the result.
    const QJsonObject reply{{"data", QJsonObject{{"list", QJsonArray{item}}}}};
    QCOMPARE(isCompleteUserSubscribeList(reply), complete);
  }
  // An empty list is complete, but a missing list, an object in its place or an element that is no
  // object is not; this keeps "no subscriptions" apart from a malformed reply.
  void completeListShapes() {
    QVERIFY(isCompleteUserSubscribeList(obj(R"({"data":{"list":[]}})")));
    QVERIFY(!isCompleteUserSubscribeList(obj(R"({"msg":"success"})")));
    QVERIFY(!isCompleteUserSubscribeList(obj(R"({"data":{"list":{}}})")));
    QVERIFY(!isCompleteUserSubscribeList(obj(R"({"data":{"list":[1]}})")));
  }

  void usable_data() {
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<bool>("usable");
    QTest::newRow("plain") << QByteArray(R"({"token":"t","status":1})") << true;
    QTest::newRow("empty token") << QByteArray(R"({"status":1})") << false;
    QTest::newRow("status 3") << QByteArray(R"({"token":"t","status":3})") << false;
    QTest::newRow("status -1") << QByteArray(R"({"token":"t","status":-1})") << false;
    // 60 + 40 reaches the allowance of 100, and reaching it already ends the usability.
    QTest::newRow("used equals allowance") << QByteArray(R"({"token":"t","traffic":100,"upload":60,"download":40})") << false;
    // The -50 is not added as 50: 99 of 100 stays under the allowance, where 149 would not.
    QTest::newRow("negative upload ignored") << QByteArray(R"({"token":"t","traffic":100,"upload":-50,"download":99})") << true;
    // An allowance of 0 means no limit, whatever the counters say.
    QTest::newRow("unlimited") << QByteArray(R"({"token":"t","traffic":0,"upload":9e15,"download":9e15})") << true;
    // The sum of about 1.84e19 exceeds the signed 64-bit maximum of about 9.22e18; a plain
    // addition could wrap to a negative number and look unused.
    QTest::newRow("huge counters") << QByteArray(R"({"token":"t","traffic":100,"upload":9.2e18,"download":9.2e18})") << false;
    // This is the largest value taken as seconds, thousands of years ahead. One more, in the next
    // row, is taken as milliseconds and falls in 1973, so it has expired.
    QTest::newRow("seconds 99999999999") << QByteArray(R"({"token":"t","expire_time":99999999999})") << true;
    QTest::newRow("millis 100000000000") << QByteArray(R"({"token":"t","expire_time":100000000000})") << false;
    // Both 0 and -1 stand for no expiry.
    QTest::newRow("expire 0") << QByteArray(R"({"token":"t","expire_time":0})") << true;
    QTest::newRow("expire -1") << QByteArray(R"({"token":"t","expire_time":-1})") << true;
  }
  void usable() {
    QFETCH(QByteArray, item);
    QFETCH(bool, usable);
    QCOMPARE(isSubscriptionUsableNow(API::UserSubscribeItem::fromJson(QJsonDocument::fromJson(item).object())),
             usable);
  }

  // Values below 100000000000 are seconds and get multiplied by 1000; from there on they pass
  // through as milliseconds, so 99999999999 becomes 99999999999000 and the next number stays
  // unchanged.
  void panelTime() {
    QCOMPARE(API::panelTimeToMs(0), qint64(0));
    QCOMPARE(API::panelTimeToMs(99999999999), qint64(99999999999000));
    QCOMPARE(API::panelTimeToMs(100000000000), qint64(100000000000));
  }

  void storeAndUserRecords() {
    const auto plan = API::StorePlan::fromJson(obj(R"({"nodes":[1,"x",3],"replacement":3000000000})"));
    // The text element becomes 0 in its place. The replacement here is a 32-bit field, so
    // 3000000000 gives 0, although the same member of SubscribePlan keeps it.
    QCOMPARE(plan.nodes, QList<qint32>({1, 0, 3}));
    QCOMPARE(plan.replacement, 0);

    const auto site = API::SiteConfig::fromJson(obj(R"({"custom_data":{"a":1}})"));
    QCOMPARE(site.custom_data, QString());
    // A missing currency object gives a nested record with defaults, so its fields can be read
    // without a check.
    QCOMPARE(site.currency.currency_symbol, QString());
    QCOMPARE(API::SiteConfig::fromJson(obj(R"({"currency":{"currency_symbol":"$"}})")).currency.currency_symbol,
             QString("$"));

    auto user = API::UserInfo::fromJson(obj(R"({"id":"123","is_admin":null,"user_devices":[{"id":"9"}]})"));
    QCOMPARE(user.id, qint64(123));
    QVERIFY(!user.is_admin.has_value());
    QVERIFY(!user.deleted_at.has_value());
    // The device id is read strictly and the text "9" gives 0, while the user id above accepts the
    // text "123".
    QCOMPARE(user.user_devices.at(0).id, 0);
    user = API::UserInfo::fromJson(obj(R"({"is_admin":1,"deleted_at":0,"auth_methods":[{"auth_type":"email","verified":true}]})"));
    // The number 1 sets is_admin to false, unlike sell in SubscribePlan, which stays unset for a
    // number; a value of the wrong type does not grant the role.
    QCOMPARE(user.is_admin.value_or(true), false);
    QCOMPARE(user.deleted_at.value_or(-1), qint64(0));
    QCOMPARE(user.auth_methods.at(0).auth_type, QString("email"));
    QVERIFY(user.auth_methods.at(0).verified);

    QCOMPARE(API::OrderNumberResponse::fromJson(obj(R"({"data":{"order_no":5}})")).order_no, QString());
    const auto methods = API::PaymentMethodListResponse::fromJson(
        obj(R"({"msg":"success","data":{"list":[{"id":2,"fee_percent":1.5},"x"]}})"));
    // The text element is kept as an entry with defaults.
    QCOMPARE(methods.list.size(), 2);
    QCOMPARE(methods.list.at(0).fee_percent, 1.5);
  }
};

QTEST_GUILESS_MAIN(TestApiRecords)
#include "tst_apiRecords.moc"
