#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>
#include <csignal>
#include <unistd.h>

#include "logCapture.h"
#include "testEnvironment.h"

// scripts/run.sh as a developer uses it: it starts the development panel on the dev preset's
// configuration host, then the program, which fetches its configuration from the panel and signs
// a seeded account in. Only the build step is skipped: ctest has built both already.
class RunScriptTest : public QObject {
  Q_OBJECT

  QProcess script;
  QString panelLog;

  QString panelLogText() const {
    QFile file(panelLog);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  bool programLogged(const QString& text) const {
    for (const LogDecryption::Record& record : LogCapture::readRecords()) {
      if (record.message.contains(text)) return true;
    }
    return false;
  }

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    panelLog = TestEnvironment::buildDir() + QStringLiteral("/tavlo-devpanel.log");
    QFile::remove(panelLog);
  }

  void cleanupTestCase() {
    if (script.state() != QProcess::NotRunning) {
      // run.sh leads its own process group: the panel and the program go with it.
      ::kill(-static_cast<pid_t>(script.processId()), SIGTERM);
      if (!script.waitForFinished(10000)) {
        ::kill(-static_cast<pid_t>(script.processId()), SIGKILL);
        script.waitForFinished(5000);
      }
    }
  }

  void programSignsInThroughThePanel() {
    // A seeded account left in the settings file as an earlier release kept it: the program signs
    // in with the password at start. With no secret service here, the file keeps the password
    // for a start that has one.
    {
      QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("tavlo"),
                         QStringLiteral("tavlo"));
      settings.beginGroup(QStringLiteral("Auth"));
      settings.setValue(QStringLiteral("email"), QStringLiteral("alice@tavlo.test"));
      settings.setValue(QStringLiteral("loginType"), QStringLiteral("email"));
      settings.setValue(QStringLiteral("password"), QStringLiteral("Passw0rd!"));
      settings.endGroup();
      settings.sync();
      QCOMPARE(settings.status(), QSettings::NoError);
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVLO_BUILD_DIR"), TestEnvironment::buildDir());
    env.insert(QStringLiteral("TAVLO_RUN_SKIP_SETUP"), QStringLiteral("1"));
    script.setProcessEnvironment(env);
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.setChildProcessModifier([] { ::setsid(); });
    script.start(QStringLiteral("bash"),
                 {TestEnvironment::sourceDir() + QStringLiteral("/scripts/run.sh")});
    QVERIFY(script.waitForStarted(5000));

    QTRY_VERIFY_WITH_TIMEOUT(panelLogText().contains(QStringLiteral("GET /tavlo.json -> 200")),
                             30000);
    QTRY_VERIFY_WITH_TIMEOUT(
        panelLogText().contains(QStringLiteral("POST /v1/auth/login -> 200")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(programLogged(QStringLiteral("recovery_succeeded")), 30000);
    QVERIFY(programLogged(QStringLiteral("did not take the password and token")));
    QVERIFY2(script.state() == QProcess::Running, "run.sh ended while the program should run");

    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("tavlo"),
                       QStringLiteral("tavlo"));
    QCOMPARE(settings.value(QStringLiteral("Auth/password")).toString(), QString("Passw0rd!"));
    QVERIFY(!settings.contains(QStringLiteral("Auth/token")));
  }
};

QTEST_GUILESS_MAIN(RunScriptTest)
#include "tst_runScript.moc"
