// A session's keyring that starts after the program (a desktop's autostarted programs may come
// first): the real program (its own entry, with keyringProbe.cpp) starts with the account kept in
// gnome-keyring while no secret service is on the private session bus, and the test starts the
// daemon once the sign-in view has said why the account is not signed in.
#include <sys/prctl.h>

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <cstdio>

#include "app/appSettings.h"
#include "buildConfig.h"
#include "dariro/secretServiceStore.h"
#include "dariro/secretStore.h"
#include "devPanelProcess.h"
#include "logger/logging.h"
#include "slowdown.h"
#include "testEnvironment.h"
#include "utils/appIdentity.h"

namespace {

constexpr int kStepLimitMs = 120000 * TestEnvironment::kSlowdown;
const QString kPassword = QStringLiteral("Passw0rd!");  // every account of the panel's fixture
const QString kKeyringPassword = QStringLiteral("tavlo-test-keyring");
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");
const QString kNotice = QStringLiteral(
    "The keyring could not be reached, so your saved sign-in was not restored. It stays saved "
    "there, and you will be signed in automatically once the keyring is available.");

bool secretServiceOnBus() {
  return QDBusConnection::sessionBus().interface()->isServiceRegistered(kSecretService).value();
}

QString tokenHash(const QString& token) {
  return QString::fromLatin1(
      QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// The keyring as the capability-marked program reaches it: a client of its own for each use, so
// nothing of a daemon stopped since is kept (QtKeychain's back end keeps its session open).
std::shared_ptr<SecretStore> keyringClient() {
  return std::make_shared<SecretServiceStore>(QString::fromLatin1(AppIdentity::kApplicationId) +
                                                  QString::fromLatin1(BuildConfig::kInstanceSuffix),
                                              qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
}

// The session entry the keyring holds now.
std::optional<SessionSecrets::Values> keptSecrets() {
  const SecretStore::Result entry = keyringClient()->read(SessionSecrets::kEntryKey);
  return entry.found() ? SessionSecrets::decode(entry.value) : std::nullopt;
}

}  // namespace

class KeyringLateTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  QProcess keyring;  // gnome-keyring-daemon, in the foreground, while it runs
  QTemporaryDir dir;
  QProcess program;

  // Starts the daemon with the test's login keyring (made by the first start) unlocked, and
  // waits until it owns its name on the bus.
  bool startKeyring() {
    keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyring.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    keyring.start(QStringLiteral("gnome-keyring-daemon"),
                  {"--foreground", "--unlock", "--components=secrets"});
    if (!keyring.waitForStarted(10000)) return false;
    keyring.write(kKeyringPassword.toUtf8());
    keyring.closeWriteChannel();
    return QTest::qWaitFor(secretServiceOnBus, kStepLimitMs);
  }

  // Keeps alice's session in a started keyring as a sign-in keeps it. The daemon is not ours:
  // on a busy machine it has aborted on a new client's first call ("assertion 'client' failed")
  // and left the bus; then it is started again. A refusal from a daemon that stays is a failure.
  bool keepSession(const QString& token) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (!startKeyring()) return false;
      SessionStorage storage(keyringClient());
      storage.save({QStringLiteral("email"), QStringLiteral("alice@tavlo.test"), {}, 0}, token,
                   kPassword);
      if (!storage.hasUnsavedSecrets()) return true;
      // The bus drops a peer's names before it fails the calls waiting on it, so a daemon that
      // died under the save is off the bus by now.
      if (secretServiceOnBus()) return false;
      // On the test's output: the Qt messages of this process go to the program's log.
      std::fprintf(stderr, "the keyring daemon left the bus during the save (attempt %d)\n",
                   attempt);
      if (keyring.state() != QProcess::NotRunning && !keyring.waitForFinished(kStepLimitMs))
        return false;
    }
    return false;
  }

  bool stopKeyring() {
    keyring.terminate();
    return keyring.waitForFinished(kStepLimitMs) &&
           QTest::qWaitFor([] { return !secretServiceOnBus(); }, kStepLimitMs);
  }

  QJsonArray events() const {
    QFile file(dir.filePath(QStringLiteral("report.json")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object().value("events").toArray();
  }

  QStringList eventNames() const {
    QStringList names;
    for (const QJsonValue& event : events()) names.append(event["event"].toString());
    return names;
  }

  QJsonObject event(const QString& name) const {
    for (const QJsonValue& found : events())
      if (found["event"].toString() == name) return found.toObject();
    return {};
  }

  void startProgram(const QString& mode) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVLO_KEYRING_PROBE"), mode);
    env.insert(QStringLiteral("TAVLO_KEYRING_REPORT"), dir.filePath(QStringLiteral("report.json")));
    program.setProcessEnvironment(env);
    program.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(TAVLO_KEYRING_PROBE), {});
    QVERIFY(program.waitForStarted(10000));
  }

  QString report() const {
    return QString::fromUtf8(QJsonDocument(events()).toJson(QJsonDocument::Compact));
  }

  // Waits until the probe has recorded the event (false when it recorded a failure instead, or
  // nothing within the bound).
  bool recorded(const QString& name) const {
    return QTest::qWaitFor(
               [&] {
                 const QStringList names = eventNames();
                 return names.contains(name) || names.contains(QStringLiteral("failed"));
               },
               kStepLimitMs) &&
           eventNames().contains(name);
  }

  // The sign-in view says why the kept account is not signed in, with its e-mail address and an
  // empty password.
  void expectNotice() {
    QVERIFY2(recorded(QStringLiteral("notice")), qPrintable(report()));
    const QJsonObject notice = event(QStringLiteral("notice"));
    QCOMPARE(notice["notice"].toString(), kNotice);
    QCOMPARE(notice["email"].toString(), QStringLiteral("alice@tavlo.test"));
    QCOMPARE(notice["password"].toString(), QString());
  }

  int panelSignIns() {
    return panel.control("GET", QStringLiteral("/_control/requests?path=/v1/auth/login"))
        .body.array()
        .size();
  }

 private slots:
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a private bus");
    QVERIFY(dir.isValid());
    TestEnvironment::prepareProgramProcess();
    installLogging();
    QVERIFY2(panel.startOnBuildPorts(QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
  }

  // Before each row: alice's session kept in the keyring as a sign-in keeps it, then the daemon
  // stopped (its keyring stays on disk).
  void init() {
    QFile::remove(appSettingsFilePath());
    QFile::remove(dir.filePath(QStringLiteral("report.json")));
    QVERIFY(!secretServiceOnBus());
    const QString token = panel
                              .control("POST", QStringLiteral("/_control/issue-token"),
                                       {{"email", "alice@tavlo.test"}, {"expires_in", 3600}})
                              .body["token"]
                              .toString();
    QVERIFY(!token.isEmpty());
    QVERIFY(keepSession(token));
    QVERIFY(stopKeyring());
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
  }

  void cleanup() {
    if (program.state() != QProcess::NotRunning) {
      program.kill();
      program.waitForFinished(10000);
    }
    if (keyring.state() != QProcess::NotRunning) stopKeyring();
  }

  // The notice first; once the keyring is on the bus the program reads it and signs in by itself
  // with the kept session, as a start does (a fresh token: the panel is not asked).
  void theKeptAccountSignsInOnceTheKeyringComes() {
    startProgram(QStringLiteral("wait"));
    expectNotice();
    if (QTest::currentTestFailed()) return;
    QCOMPARE(eventNames(), QStringList{"notice"});

    QVERIFY(startKeyring());
    QVERIFY2(program.waitForFinished(kStepLimitMs), qPrintable(report()));
    QVERIFY2(program.exitCode() == 0 && eventNames() == (QStringList{"notice", "signed in"}),
             qPrintable(report()));
    QCOMPARE(event("signed in")["email"].toString(), QStringLiteral("alice@tavlo.test"));
    QCOMPARE(panelSignIns(), 0);
  }

  // The user signs in as another account before the keyring comes: that session stays, and the
  // keyring takes it in place of the kept one.
  void aSignInMeanwhileIsNotReplaced() {
    startProgram(QStringLiteral("user-signs-in"));
    expectNotice();
    if (QTest::currentTestFailed()) return;
    QVERIFY2(recorded(QStringLiteral("signed in")), qPrintable(report()));
    const QJsonObject signedIn = event(QStringLiteral("signed in"));
    QCOMPARE(signedIn["email"].toString(), QStringLiteral("free@tavlo.test"));
    const QString token = signedIn["token"].toString();

    QVERIFY(startKeyring());
    // Stored once the service is there; anything the program does to the session on the way
    // shows as an event.
    const auto storedNow = [&] {
      const std::optional<SessionSecrets::Values> kept = keptSecrets();
      return kept && tokenHash(kept->token) == token;
    };
    QVERIFY2(QTest::qWaitFor([&] { return eventNames().size() > 2 || storedNow(); }, kStepLimitMs),
             qPrintable(report()));
    program.terminate();
    QVERIFY(program.waitForFinished(kStepLimitMs));
    QVERIFY2(eventNames() == (QStringList{"notice", "signed in", "end"}), qPrintable(report()));
    const QJsonObject end = event(QStringLiteral("end"));
    QVERIFY(end["signedIn"].toBool());
    QCOMPARE(end["email"].toString(), QStringLiteral("free@tavlo.test"));
    QCOMPARE(end["token"].toString(), token);
    QCOMPARE(keptSecrets()->password, kPassword);
    QCOMPARE(tokenHash(keptSecrets()->token), token);
  }
};

QTEST_GUILESS_MAIN(KeyringLateTest)
#include "tst_keyringLate.moc"
