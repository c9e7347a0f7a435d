// Verification codes, registration, password reset and telephone sign-in against the TLS fake
// panel: request bodies and headers, flow states with their signal order, and failure texts.
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <memory>

#include "app/appSettings.h"
#include "authTestKit.h"
#include "dariro/secretStore.h"
#include "logCapture.h"

using namespace AuthTestKit;

namespace {

// Drives AuthHandler through its code, registration, reset and telephone sign-in calls, with
// canned replies from a fake panel. A call runs the event loop until its replies are in, so a test
// can check requests, signals, stored secrets and settings right after it returns. init() gives
// each test an empty settings file, a fresh secret store and a fresh handler. The server lives for
// the whole run and keeps its routes when its log is cleared, so a test sets the routes it depends
// on. Issued tokens gather in one list for the last test, which searches the log for them.
const QByteArray kCodeSent = R"({"msg":"success","data":{"status":true}})";
const QByteArray kChecked = R"({"msg":"success","data":{"status":true}})";
const QStringList kIdentityHeaders = {"X-Original-Forwarded-For", "User-Agent", "Login-Type"};

// Needs all of the listed headers, as opposed to the check below, where one of the two telling
// headers is enough.
bool hasIdentityHeaders(const FakeHttpServer::Request& request) {
  for (const QString& name : kIdentityHeaders)
    if (!request.hasHeader(name.toLatin1())) return false;
  return true;
}

// The transport adds its own User-Agent to every request, so only the two headers that nothing
// but the sign-in class requests carry tell them apart.
bool hasAnyIdentityHeader(const FakeHttpServer::Request& request) {
  return request.hasHeader("X-Original-Forwarded-For") || request.hasHeader("Login-Type");
}

}  // namespace

class TestAuthCodes : public QObject {
  Q_OBJECT

  FakeHttpServer server;
  // Held by the test as well as passed to the handler, so that a test can read what the handler
  // stored.
  std::shared_ptr<MemorySecretStore> secrets;
  std::unique_ptr<AuthHandler> auth;
  // Grows over the whole run and is not emptied by init(), because the last test needs the tokens
  // of the earlier ones.
  QStringList usedSecrets;

  // Returns the request to a path and warns when there is not exactly one, without failing the
  // test itself: with none it gives a default request, whose empty body then fails the comparison,
  // and with several it gives the first. Clear the log between two calls to the same path, or use
  // requestsTo().
  FakeHttpServer::Request only(const QString& path) {
    const auto sent = server.requestsTo(path);
    if (sent.size() != 1) qWarning("expected one request to %s, got %d", qPrintable(path), int(sent.size()));
    return sent.value(0);
  }

  // Notes the token before handing it out, so the log search at the end covers it; a token made
  // directly with tokenFor() would escape that search.
  QString issueToken(qint64 userId) {
    const QString token = tokenFor(userId, inOneHour());
    usedSecrets.append(token);
    return token;
  }

 private slots:
  // When the server cannot listen, this fails and QTest skips the remaining tests.
  void initTestCase() { QVERIFY(startPanel(server)); }

  void init() {
    // The file goes before the new handler is built, so that it starts without the settings of the
    // previous test.
    QFile::remove(appSettingsFilePath());
    secrets = std::make_shared<MemorySecretStore>();
    // The new handler is built before the assignment destroys the previous one, so both exist for
    // a moment. Clearing the log afterwards also drops requests recorded during the exchange.
    auth = std::make_unique<AuthHandler>(secrets);
    server.clearLog();
  }

  void sendEmailCodeMovesOneThenTwo() {
    server.route("POST", "/v1/common/send_code", FakeHttpServer::json(200, kCodeSent));
    SignalLog log(auth.get());
    QList<int> states;
    // The state is read inside the signal, because after the call returns only the final 2 could
    // be seen, not the 1 before it.
    connect(auth.get(), &AuthHandler::registrationStateChanged, this,
            [&] { states.append(int(auth->registrationState())); });
    auth->sendVerificationCode("a@b.c");

    const auto request = only("/v1/common/send_code");
    // The bodies are compared byte for byte; QJsonObject writes its keys in alphabetical order, so
    // the text is stable. Type 1 goes with registration, type 2 with password reset and telephone
    // sign-in.
    QCOMPARE(request.body, QByteArray(R"({"email":"a@b.c","type":1})"));
    QVERIFY(!hasAnyIdentityHeader(request));
    QCOMPARE(states, QList<int>({1, 2}));
    // Loading ends before the state moves on, and the outcome comes last, so a slot on
    // verificationCodeSent already sees the final state.
    QCOMPARE(log.names, QStringList({"isLoadingChanged", "registrationStateChanged",
                                     "isLoadingChanged", "registrationStateChanged",
                                     "verificationCodeSent"}));
    // The contact outlasts the call and is dropped by the reset of the flow.
    QCOMPARE(auth->registrationContact(), QString("a@b.c"));
    auth->resetRegistrationState();
    QCOMPARE(auth->registrationContact(), QString());
  }

  void sendCodeFailures_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("error");
    // Success needs both the message and a true status. A message of "success" is no use as an
    // error text, so the general one is shown; the same happens when the message is missing or the
    // reply is not JSON.
    QTest::newRow("status false") << 200 << QByteArray(R"({"msg":"success","data":{"status":false}})") << "Failed to send code";
    QTest::newRow("no msg") << 200 << QByteArray(R"({"data":{"status":true}})") << "Failed to send code";
    QTest::newRow("panel text") << 200 << QByteArray(R"({"msg":"too often"})") << "too often";
    QTest::newRow("not json") << 200 << QByteArray("<html>") << "Failed to send code";
    // The panel's own text is used with an HTTP error too, not only with status 200.
    QTest::newRow("http 400 with panel text") << 400 << QByteArray(R"({"msg":"email exists"})") << "email exists";
  }
  void sendCodeFailures() {
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(QString, error);
    server.route("POST", "/v1/common/send_sms_code", FakeHttpServer::json(status, reply));
    QSignalSpy failed(auth.get(), &AuthHandler::verificationCodeFailed);
    SignalLog log(auth.get());
    auth->sendPhoneVerificationCode("13800000000");
    // The number and its area code 86 travel as separate members here, while the check of a code
    // joins them.
    QCOMPARE(only("/v1/common/send_sms_code").body,
             QByteArray(R"({"telephone":"13800000000","telephone_area_code":"86","type":1})"));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), error);
    // A failed request returns the flow to Idle, and the failure signal follows as the last one,
    // once the state is settled.
    QCOMPARE(auth->registrationState(), AuthHandler::RegistrationState::Idle);
    QCOMPARE(log.names.last(), QString("verificationCodeFailed"));
    QVERIFY(!auth->isLoading());
  }

  void phoneCheckBodyAndFailedCheck() {
    server.route("POST", "/v1/common/check_verification_code", FakeHttpServer::json(200, kChecked));
    // No code was requested in this test: the check itself moves the flow to CodeVerified.
    auth->verifyPhoneCode("13800000000", "111111");
    QCOMPARE(auth->registrationState(), AuthHandler::RegistrationState::CodeVerified);
    // Without this, only() would find both checks and return the first, with the code 111111.
    server.clearLog();

    // The reply says success but has no data, so the status is missing and the check counts as
    // failed.
    server.route("POST", "/v1/common/check_verification_code",
                 FakeHttpServer::json(200, R"({"msg":"success"})"));
    QSignalSpy failed(auth.get(), &AuthHandler::codeVerificationFailed);
    auth->verifyPhoneCode("13800000000", "123456");
    // The account is the area code directly followed by the number: 86 and 13800000000 give
    // 8613800000000.
    QCOMPARE(only("/v1/common/check_verification_code").body,
             QByteArray(R"({"account":"8613800000000","code":"123456","method":"mobile","type":1})"));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), QString("Invalid code"));
    // State 2 is the one reached once a code has been sent, so after a wrong code another can be
    // tried without requesting a new one.
    QCOMPARE(int(auth->registrationState()), 2);

    // The earlier passed code is still the one a registration sends.
    server.route("POST", "/v1/auth/register/telephone", FakeHttpServer::json(200, R"({"msg":"no"})"));
    // The refusal "no" is enough here, since only the request body matters. It must carry 111111,
    // which passed, and not 123456, which was refused.
    auth->registerPhoneAccount("13800000000", "pw1");
    QCOMPARE(bodyOf(only("/v1/auth/register/telephone")).value("code").toString(), QString("111111"));
  }

  // Password reset has a flow of its own: it moves to CodeVerified while the registration state
  // stays Idle and emits nothing.
  void passwordResetCodesUseTypeTwo() {
    server.route("POST", "/v1/common/send_code", FakeHttpServer::json(200, kCodeSent));
    server.route("POST", "/v1/common/check_verification_code", FakeHttpServer::json(200, kChecked));
    SignalLog log(auth.get());
    auth->sendPasswordResetCode("a@b.c");
    auth->verifyPasswordResetCode("a@b.c", "999");
    QCOMPARE(only("/v1/common/send_code").body, QByteArray(R"({"email":"a@b.c","type":2})"));
    QCOMPARE(only("/v1/common/check_verification_code").body,
             QByteArray(R"({"account":"a@b.c","code":"999","method":"email","type":2})"));
    QCOMPARE(auth->passwordResetState(), AuthHandler::PasswordResetState::CodeVerified);
    QCOMPARE(auth->registrationState(), AuthHandler::RegistrationState::Idle);
    QVERIFY(!log.names.contains("registrationStateChanged"));
    QCOMPARE(log.names.last(), QString("passwordResetCodeVerified"));

    // A sign-out leaves the reset flow alone.
    auth->logout();
    // The state must survive, as a reset can go on after the session has ended.
    QCOMPARE(auth->passwordResetState(), AuthHandler::PasswordResetState::CodeVerified);
  }

  void phoneLoginCodeTouchesNoFlow() {
    server.route("POST", "/v1/common/send_sms_code", FakeHttpServer::json(200, kCodeSent));
    SignalLog log(auth.get());
    auth->sendPhoneLoginVerificationCode("13800000000");
    // Just the loading pair and the outcome: a sign-in code moves neither the registration nor the
    // reset flow.
    QCOMPARE(log.names, QStringList({"isLoadingChanged", "isLoadingChanged", "phoneLoginCodeSent"}));
    QCOMPARE(bodyOf(only("/v1/common/send_sms_code")).value("type").toInt(), 2);
  }

  void phoneRegistrationSignsIn() {
    server.route("POST", "/v1/common/check_verification_code", FakeHttpServer::json(200, kChecked));
    // The registration call takes no code, so it has to be checked first; the handler remembers it
    // and sends it in the body below.
    auth->verifyPhoneCode("13800000000", "123456");
    server.route("POST", "/v1/auth/register/telephone", tokenReply(issueToken(31)));
    // Created after the check of the code, so that the first name recorded belongs to the
    // registration.
    SignalLog log(auth.get());
    auth->registerPhoneAccount("13800000000", "Reg-pass-1", QString());

    const auto request = only("/v1/auth/register/telephone");
    // The null invitation leaves out the invite member altogether, and the identifier is the
    // number without its area code.
    QCOMPARE(request.body,
             QByteArray(R"({"code":"123456","domain":"Tavlo VPN","identifier":"13800000000",)"
                        R"("password":"Reg-pass-1","telephone":"13800000000","telephone_area_code":"86"})"));
    QVERIFY(hasIdentityHeaders(request));
    QCOMPARE(request.header("Login-Type"), QByteArray("mobile"));

    QVERIFY(auth->isLoggedIn());
    QCOMPARE(auth->loginType(), QString("mobile"));
    // A telephone account has no address, so userEmail() gives the area code and number as display
    // text, while userTelephone() keeps the bare number.
    QCOMPARE(auth->userEmail(), QString("+86 13800000000"));
    QCOMPARE(auth->userTelephone(), QString("13800000000"));
    QCOMPARE(auth->registrationState(), AuthHandler::RegistrationState::Completed);
    // The new session is announced by registrationSucceeded alone; loginSucceeded would report the
    // same event twice.
    QVERIFY(!log.names.contains("loginSucceeded"));
    QCOMPARE(log.names.mid(log.names.size() - 2),
             QStringList({"registrationStateChanged", "registrationSucceeded"}));
    // The session is in place before the outcome is announced, so a slot on registrationSucceeded
    // can already use it.
    QVERIFY(log.names.indexOf("isLoggedInChanged") < log.names.indexOf("registrationSucceeded"));
    QCOMPARE(log.names.first(), QString("sessionGenerationChanged"));
    // The password goes to the secret store, while the settings file holds the telephone and the
    // sign-in type.
    QCOMPARE(storedSecrets(*secrets).password, QString("Reg-pass-1"));
    QSettings settings = appSettings();
    QCOMPARE(settings.value("Auth/telephone").toString(), QString("13800000000"));
    QCOMPARE(settings.value("Auth/loginType").toString(), QString("mobile"));
  }

  void emailRegistrationBodyAndFailures() {
    // The reply claims success but carries no token, so there is no session to open and the
    // registration has to fail.
    server.route("POST", "/v1/auth/register", FakeHttpServer::json(200, R"({"msg":"success","code":200,"data":{}})"));
    QSignalSpy failed(auth.get(), &AuthHandler::registrationFailed);
    auth->registerAccount("a@b.c", "pw2", " ");
    const auto request = only("/v1/auth/register");
    // No code was checked in this test, so it is sent as empty text. The invitation of one blank
    // goes out as given, neither trimmed nor left out.
    QCOMPARE(request.body, QByteArray(R"({"code":"","domain":"Tavlo VPN","email":"a@b.c",)"
                                      R"("identifier":"a@b.c","invite":" ","password":"pw2"})"));
    QCOMPARE(request.header("Login-Type"), QByteArray("email"));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), QString("Registration failed"));
    // A failed registration falls back to CodeVerified, not Idle, so it can be repeated without
    // another code.
    QCOMPARE(auth->registrationState(), AuthHandler::RegistrationState::CodeVerified);
    QVERIFY(!auth->isLoggedIn());

    server.route("POST", "/v1/auth/register", FakeHttpServer::json(400, R"({"msg":"code expired"})"));
    auth->registerAccount("a@b.c", "pw2");
    QCOMPARE(failed.size(), 2);
    QCOMPARE(failed[1][0].toString(), QString("code expired"));
    // The log now holds two registrations, hence last() and not only(); without an invitation the
    // member is missing.
    QVERIFY(!bodyOf(server.requestsTo("/v1/auth/register").last()).contains("invite"));
  }

  void emailRegistrationClearsAnEarlierTelephone() {
    server.route("POST", "/v1/auth/login/telephone", tokenReply(issueToken(40)));
    // Signing in by telephone first leaves a number behind, in the handler and in the settings,
    // for the registration to clear.
    QVERIFY(auth->loginWithPhonePassword("13800000000", "pw3"));
    server.route("POST", "/v1/auth/register", tokenReply(issueToken(41)));
    auth->registerAccount("new@b.c", "pw4", "INV1");
    QCOMPARE(bodyOf(only("/v1/auth/register")).value("invite").toString(), QString("INV1"));
    QCOMPARE(auth->userTelephone(), QString());
    QCOMPARE(auth->loginType(), QString("email"));
    // The key must be gone and not merely empty, or the settings would still link the number to
    // the e-mail account.
    QVERIFY(!appSettings().contains("Auth/telephone"));
  }

  void signOutDuringRegistrationDropsTheOutcome() {
    auto reply = tokenReply(issueToken(50));
    // The delay leaves time for the sign-out: the timer fires at 50 ms, inside the event loop of
    // the waiting call, and the reply with its token arrives at 300 ms.
    reply.delayMs = 300;
    server.route("POST", "/v1/auth/register", reply);
    QSignalSpy succeeded(auth.get(), &AuthHandler::registrationSucceeded);
    QSignalSpy failed(auth.get(), &AuthHandler::registrationFailed);
    QTimer::singleShot(50, auth.get(), [this] { auth->logout(); });
    auth->registerAccount("a@b.c", "pw5");
    // Neither outcome is reported, and the late token must not sign the user in again after the
    // sign-out.
    QCOMPARE(succeeded.size(), 0);
    QCOMPARE(failed.size(), 0);
    QVERIFY(!auth->isLoggedIn());
  }

  void resetHeadersAndStoredPassword() {
    server.route("POST", "/v1/auth/login", tokenReply(issueToken(60)));
    QVERIFY(auth->login("Someone@B.c", "old-pass"));
    // The message alone decides for a reset: "success" is accepted even with code 500 beside it.
    server.route("POST", "/v1/auth/reset", FakeHttpServer::json(200, R"({"msg":"success","code":500})"));
    server.route("POST", "/v1/auth/reset/telephone", FakeHttpServer::json(200, R"({"msg":"success"})"));

    SignalLog log(auth.get());
    auth->resetPassword("someone@b.C", "new-pass-1");
    const auto email = only("/v1/auth/reset");
    // The e-mail reset goes without the identity headers, whereas the telephone reset below
    // carries them.
    QVERIFY(!hasAnyIdentityHeader(email));
    QCOMPARE(email.body, QByteArray(R"({"code":"","email":"someone@b.C","identifier":"someone@b.C","password":"new-pass-1"})"));
    QCOMPARE(log.names, QStringList({"isLoadingChanged", "passwordResetStateChanged",
                                     "isLoadingChanged", "passwordResetStateChanged",
                                     "passwordResetSucceeded"}));
    QCOMPARE(auth->passwordResetState(), AuthHandler::PasswordResetState::Completed);
    QCOMPARE(storedSecrets(*secrets).password, QString("new-pass-1"));

    auth->resetPassword("other@b.c", "new-pass-2");  // another account: nothing stored
    QCOMPARE(storedSecrets(*secrets).password, QString("new-pass-1"));

    auth->resetPhonePassword("13800000000", "new-pass-3");  // signed in by e-mail: untouched
    const auto phone = only("/v1/auth/reset/telephone");
    QVERIFY(hasIdentityHeaders(phone));
    QCOMPARE(phone.header("Login-Type"), QByteArray("mobile"));
    QCOMPARE(storedSecrets(*secrets).password, QString("new-pass-1"));
    QVERIFY(auth->isLoggedIn());
  }

  void phoneResetOfTheSignedInNumber() {
    server.route("POST", "/v1/auth/login/telephone", tokenReply(issueToken(61)));
    QVERIFY(auth->loginWithPhonePassword("13800000000", "old"));
    server.route("POST", "/v1/auth/reset/telephone", FakeHttpServer::json(200, R"({"msg":"success"})"));
    auth->resetPhonePassword("13800000000", "new-phone-pass");
    // The number matches the one signed in with, so the store takes the new password; otherwise it
    // would keep "old", which no longer works.
    QCOMPARE(storedSecrets(*secrets).password, QString("new-phone-pass"));

    // An empty object has no message and so counts as a failure, with the general text.
    server.route("POST", "/v1/auth/reset/telephone", FakeHttpServer::json(200, R"({})"));
    QSignalSpy failed(auth.get(), &AuthHandler::passwordResetFailed);
    auth->resetPhonePassword("13800000000", "never");
    QCOMPARE(failed[0][0].toString(), QString("Failed to reset password"));
    // The flow goes back to CodeVerified so that the reset can be repeated, and the store keeps
    // the last password that was accepted.
    QCOMPARE(auth->passwordResetState(), AuthHandler::PasswordResetState::CodeVerified);
    QCOMPARE(storedSecrets(*secrets).password, QString("new-phone-pass"));
  }

  void telephoneSignInBodies() {
    server.route("POST", "/v1/auth/login/telephone", tokenReply(issueToken(70)));
    SignalLog log(auth.get());
    QVERIFY(auth->loginWithPhonePassword("13800000000", "pw6"));
    // With a password the code member is sent as empty text, but with a code the password member
    // is left out, as the second sign-in shows.
    QCOMPARE(only("/v1/auth/login/telephone").body,
             QByteArray(R"({"identifier":"13800000000","password":"pw6","telephone":"13800000000",)"
                        R"("telephone_area_code":"86","telephone_code":""})"));
    QVERIFY(log.names.indexOf("isLoggedInChanged") < log.names.indexOf("loginSucceeded"));
    server.clearLog();
    QVERIFY(auth->loginWithPhoneCode("13800000000", "", "4321"));
    QVERIFY(!bodyOf(only("/v1/auth/login/telephone")).contains("password"));
    QCOMPARE(auth->userEmail(), QString("+86 13800000000"));
    // Signing in by code gives no password, so the one stored by the earlier sign-in is removed
    // and not kept beside the new token.
    QVERIFY(storedSecrets(*secrets).password.isEmpty());
  }

  // The first four rows reach the user in the panel's own words, whatever their case. The last
  // two, a wrong password and a bare 401, give one general text.
  void requestPhoneLoginCodeTexts_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("error");
    QTest::newRow("not enabled") << 200 << QByteArray(R"({"msg":"Telephone login is NOT enabled"})")
                                 << "Telephone login is NOT enabled";
    QTest::newRow("does not exist") << 200 << QByteArray(R"({"msg":"user does not exist"})") << "user does not exist";
    QTest::newRow("phone number") << 200 << QByteArray(R"({"msg":"Bad Phone Number"})") << "Bad Phone Number";
    QTest::newRow("user not exist") << 200 << QByteArray(R"({"msg":"User not exist"})") << "User not exist";
    QTest::newRow("wrong password") << 200 << QByteArray(R"({"msg":"wrong password"})") << "Invalid phone number or password";
    QTest::newRow("http 401") << 401 << QByteArray("{}") << "Invalid phone number or password";
  }
  void requestPhoneLoginCodeTexts() {
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(QString, error);
    server.route("POST", "/v1/auth/login/telephone", FakeHttpServer::json(status, reply));
    QSignalSpy failed(auth.get(), &AuthHandler::loginFailed);
    auth->requestPhoneLoginCode("13800000000", "pw7");
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), error);
    // The password is tested before any code is requested, so a refused sign-in must not cause a
    // text message.
    QCOMPARE(server.requestsTo("/v1/common/send_sms_code").size(), 0);
    QVERIFY(!auth->isLoading());
  }

  // Two requests in one call: a sign-in that just tests the password, then the request for the
  // code. The token from the first is dropped, so no session opens until the code is entered.
  void requestPhoneLoginCodeSendsTheCodeAndKeepsNoToken() {
    server.route("POST", "/v1/auth/login/telephone", tokenReply(issueToken(80)));
    server.route("POST", "/v1/common/send_sms_code", FakeHttpServer::json(200, kCodeSent));
    SignalLog log(auth.get());
    auth->requestPhoneLoginCode("13800000000", "pw8");
    const QJsonObject test = bodyOf(only("/v1/auth/login/telephone"));
    QVERIFY(!test.contains("telephone_code"));
    QCOMPARE(test.value("password").toString(), QString("pw8"));
    QVERIFY(!hasAnyIdentityHeader(only("/v1/common/send_sms_code")));
    // Loading goes on and off once around both requests, with no flicker between them and no
    // signal of a session.
    QCOMPARE(log.names, QStringList({"isLoadingChanged", "isLoadingChanged", "phoneLoginCodeSent"}));
    QVERIFY(!auth->isLoggedIn());

    // A failing code request is reported as a sign-in failure.
    server.route("POST", "/v1/common/send_sms_code", FakeHttpServer::json(500, "{}"));
    // The caller asked to sign in, so it hears loginFailed exactly once; phoneLoginCodeFailed
    // stays silent, or the same failure would show twice.
    QSignalSpy failed(auth.get(), &AuthHandler::loginFailed);
    QSignalSpy codeFailed(auth.get(), &AuthHandler::phoneLoginCodeFailed);
    auth->requestPhoneLoginCode("13800000000", "pw8");
    QCOMPARE(failed.size(), 1);
    QCOMPARE(codeFailed.size(), 0);
  }

  // Has to stay the last slot, because QTest runs them in declaration order and the tokens are
  // gathered by the tests before it. Run alone, it checks just the four fixed passwords.
  void noLogRecordHoldsAPasswordOrToken() {
    // New passwords used in a test that stores them belong in this list, since issueToken()
    // records tokens only. A failure prints at most the first twelve characters, which for a token
    // are part of its constant header.
    for (const QString& secret : usedSecrets + QStringList{"Reg-pass-1", "new-pass-1", "new-phone-pass", "old-pass"})
      QVERIFY2(!LogCapture::anyRecordContains(secret), qPrintable(secret.left(12)));
  }
};

// Gives the tests a QCoreApplication, whose event loop the requests and timers need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestAuthCodes)
#include "tst_authCodes.moc"
