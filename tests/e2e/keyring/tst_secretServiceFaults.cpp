// The stored session when the secret service fails: the real AuthHandler and secret store
// against a fake secret service on a private bus (FakeSecretService), scripted to fail reads,
// writes or deletes, with the development panel as the panel. Child processes are this
// executable again, in a role.
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <memory>

#include "app/appSettings.h"
#include "authTestKit.h"
#include "buildConfig.h"
#include "dariro/authHandler.h"
#include "dariro/secretServiceStore.h"
#include "dariro/secretStore.h"
#include "devPanelProcess.h"
#include "fakeSecretService.h"
#include "logCapture.h"
#include "logger/logging.h"
#include "testEnvironment.h"
#include "utils/appIdentity.h"

using namespace AuthTestKit;

namespace {

const QString kPassword = QStringLiteral("Passw0rd!");  // every account of the panel's fixture

// The service name the program's entries are stored under.
QString serviceName() {
  return QString::fromLatin1(AppIdentity::kApplicationId) +
         QString::fromLatin1(BuildConfig::kInstanceSuffix);
}

QString describe(AuthHandler* auth) {
  return auth->isLoggedIn() ? QStringLiteral("in ") + auth->userEmail() : QStringLiteral("out");
}

// A start of the program: restores the session with the system's secret store; prints it.
int childStart() {
  installLogging();
  AuthHandler* auth = AuthHandler::instance();
  auth->initializeSession();
  QTextStream(stdout) << describe(auth) << Qt::endl;
  return 0;
}

// A start whose keyring read is still waiting when the user quits.
int childQuitWhileWaiting(QCoreApplication& app) {
  installLogging();
  AuthHandler* auth = AuthHandler::instance();
  QTimer::singleShot(0, auth, &AuthHandler::initializeSession);
  QTimer::singleShot(500, &app, &QCoreApplication::quit);
  const int code = app.exec();
  QTextStream(stdout) << describe(auth) << " exit=" << code << Qt::endl;
  return 0;
}

}  // namespace

class TestSecretServiceFaults : public QObject {
  Q_OBJECT

  FakeSecretService keyring;
  bool keyringRunning = false;
  DevPanelProcess panel;
  std::unique_ptr<AuthHandler> auth;
  std::unique_ptr<QSignalSpy> signInRequired;  // of the last start
  QStringList usedSecrets;  // every password and token of the runs, checked against the logs

  // A start of the program with the secret store it uses; `withBus` false: a start where no
  // session bus is named (its store asks nothing).
  void start(bool withBus = true) {
    std::shared_ptr<SecretStore> store;
    if (withBus) {
      store = makeSystemSecretStore();
    } else {
      const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
      const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
      qunsetenv("DBUS_SESSION_BUS_ADDRESS");
      qputenv("XDG_RUNTIME_DIR", "/nonexistent");
      store = makeSystemSecretStore();
      qputenv("DBUS_SESSION_BUS_ADDRESS", address);
      qputenv("XDG_RUNTIME_DIR", runtime);
    }
    auth = std::make_unique<AuthHandler>(store);
    signInRequired = std::make_unique<QSignalSpy>(auth.get(), &AuthHandler::signInRequired);
    auth->initializeSession();
  }

  void setKeyringRunning(bool running) {
    if (running == keyringRunning) return;
    if (running)
      QVERIFY2(keyring.start(), qPrintable(keyring.error()));
    else
      keyring.stop();
    keyringRunning = running;
  }

  QJsonArray panelRequests() {
    return panel.control("GET", QStringLiteral("/_control/requests")).body.array();
  }

  QString issueToken(const QString& email) {
    const QString token = panel
                              .control("POST", QStringLiteral("/_control/issue-token"),
                                       {{"email", email}, {"expires_in", 3600}})
                              .body.object()
                              .value("token")
                              .toString();
    usedSecrets.append(token);
    return token;
  }

 private slots:
  void initTestCase() {
    installLogging();
    TestEnvironment::trustDevelopmentCa();
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a private bus");
    setKeyringRunning(true);
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
    usedSecrets.append(kPassword);
  }

  void init() {
    auth.reset();
    QFile::remove(appSettingsFilePath());
    setKeyringRunning(true);
    keyring.setAnswerOverride(QString(), {});
    keyring.setFaults(FakeSecretService::NoFault);
    keyring.clear();
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
  }

  // Each row is a run of the program's life: sign-ins and sign-outs ("in", "out"), the keyring
  // turning faulty, healthy or absent ("faults"), starts ("start", "start without a bus") and
  // what must hold then ("expect"). "expect out": signed out, and not told that the session is
  // no longer valid (the panel never refused it); "expect shown": the account the sign-in form
  // shows after a start that could not restore it; "expect notice": the form's word on it
  // ("keyring": the keyring that keeps it could not be read; "none": nothing is kept to say so).
  void runs_data() {
    QTest::addColumn<QStringList>("steps");
    const auto steps = [](const char* text) {
      return QString::fromLatin1(text).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    };
    QTest::newRow("a working keyring restores the session")
        << steps("in alice@tavlo.test;start;expect in alice@tavlo.test");
    QTest::newRow("a sign-out is honoured when the keyring failed for it") << steps(
        "in alice@tavlo.test;faults all;out;faults none;start;expect out;"
        "expect keyring empty;expect stored none");
    QTest::newRow("another account after a failed sign-out, keyring still failing") << steps(
        "in alice@tavlo.test;faults all;out;in free@tavlo.test;faults none;start;"
        "expect out;expect keyring empty");
    QTest::newRow("another account's sign-in the keyring did not take") << steps(
        "in alice@tavlo.test;faults writes;in free@tavlo.test;faults none;start;"
        "expect out;expect keyring empty");
    QTest::newRow("another account after a sign-out whose removal failed") << steps(
        "in alice@tavlo.test;faults deletes;out;faults none;in free@tavlo.test;start;"
        "expect in free@tavlo.test");
    QTest::newRow("a failed read at start is not a sign-out") << steps(
        "in alice@tavlo.test;faults reads;start;expect out;expect notice keyring;"
        "expect stored alice@tavlo.test;faults none;start;expect in alice@tavlo.test");
    QTest::newRow("a keyring failing at start is not a sign-out") << steps(
        "in alice@tavlo.test;faults all;start;expect out;expect notice keyring;"
        "expect stored alice@tavlo.test;faults none;start;expect in alice@tavlo.test");
    QTest::newRow("a sign-in the keyring did not take lasts for its run") << steps(
        "faults writes;in alice@tavlo.test;expect in alice@tavlo.test;faults none;"
        "start;expect out;expect shown alice@tavlo.test;expect keyring empty");

    // Sign in, sign out, start: the same with the service present, failing and absent, and the
    // starts after signing in again (or exiting signed in) are the same whether or not a
    // sign-out came before.
    for (const char* service : {"none", "all", "absent"}) {
      const QByteArray mode = QByteArray("faults ") + service + ';';
      QTest::newRow(QByteArray("in, out, start; faults ") + service)
          << steps(mode +
                   "in alice@tavlo.test;out;start;expect out;expect shown none;"
                   "start;expect out;expect shown none");
      QTest::newRow(QByteArray("in, out, in, start; faults ") + service)
          << steps(mode + "in alice@tavlo.test;out;in alice@tavlo.test;start;" +
                   (QByteArray(service) == "none"
                        ? "expect in alice@tavlo.test"
                        : "expect out;expect shown alice@tavlo.test;start;expect out;"
                          "expect shown alice@tavlo.test;faults none;start;expect out;"
                          "expect shown alice@tavlo.test;expect keyring empty"));
      if (QByteArray(service) != "none") {
        QTest::newRow(QByteArray("in, start; faults ") + service)
            << steps(mode +
                     "in alice@tavlo.test;start;expect out;expect shown alice@tavlo.test;"
                     "expect notice none;faults none;start;expect out;"
                     "expect shown alice@tavlo.test;expect notice none");
      }
    }
    // Within one run, a session start again (a window made anew) keeps the run's own session
    // however the store failed it; the next run does not get it.
    QTest::newRow("the run keeps the session the store did not take") << steps(
        "faults absent;in alice@tavlo.test;session start;expect in alice@tavlo.test;"
        "start;expect out;expect shown alice@tavlo.test");
    QTest::newRow("in, out, in, start; no session bus") << steps(
        "start without a bus;in alice@tavlo.test;out;in alice@tavlo.test;"
        "start without a bus;expect out;expect shown alice@tavlo.test;"
        "start without a bus;expect out;expect shown alice@tavlo.test;"
        "start;expect out;expect shown alice@tavlo.test");
  }

  void runs() {
    QFETCH(QStringList, steps);
    const QMap<QString, FakeSecretService::Faults> faults = {
        {"none", FakeSecretService::NoFault},
        {"reads", FakeSecretService::FailReads},
        {"writes", FakeSecretService::FailWrites},
        {"deletes", FakeSecretService::FailDeletes},
        {"all", FakeSecretService::FailEverything}};
    QMap<QString, QString> tokens;  // the last token of each account
    QStringList signedOutTokens;
    start();
    for (const QString& step : steps) {
      const QStringList words = step.split(QLatin1Char(' '));
      const QString verb = words.value(0);
      const QString what = words.value(1);
      const QString whom = words.value(2);
      if (verb == "in") {
        QVERIFY2(auth->login(what, kPassword), qPrintable(step));
        tokens.insert(what, auth->token());
        usedSecrets.append(auth->token());
      } else if (verb == "out") {
        signedOutTokens.append(auth->token());
        auth->logout();
      } else if (verb == "faults") {
        setKeyringRunning(what != "absent");
        QVERIFY2(faults.contains(what) || what == "absent", qPrintable(step));
        keyring.setFaults(faults.value(what, FakeSecretService::NoFault));
      } else if (step == "session start") {
        auth->initializeSession();
      } else if (verb == "start") {
        const qsizetype before = panelRequests().size();
        start(step != "start without a bus");
        // Restoring never signs in again (the tokens are fresh) and asks the panel nothing.
        QCOMPARE(panelRequests().size(), before);
      } else if (step == "expect out") {
        QVERIFY2(!auth->isLoggedIn(), qPrintable(auth->userEmail()));
        QCOMPARE(auth->userEmail(), QString());
        QCOMPARE(signInRequired->size(), 0);
      } else if (verb == "expect" && what == "shown") {
        const QVariantMap shown = auth->unrestoredAccount();
        QCOMPARE(shown.value("email").toString(), whom == "none" ? QString() : whom);
        if (whom == "none") QVERIFY(shown.isEmpty());
      } else if (verb == "expect" && what == "notice") {
        QCOMPARE(auth->unrestoredAccount().value("error").toString(),
                 whom == "keyring" ? QStringLiteral("The keyring could not be reached, so your "
                                                    "saved sign-in was not restored. It stays "
                                                    "saved there.")
                                   : QString());
      } else if (verb == "expect" && what == "in") {
        QCOMPARE(describe(auth.get()), QStringLiteral("in ") + whom);
        QCOMPARE(auth->token(), tokens.value(whom));
      } else if (verb == "expect" && what == "stored") {
        QCOMPARE(authGroup().value("email").toString(), whom == "none" ? QString() : whom);
        if (whom == "none") QVERIFY(authGroup().isEmpty());
      } else if (step == "expect keyring empty") {
        QCOMPARE(keyring.items(serviceName()), (QMap<QString, QString>()));
      } else {
        QFAIL(qPrintable("unknown step " + step));
      }
    }

    // Whatever session the run ended with is used; a token signed out of never reaches the panel.
    const bool signedIn = auth->isLoggedIn();
    QCOMPARE(auth->validateToken(), signedIn);
    const QJsonArray requests = panelRequests();
    for (const QJsonValue& request : requests) {
      const QByteArray text = QJsonDocument(request.toObject()).toJson(QJsonDocument::Compact);
      for (const QString& token : signedOutTokens)
        QVERIFY2(!text.contains(token.toUtf8()), text.constData());
    }
    if (signedIn) {
      QCOMPARE(keyring.items(serviceName()).value(SessionSecrets::kEntryKey),
               SessionSecrets::encode({auth->token(), kPassword}));
    }
    QVERIFY(!settingsFileBytes().contains(kPassword.toUtf8()));
    for (const QString& token : tokens) QVERIFY(!settingsFileBytes().contains(token.toUtf8()));
  }

  void earlierVersionsPlainSecretsMoveOnlyIntoAWorkingKeyring() {
    const QString token = issueToken("alice@tavlo.test");
    {
      QSettings settings = appSettings();
      settings.beginGroup("Auth");
      settings.setValue("email", "alice@tavlo.test");
      settings.setValue("loginType", "email");
      settings.setValue("token", token);
      settings.setValue("password", kPassword);
      settings.endGroup();
      settings.sync();
    }
    const QByteArray earlierFile = settingsFileBytes();

    // A start without any session bus: the session works, and the file is left as it was.
    QProcessEnvironment noBus = QProcessEnvironment::systemEnvironment();
    noBus.remove("DBUS_SESSION_BUS_ADDRESS");
    noBus.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("TAVLO_TEST_TMP", QDir::tempPath()));
    QCOMPARE(runChild("--child-start", noBus), QString("in alice@tavlo.test"));
    QCOMPARE(settingsFileBytes(), earlierFile);
    QVERIFY(keyring.items(serviceName()).isEmpty());
    QVERIFY(LogCapture::flushAndReadAll().filter("did not take the password and token").size() ==
            1);

    // A start with the keyring: moved, then gone from the file.
    QCOMPARE(runChild("--child-start", QProcessEnvironment::systemEnvironment()),
             QString("in alice@tavlo.test"));
    QCOMPARE(keyring.items(serviceName()).value(SessionSecrets::kEntryKey),
             SessionSecrets::encode({token, kPassword}));
    QVERIFY(!settingsFileBytes().contains(token.toUtf8()));
    QVERIFY(!settingsFileBytes().contains(kPassword.toUtf8()));
    QCOMPARE(authGroup().value("email").toString(), QString("alice@tavlo.test"));
    QCOMPARE(panelRequests().size(), 0);
  }

  void waitsForTheKeyringAreBounded() {
    KeychainSecretStore store(serviceName(), 2000);
    keyring.setFaults(FakeSecretService::NoAnswer);
    QElapsedTimer clock;
    clock.start();
    const SecretStore::Result unanswered = store.read("bounded");
    QVERIFY(unanswered.failed());
    QCOMPARE(unanswered.error, QString("no answer within 2000 ms"));
    QVERIFY2(clock.elapsed() >= 2000 && clock.elapsed() < 20000,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(keyring.heldCalls(), 1);

    // While that job waits on, further requests fail at once instead of queueing behind it (a
    // queued one would wait out the limit).
    clock.restart();
    QVERIFY(store.write("bounded", "value").failed());
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));

    // Once the keyring answers the old job, the store asks it again.
    keyring.setFaults(FakeSecretService::NoFault);
    QTRY_VERIFY(!store.write("bounded", "value").failed());
    QCOMPARE(keyring.items(serviceName()).value("bounded"), QString("value"));
  }

  void aWaitingKeyringDoesNotHoldTheExit() {
    start();
    QVERIFY(auth->login("alice@tavlo.test", kPassword));
    usedSecrets.append(auth->token());
    auth.reset();
    keyring.setFaults(FakeSecretService::NoAnswer);
    QElapsedTimer clock;
    clock.start();
    // The program's own store waits up to 30 s for an unlock prompt; quitting cuts that short.
    QCOMPARE(runChild("--child-quit-while-waiting", QProcessEnvironment::systemEnvironment()),
             QString("out exit=0"));
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(authGroup().value("email").toString(), QString("alice@tavlo.test"));

    keyring.setFaults(FakeSecretService::NoFault);
    start();
    QCOMPARE(describe(auth.get()), QString("in alice@tavlo.test"));
  }

  // A sign-in while no secret service runs is kept in memory, and stored as soon as the service
  // comes up: the next start is signed in.
  void credentialsAreStoredOnceTheServiceAppears() {
    keyring.stop();
    auto restartKeyring = qScopeGuard([this] { keyring.start(); });
    start();
    QVERIFY(auth->login("alice@tavlo.test", kPassword));
    usedSecrets.append(auth->token());
    QVERIFY(keyring.items(serviceName()).isEmpty());

    restartKeyring.dismiss();
    QVERIFY2(keyring.start(), qPrintable(keyring.error()));
    QTRY_COMPARE_WITH_TIMEOUT(keyring.items(serviceName()).value(SessionSecrets::kEntryKey),
                              SessionSecrets::encode({auth->token(), kPassword}), 10000);
    start();
    QCOMPARE(describe(auth.get()), QString("in alice@tavlo.test"));
  }

  // A start while the secret service is away says so and reads the kept session once the service
  // owns its name again: through QtKeychain, and through the capability-marked program's own
  // client, which watches the bus it checked.
  void aKeptSessionIsReadOnceTheServiceComesBack_data() {
    QTest::addColumn<bool>("direct");
    QTest::newRow("QtKeychain") << false;
    QTest::newRow("own Secret Service client") << true;
  }
  void aKeptSessionIsReadOnceTheServiceComesBack() {
    QFETCH(bool, direct);
    const auto store = [direct]() -> std::shared_ptr<SecretStore> {
      if (!direct) return makeSystemSecretStore();
      return std::make_shared<SecretServiceStore>(
          serviceName(), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), 5000);
    };
    auth = std::make_unique<AuthHandler>(store());
    QVERIFY(auth->login("alice@tavlo.test", kPassword));
    const QString token = auth->token();
    usedSecrets.append(token);
    setKeyringRunning(false);
    auth = std::make_unique<AuthHandler>(store());
    auth->initializeSession();
    QVERIFY(!auth->isLoggedIn());
    QCOMPARE(auth->unrestoredAccount().value("email").toString(), QString("alice@tavlo.test"));
    QVERIFY(!auth->unrestoredAccount().value("error").toString().isEmpty());

    const qsizetype before = panelRequests().size();
    setKeyringRunning(true);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isLoggedIn(), 20000);
    QCOMPARE(auth->token(), token);
    QVERIFY(auth->unrestoredAccount().isEmpty());
    QCOMPARE(panelRequests().size(), before);
  }

  // The capability-marked program's own Secret Service client keeps the entry QtKeychain keeps:
  // each reads what the other wrote, a write replaces the entry, a removal removes it.
  void directClientSharesQtKeychainsEntries() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    SecretServiceStore direct(serviceName(), address, 5000);
    QCOMPARE(KeychainSecretStore(serviceName()).write("shared", "from QtKeychain").status,
             SecretStore::Result::Status::Done);
    QCOMPARE(direct.read("shared").value, QString("from QtKeychain"));

    QCOMPARE(direct.write("shared", "from the direct client").status,
             SecretStore::Result::Status::Done);
    QCOMPARE(keyring.items(serviceName()).value("shared"), QString("from the direct client"));
    QCOMPARE(KeychainSecretStore(serviceName()).read("shared").value,
             QString("from the direct client"));
    QCOMPARE(SecretServiceStore(serviceName(), address).read("shared").value,
             QString("from the direct client"));

    QCOMPARE(SecretServiceStore(serviceName(), address).remove("shared").status,
             SecretStore::Result::Status::Done);
    QVERIFY(keyring.items(serviceName()).isEmpty());
    QCOMPARE(KeychainSecretStore(serviceName()).read("shared").status,
             SecretStore::Result::Status::Missing);
  }

  // A locked entry is opened through the service's prompt; a dismissed prompt is a failure.
  void directClientOpensLockedEntriesThroughThePrompt() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    QVERIFY(!SecretServiceStore(serviceName(), address).write("locked", "value").failed());
    keyring.setFaults(FakeSecretService::LockedItems | FakeSecretService::DismissPrompts);
    const SecretStore::Result dismissed = SecretServiceStore(serviceName(), address).read("locked");
    QVERIFY(dismissed.failed());
    QCOMPARE(dismissed.error, QString("the service's prompt was dismissed"));

    keyring.setFaults(FakeSecretService::LockedItems);
    QCOMPARE(SecretServiceStore(serviceName(), address).read("locked").value, QString("value"));
    QCOMPARE(SecretServiceStore(serviceName(), address).remove("locked").status,
             SecretStore::Result::Status::Done);
    QVERIFY(keyring.items(serviceName()).isEmpty());
  }

  void directClientFailures_data() {
    QTest::addColumn<int>("faults");
    QTest::addColumn<QString>("operation");
    QTest::newRow("reads fail") << int(FakeSecretService::FailReads) << "read";
    QTest::newRow("writes fail") << int(FakeSecretService::FailWrites) << "write";
    QTest::newRow("deletes fail") << int(FakeSecretService::FailDeletes) << "remove";
    QTest::newRow("no bus at the address") << -1 << "read";
  }
  void directClientFailures() {
    QFETCH(int, faults);
    QFETCH(QString, operation);
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    QVERIFY(!SecretServiceStore(serviceName(), address).write("entry", "value").failed());
    if (faults >= 0) keyring.setFaults(FakeSecretService::Faults(faults));
    SecretServiceStore store(serviceName(),
                             faults >= 0 ? address : QStringLiteral("unix:path=/nonexistent"), 2000);
    const SecretStore::Result result = operation == "read"    ? store.read("entry")
                                       : operation == "write" ? store.write("entry", "new")
                                                              : store.remove("entry");
    QVERIFY(result.failed());
    QVERIFY(!result.error.isEmpty());
    QVERIFY(result.value.isEmpty());
    keyring.setFaults(FakeSecretService::NoFault);
    QCOMPARE(keyring.items(serviceName()).value("entry"), QString("value"));
  }

  // Answers of other types than the API's are failed requests, never read as the types they
  // should have been (numbers read as a list of paths never end).
  void directClientRefusesAnswersOfOtherTypes_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QList<QVariant>>("arguments");
    QTest::addColumn<bool>("locked");  // the entry is locked: the read unlocks it by a prompt
    QTest::addColumn<QString>("error");
    const QVariant noPaths = QVariant::fromValue(QList<QDBusObjectPath>());
    QTest::newRow("found items as numbers (atao)")
        << "SearchItems" << QList<QVariant>{QVariant::fromValue(QList<qulonglong>{1, 2, 3}), noPaths}
        << false << "the service answered SearchItems with the signature \"atao\", not \"aoao\"";
    QTest::newRow("found items as integers (aiao)")
        << "SearchItems" << QList<QVariant>{QVariant::fromValue(QList<int>{7}), noPaths} << false
        << "the service answered SearchItems with the signature \"aiao\", not \"aoao\"";
    QTest::newRow("found items as texts (as)")
        << "SearchItems"
        << QList<QVariant>{QStringList{"/org/freedesktop/secrets/collection/login/1"}} << false
        << "the service answered SearchItems with the signature \"as\", not \"aoao\"";
    QTest::newRow("secrets as texts")
        << "GetSecrets" << QList<QVariant>{QVariant::fromValue(QVariantMap{{"a", 1}})} << false
        << "the service answered GetSecrets with the signature \"a{sv}\", not \"a{o(oayays)}\"";
    QTest::newRow("a session without its path")
        << "OpenSession" << QList<QVariant>{QVariant::fromValue(QDBusVariant(QString()))} << false
        << "the service answered OpenSession with the signature \"v\", not \"vo\"";
    QTest::newRow("an unlock prompt completed with texts in its variant")
        << "Completed"
        << QList<QVariant>{false, QVariant::fromValue(QDBusVariant(QStringList{"/x"}))} << true
        << "the service's unlock prompt completed with a \"as\", not an \"ao\"";
    QTest::newRow("an unlock prompt completed with numbers in its variant")
        << "Completed"
        << QList<QVariant>{false, QVariant::fromValue(QDBusVariant(
                                      QVariant::fromValue(QList<qulonglong>{1, 2})))}
        << true << "the service's unlock prompt completed with a \"at\", not an \"ao\"";
    QTest::newRow("a prompt completed without its variant")
        << "Completed" << QList<QVariant>{false, QStringLiteral("/x")} << true
        << "the service's prompt completed with the signature \"bs\", not \"bv\"";
  }
  void directClientRefusesAnswersOfOtherTypes() {
    QFETCH(QString, member);
    QFETCH(QList<QVariant>, arguments);
    QFETCH(bool, locked);
    QFETCH(QString, error);
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    QVERIFY(!SecretServiceStore(serviceName(), address).write("typed", "value").failed());
    if (locked) keyring.setFaults(FakeSecretService::LockedItems);
    keyring.setAnswerOverride(member, arguments);
    SecretServiceStore store(serviceName(), address, 5000);
    QElapsedTimer clock;
    clock.start();
    const SecretStore::Result result = store.read("typed");
    QVERIFY(result.failed());
    QCOMPARE(result.error, error);
    QVERIFY(result.value.isEmpty());
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));

    // The same store reads the entry once the service answers as it should.
    keyring.setAnswerOverride(QString(), {});
    keyring.setFaults(FakeSecretService::NoFault);
    QCOMPARE(store.read("typed").value, QString("value"));
  }

  void noStoredLogLineHoldsAPasswordOrToken() {
    // Runs last: everything the runs above and their child processes logged.
    QVERIFY(usedSecrets.size() > 5);
    for (const QString& secret : usedSecrets)
      QVERIFY2(!LogCapture::anyRecordContains(secret), qPrintable(secret.left(12)));
    QVERIFY(LogCapture::anyRecordContains("[AuthHandler] The secret service could not be read ("));
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  const QByteArray role = argc > 1 ? QByteArray(argv[1]) : QByteArray();
  if (role == "--child-start") return childStart();
  if (role == "--child-quit-while-waiting") return childQuitWhileWaiting(app);
  TestSecretServiceFaults test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_secretServiceFaults.moc"
