// The account session against the TLS fake panel: e-mail sign-in, restore at start, silent
// re-sign-in, user information, registration methods, sign-out, and where the secrets live.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <utility>

#include "app/appSettings.h"
#include "authTestKit.h"
#include "dariro/apiRecords.h"
#include "dariro/apiReplies.h"
#include "dariro/authRequests.h"
#include "dariro/secretStore.h"
#include "logCapture.h"

using namespace AuthTestKit;

namespace {

// Distinctive enough that a raw search of the settings file and the log records for this text
// cannot match by chance.
const QString kPassword = QStringLiteral("pw-Secret-4711");
const QString kKeyringNotice = QStringLiteral(
    "The keyring could not be reached, so your saved sign-in was not restored. It stays saved "
    "there.");

// Returns the JSON part of each recovery record logged so far. The list keeps growing over the
// whole run, so callers note its size first and look only at what comes after. section() from
// index 1 keeps everything behind the marker, even if the marker text appeared again in the
// payload.
QStringList recoveryRecords() {
  QStringList found;
  for (const QString& message : LogCapture::flushAndReadAll())
    if (message.contains(QLatin1String("[AuthHandler][RecoveryDiagnostic]: ")))
      found.append(message.section(QLatin1String("[AuthHandler][RecoveryDiagnostic]: "), 1));
  return found;
}

// A store that fails until the test lets it work, and tells when its service appears.
class ScriptedStore : public MemorySecretStore {
 public:
  // Starts out failing, so a handler built on a new store meets the failure on its first read or
  // write.
  bool failing = true;
  bool shown = false;
  std::function<void()> appeared;
  std::function<void()> duringRead;  // once, while the next read waits for its answer
  // The outcome is fixed before the hook runs: a hook that sets failing to false still leaves this
  // read failing, as with a service that appears just too late for a request under way. The
  // exchange empties duringRead before calling it, so a read made from inside the hook does not
  // run it again.
  Result read(const QString& key) override {
    const bool fails = failing;
    if (duringRead) std::exchange(duringRead, {})();
    return fails ? Result{Result::Status::Failed, {}, "down"} : MemorySecretStore::read(key);
  }
  // A failed write leaves the map untouched, so a look through the base class afterwards shows
  // only what was really stored.
  Result write(const QString& key, const QString& value) override {
    return failing ? Result{Result::Status::Failed, {}, "down"}
                   : MemorySecretStore::write(key, value);
  }
  // Keeps one callback, the latest. When a second handler is built on the same store, calling
  // appeared reaches that handler and no longer the first.
  void watchService(std::function<void()> callback) override { appeared = std::move(callback); }
  bool failuresShownOnScreen() const override { return shown; }
};

}  // namespace

// Qt Test runs the private slots in the order they are declared, with init() before each case or
// data row. The server and usedSecrets live for the whole run, while the settings file, the secret
// store and the handler are new for each row. The last case depends on this order.
class TestAuthSession : public QObject {
  Q_OBJECT

  FakeHttpServer server;
  // Shared with the handler, so the stored secrets outlive it and restart() can read them back.
  std::shared_ptr<MemorySecretStore> secrets;
  std::unique_ptr<AuthHandler> auth;
  QStringList usedSecrets;  // every password and token handed out, checked against the logs

  // A fresh process-like object over the same settings file and secret store.
  AuthHandler* restart() {
    auth = std::make_unique<AuthHandler>(secrets);
    return auth.get();
  }

  // Tokens for the panel's answers should be made here and not with tokenFor() directly, or the
  // final search of the logs does not cover them.
  QString issueToken(qint64 userId, qint64 expiresAt) {
    const QString token = tokenFor(userId, expiresAt);
    usedSecrets.append(token);
    return token;
  }

  // The panel accepts a@b.c with kPassword and answers with a fresh token of user 7.
  void routeEmailLogin(qint64 expiresAt = inOneHour()) {
    // expiresAt is captured by value because the handler runs long after this helper has returned.
    // Each accepted sign-in issues its own token, which lets the cases tell a renewed token from
    // the old one. Routing the same path again replaces the earlier answer.
    server.route("POST", "/v1/auth/login", [this, expiresAt](const FakeHttpServer::Request& r) {
      const QJsonObject body = bodyOf(r);
      if (body.value("email") == "a@b.c" && body.value("password") == kPassword)
        return tokenReply(issueToken(7, expiresAt));
      return FakeHttpServer::json(200, R"({"code":20003,"msg":"wrong password"})");
    });
  }

  // Leaves the handler signed in as user 7 and the request log empty, so the counts in a case
  // cover only what happens after this sign-in.
  void signIn() {
    routeEmailLogin();
    QVERIFY(auth->login("a@b.c", kPassword));
    server.clearLog();
  }

 private slots:
  void initTestCase() {
    QVERIFY(startPanel(server));
    usedSecrets.append(kPassword);
  }

  void init() {
    // The order matters: the old settings go first and the new store is in place before restart(),
    // because the handler takes the store in its constructor and may read settings there.
    QFile::remove(appSettingsFilePath());
    secrets = std::make_shared<MemorySecretStore>();
    restart();
    server.clearLog();
  }

  void loginSendsTheContractAndStoresSecretsApart() {
    routeEmailLogin();
    SignalLog log(auth.get());
    QVERIFY(auth->login("a@b.c", kPassword));

    const auto sent = server.requestsTo("/v1/auth/login");
    QCOMPARE(sent.size(), 1);
    // Compared as bytes, so the order of the keys and the compact form count too. The address goes
    // out twice, as email and as identifier.
    QCOMPARE(sent[0].body, QByteArray(R"({"email":"a@b.c","identifier":"a@b.c","password":")") +
                               kPassword.toUtf8() + "\"}");
    QCOMPARE(sent[0].header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(sent[0].header("Login-Type"), QByteArray("email"));
    QCOMPARE(sent[0].header("X-Original-Forwarded-For"), QByteArray("127.0.0.1"));
    QVERIFY(sent[0].header("User-Agent").startsWith("Tavlo VPN/"));
    QVERIFY(!sent[0].hasHeader("Authorization"));

    // The order is part of the check. The generation moves first, loading goes on and off before
    // any account signal, and loginSucceeded comes last, when a receiver can read the complete new
    // session.
    QCOMPARE(log.names, QStringList({"sessionGenerationChanged", "isLoadingChanged",
                                     "isLoadingChanged", "userIdChanged", "isLoggedInChanged",
                                     "userEmailChanged", "userBalanceChanged",
                                     "userGiftAmountChanged", "userReferCodeChanged",
                                     "loginSucceeded"}));
    QVERIFY(auth->isLoggedIn());
    QCOMPARE(auth->userId(), QString("7"));
    QCOMPARE(auth->sessionGeneration(), quint64(1));

    const QVariantMap stored = authGroup();
    // The whole set of keys is compared, so any further key written to the group, such as a token
    // or password, fails here.
    QCOMPARE(QSet<QString>(stored.keyBegin(), stored.keyEnd()),
             QSet<QString>({"email", "loginType", "tokenExpiresAt", "tokenFingerprint"}));
    QCOMPARE(stored.value("email").toString(), QString("a@b.c"));
    QCOMPARE(stored.value("loginType").toString(), QString("email"));
    QCOMPARE(stored.value("tokenExpiresAt").toLongLong(), auth->tokenExpiresAt());
    // The raw bytes are searched as well, because authGroup() shows one group only and a secret
    // could sit under another key.
    QFile file(appSettingsFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray raw = file.readAll();
    QVERIFY(!raw.contains(kPassword.toUtf8()));
    QVERIFY(!raw.contains(auth->token().toUtf8()));
    // In Qt's permission flags 0x0070 is the group and 0x0007 is everyone else, so the mask 0x0077
    // must leave nothing: only the owner may have access.
    QCOMPARE(QFileInfo(appSettingsFilePath()).permissions() & 0x0077, QFileDevice::Permissions());

    QCOMPARE(storedSecrets(*secrets).password, kPassword);
    QCOMPARE(storedSecrets(*secrets).token, auth->token());
  }

  // The panel's own message is shown for a plain refusal, but an HTTP error gets a fixed text, so
  // "nope" in the 401 row never reaches the user. A reply that says success still fails when the
  // token is missing, or when the code is 0 even though a token is there.
  void loginFailures_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("error");
    QTest::newRow("panel message") << 200 << QByteArray(R"({"msg":"wrong password"})") << "wrong password";
    QTest::newRow("success without token") << 200 << QByteArray(R"({"msg":"success","data":{}})") << "Login failed.";
    QTest::newRow("success with code 0") << 200 << QByteArray(R"({"msg":"success","code":0,"data":{"token":"x.y.z"}})") << "Login failed.";
    QTest::newRow("http 401") << 401 << QByteArray(R"({"msg":"nope"})")
                              << "Session verification temporarily unavailable. Please try again.";
    QTest::newRow("http 500") << 500 << QByteArray("{}") << "Server error, please try again later";
  }
  void loginFailures() {
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(QString, error);
    server.route("POST", "/v1/auth/login", FakeHttpServer::json(status, reply));
    QSignalSpy failed(auth.get(), &AuthHandler::loginFailed);
    QSignalSpy loading(auth.get(), &AuthHandler::isLoadingChanged);
    QVERIFY(!auth->login("a@b.c", "x"));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), error);
    // One change to loading and one back: a failed sign-in must not leave the busy state on.
    QCOMPARE(loading.size(), 2);
    QVERIFY(!auth->isLoading());
    QVERIFY(!auth->isLoggedIn());
    QVERIFY(authGroup().isEmpty());
  }

  // login() handles events while it waits, so a second call can run inside the first. The first is
  // sent at 0 ms and answered after 400 ms, the second starts at 100 ms and is answered at once.
  // The later call must win, although the earlier one returns last.
  void overtakenLoginGivesWayToTheNewerOne() {
    routeEmailLogin();
    // The first answer is slow; a second sign-in starts while the first waits.
    server.route("POST", "/v1/auth/login", [this](const FakeHttpServer::Request& r) {
      // The slow account is user 8 and the other user 7, so the user id at the end shows whose
      // answer was kept.
      auto reply = tokenReply(issueToken(bodyOf(r).value("email") == "slow@b.c" ? 8 : 7, inOneHour()));
      if (bodyOf(r).value("email") == "slow@b.c") reply.delayMs = 400;
      return reply;
    });
    QSignalSpy failed(auth.get(), &AuthHandler::loginFailed);
    QSignalSpy succeeded(auth.get(), &AuthHandler::loginSucceeded);
    bool second = false;
    // This fires from within the first login() call, so second is already set when that call
    // returns.
    QTimer::singleShot(100, auth.get(), [&] { second = auth->login("a@b.c", kPassword); });
    QVERIFY(!auth->login("slow@b.c", kPassword));
    QVERIFY(second);
    // The overtaken call returns false but stays silent: a loginFailed here would report an error
    // over a session that has just been signed in.
    QCOMPARE(failed.size(), 0);
    QCOMPARE(succeeded.size(), 1);
    QCOMPARE(auth->userId(), QString("7"));
    QCOMPARE(auth->userEmail(), QString("a@b.c"));
    QVERIFY(!auth->isLoading());
  }

  // The stored token is valid for another hour, so the start trusts its expiry and asks the panel
  // nothing. sessionRestored comes last, after the account signals, and initializing has ended
  // before the first of those.
  void restoreWithUnexpiredTokenSendsNothing() {
    signIn();
    const QString token = auth->token();
    restart();
    SignalLog log(auth.get());
    auth->initializeSession();
    QCOMPARE(server.requests().size(), 0);
    QCOMPARE(auth->token(), token);
    QCOMPARE(auth->userId(), QString("7"));
    QCOMPARE(log.names, QStringList({"isInitializingChanged", "sessionGenerationChanged",
                                     "isInitializingChanged", "userIdChanged",
                                     "isLoggedInChanged", "userEmailChanged",
                                     "userBalanceChanged", "userGiftAmountChanged",
                                     "userReferCodeChanged", "sessionRestored"}));
  }

  void restoreWithExpiredTokenSignsInOnce() {
    // An expiry ten seconds in the past is saved with the session. The sign-in itself still
    // succeeds, so the next start finds complete credentials beside an expired token.
    routeEmailLogin(QDateTime::currentSecsSinceEpoch() - 10);  // the stored token is stale
    QVERIFY(auth->login("a@b.c", kPassword));
    routeEmailLogin();
    server.clearLog();
    recoveryRecords();  // flush earlier records
    const int before = recoveryRecords().size();

    restart();
    QSignalSpy restored(auth.get(), &AuthHandler::sessionRestored);
    QSignalSpy finished(auth.get(), &AuthHandler::authRecoveryFinished);
    auth->initializeSession();
    QCOMPARE(server.requestsTo("/v1/auth/login").size(), 1);
    // Together with the line above this shows that the sign-in was the only request: the expired
    // token was not first tried against the panel.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(restored.size(), 1);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toBool(), true);
    QVERIFY(!auth->isTokenLocallyExpired());

    // Skips the records of earlier cases, which are still in the log, and leaves the start and the
    // end of this one recovery.
    const QStringList records = recoveryRecords().mid(before);
    QCOMPARE(records.size(), 2);
    const QJsonObject started = QJsonDocument::fromJson(records[0].toUtf8()).object();
    const QJsonObject succeeded = QJsonDocument::fromJson(records[1].toUtf8()).object();
    QCOMPARE(started.value("event").toString(), QString("recovery_started"));
    // The generation is written as a string, not a number. It is 1 because the restarted handler
    // counts from zero again and the start moved it once.
    QCOMPARE(started.value("sessionGeneration"), QJsonValue("1"));
    QCOMPARE(started.value("tokenLocallyExpired"), QJsonValue(true));
    QCOMPARE(started.value("userId"), QJsonValue("7"));
    QCOMPARE(succeeded.value("event").toString(), QString("recovery_succeeded"));
    QCOMPARE(succeeded.value("sessionGeneration"), QJsonValue("1"));
    // Compact with sorted keys.
    QCOMPARE(records[1], QString(R"({"event":"recovery_succeeded","sessionGeneration":"1"})"));
  }

  // A clear refusal of the saved password is the one recovery answer here that ends the session.
  // The rows of recoveryOutcomes show the opposite: an unclear answer keeps it.
  void rejectedSavedCredentialsExpireTheSession() {
    signIn();
    server.route("POST", "/v1/auth/login",
                 FakeHttpServer::json(200, R"({"code":20003,"msg":"password changed"})"));
    SignalLog log(auth.get());
    // The token passed is the current one, so the handler cannot take the report for one about an
    // already replaced token and has to sign in again.
    QVERIFY(!auth->recoverFromAuthFailure(auth->token()));
    QVERIFY(!auth->isLoggedIn());
    QCOMPARE(auth->authRecoveryError(), QString("Authentication expired, please log in again"));
    QCOMPARE(log.names.count("sessionExpired"), 1);
    // The sign-out says why, once, right after it happened.
    QCOMPARE(log.names.count("signInRequired"), 1);
    QCOMPARE(log.names.indexOf("signInRequired"), log.names.indexOf("sessionExpired") + 1);
    QCOMPARE(log.names.last(), QString("authRecoveryFinished"));
    // Both places are emptied, or the next start would try the refused password again.
    QVERIFY(authGroup().isEmpty());
    QVERIFY(!secrets->read(SessionSecrets::kEntryKey).found());
  }

  // Each row keeps the user signed in, since none of the answers proves the saved password wrong.
  // A token of user 99 is not taken over although the reply is a success: the session belongs to
  // user 7. "other" and "same" are markers for the case below, not reply bodies.
  void recoveryOutcomes_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("recovered");
    QTest::addColumn<QString>("reason");
    QTest::newRow("token rejection code is inconclusive")
        << QByteArray(R"({"code":40002,"msg":"x"})") << false << "login_not_successful";
    QTest::newRow("token of another user") << QByteArray("other") << false << "account_mismatch";
    QTest::newRow("success without token")
        << QByteArray(R"({"msg":"success","data":{}})") << false << "response_token_missing";
    QTest::newRow("same user") << QByteArray("same") << true << "";
  }
  void recoveryOutcomes() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, recovered);
    QFETCH(QString, reason);
    signIn();
    const QString oldToken = auth->token();
    if (reply == "other" || reply == "same")
      server.route("POST", "/v1/auth/login", tokenReply(issueToken(reply == "same" ? 7 : 99, inOneHour())));
    else
      server.route("POST", "/v1/auth/login", FakeHttpServer::json(200, reply));
    QSignalSpy failed(auth.get(), &AuthHandler::tokenValidationFailed);
    QSignalSpy generation(auth.get(), &AuthHandler::sessionGenerationChanged);
    const int before = recoveryRecords().size();

    QCOMPARE(auth->recoverFromAuthFailure(), recovered);
    QVERIFY(auth->isLoggedIn());
    // Signing in again renews the token within the same session, so the generation stays put even
    // on success. Work tied to this generation remains valid.
    QCOMPARE(generation.size(), 0);
    // The token changes exactly when the recovery succeeded. After a failure the old one is kept.
    QCOMPARE(auth->token() != oldToken, recovered);
    QCOMPARE(failed.size(), recovered ? 0 : 1);
    if (!recovered) {
      QCOMPARE(failed[0][0].toString(), kVerificationUnavailableText);
      // A failed recovery logs more than one record. The last one carries the reason and the
      // outcome.
      const QJsonObject last =
          QJsonDocument::fromJson(recoveryRecords().mid(before).last().toUtf8()).object();
      QCOMPARE(last.value("event").toString(), QString("recovery_failed"));
      QCOMPARE(last.value("reason").toString(), reason);
      QCOMPARE(last.value("outcome").toString(), QString("inconclusive"));
    }
  }

  // Three answers to a reported refusal, told apart by the request count: a recovery too soon
  // after the last one is turned down without a request or a finished signal, a later one signs
  // in, and a report about a token no longer in use succeeds at once.
  void throttleAndReplacedTokens() {
    signIn();
    const QString first = auth->token();
    server.route("POST", "/v1/auth/login", FakeHttpServer::json(200, R"({"msg":"busy"})"));
    QVERIFY(!auth->recoverFromAuthFailure(first));
    QCOMPARE(server.requests().size(), 1);
    QSignalSpy finished(auth.get(), &AuthHandler::authRecoveryFinished);
    QVERIFY(!auth->recoverFromAuthFailure(first));  // within 15 s of the last one
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(finished.size(), 0);

    auth->setRecoveryThrottleForTesting(0);
    // With the throttle at 0 some time must still pass, as the wait has to be longer than the
    // limit, not equal to it.
    QTest::qWait(2);
    routeEmailLogin();
    QVERIFY(auth->recoverFromAuthFailure(first));
    QCOMPARE(server.requests().size(), 2);
    // The same refusal reported again: the token was replaced already, no request.
    QVERIFY(auth->recoverFromAuthFailure(first));
    QCOMPARE(server.requests().size(), 2);
  }

  // The stored expiry of 5 lies far in the past and the password is empty, so a new sign-in cannot
  // even be tried and no request goes out. The user had a session, so he is asked once to sign in.
  void missingCredentialsExpireTheSession() {
    // A stale token stored without a password.
    SessionStorage(secrets).save({"email", "a@b.c", "", 5}, issueToken(7, 5), "");
    SignalLog log(auth.get());
    auth->initializeSession();
    QCOMPARE(server.requests().size(), 0);
    QCOMPARE(log.names.count("sessionExpired"), 2);
    QCOMPARE(log.names.count("signInRequired"), 1);
    QCOMPARE(auth->authRecoveryError(), QString("Authentication expired, please log in again"));

    // A start with no session at all is no lost session: nothing to tell.
    SignalLog fresh(restart());
    auth->initializeSession();
    // A start without any account emits sessionExpired once as well. A receiver must therefore use
    // signInRequired, not sessionExpired, to tell the user that a session was lost.
    QCOMPARE(fresh.names.count("sessionExpired"), 1);
    QCOMPARE(fresh.names.count("signInRequired"), 0);
  }

  // A start-up sign-in with the account an earlier release kept in the settings file (no secret
  // service) that neither signs in nor is refused: the account stays in view with why, and the
  // sign-in is tried again on the retry schedule until it goes through, the credentials are
  // refused or the user signs in himself.
  void aPassingFailureAtStartIsTriedAgain_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("then");
    QTest::newRow("503, then signed in")
        << "503" << "Server error, please try again later" << "signed in";
    QTest::newRow("connection dropped, then refused")
        << "dropped" << "Unable to connect to server" << "refused";
    QTest::newRow("token of the wrong type, then the user signs in")
        << "token type" << QString(kVerificationUnavailableText) << "user signs in";
  }
  void aPassingFailureAtStartIsTriedAgain() {
    QFETCH(QString, failure);
    QFETCH(QString, why);
    QFETCH(QString, then);
    {
      // The block ends the life of this QSettings object, which writes the values to the file
      // before the handler reads them.
      QSettings settings = appSettings();
      settings.beginGroup("Auth");
      settings.setValue("email", "a@b.c");
      settings.setValue("loginType", "email");
      settings.setValue("password", kPassword);
    }
    // This store fails throughout the case, so the password in the settings file is the only
    // source for every retry.
    auto store = std::make_shared<ScriptedStore>();
    auth = std::make_unique<AuthHandler>(store);
    // The schedule and the re-sign-in's throttle at a tenth: waits of 1 s, 3 s, 6 s and 30 s,
    // and a throttle that lets a re-sign-in run 1.5 s after the last one.
    constexpr int kDivisor = 10;
    // Integer division gives 1499 ms, so a sign-in is let through from 1500 ms on. That is where
    // the bounds of 1499 + 1 below come from.
    constexpr qint64 kThrottleMs = 14999 / kDivisor;
    auth->setStartupSignInRetryDivisorForTesting(kDivisor);
    auth->setRecoveryThrottleForTesting(kThrottleMs);
    FakeHttpServer::Response passing = FakeHttpServer::json(503, "{}");
    // The dropped connection takes the place of the 503 reply prepared above.
    if (failure == "dropped") passing.dropConnection = true;
    if (failure == "token type")
      passing = FakeHttpServer::json(200, R"({"code":200,"msg":"success","data":{"token":5}})");
    // When each sign-in reached the panel, on a clock started as the first one did: before its
    // failure starts the throttle's own clock, so never behind that one.
    struct Sends {
      QElapsedTimer sinceFirst;
      QList<qint64> at;
    };
    // Shared and captured by value, because the route stays in the server after this case has
    // returned.
    const auto sends = std::make_shared<Sends>();
    server.route("POST", "/v1/auth/login", [sends, passing](const FakeHttpServer::Request&) {
      if (!sends->sinceFirst.isValid()) sends->sinceFirst.start();
      sends->at.append(sends->sinceFirst.elapsed());
      return passing;
    });
    // The log is attached before the start so that it sees every signal the start emits.
    SignalLog log(auth.get());
    QElapsedTimer start;
    start.start();
    auth->initializeSession();
    const qint64 startTookMs = start.elapsed();

    QVERIFY(!auth->isLoggedIn());
    // The session is reported as not there, but the user is not asked to sign in: the saved
    // account may still work and is being retried.
    QCOMPARE(log.names.count("sessionExpired"), 1);
    QCOMPARE(log.names.count("signInRequired"), 0);
    const QVariantMap shown = auth->unrestoredAccount();
    QCOMPARE(shown.value("email").toString(), QString("a@b.c"));
    QCOMPARE(shown.value("loginType").toString(), QString("email"));
    QCOMPARE(shown.value("error").toString(), why);
    // The account is set before isLoggedInChanged goes out, so a receiver of that signal already
    // finds the account and its error to show.
    QVERIFY(log.names.indexOf("unrestoredAccountChanged") < log.names.indexOf("isLoggedInChanged"));
    const auto failureRecords = [] {
      return LogCapture::flushAndReadAll()
          .filter("Start-up sign-in failed for a passing reason")
          .size();
    };
    // The start has already logged one failure. Taking it off gives the count from before the
    // start, so two failures later show up as a difference of 2.
    const qsizetype recordsBefore = failureRecords() - 1;

    // The first try is due when the throttle lets it, not at the schedule's first wait (the
    // throttle would refuse that): its wait ends where the throttle does (the re-sign-in ran
    // within the start), the timer's own firing sends the request then, and only the failure
    // that happened is recorded.
    const int firstWait = auth->pendingStartupSignInRetryMs();
    // The throttle began somewhere within the start, so the remaining wait is at most 1500 ms and
    // shorter by at most the time the start took. With a start of 40 ms it must lie between 1460
    // and 1500 ms.
    QVERIFY2(
        firstWait >= kThrottleMs + 1 - startTookMs && firstWait <= kThrottleMs + 1,
        qPrintable(QStringLiteral("%1 (the start took %2 ms)").arg(firstWait).arg(startTookMs)));
    // The check handles events while it waits, so the handler's own timer fires here without any
    // help from the test. The long limit is only for slow machines.
    QTRY_COMPARE_WITH_TIMEOUT(sends->at.size(), 2, 60000);
    // The clock started at the arrival of the first request, before the throttle began, so a retry
    // allowed by the throttle reads above 1499 ms here.
    QVERIFY2(sends->at[1] > kThrottleMs, qPrintable(QString::number(sends->at[1])));
    QCOMPARE(failureRecords() - recordsBefore, 2);
    QCOMPARE(auth->unrestoredAccount(), shown);
    // Tried once: the schedule's second wait comes next.
    QCOMPARE(auth->pendingStartupSignInRetryMs(), 30000 / kDivisor);

    // Tried again, failing the same way: still in view, the next wait of the schedule.
    auth->setRecoveryThrottleForTesting(0);
    QTest::qWait(2);
    auth->retryStartupSignInNowForTesting();
    // Three requests: the one at the start, the one from the timer and the one just forced.
    QCOMPARE(server.requestsTo("/v1/auth/login").size(), 3);
    QCOMPARE(auth->unrestoredAccount(), shown);
    QCOMPARE(auth->pendingStartupSignInRetryMs(), 60000 / kDivisor);

    log.names.clear();
    QTest::qWait(2);
    if (then == "signed in") {
      routeEmailLogin();
      auth->retryStartupSignInNowForTesting();
      QVERIFY(auth->isLoggedIn());
      QCOMPARE(auth->userEmail(), QString("a@b.c"));
      QCOMPARE(log.names.count("isLoggedInChanged"), 1);
      QCOMPARE(log.names.last(), QString("sessionRestored"));
      // The retry completes the session that the start opened, so the generation does not move
      // again. isLoggedInChanged and a final sessionRestored make it look like a normal restore.
      QCOMPARE(log.names.count("sessionGenerationChanged"), 0);
    } else if (then == "refused") {
      server.route("POST", "/v1/auth/login",
                   FakeHttpServer::json(200, R"({"code":20003,"msg":"wrong password"})"));
      auth->retryStartupSignInNowForTesting();
      QVERIFY(!auth->isLoggedIn());
      QCOMPARE(log.names.count("signInRequired"), 1);
    } else {
      // The user's own sign-in is reported as such, not as a restored session, and ends the
      // retries like the other two outcomes.
      routeEmailLogin();
      QVERIFY(auth->login("a@b.c", kPassword));
      QCOMPARE(log.names.count("sessionRestored"), 0);
    }
    QVERIFY(auth->unrestoredAccount().isEmpty());
    // -1 means that no retry is waiting. The forced retry below must then send nothing, which
    // shows that the saved attempt itself is gone and not just its timer.
    QCOMPARE(auth->pendingStartupSignInRetryMs(), -1);
    const qsizetype logins = server.requestsTo("/v1/auth/login").size();
    auth->retryStartupSignInNowForTesting();
    QCOMPARE(server.requestsTo("/v1/auth/login").size(), logins);
  }

  // The elevated restart's hand-off carries the signed-in session: the new instance starts signed
  // in without asking the panel, stores it, and takes nothing that is not a session.
  void aHandedOverSessionIsTakenAndStored() {
    signIn();
    const QString token = auth->token();
    const QByteArray payload = auth->handoffSession();
    QVERIFY(payload.contains(token.toUtf8()));
    // With the settings file removed and an empty store, the session checked below can come only
    // from the payload.
    QFile::remove(appSettingsFilePath());
    secrets = std::make_shared<MemorySecretStore>();  // the new instance's store holds nothing

    // The payload has to be handed over before the session start, which is where it is used.
    restart()->adoptHandedOffSession(payload);
    auth->initializeSession();
    QVERIFY(auth->isLoggedIn());
    QCOMPARE(auth->token(), token);
    QCOMPARE(auth->userEmail(), QString("a@b.c"));
    QCOMPARE(server.requests().size(), 0);
    // The session also reaches the new instance's own store, with its password, so a later start
    // and a later re-sign-in work without the hand-off.
    QCOMPARE(storedSecrets(*secrets).token, token);
    QCOMPARE(storedSecrets(*secrets).password, kPassword);
    // Taken once: a later session start reads the store.
    auth->initializeSession();
    QCOMPARE(auth->token(), token);

    auth->logout();
    // Signed out, there is nothing to carry, and the result is an empty array and not a JSON
    // object with empty fields.
    QCOMPARE(auth->handoffSession(), QByteArray());
    // Text that is not JSON, a token of the wrong type, and a well-formed object with nothing in
    // it. The sign-out has emptied the store, so a signed-in state after any of these could come
    // only from the payload.
    for (const QByteArray& garbage :
         {QByteArray("not json"), QByteArray(R"({"token":5})"),
          QByteArray(R"({"email":"","loginType":"email","password":"","telephone":"",)"
                     R"("token":"","tokenExpiresAt":"0"})")}) {
      restart()->adoptHandedOffSession(garbage);
      auth->initializeSession();
      QVERIFY2(!auth->isLoggedIn(), garbage.constData());
    }
  }

  // While the store fails, the handler keeps the secrets in memory and the sign-in counts as
  // successful. They are written when the store reports that its service is there.
  void credentialsKeptInMemoryAreStoredOnceTheServiceAppears() {
    auto store = std::make_shared<ScriptedStore>();
    auth = std::make_unique<AuthHandler>(store);
    // The handler registers its callback in the constructor. Without it the calls to appeared
    // below would have nothing to run.
    QVERIFY(store->appeared);
    routeEmailLogin();
    QVERIFY(auth->login("a@b.c", kPassword));
    // The call names the base class to get past the scripted failure and look at what is really
    // stored.
    QVERIFY(!store->MemorySecretStore::read(SessionSecrets::kEntryKey).found());

    // Must come before appeared(), because the callback writes at once and would fail again.
    store->failing = false;
    store->appeared();
    QCOMPARE(storedSecrets(*store).token, auth->token());
    QCOMPARE(storedSecrets(*store).password, kPassword);
    // The next start is signed in.
    auth = std::make_unique<AuthHandler>(store);
    auth->initializeSession();
    QVERIFY(auth->isLoggedIn());

    // Nothing is stored for a session that ended meanwhile.
    auth->logout();
    store->failing = true;
    QVERIFY(auth->login("a@b.c", kPassword));
    // The sign-out has to drop the secrets still waiting in memory. The earlier sign-out emptied
    // the store, so an entry found at the end could come only from a late write of the ended
    // session.
    auth->logout();
    store->failing = false;
    store->appeared();
    QVERIFY(!store->MemorySecretStore::read(SessionSecrets::kEntryKey).found());
  }

  // A start that could not read the secret store holding the kept session says so, and reads it
  // as a start does once the service appears, unless the user has asked anything of the session
  // since; a store that still fails leaves the notice for a later appearance.
  void aKeptSessionIsReadOnceTheSecretServiceAppears_data() {
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("nothing") << "";
    QTest::newRow("the service appears while the start reads") << "appears during the read";
    QTest::newRow("the store still fails") << "still failing";
    QTest::newRow("a reset code asked for") << "reset code";
    QTest::newRow("the user signs in") << "sign-in";
  }
  // The first handler fills a working store. The second starts while the same store fails, and
  // each row then decides what happens before or while the service comes back.
  void aKeptSessionIsReadOnceTheSecretServiceAppears() {
    QFETCH(QString, meanwhile);
    auto store = std::make_shared<ScriptedStore>();
    store->failing = false;
    auth = std::make_unique<AuthHandler>(store);
    routeEmailLogin();
    QVERIFY(auth->login("a@b.c", kPassword));
    const QString kept = auth->token();

    store->failing = true;
    if (meanwhile == "appears during the read") {
      // The hook holds the store that holds the hook. The cycle ends with the next read, which
      // takes the hook out and destroys it after the call.
      store->duringRead = [store] {
        store->failing = false;
        store->appeared();
      };
    }
    // Its constructor replaces the callback in the store, so appeared() below speaks to this
    // handler and not to the one that signed in.
    auth = std::make_unique<AuthHandler>(store);
    SignalLog log(auth.get());
    auth->initializeSession();
    // This holds in the row where the service appears during the read too: that read still fails,
    // and the callback must not restore a session in the middle of the start.
    QVERIFY(!auth->isLoggedIn());
    QCOMPARE(auth->unrestoredAccount().value("email").toString(), QString("a@b.c"));
    QCOMPARE(auth->unrestoredAccount().value("error").toString(), kKeyringNotice);

    QString usersToken;
    if (meanwhile == "reset code") {
      server.route("POST", "/v1/common/send_code",
                   FakeHttpServer::json(200, R"({"msg":"success","data":{"status":true}})"));
      auth->sendPasswordResetCode("a@b.c");
    } else if (meanwhile == "sign-in") {
      QVERIFY(auth->login("a@b.c", kPassword));
      usersToken = auth->token();
    }
    server.clearLog();
    // Everything logged after this comes from the return of the service, not from the start or the
    // user's own action.
    log.names.clear();
    if (meanwhile != "still failing") store->failing = false;
    // In the second row the service has already reported itself during the read. A second call
    // would hide whether the handler remembered the first.
    if (meanwhile != "appears during the read") store->appeared();
    QTest::qWait(0);  // what the start put off until it ended

    // Asking for a reset code is enough to count as an action of the user: the kept session is not
    // brought back behind his back.
    if (meanwhile == "reset code") {
      QVERIFY(!auth->isLoggedIn());
    } else if (meanwhile == "sign-in") {
      // The user's newer session wins over the kept one. No signal goes out, as nothing changed
      // for him, but his secrets, which could not be written before, now replace the old entry.
      QCOMPARE(auth->token(), usersToken);
      QCOMPARE(log.names, QStringList());
      QCOMPARE(storedSecrets(*store).token, usersToken);
    } else {
      if (meanwhile == "still failing") {
        // The first appearance led to another failed read. The notice stays, and the handler goes
        // on listening, so the second appearance can still restore the session.
        QVERIFY(!auth->isLoggedIn());
        QCOMPARE(auth->unrestoredAccount().value("error").toString(), kKeyringNotice);
        store->failing = false;
        store->appeared();
      }
      QVERIFY(auth->isLoggedIn());
      // The very token kept before the restart, and no request: it had not expired, so reading the
      // store was enough.
      QCOMPARE(auth->token(), kept);
      QVERIFY(auth->unrestoredAccount().isEmpty());
      QCOMPARE(log.names.count("sessionRestored"), 1);
      QCOMPARE(server.requests().size(), 0);
    }
  }

  void aStoreThatShowsItsFailuresIsReportedOnce_data() {
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("notices");
    QTest::newRow("capability-marked program") << true << 1;
    QTest::newRow("unprivileged program") << false << 0;
  }
  // Two failures, one at the read and one at the write, may lead to one notice at most. With
  // failuresShownOnScreen() false there is none.
  void aStoreThatShowsItsFailuresIsReportedOnce() {
    QFETCH(bool, shown);
    QFETCH(int, notices);
    auto store = std::make_shared<ScriptedStore>();
    store->shown = shown;
    auth = std::make_unique<AuthHandler>(store);
    SignalLog log(auth.get());
    auth->initializeSession();  // the read fails
    routeEmailLogin();
    QVERIFY(auth->login("a@b.c", kPassword));  // and so does the write
    QCOMPARE(log.names.count("secretStoreUnavailable"), notices);
  }

  void secretsInTheSettingsFileMoveToTheSecretStore() {
    // User 12, where the other sign-ins use 7, so the id checked below shows that this stored
    // token was taken.
    const QString token = issueToken(12, inOneHour());
    {
      QSettings settings = appSettings();
      settings.beginGroup("Auth");
      settings.setValue("token", token);
      settings.setValue("password", kPassword);
      settings.setValue("email", "a@b.c");
      settings.setValue("loginType", "email");
      settings.endGroup();
      // The file has to exist on disk before its permissions can be changed below.
      settings.sync();
    }
    // Opens the file to everyone on purpose. Only then does the permission check at the end show
    // that the handler closes it again.
    QFile::setPermissions(appSettingsFilePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ReadOther);
    {
      QSettings old(QSettings::IniFormat, QSettings::UserScope, "com.tavlo.app", "tavlo");
      old.setValue("Auth/password", "legacy-plain");
      old.setValue("Auth/email", "legacy@b.c");
      old.sync();
    }
    auth->initializeSession();
    QSettings old(QSettings::IniFormat, QSettings::UserScope, "com.tavlo.app", "tavlo");
    QVERIFY(!old.contains("Auth/password"));  // plain secrets of an earlier release go at once
    QCOMPARE(old.value("Auth/email").toString(), QString("legacy@b.c"));
    // Removed so that later cases do not find this account.
    QFile::remove(old.fileName());
    QVERIFY(auth->isLoggedIn());
    QCOMPARE(auth->userId(), QString("12"));
    // A successful move has two halves: the secrets are in the store, and they are gone from the
    // file. The address stays in the file because it is not treated as a secret.
    QCOMPARE(storedSecrets(*secrets).token, token);
    QCOMPARE(storedSecrets(*secrets).password, kPassword);
    const QVariantMap stored = authGroup();
    QVERIFY(!stored.contains("token"));
    QVERIFY(!stored.contains("password"));
    QCOMPARE(stored.value("email").toString(), QString("a@b.c"));
    QCOMPARE(QFileInfo(appSettingsFilePath()).permissions() & 0x0077, QFileDevice::Permissions());
  }

  // The older settings file is shared with other data, so its Auth group is cleared while
  // Other/keep has to stay.
  void logoutClearsCurrentAndLegacyGroups() {
    const QString legacy =
        QSettings(QSettings::IniFormat, QSettings::UserScope, "com.tavlo.app", "tavlo").fileName();
    {
      QSettings old(QSettings::IniFormat, QSettings::UserScope, "com.tavlo.app", "tavlo");
      old.setValue("Auth/password", "old-plain");
      old.setValue("Other/keep", 1);
      old.sync();
    }
    signIn();
    // The password is gone before any sign-out. The handler was built before this file was
    // written, so it was the sign-in that removed it.
    QVERIFY(!QSettings(legacy, QSettings::IniFormat).contains("Auth/password"));
    QVERIFY(QSettings(legacy, QSettings::IniFormat).contains("Other/keep"));
    const quint64 generation = auth->sessionGeneration();
    SignalLog log(auth.get());
    auth->logout();
    // A sign-out opens a new generation, which is how work started for the old session can notice
    // that it is out of date.
    QCOMPARE(auth->sessionGeneration(), generation + 1);
    QVERIFY(authGroup().isEmpty());
    QVERIFY(!secrets->read(SessionSecrets::kEntryKey).found());
    QCOMPARE(log.names, QStringList({"sessionGenerationChanged", "isLoadingChanged",
                                     "userIdChanged", "isLoggedInChanged", "userEmailChanged",
                                     "userBalanceChanged", "userGiftAmountChanged",
                                     "userReferCodeChanged", "registrationStateChanged"}));
    QFile::remove(legacy);
    log.names.clear();
    auth->logout();  // while signed out: everything but userIdChanged, no legacy file created
    // The nine signals above without userIdChanged, since the id was empty before and after. The
    // others go out whether or not a value changed.
    QCOMPARE(log.names.size(), 8);
    QVERIFY(!log.names.contains("userIdChanged"));
    // Clearing a file that does not exist must not create it.
    QVERIFY(!QFileInfo::exists(legacy));
  }

  // A user id counts only as a positive whole number, and leading zeros are dropped, so "0012"
  // becomes "12" while 0, -4 and "ab" give none. An expiry may be a string or a fraction, which is
  // cut off and not rounded. Anything unreadable gives an expiry of 0.
  void jwtPayloads_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<qint64>("expiresAt");
    QTest::addColumn<QString>("userId");
    QTest::newRow("quoted with zeros") << makeToken(R"({"UserId":"0012","exp":100})") << qint64(100) << "12";
    QTest::newRow("zero") << makeToken(R"({"UserId":0})") << qint64(0) << "";
    QTest::newRow("negative") << makeToken(R"({"UserId":-4})") << qint64(0) << "";
    QTest::newRow("letters") << makeToken(R"({"UserId":"ab"})") << qint64(0) << "";
    QTest::newRow("exp as string") << makeToken(R"({"exp":"1700000000"})") << qint64(1700000000) << "";
    QTest::newRow("exp fraction") << makeToken(R"({"exp":1700000000.9})") << qint64(1700000000) << "";
    QTest::newRow("no dot") << "abcdef" << qint64(0) << "";
    QTest::newRow("undecodable") << "a.!!!.b" << qint64(0) << "";
    QTest::newRow("payload not object") << makeToken("[1]") << qint64(0) << "";
  }
  void jwtPayloads() {
    QFETCH(QString, token);
    QFETCH(qint64, expiresAt);
    QFETCH(QString, userId);
    auth->setAuthToken(token);
    QCOMPARE(auth->tokenExpiresAt(), expiresAt);
    QCOMPARE(auth->userId(), userId);
    // The token is kept as given, even when nothing could be read from it.
    QCOMPARE(auth->token(), token);
  }

  // The token says 100 and the storage a much later time. Taking the token's value would make
  // every start treat this session as expired.
  void storedExpiryWinsOverTheToken() {
    SessionStorage(secrets).save({"email", "a@b.c", "", 4102444800LL},
                                 makeToken(R"({"UserId":5,"exp":100})"), kPassword);
    auth->loadCredentials();
    QCOMPARE(auth->tokenExpiresAt(), qint64(4102444800LL));
    QCOMPARE(auth->userId(), QString("5"));
  }

  // Balance and referral code belong to one user, so a token with another id resets them: a second
  // account must not show the figures of the first. The panel counts in hundredths, so 1250 reads
  // as 12.5.
  void anotherUsersTokenClearsTheFigures() {
    auth->setAuthToken(makeToken(R"({"UserId":1})"));
    auth->applyUserInfo(API::UserInfo::fromJson(QJsonObject{{"balance", 1250}, {"refer_code", "R1"}}));
    QCOMPARE(auth->userBalance(), 12.5);
    SignalLog log(auth.get());
    auth->setAuthToken(makeToken(R"({"UserId":2})"));
    QCOMPARE(auth->userBalance(), 0.0);
    QCOMPARE(auth->userReferCode(), QString());
    // setAuthToken() changes the state without a signal. Telling the receivers is the caller's
    // part, as emitSessionSignals() does.
    QVERIFY(log.names.isEmpty());
  }

  void emitSessionSignalsStopsWhenTheGenerationMoved() {
    SignalLog log(auth.get());
    // A generation other than the current one means the session these signals belong to is over,
    // so not even the first goes out.
    auth->emitSessionSignals(auth->sessionGeneration() + 1, true);
    QVERIFY(log.names.isEmpty());
    // A receiver that signs out in the middle ends the series: only the sign-out's own follow.
    bool once = false;
    connect(auth.get(), &AuthHandler::isLoggedInChanged, auth.get(), [&] {
      // The guard is needed because the sign-out emits isLoggedInChanged too and would call this
      // again without end.
      if (!once) {
        once = true;
        auth->logout();
      }
    });
    const quint64 generation = auth->sessionGeneration();
    auth->emitSessionSignals(generation, false);
    // The first entry is from the outer series. The rest is the sign-out's, and nothing of the
    // outer series follows it, because the generation is compared again between signals.
    QCOMPARE(log.names, QStringList({"isLoggedInChanged", "sessionGenerationChanged",
                                     "isLoadingChanged", "isLoggedInChanged", "userEmailChanged",
                                     "userBalanceChanged", "userGiftAmountChanged",
                                     "userReferCodeChanged", "registrationStateChanged"}));
  }

  // The panel answers only if the Authorization header is the bare token, without a scheme in
  // front. The id in the answer, 123, replaces the 7 read from the token, and 1250 and 300
  // hundredths become 12.5 and 3.0.
  void userInformation() {
    signIn();
    int calls = 0;
    server.route("GET", "/v1/public/user/info", [&](const FakeHttpServer::Request& r) {
      ++calls;
      if (r.header("Authorization") != auth->token().toUtf8())
        return FakeHttpServer::json(200, R"({"msg":"bad header"})");
      return FakeHttpServer::json(200, R"({"msg":"success","data":{"id":123,"balance":1250,"gift_amount":300,"refer_code":"INV"}})");
    });
    QSignalSpy balance(auth.get(), &AuthHandler::userBalanceChanged);
    QSignalSpy refer(auth.get(), &AuthHandler::userReferCodeChanged);
    auth->refreshUserInfo();
    auth->refreshUserInfo();  // the same request is in flight: not sent twice
    QTRY_COMPARE_WITH_TIMEOUT(refer.size(), 1, 5000);
    QCOMPARE(calls, 1);
    QCOMPARE(auth->userId(), QString("123"));
    QCOMPARE(auth->userBalance(), 12.5);
    QCOMPARE(auth->userGiftAmount(), 3.0);
    QCOMPARE(balance.size(), 1);
    // An unchanged answer emits nothing.
    auth->refreshUserInfo();
    QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 5000);
    // The counter goes up when the request arrives, before the client has the answer. The pause
    // gives the handler time to process it, so that a wrong second signal would be seen.
    QTest::qWait(50);
    QCOMPARE(balance.size(), 1);
  }

  // The refusal is recognised by its message alone, as the reply has no code. The refused request
  // is repeated after the sign-in: two requests for the information, one sign-in, and the figures
  // arrive without another call by the user.
  void refusedUserInformationSignsInAgainAndRefreshes() {
    signIn();
    const QString first = auth->token();
    routeEmailLogin();
    server.route("GET", "/v1/public/user/info", [&](const FakeHttpServer::Request& r) {
      if (r.header("Authorization") == first.toUtf8())
        return FakeHttpServer::json(200, R"({"msg":"token expired"})");
      return FakeHttpServer::json(200, R"({"msg":"success","data":{"id":7,"balance":500}})");
    });
    QSignalSpy balance(auth.get(), &AuthHandler::userBalanceChanged);
    auth->refreshUserInfo();
    QTRY_COMPARE_WITH_TIMEOUT(balance.size(), 1, 5000);
    QVERIFY(auth->token() != first);
    QCOMPARE(server.requestsTo("/v1/auth/login").size(), 1);
    QCOMPARE(server.requestsTo("/v1/public/user/info").size(), 2);
  }

  // The refusal arrives about 50 ms in, while the sign-in started by the recovery waits 400 ms for
  // its answer. It must not start a second sign-in. It waits for the running one and then asks
  // again with the new token, which brings 900 hundredths, or 9.0.
  void refusalDuringARunningReSignInWaitsForItsEnd() {
    signIn();
    const QString first = auth->token();
    server.route("GET", "/v1/public/user/info", [&](const FakeHttpServer::Request& r) {
      if (r.header("Authorization") == first.toUtf8()) {
        auto reply = FakeHttpServer::json(200, R"({"msg":"unauthorized"})");
        reply.delayMs = 50;
        return reply;
      }
      return FakeHttpServer::json(200, R"({"msg":"success","data":{"id":7,"gift_amount":900}})");
    });
    server.route("POST", "/v1/auth/login", [this](const FakeHttpServer::Request&) {
      auto reply = tokenReply(issueToken(7, inOneHour()));
      reply.delayMs = 400;  // the refusal above arrives while this waits
      return reply;
    });
    QSignalSpy gift(auth.get(), &AuthHandler::userGiftAmountChanged);
    auth->refreshUserInfo();
    // Handles events while it waits, which is how the refusal can arrive in the middle of it.
    QVERIFY(auth->recoverFromAuthFailure());
    QTRY_COMPARE_WITH_TIMEOUT(gift.size(), 1, 5000);
    QCOMPARE(auth->userGiftAmount(), 9.0);
    QCOMPARE(server.requestsTo("/v1/auth/login").size(), 1);
    QCOMPARE(server.requestsTo("/v1/public/user/info").size(), 2);
  }

  // The expiry alone settles the matter, so no request is spent on a token known to be stale, and
  // validateToken() is true once the sign-in has replaced it.
  void validateTokenWithExpiredTokenGoesStraightToReSignIn() {
    routeEmailLogin(QDateTime::currentSecsSinceEpoch() - 10);
    QVERIFY(auth->login("a@b.c", kPassword));
    routeEmailLogin();
    server.clearLog();
    QVERIFY(auth->validateToken());
    QCOMPARE(server.requestsTo("/v1/public/user/info").size(), 0);
    QCOMPARE(server.requestsTo("/v1/auth/login").size(), 1);
  }

  // A refused token still ends as valid, because the sign-in that follows brings a new one. An
  // unclear answer, such as code 500 in a reply with HTTP status 200, is no refusal: no sign-in is
  // sent, and the caller gets false with a text for the user.
  void validateTokenOutcomes_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("signIns");
    QTest::addColumn<QString>("failure");
    QTest::newRow("accepted") << 200 << QByteArray(R"({"msg":"success","data":{"id":7}})") << true << 0 << "";
    QTest::newRow("refused by code") << 200 << QByteArray(R"({"code":40005,"msg":"x"})") << true << 1 << "";
    QTest::newRow("refused by http 401") << 401 << QByteArray("{}") << true << 1 << "";
    QTest::newRow("inconclusive") << 200 << QByteArray(R"({"code":500,"msg":"busy"})") << false << 0
                                  << kVerificationUnavailableText;
  }
  void validateTokenOutcomes() {
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(bool, valid);
    QFETCH(int, signIns);
    QFETCH(QString, failure);
    signIn();
    const QString first = auth->token();
    server.route("GET", "/v1/public/user/info", [&](const FakeHttpServer::Request& r) {
      // Only the token from before gets the row's answer. A renewed one is accepted, so the
      // refused rows can end well.
      if (r.header("Authorization") == first.toUtf8()) return FakeHttpServer::json(status, reply);
      return FakeHttpServer::json(200, R"({"msg":"success"})");
    });
    QSignalSpy failed(auth.get(), &AuthHandler::tokenValidationFailed);
    QCOMPARE(auth->validateToken(), valid);
    QCOMPARE(server.requestsTo("/v1/auth/login").size(), signIns);
    QCOMPARE(failed.size(), failure.isEmpty() ? 0 : 1);
    if (!failure.isEmpty()) QCOMPARE(failed[0][0].toString(), failure);
  }

  void registrationMethodsAreAskedOnce() {
    server.route("GET", "/v1/common/site/config",
                 FakeHttpServer::json(200, R"({"msg":"success","data":{"auth":{"mobile":{"enable":true}}}})"));
    QSignalSpy changed(auth.get(), &AuthHandler::registrationMethodsChanged);
    auth->ensureRegistrationMethodsLoaded();
    // The first request has no answer yet, so this second call has to notice that it is still
    // running.
    auth->ensureRegistrationMethodsLoaded();
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
    QVERIFY(auth->phoneRegistrationEnabled());
    QVERIFY(auth->registrationMethodsLoaded());
    QCOMPARE(server.requestsTo("/v1/common/site/config").size(), 1);
    QVERIFY(server.requestsTo("/v1/common/site/config")[0].headerList.size() > 0);
    QVERIFY(!server.requestsTo("/v1/common/site/config")[0].hasHeader("Login-Type"));

    restart();  // the stored answer holds on the next start
    QVERIFY(auth->registrationMethodsLoaded());
    QVERIFY(auth->phoneRegistrationEnabled());
    auth->ensureRegistrationMethodsLoaded();
    // Leaves time for a request that should not come. The count is still 1 because the log was not
    // cleared after the restart.
    QTest::qWait(50);
    QCOMPARE(server.requestsTo("/v1/common/site/config").size(), 1);
  }

  // A failure also ends the loading, or a form that waits for the answer would wait for good.
  // Registration by phone stays off, as the panel has not confirmed it.
  void failedRegistrationMethodsStillCountAsLoaded() {
    server.route("GET", "/v1/common/site/config", FakeHttpServer::json(503, "{}"));
    QSignalSpy changed(auth.get(), &AuthHandler::registrationMethodsChanged);
    auth->ensureRegistrationMethodsLoaded();
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 30000);
    QVERIFY(auth->registrationMethodsLoaded());
    QVERIFY(!auth->phoneRegistrationEnabled());
  }

  // The strict comparison with === is true only if the properties arrive in QML as plain numbers,
  // not as some other type that merely converts to one.
  void flowStatesReadAsIntegersInQml() {
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("auth", auth.get());
    QQmlExpression idle(engine.rootContext(), nullptr,
                        "auth.registrationState === 0 && auth.passwordResetState === 0");
    QCOMPARE(idle.evaluate().toBool(), true);
    server.route("POST", "/v1/common/send_code", FakeHttpServer::json(200, R"({"msg":"success","data":{"status":true}})"));
    auth->sendPasswordResetCode("a@b.c");
    // Evaluated right after the call, without handling events in between: the request for the code
    // has been answered by the time the call returns.
    QQmlExpression sent(engine.rootContext(), nullptr, "auth.passwordResetState === 2");
    QCOMPARE(sent.evaluate().toBool(), true);
  }

  void noLogRecordHoldsAPasswordOrToken() {
    // Runs last: everything the cases above logged.
    QVERIFY(!usedSecrets.isEmpty());
    for (const QString& secret : usedSecrets) {
      // On a failure only the start of the secret is printed, enough to tell which one it was.
      QVERIFY2(!LogCapture::anyRecordContains(secret), qPrintable(secret.left(12)));
    }
    // Shows that the capture did work. With no records at all, the search above would find nothing
    // and pass.
    QVERIFY(LogCapture::anyRecordContains("[AuthHandler] Saving credentials to:"));
  }
};

// A core application without a window system is enough: the cases need an event loop, and the QML
// engine runs without a screen.
QTEST_GUILESS_MAIN(TestAuthSession)
#include "tst_authSession.moc"
