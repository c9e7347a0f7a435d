// The password and the session token in a real secret service: a gnome-keyring daemon on a
// private D-Bus session (see keyringSession.sh). Second processes are this executable again.
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "app/appSettings.h"
#include "authTestKit.h"
#include "dariro/secretServiceStore.h"
#include "dariro/secretStore.h"
#include "logCapture.h"
#include "logger/logging.h"

using namespace AuthTestKit;

namespace {

const QString kService = QStringLiteral("com.tavlo.app");
const QString kPassword = QStringLiteral("Keyring-pw-9931");

// What the secret service holds, asked through its own command-line client.
QString lookUp(const QString& service, const QString& key) {
  QProcess tool;
  tool.start("secret-tool", {"lookup", "server", service, "user", key});
  if (!tool.waitForFinished(10000)) return QStringLiteral("<timeout>");
  return QString::fromUtf8(tool.readAllStandardOutput());
}

int childRestore() {
  installLogging();
  AuthHandler* auth = AuthHandler::instance();
  QSignalSpy restored(auth, &AuthHandler::sessionRestored);
  auth->initializeSession();
  QTextStream(stdout) << (restored.size() == 1 ? "restored " : "not-restored ") << auth->userId()
                      << (auth->token().isEmpty() ? " no-token" : " token") << Qt::endl;
  return 0;
}

int childWithoutSecretService() {
  installLogging();
  auto store = makeSystemSecretStore();
  const SecretStore::Result written =
      store->write(QStringLiteral("auth/session"), QStringLiteral("memory-only-pw"));
  // Only the service's answers are remembered: the value it did not take is not read back.
  const SecretStore::Result read = store->read(QStringLiteral("auth/session"));
  QTextStream(stdout) << "stored=" << int(!written.failed()) << " read=" << int(!read.failed())
                      << " value=" << read.value << Qt::endl;
  return 0;
}

}  // namespace

class TestKeyringSecrets : public QObject {
  Q_OBJECT

  FakeHttpServer server;

 private slots:
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a private bus");
    QVERIFY(startPanel(server));
  }

  void storeRoundTripThroughTheService() {
    KeychainSecretStore store("tavlo.test");
    QCOMPARE(store.read("k").status, SecretStore::Result::Status::Missing);
    QVERIFY(!store.write("k", "value-1").failed());
    QCOMPARE(KeychainSecretStore("tavlo.test").read("k").value, QString("value-1"));
    QCOMPARE(lookUp("tavlo.test", "k"), QString("value-1"));
    QVERIFY(!store.remove("k").failed());
    QCOMPARE(KeychainSecretStore("tavlo.test").read("k").status,
             SecretStore::Result::Status::Missing);
    QVERIFY(!store.remove("k").failed());  // removing what is not there is no failure
  }

  // The capability-marked program's own Secret Service client and QtKeychain share one entry in
  // a real keyring daemon: each reads the other's, and a write replaces it.
  void directClientSharesTheEntryWithQtKeychain() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    QVERIFY(!KeychainSecretStore("tavlo.direct").write("k", "from QtKeychain").failed());
    QCOMPARE(SecretServiceStore("tavlo.direct", address).read("k").value,
             QString("from QtKeychain"));
    QVERIFY(!SecretServiceStore("tavlo.direct", address).write("k", "direct").failed());
    QCOMPARE(KeychainSecretStore("tavlo.direct").read("k").value, QString("direct"));
    QCOMPARE(lookUp("tavlo.direct", "k"), QString("direct"));
    QVERIFY(!SecretServiceStore("tavlo.direct", address).remove("k").failed());
    QCOMPARE(KeychainSecretStore("tavlo.direct").read("k").status,
             SecretStore::Result::Status::Missing);
  }

  void loginKeepsSecretsInTheKeyringAndASecondProcessRestores() {
    QFile::remove(appSettingsFilePath());
    QString issued;
    server.route("POST", "/v1/auth/login", [&](const FakeHttpServer::Request&) {
      issued = tokenFor(7, inOneHour());
      return tokenReply(issued);
    });
    {
      AuthHandler auth(makeSystemSecretStore());
      QVERIFY(auth.login("a@b.c", kPassword));
    }
    QCOMPARE(lookUp(kService, "auth/session"), SessionSecrets::encode({issued, kPassword}));
    QVERIFY(!settingsFileBytes().contains(kPassword.toUtf8()));
    QVERIFY(!settingsFileBytes().contains(issued.toUtf8()));
    QVERIFY(settingsFileBytes().contains("a@b.c"));

    server.clearLog();
    QCOMPARE(runChild("--child-restore"), QString("restored 7 token"));
    QCOMPARE(server.requests().size(), 0);
    QVERIFY(!LogCapture::anyRecordContains(kPassword));
    QVERIFY(!LogCapture::anyRecordContains(issued));
  }

  void secretsFoundInTheSettingsFileMoveIntoTheKeyring() {
    QFile::remove(appSettingsFilePath());
    const QString token = tokenFor(21, inOneHour());
    {
      QSettings settings = appSettings();
      settings.setValue("Auth/token", token);
      settings.setValue("Auth/password", "old-plain-pw");
      settings.setValue("Auth/email", "old@b.c");
      settings.sync();
    }
    AuthHandler auth(makeSystemSecretStore());
    auth.initializeSession();
    QVERIFY(auth.isLoggedIn());
    QCOMPARE(lookUp(kService, "auth/session"), SessionSecrets::encode({token, "old-plain-pw"}));
    QVERIFY(!settingsFileBytes().contains("old-plain-pw"));
    QVERIFY(!settingsFileBytes().contains(token.toUtf8()));
    QVERIFY(settingsFileBytes().contains("old@b.c"));

    auth.logout();
    QCOMPARE(lookUp(kService, "auth/session"), QString());
  }

  void withoutASecretServiceRequestsFailPromptly_data() {
    QTest::addColumn<QString>("busAddress");  // empty: no session bus named at all
    QTest::newRow("unreachable bus") << "unix:path=/nonexistent/tavlo-test-bus";
    QTest::newRow("no bus") << "";
  }
  void withoutASecretServiceRequestsFailPromptly() {
    QFETCH(QString, busAddress);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (busAddress.isEmpty()) {
      env.remove("DBUS_SESSION_BUS_ADDRESS");
      env.insert("XDG_RUNTIME_DIR", QDir::tempPath());  // no "bus" socket there
    }
    else
      env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    QElapsedTimer clock;
    clock.start();
    // Not stored, and not taken for stored (the session object keeps it for the run).
    QCOMPARE(runChild("--child-no-service", env), QString("stored=0 read=0 value="));
    // A bus started on demand would stall on keyring activation; the failure must be prompt.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!LogCapture::anyRecordContains("memory-only-pw"));
    QVERIFY(!settingsFileBytes().contains("memory-only"));
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  if (argc > 1 && QByteArray(argv[1]) == "--child-restore") return childRestore();
  if (argc > 1 && QByteArray(argv[1]) == "--child-no-service") return childWithoutSecretService();
  TestKeyringSecrets test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_keyringSecrets.moc"
