/*
 * Sends the development panel the requests the program makes and checks the answers field by
 * field. JSON routes go through api() and are judged by the code, msg and data of their envelope,
 * since a refusal often comes with HTTP 200; plain documents, share links and the payment page go
 * through send(). State that requests alone cannot reach, such as expired tokens or an offered
 * release, is set through control() or directly on server_. One server serves all tests and is
 * reset before each test and data row, so a test may build on its own earlier steps but not on
 * those of another.
 */
#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include "devPanelTestBase.h"

// The development panel's account, store and content routes, as the program calls them.

namespace {

// Reads the claims in the middle part of a JWT without checking the signature. A token without
// exactly three parts gives an empty object, so a claim read from it is 0 and the comparison in
// the caller fails.
QJsonObject jwtPayload(const QString& token) {
  const QStringList parts = token.split('.');
  if (parts.size() != 3) return {};
  // JWT parts use the URL form of base64, where "-" and "_" replace "+" and "/"; the default
  // decoding would not read those two characters.
  return QJsonDocument::fromJson(
             QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding))
      .object();
}

}  // namespace

// Tests of the panel's routes, built on the request helpers of the base class. The tables in the
// _data slots hold the cases that differ just in input and expected code, and the longer flows are
// single slots whose steps depend on each other.
class tst_DevPanelRoutes : public DevPanelTestBase {
  Q_OBJECT

  // The sign-in helper, which the sign-in test's name hides.
  using DevPanelTestBase::signIn;

 private slots:
  void initTestCase() { startServer(); }
  // Also runs between the rows of a table, so a code sent or a token expired in one row is
  // forgotten in the next.
  void init() { resetServer(); }
  void cleanupTestCase() { stopNetwork(); }

  // Each row is a path and the body posted to it. Refused rows carry user id 0, which is not
  // compared, because signIn() returns after checking the refusal. The expected codes are 20002
  // for an unknown account, 20003 for a wrong password and 20005 for a code that is wrong or was
  // never sent.
  void signIn_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<bool>("sendSmsFirst");
    QTest::addColumn<int>("code");
    QTest::addColumn<qint64>("userId");
    const QString alice = "alice@tavlo.test";
    const QString phone = "13800138000";
    QTest::newRow("e-mail and password")
        << "/v1/auth/login"
        << QJsonObject{{"email", alice}, {"identifier", alice}, {"password", kPassword}} << false
        << 200 << qint64(1001);
    QTest::newRow("e-mail, wrong password")
        << "/v1/auth/login"
        << QJsonObject{{"email", alice}, {"identifier", alice}, {"password", "x"}} << false << 20003
        << qint64(0);
    QTest::newRow("unknown e-mail")
        << "/v1/auth/login" << QJsonObject{{"email", "nobody@tavlo.test"}, {"password", kPassword}}
        << false << 20002 << qint64(0);
    // Shared fields of the telephone rows. The objects made from it are copies, so an insert into
    // one does not change the others.
    const QJsonObject phoneBase{
        {"telephone", phone}, {"telephone_area_code", "86"}, {"identifier", phone}};
    QJsonObject withPassword = phoneBase;
    // The empty code is sent along with the password, and the panel must then go by the password.
    withPassword.insert("telephone_code", "");
    withPassword.insert("password", kPassword);
    QTest::newRow("telephone and password")
        << "/v1/auth/login/telephone" << withPassword << false << 200 << qint64(1002);
    QJsonObject wrongPassword = withPassword;
    wrongPassword.insert("password", "nope");
    QTest::newRow("telephone, wrong password")
        << "/v1/auth/login/telephone" << wrongPassword << false << 20003 << qint64(0);
    QJsonObject withCode = phoneBase;
    withCode.insert("telephone_code", "654321");
    QTest::newRow("telephone and SMS code")
        << "/v1/auth/login/telephone" << withCode << true << 200 << qint64(1002);
    // The same body as in the row before, but without sending a code first. It is refused only
    // because the reset between the rows forgets the code sent there.
    QTest::newRow("SMS code never sent")
        << "/v1/auth/login/telephone" << withCode << false << 20005 << qint64(0);
    QJsonObject wrongCode = withCode;
    wrongCode.insert("telephone_code", "000000");
    QTest::newRow("wrong SMS code")
        << "/v1/auth/login/telephone" << wrongCode << true << 20005 << qint64(0);
  }

  // Sign-ins return a JWT whose payload carries "exp" and "UserId".
  void signIn() {
    QFETCH(QString, path);
    QFETCH(QJsonObject, body);
    QFETCH(bool, sendSmsFirst);
    QFETCH(int, code);
    QFETCH(qint64, userId);
    // Asks for a type 2 code. registrationAndReset() uses type 1 for a new account and type 2 for
    // an existing one.
    if (sendSmsFirst) {
      const Reply sent =
          api("POST", "/v1/common/send_sms_code",
              {{"telephone", "13800138000"}, {"telephone_area_code", "86"}, {"type", 2}});
      QVERIFY(sent.data().value("status").toBool());
    }
    const Reply reply = api("POST", path, body);
    // Holds for the refused rows too: a failed sign-in is told by the code in the body, not by the
    // HTTP status.
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.json().value("code").toInt(), code);
    const QString token = reply.data().value("token").toString();
    // A refusal must carry a message and no token.
    if (code != 200) {
      QVERIFY(token.isEmpty());
      QVERIFY(!reply.json().value("msg").toString().isEmpty());
      return;
    }
    QCOMPARE(reply.json().value("msg").toString(), QString("success"));
    const QJsonObject payload = jwtPayload(token);
    QCOMPARE(payload.value("UserId").toInteger(), userId);
    QVERIFY(payload.value("exp").toInteger() > QDateTime::currentSecsSinceEpoch());
    // The token is put to use as well: the panel must accept it and find the same user as the
    // payload names.
    QCOMPARE(api("GET", "/v1/public/user/info", {}, token).data().value("id").toInteger(), userId);
  }

  // "kind" picks the way tokenRefusals() makes the token. "none" matches no branch there, so the
  // token stays empty. The codes fall into three groups: 40002 for a missing token, 40003 for one
  // that cannot be accepted as genuine, and 40004 for a genuine one that has expired.
  void tokenRefusals_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("no token") << "none" << 40002;
    QTest::newRow("not a token") << "garbage" << 40003;
    // The token goes in "Authorization" exactly as issued, with no scheme word.
    QTest::newRow("a valid token after \"Bearer \"") << "bearer" << 40003;
    QTest::newRow("forged signature") << "forged" << 40003;
    QTest::newRow("past its exp") << "issued-expired" << 40004;
    QTest::newRow("expired through the control API") << "expire-token" << 40004;
    QTest::newRow("all tokens of the user expired") << "expire-user" << 40004;
  }

  // Builds a bad token, then expects the same refusal from four different routes, so that a route
  // which skips the token check stands out.
  void tokenRefusals() {
    QFETCH(QString, kind);
    QFETCH(int, code);
    QString token;
    if (kind == "garbage") token = "not-a-jwt";
    if (kind == "bearer") {
      token = signIn("alice@tavlo.test");
      // The bare token works first, which leaves the word in front as the sole reason for the
      // refusal.
      QCOMPARE(api("GET", "/v1/public/user/info", {}, token).json().value("code").toInt(), 200);
      token = "Bearer " + token;
    }
    if (kind == "forged") {
      token = signIn("alice@tavlo.test");
      // The signature's first character carries six bits of it; its last carries only four, so
      // a changed last character can decode to the same signature.
      const qsizetype first = token.lastIndexOf('.') + 1;
      // The replacement always differs from what was there: "A" becomes "B", and any other
      // character becomes "A".
      token[first] = token.at(first) == u'A' ? u'B' : u'A';
    }
    // The control route issues a token that ended ten seconds ago. Its payload still names user
    // 1001, so the refusal is due to its time and not to a broken token.
    if (kind == "issued-expired") {
      token = control("POST", "issue-token", {{"email", "alice@tavlo.test"}, {"expires_in", -10}})
                  .value("token")
                  .toString();
      QCOMPARE(jwtPayload(token).value("UserId").toInteger(), 1001);
    }
    if (kind == "expire-token" || kind == "expire-user") {
      token = signIn("alice@tavlo.test");
      // Shows that the token was good until the control call below.
      QCOMPARE(api("GET", "/v1/public/user/info", {}, token).json().value("code").toInt(), 200);
      // A token in the request expires that one token, an e-mail expires all tokens of the user.
      const QJsonObject target = kind == "expire-token"
                                     ? QJsonObject{{"token", token}}
                                     : QJsonObject{{"email", "alice@tavlo.test"}};
      QVERIFY(control("POST", "expire-token", target).value("ok").toBool());
    }
    for (const QString& path : {"/v1/public/user/info", "/v1/public/user/subscribe",
                                "/v1/public/subscribe/list", "/v1/public/announcement/list"}) {
      const Reply reply = api("GET", path, {}, token);
      QCOMPARE(reply.status, 200);
      QCOMPARE(reply.json().value("code").toInt(), code);
      // Comparing the message as well matters because the program may read success from msg and
      // not from code.
      QVERIFY(reply.json().value("msg").toString() != "success");
    }
    // Expiring a user's tokens must hit those already issued, not the account.
    if (kind == "expire-user") {
      // Signing in again gives a working token.
      QCOMPARE(api("GET", "/v1/public/user/info", {}, signIn("alice@tavlo.test"))
                   .json()
                   .value("code")
                   .toInt(),
               200);
    }
  }

  // Four kinds of refusal in two forms, eight rows. The code in the body is the same in both
  // forms. In the "http" form the status becomes 401, or 403 when the token is sound but its user
  // does not exist.
  void tokenRefusalForms_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    for (const QString form : {"code", "http"}) {
      const bool http = form == "http";
      QTest::addRow("%s: no token", qPrintable(form))
          << form << "none" << (http ? 401 : 200) << 40002;
      QTest::addRow("%s: \"Bearer \" in front", qPrintable(form))
          << form << "bearer" << (http ? 401 : 200) << 40003;
      QTest::addRow("%s: expired", qPrintable(form))
          << form << "expired" << (http ? 401 : 200) << 40004;
      QTest::addRow("%s: unknown user", qPrintable(form))
          << form << "unknown" << (http ? 403 : 200) << 40005;
    }
  }

  // Refusals of the session token come as a 4000x code in an HTTP 200 envelope or, switched per
  // route through the control API, with HTTP 401/403 as well; other routes keep their form.
  void tokenRefusalForms() {
    QFETCH(QString, form);
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(int, code);
    const QString path = "/v1/public/user/info";
    // Only this one path is switched; the request to another route further down relies on that.
    QVERIFY(
        control("POST", "token-refusals", {{"path", path}, {"form", form}}).value("ok").toBool());
    QString token;
    if (kind == "bearer") token = "Bearer " + signIn("alice@tavlo.test");
    // These tokens come straight from the server, correctly issued: one is past its end by five
    // seconds, the other names a user id that has no account.
    if (kind == "expired") token = server_->routes().issueToken(1001, -5);
    if (kind == "unknown") token = server_->routes().issueToken(999999, 3600);
    const Reply reply = api("GET", path, {}, token);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.json().value("code").toInt(), code);
    QVERIFY(reply.json().value("msg").toString() != "success");
    // The same bad token on a route that was not switched is still answered with HTTP 200.
    QCOMPARE(api("GET", "/v1/public/user/subscribe", {}, token).status, 200);
    // The switch changes how refusals look and must not disturb a valid token on the same route.
    QCOMPARE(api("GET", path, {}, signIn("alice@tavlo.test")).json().value("code").toInt(), 200);
  }

  // Without a path the form holds for every route that has none of its own; reset brings back the
  // 200 envelope.
  void tokenRefusalFormForEveryRoute() {
    // Without a path, this sets the form for the routes that have none of their own.
    QVERIFY(control("POST", "token-refusals", {{"form", "http"}}).value("ok").toBool());
    QVERIFY(
        control("POST", "token-refusals", {{"path", "/v1/public/subscribe/list"}, {"form", "code"}})
            .value("ok")
            .toBool());
    // No token is sent, so both requests are refused and the status alone shows which form
    // applies: 401 by the general setting, 200 by the route's own.
    QCOMPARE(api("GET", "/v1/public/user/subscribe").status, 401);
    QCOMPARE(api("GET", "/v1/public/subscribe/list").status, 200);
    // The form is a word, "code" or "http"; a status number is answered with an error.
    QVERIFY(control("POST", "token-refusals", {{"form", "401"}}).contains("error"));
    QVERIFY(control("POST", "reset").value("ok").toBool());
    QCOMPARE(api("GET", "/v1/public/user/subscribe").status, 200);
  }

  // Codes, registration and password reset by e-mail and by telephone.
  void registrationAndReset() {
    // One long sequence in which each step needs the state left by the ones before it: a code is
    // sent, checked and used to register, then the new account is reset and signed in to. Moving a
    // step changes the answers of those after it.
    const QString email = "new@tavlo.test";
    Reply check = api("POST", "/v1/common/check_verification_code",
                      {{"method", "email"}, {"account", email}, {"code", "123456"}, {"type", 1}});
    QVERIFY2(!check.data().value("status").toBool(), "a code that was never sent must not pass");
    const Reply sent = api("POST", "/v1/common/send_code", {{"email", email}, {"type", 1}});
    QCOMPARE(sent.json().value("msg").toString(), QString("success"));
    QVERIFY(sent.data().value("status").toBool());
    // The code sent must also appear in the server's log.
    QVERIFY(serverLog_.join('\n').contains("123456"));
    check = api("POST", "/v1/common/check_verification_code",
                {{"method", "email"}, {"account", email}, {"code", "999999"}, {"type", 1}});
    // A wrong guess is refused and must not use up the code, since the right one passes right
    // after it.
    QVERIFY(!check.data().value("status").toBool());
    check = api("POST", "/v1/common/check_verification_code",
                {{"method", "email"}, {"account", email}, {"code", "123456"}, {"type", 1}});
    QCOMPARE(check.json().value("msg").toString(), QString("success"));
    QVERIFY(check.data().value("status").toBool());

    // The invite is wrong at first. The check before and this failed attempt must both leave the
    // code valid, because the second registration uses it again.
    QJsonObject registration{{"email", email},        {"identifier", email},
                             {"password", "secret1"}, {"domain", "Tavlo VPN"},
                             {"code", "123456"},      {"invite", "NOSUCH"}};
    QCOMPARE(api("POST", "/v1/auth/register", registration).json().value("msg").toString(),
             QString("Invalid invite code"));
    registration.insert("invite", "ALICE01");
    const Reply registered = api("POST", "/v1/auth/register", registration);
    QCOMPARE(registered.json().value("code").toInt(), 200);
    const QString token = registered.data().value("token").toString();
    // A new account gets an id above 1004, so it cannot be taken for one of the seeded users.
    QVERIFY(jwtPayload(token).value("UserId").toInteger() > 1004);
    // ALICE01 is the refer_code of user 1001, as siteConfigAndUserInfo() shows, so that user is
    // recorded as the referrer.
    QCOMPARE(api("GET", "/v1/public/user/info", {}, token).data().value("referer_id").toInteger(),
             1001);
    // Registering grants no subscription.
    QCOMPARE(subscriptionsOf(token).size(), 0);
    // The address is taken now, so both a second registration and a new type 1 code for it give
    // 20001.
    QCOMPARE(api("POST", "/v1/auth/register", registration).json().value("code").toInt(), 20001);
    QCOMPARE(api("POST", "/v1/common/send_code", {{"email", email}, {"type", 1}})
                 .json()
                 .value("code")
                 .toInt(),
             20001);

    // Password reset by e-mail needs a type-2 code.
    const QJsonObject reset{
        {"email", email}, {"identifier", email}, {"password", "secret2"}, {"code", "123456"}};
    // The digits equal those of the code sent for registration, yet the answer is 20005: a code of
    // type 1 does not serve for a reset.
    QCOMPARE(api("POST", "/v1/auth/reset", reset).json().value("code").toInt(), 20005);
    QVERIFY(api("POST", "/v1/common/send_code", {{"email", email}, {"type", 2}})
                .data()
                .value("status")
                .toBool());
    QCOMPARE(api("POST", "/v1/auth/reset", reset).json().value("msg").toString(),
             QString("success"));
    // Signs in with the new password, which proves that the reset was stored and not merely
    // answered.
    QCOMPARE(api("POST", "/v1/auth/login",
                 {{"email", email}, {"identifier", email}, {"password", "secret2"}})
                 .json()
                 .value("code")
                 .toInt(),
             200);

    // Telephone registration and reset.
    const QString phone = "13900139000";
    QVERIFY(api("POST", "/v1/common/send_sms_code",
                {{"telephone", phone}, {"telephone_area_code", "86"}, {"type", 1}})
                .data()
                .value("status")
                .toBool());
    // The account to check is the area code and the number in one string, while the other
    // telephone requests send them as two fields.
    check = api("POST", "/v1/common/check_verification_code",
                {{"method", "mobile"}, {"account", "86" + phone}, {"code", "654321"}, {"type", 1}});
    QVERIFY(check.data().value("status").toBool());
    // There is no invite field here, and the registration still has to succeed.
    const Reply phoneRegistered = api("POST", "/v1/auth/register/telephone",
                                      {{"telephone", phone},
                                       {"telephone_area_code", "86"},
                                       {"identifier", phone},
                                       {"password", "secret1"},
                                       {"domain", "Tavlo VPN"},
                                       {"code", "654321"}});
    QCOMPARE(phoneRegistered.json().value("code").toInt(), 200);
    QVERIFY(api("POST", "/v1/common/send_sms_code",
                {{"telephone", phone}, {"telephone_area_code", "86"}, {"type", 2}})
                .data()
                .value("status")
                .toBool());
    QCOMPARE(api("POST", "/v1/auth/reset/telephone",
                 {{"telephone", phone},
                  {"telephone_area_code", "86"},
                  {"identifier", phone},
                  {"password", "secret3"},
                  {"code", "654321"}})
                 .json()
                 .value("msg")
                 .toString(),
             QString("success"));
    // Password sign-in by telephone, with the code field present but empty, as in the table of
    // signIn_data().
    QCOMPARE(api("POST", "/v1/auth/login/telephone",
                 {{"telephone", phone},
                  {"telephone_area_code", "86"},
                  {"identifier", phone},
                  {"telephone_code", ""},
                  {"password", "secret3"}})
                 .json()
                 .value("code")
                 .toInt(),
             200);
  }

  // The site configuration is read without a token, as the program needs it before any sign-in,
  // while the user information needs one.
  void siteConfigAndUserInfo() {
    const QJsonObject site = api("GET", "/v1/common/site/config").json();
    QCOMPARE(site.value("msg").toString(), QString("success"));
    const QJsonObject data = site.value("data").toObject();
    QVERIFY(data.value("auth").toObject().value("mobile").toObject().value("enable").toBool());
    QCOMPARE(data.value("currency").toObject().value("currency_symbol").toString(), QString("$"));

    const QJsonObject user =
        api("GET", "/v1/public/user/info", {}, signIn("alice@tavlo.test")).data();
    // Amounts are whole cents. orderFlow() relies on this starting balance when it expects 5000 -
    // 999 after a purchase.
    QCOMPARE(user.value("balance").toInteger(), 5000);
    QCOMPARE(user.value("gift_amount").toInteger(), 1000);
    QCOMPARE(user.value("refer_code").toString(), QString("ALICE01"));
    QCOMPARE(user.value("auth_methods").toArray().at(0).toObject().value("auth_type").toString(),
             QString("email"));
  }

  // The subscription list has the shape the client insists on, and each token's content is base64
  // of share links on TEST-NET addresses.
  void subscriptionsAndContent() {
    // Follows each subscription of the list to its content and checks every share link in it.
    // Schemes and tags are gathered over both subscriptions and compared at the end.
    const QJsonArray list = subscriptionsOf(signIn("alice@tavlo.test"));
    QCOMPARE(list.size(), 2);
    QSet<QString> tags;
    QSet<QString> schemes;
    for (const QJsonValue& value : list) {
      const QJsonObject item = value.toObject();
      // These fields must be JSON numbers. An id sent as a string would fail isDouble().
      for (const char* key : {"id", "order_id", "subscribe_id", "expire_time", "status"}) {
        QVERIFY2(item.value(key).isDouble(), key);
      }
      QVERIFY(item.value("id").toInteger() >= 1);
      QVERIFY(item.value("subscribe").toObject().value("name").isString());
      QVERIFY(item.value("expire_time").toInteger() > QDateTime::currentSecsSinceEpoch());
      const QString token = item.value("token").toString();
      // The content route takes the subscription's own token in the query and no session token.
      // The token is percent-encoded so that characters with a meaning in a query survive.
      const Reply content = send("GET", "/api/subscribe?token=" + QUrl::toPercentEncoding(token));
      QCOMPARE(content.status, 200);
      // With this option a single bad character makes the result empty, which the next check
      // catches; without it, bad characters would be skipped.
      const QByteArray decoded =
          QByteArray::fromBase64(content.body, QByteArray::AbortOnBase64DecodingErrors);
      QVERIFY(!decoded.isEmpty());
      const QStringList links = QString::fromUtf8(decoded).split('\n');
      // One link per node and no line break at the end, since that would split off an additional
      // empty entry.
      QCOMPARE(links.size(), item.value("nodes").toArray().size());
      for (const QString& link : links) {
        const QUrl url(link, QUrl::StrictMode);
        QVERIFY2(url.isValid(), qPrintable(link));
        QVERIFY2(url.host().startsWith("192.0.2."), qPrintable(link));
        // QUrl gives -1 for a missing port, so this requires an explicit one.
        QVERIFY(url.port() > 0);
        // The fragment is the name shown for the server, and the client uses it as the outbound's
        // tag.
        QVERIFY(!url.fragment().isEmpty());
        schemes.insert(url.scheme());
        tags.insert(url.fragment());
        // A REALITY link is of no use without the server's public key, which travels in "pbk".
        if (url.scheme() == "vless") {
          const QUrlQuery query(url);
          QCOMPARE(query.queryItemValue("security"), QString("reality"));
          QVERIFY(!query.queryItemValue("pbk").isEmpty());
        }
        // The user part of an ss link is base64 of method and password, joined by a colon.
        if (url.scheme() == "ss") {
          QVERIFY(QByteArray::fromBase64(url.userInfo().toLatin1()).contains(':'));
        }
      }
    }
    QVERIFY(tags.contains("HK-VIP-01") && tags.contains("JP-VIP-1") && tags.contains("SG-Game-1"));
    // Compared as a whole set, so a missing scheme and an unexpected one both fail. Both spellings
    // of Hysteria 2 have to occur, as a client may meet either.
    QCOMPARE(schemes, (QSet<QString>{"vless", "ss", "hysteria2", "hy2"}));
    // An unknown token gives a real HTTP 404 here, not a code in an envelope.
    QCOMPARE(send("GET", "/api/subscribe?token=unknown").status, 404);

    // An expired subscription stays in the list, with its end in the past, so the client can show
    // it as expired.
    const QJsonArray expired = subscriptionsOf(signIn("expired@tavlo.test"));
    QCOMPARE(expired.size(), 1);
    QVERIFY(expired.at(0).toObject().value("expire_time").toInteger() <
            QDateTime::currentSecsSinceEpoch());
  }

  // Covers the three answers to a claim: still cooling down, not granted because of a paid plan,
  // and granted. The waiting time is given only in the text of the message, so its wording is part
  // of what the client depends on.
  void freePlanClaim() {
    static const QRegularExpression kWait(R"(^Please wait (\d+) seconds$)");
    // Claimed an hour ago: the cooldown speaks through the message.
    Reply reply = api("POST", "/v1/public/subscribe/claim_free", {}, signIn("free@tavlo.test"));
    QRegularExpressionMatch match = kWait.match(reply.json().value("msg").toString());
    QVERIFY2(match.hasMatch(), reply.body.constData());
    // With a cooldown of 24 hours and a claim one hour old, 86400 - 3600 leaves 82800 seconds. The
    // lower bound allows for the time that passes between the reset and the request.
    QVERIFY(match.captured(1).toInt() > 82000 && match.captured(1).toInt() <= 82800);

    // A paid plan in force: answered, but not granted.
    reply = api("POST", "/v1/public/subscribe/claim_free", {}, signIn("alice@tavlo.test"));
    QCOMPARE(reply.json().value("msg").toString(), QString("success"));
    // msg says "success" while data.success is false, so a reader must look at data to learn
    // whether the plan was granted.
    QVERIFY(!reply.data().value("success").toBool());

    // Only an expired plan: granted, listed, then the cooldown starts.
    const QString token = signIn("expired@tavlo.test");
    reply = api("POST", "/v1/public/subscribe/claim_free", {}, token);
    QCOMPARE(reply.json().value("msg").toString(), QString("success"));
    QVERIFY(reply.data().value("success").toBool());
    const QJsonArray list = subscriptionsOf(token);
    // The expired subscription stays and the free one is added after it, hence index 1 below.
    QCOMPARE(list.size(), 2);
    QCOMPARE(list.at(1).toObject().value("subscribe").toObject().value("name").toString(),
             QString("Free"));
    const QString freeToken = list.at(1).toObject().value("token").toString();
    const QString links = QString::fromUtf8(
        QByteArray::fromBase64(send("GET", "/api/subscribe?token=" + freeToken).body));
    QVERIFY(links.contains("#US-FREE-1"));
    // The same claim again right away must now meet the cooldown that the grant started.
    reply = api("POST", "/v1/public/subscribe/claim_free", {}, token);
    QVERIFY(kWait.match(reply.json().value("msg").toString()).hasMatch());
  }

  // Checks the shape of the plan list and of the payment methods, not exact entries, so that plans
  // can be added to the seed data.
  void catalogueAndPaymentMethods() {
    const QString token = signIn("alice@tavlo.test");
    const QJsonObject catalogue =
        api("GET", "/v1/public/subscribe/list?language=zh-CN", {}, token).data();
    const QJsonArray plans = catalogue.value("list").toArray();
    QCOMPARE(catalogue.value("total").toInt(), plans.size());
    QVERIFY(plans.size() >= 3);
    bool sawDiscountTiers = false;
    for (const QJsonValue& value : plans) {
      const QJsonObject plan = value.toObject();
      QVERIFY(plan.value("id").toInt() >= 1);
      QVERIFY(plan.value("show").isBool() && plan.value("sell").isBool());
      // A plan without discounts may carry null in place of an empty list, and the client has to
      // accept both.
      QVERIFY(plan.value("discount").isArray() || plan.value("discount").isNull());
      // Requires a whole number of cents: toInteger() gives 0 for a value with a fraction, and the
      // two sides then differ.
      QCOMPARE(plan.value("unit_price").toDouble(), double(plan.value("unit_price").toInteger()));
      // Share links are handed out through a subscription's token and must not show in the
      // catalogue.
      QVERIFY(!plan.contains("links"));
      // A null discount reads as an empty array, so it counts as no tiers.
      sawDiscountTiers |= plan.value("discount").toArray().size() >= 2;
    }
    QVERIFY(sawDiscountTiers);

    const QJsonArray methods =
        api("GET", "/v1/public/portal/payment-method", {}, token).data().value("list").toArray();
    QStringList platforms;
    for (const QJsonValue& method : methods)
      platforms.append(method.toObject().value("platform").toString());
    QVERIFY(platforms.contains("balance"));
    QVERIFY(platforms.size() >= 3);
  }

  // In each row of figures, the price less discount and coupon discount plus the fee gives the
  // amount. For the coupon with a fee that is 999 - 0 - 500 + 9 = 508. Rows with an error leave
  // the figures empty, as they are not compared.
  void orderQuote_data() {
    QTest::addColumn<int>("plan");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<int>("payment");
    QTest::addColumn<QString>("coupon");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QList<qint64>>("figures");  // price, discount, coupon discount, fee, amount
    QTest::newRow("one month") << 2 << 1 << 2 << ""
                               << "" << QList<qint64>{1999, 0, 0, 0, 1999};
    // Three months cost 3 x 1999 = 5997. Paying 90 % of that is 5397.3, cut to 5397, and the
    // discount is the rest, 600.
    QTest::newRow("three months, 90% tier") << 2 << 3 << 2 << ""
                                            << "" << QList<qint64>{5997, 600, 0, 0, 5397};
    QTest::newRow("twelve months, best tier") << 2 << 12 << 2 << ""
                                              << "" << QList<qint64>{23988, 4798, 0, 0, 19190};
    // The coupon works on the price after the tier: 10 % of 5397 is 539.7, cut to 539, which
    // leaves 4858.
    QTest::newRow("percent coupon") << 2 << 3 << 2 << "WELCOME10"
                                    << "" << QList<qint64>{5997, 600, 539, 0, 4858};
    QTest::newRow("fixed coupon, percent fee") << 4 << 1 << 3 << "FIVEOFF"
                                               << "" << QList<qint64>{999, 0, 500, 9, 508};
    // The fixed fee is added on top: 999 + 50 = 1049.
    QTest::newRow("fixed fee") << 4 << 1 << 4 << ""
                               << "" << QList<qint64>{999, 0, 0, 50, 1049};
    QTest::newRow("unknown coupon") << 2 << 1 << 2 << "NOPE"
                                    << "Coupon does not exist" << QList<qint64>{};
    QTest::newRow("plan not for sale") << 6 << 1 << 2 << ""
                                       << "Subscription plan is not available" << QList<qint64>{};
    QTest::newRow("unknown payment") << 2 << 1 << 99 << ""
                                     << "Payment method does not exist" << QList<qint64>{};
  }

  // Asks for a quote, which creates no order, and compares either the error text or all five
  // figures.
  void orderQuote() {
    QFETCH(int, plan);
    QFETCH(int, quantity);
    QFETCH(int, payment);
    QFETCH(QString, coupon);
    QFETCH(QString, error);
    QFETCH(QList<qint64>, figures);
    QJsonObject body{{"subscribe_id", plan}, {"quantity", quantity}, {"payment", payment}};
    // An empty coupon is left out of the request instead of being sent as an empty string.
    if (!coupon.isEmpty()) body.insert("coupon", coupon);
    const Reply reply = api("POST", "/v1/public/order/pre", body, signIn("alice@tavlo.test"));
    if (!error.isEmpty()) {
      QCOMPARE(reply.json().value("msg").toString(), error);
      return;
    }
    QCOMPARE(reply.json().value("msg").toString(), QString("success"));
    const QJsonObject data = reply.data();
    // Same order as the figures column: price, discount, coupon discount, fee, amount.
    const QList<qint64> got{data.value("price").toInteger(), data.value("discount").toInteger(),
                            data.value("coupon_discount").toInteger(),
                            data.value("fee_amount").toInteger(), data.value("amount").toInteger()};
    QCOMPARE(got, figures);
  }

  // Purchase, checkout through this server's page, then the order reads paid and a subscription
  // appears; balance orders pay at checkout; renewal and reset change the subscription.
  void orderFlow() {
    const QString token = signIn("alice@tavlo.test");
    // Payment 2 is settled on the panel's own page and adds no fee, as the rows of
    // orderQuote_data() show.
    Reply reply = api("POST", "/v1/public/order/purchase",
                      {{"subscribe_id", 3}, {"quantity", 1}, {"payment", 2}}, token);
    const QString orderNo = reply.data().value("order_no").toString();
    QVERIFY(!orderNo.isEmpty());
    // Status 1 is an order awaiting payment; it reads 5 once it has been paid and carried out.
    QCOMPARE(api("GET", "/v1/public/order/detail?order_no=" + orderNo, {}, token)
                 .data()
                 .value("status")
                 .toInt(),
             1);
    // Another user cannot see it.
    QCOMPARE(
        api("GET", "/v1/public/order/detail?order_no=" + orderNo, {}, signIn("free@tavlo.test"))
            .json()
            .value("code")
            .toInt(),
        404);

    // This route takes the number as "orderNo", while the order routes use "order_no".
    reply = api("POST", "/v1/public/portal/order/checkout",
                {{"orderNo", orderNo}, {"returnUrl", base_ + "/payment/return"}}, token);
    QCOMPARE(reply.data().value("type").toString(), QString("url"));
    const QUrl checkoutUrl(reply.data().value("checkout_url").toString());
    QCOMPARE(checkoutUrl.toString(), base_ + "/pay/" + orderNo);
    // Opens the page as a browser would, without a session token. The order number in the path is
    // enough both to show the page and to confirm the payment.
    const Reply page = send("GET", checkoutUrl.path());
    QVERIFY(page.body.contains("action=\"/pay/" + orderNo.toLatin1() + "/confirm\""));
    QCOMPARE(send("POST", checkoutUrl.path() + "/confirm").status, 200);
    QCOMPARE(api("GET", "/v1/public/order/detail?order_no=" + orderNo, {}, token)
                 .data()
                 .value("status")
                 .toInt(),
             5);
    QJsonArray list = subscriptionsOf(token);
    // Alice starts with two subscriptions, so the new one is third, at index 2.
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(2).toObject().value("subscribe_id").toInt(), 3);
    // A paid order cannot be checked out again, so it cannot be charged twice.
    QCOMPARE(api("POST", "/v1/public/portal/order/checkout",
                 {{"orderNo", orderNo}, {"returnUrl", ""}}, token)
                 .json()
                 .value("msg")
                 .toString(),
             QString("Order is not pending payment"));

    // Balance: paid at checkout, balance lowered.
    reply = api("POST", "/v1/public/order/purchase",
                {{"subscribe_id", 4}, {"quantity", 1}, {"payment", 1}}, token);
    const QString balanceOrder = reply.data().value("order_no").toString();
    reply = api("POST", "/v1/public/portal/order/checkout",
                {{"orderNo", balanceOrder}, {"returnUrl", ""}}, token);
    QCOMPARE(reply.data().value("type").toString(), QString("balance"));
    // With the balance there is no page to open, and the missing field tells the client so.
    QVERIFY(!reply.data().contains("checkout_url"));
    QCOMPARE(api("GET", "/v1/public/order/detail?order_no=" + balanceOrder, {}, token)
                 .data()
                 .value("status")
                 .toInt(),
             5);
    // Only the balance order of 999 is taken off; the first order was paid another way and leaves
    // the balance alone.
    QCOMPARE(api("GET", "/v1/public/user/info", {}, token).data().value("balance").toInteger(),
             5000 - 999);

    // Renewal extends, reset clears the traffic used.
    const qint64 expireBefore =
        subscriptionsOf(token).at(0).toObject().value("expire_time").toInteger();
    reply = api("POST", "/v1/public/order/renewal",
                {{"user_subscribe_id", 5001}, {"quantity", 1}, {"payment", 2}}, token);
    // Marks the order as paid through the control route, which skips the checkout and its page.
    control("POST", "orders/pay", {{"order_no", reply.data().value("order_no").toString()}});
    const qint64 expireAfter =
        subscriptionsOf(token).at(0).toObject().value("expire_time").toInteger();
    // One unit adds 30 days, 2592000 seconds, to the old end of the subscription. Counting from
    // the time of payment would give a different result.
    QCOMPARE(expireAfter - expireBefore, qint64(30) * 24 * 3600);
    reply =
        api("POST", "/v1/public/order/reset", {{"user_subscribe_id", 5001}, {"payment", 2}}, token);
    const QString resetOrder = reply.data().value("order_no").toString();
    // The price of a reset is 500 cents, read from the order because the reply to the request
    // gives the number used here.
    QCOMPARE(api("GET", "/v1/public/order/detail?order_no=" + resetOrder, {}, token)
                 .data()
                 .value("amount")
                 .toInteger(),
             500);
    control("POST", "orders/pay", {{"order_no", resetOrder}});
    // The used traffic goes to zero only after the reset order is paid.
    QCOMPARE(subscriptionsOf(token).at(0).toObject().value("download").toInteger(), 0);
    // Someone else's subscription cannot be renewed.
    QCOMPARE(api("POST", "/v1/public/order/renewal",
                 {{"user_subscribe_id", 5003}, {"quantity", 1}, {"payment", 2}}, token)
                 .json()
                 .value("code")
                 .toInt(),
             404);
  }

  // Reads the list whole, filtered to popups and in pages. The page size of 50 is meant to hold
  // all entries, which the comparison of total with the list size confirms.
  void announcements() {
    const QString token = signIn("alice@tavlo.test");
    const QJsonObject page =
        api("GET", "/v1/public/announcement/list?page=1&size=50", {}, token).data();
    const QJsonArray all = page.value("announcements").toArray();
    QCOMPARE(page.value("total").toInt(), all.size());
    int pinned = 0;
    for (const QJsonValue& value : all) {
      for (const char* key :
           {"id", "title", "content", "show", "pinned", "popup", "created_at", "updated_at"}) {
        QVERIFY2(value.toObject().contains(key), key);
      }
      pinned += value.toObject().value("pinned").toBool() ? 1 : 0;
    }
    QVERIFY(pinned >= 1);
    const QJsonArray popups =
        api("GET", "/v1/public/announcement/list?page=1&size=10&popup=true", {}, token)
            .data()
            .value("announcements")
            .toArray();
    QVERIFY(!popups.isEmpty());
    bool visiblePopup = false;
    for (const QJsonValue& value : popups) {
      // The filter must let through nothing but popups. It does not promise that they are visible,
      // so at least one with "show" set is looked for separately.
      QVERIFY(value.toObject().value("popup").toBool());
      visiblePopup |= value.toObject().value("show").toBool();
    }
    QVERIFY(visiblePopup);
    const QJsonObject second =
        api("GET", "/v1/public/announcement/list?page=2&size=2", {}, token).data();
    // Pages count from 1, so page 2 of size 2 skips two entries and starts with all.at(2). This
    // also needs the same order in both requests.
    QCOMPARE(second.value("announcements").toArray().size(), 2);
    QCOMPARE(second.value("announcements").toArray().at(0), all.at(2));
  }

  // The version document offers nothing newer than the program by default; offered a release,
  // it points at an installer whose detached signature, by the test update key, names that
  // release and the installer's SHA-256.
  void versionDocumentAndSignedInstaller() {
    // With no version set, the panel names 1.6.2, so the program is offered no update.
    QCOMPARE(send("GET", "/version.json").json().value("latest_version").toString(),
             QString("1.6.2"));
    server_->state().setLatestVersion(QStringLiteral("1.6.3"));
    const QJsonObject version = send("GET", "/version.json").json();
    // An empty string brings back the default. It is cleared before the checks, since a failed one
    // would leave the function early.
    server_->state().setLatestVersion(QString());
    QCOMPARE(version.value("min_version").toString(), QString("1.0.0"));
    QCOMPARE(version.value("latest_version").toString(), QString("1.6.3"));
    QCOMPARE(version.value("update_url").toString(), base_ + "/");
    const QUrl download(version.value("download_urls").toObject().value("linux").toString(),
                        QUrl::StrictMode);
    QCOMPARE(download.scheme(), QString("https"));
    // Only the path of the https URL is used, because send() talks to the panel directly.
    const Reply installer = send("GET", download.path());
    QCOMPARE(installer.status, 200);
    QVERIFY(installer.body.size() > 63);
    // The literal is in two pieces because a hex escape takes all hex digits that follow, and the
    // E of "ELF" would be read as part of it.
    QVERIFY(
        installer.body.startsWith("\x7f"
                                  "ELF"));
    // The signature covers the version number, so the same release has to be on offer while it is
    // fetched.
    server_->state().setLatestVersion(QStringLiteral("1.6.3"));
    const Reply sig = send("GET", download.path() + ".sig");
    server_->state().setLatestVersion(QString());
    const QByteArray signature =
        QByteArray::fromBase64(sig.body.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    // The length must be exact before the bytes go to libsodium, which reads a fixed number of
    // bytes from the pointer and is not told the size. The key is checked the same way below.
    QCOMPARE(signature.size(), qsizetype(crypto_sign_BYTES));

    QFile keyFile(TestEnvironment::fixturesDir() + "/keys/test-update-signing.public.b64");
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    const QByteArray publicKey = QByteArray::fromBase64(keyFile.readAll().trimmed());
    QCOMPARE(publicKey.size(), qsizetype(crypto_sign_PUBLICKEYBYTES));
    // Checks a message against the one signature and key fetched above; libsodium returns 0 for a
    // match.
    auto verifies = [&](const QByteArray& message) {
      return crypto_sign_verify_detached(
                 reinterpret_cast<const unsigned char*>(signature.constData()),
                 reinterpret_cast<const unsigned char*>(message.constData()),
                 static_cast<unsigned long long>(message.size()),
                 reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
    };
    // Builds the signed text: a fixed first line, the version, and the SHA-256 in lower-case hex,
    // each ended by a line feed. Any difference, even a missing last line feed, makes the
    // signature fail.
    auto release = [](const char* version, const QByteArray& bytes) {
      return QByteArray("tavlo-installer-signature-v1\nversion=") + version + "\nsha256=" +
             QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + "\n";
    };
    QVERIFY(verifies(release("1.6.3", installer.body)));
    // The same bytes under another version must fail, so a signature cannot be carried over to a
    // different release.
    QVERIFY(!verifies(release("1.6.2", installer.body)));
    // The signature is over the text built above and not over the installer's bytes themselves.
    QVERIFY(!verifies(installer.body));
    QByteArray tampered = installer.body;
    // Flips the lowest bit of the last byte, the smallest change there can be, which must alter
    // the digest and so the signed text.
    tampered[tampered.size() - 1] = char(tampered.at(tampered.size() - 1) ^ 1);
    QVERIFY(!verifies(release("1.6.3", tampered)));
  }

  // Checks that the document grouping the plans covers the catalogue. It may name ids that are not
  // for sale or not listed; the check runs from the catalogue to the groups and not back.
  void presentationDocument() {
    const Reply reply = send("GET", "/subscription-plans.json");
    // The limit is 256 KiB, counted on the raw body.
    QVERIFY(reply.body.size() <= 262144);
    const QJsonObject groups = reply.json().value("groups").toObject();
    QVERIFY(!groups.isEmpty());
    QSet<QString> planIds;
    for (const QJsonValue& group : groups) {
      // The ids are strings in this document. One written as a JSON number would read as an empty
      // string here, and its plan would then be missing from the set.
      for (const QJsonValue& id : group.toObject().value("plan_ids").toArray())
        planIds.insert(id.toString());
    }
    const QJsonArray plans = api("GET", "/v1/public/subscribe/list", {}, signIn("alice@tavlo.test"))
                                 .data()
                                 .value("list")
                                 .toArray();
    for (const QJsonValue& plan : plans) {
      // The catalogue has numeric ids, so they are turned into text first: plan 3 is looked up as
      // "3".
      QVERIFY(planIds.contains(QString::number(plan.toObject().value("id").toInt())));
    }
  }
};

// Runs the slots under a QCoreApplication, as no window is needed.
QTEST_GUILESS_MAIN(tst_DevPanelRoutes)
#include "tst_devPanelRoutes.moc"
