#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QtTest>
#include <csignal>

#include "logCapture.h"
#include "testEnvironment.h"

// scripts/run.sh as a developer uses it on a machine without a display: it starts the development
// panel on the dev preset's configuration host and resolver, then the program, which fetches its
// configuration from the panel, finds the panel by name through its own resolver and local proxy,
// signs a seeded account in, and shows the signed-in window, of which run.sh saves a screenshot.
// Only the build step is skipped: ctest has built both already.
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
    env.insert(QStringLiteral("TAVLO_SCREENSHOT_DELAY"), QStringLiteral("60"));
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      env.remove(QString::fromLatin1(name));
    }
    script.setProcessEnvironment(env);
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.setChildProcessModifier([] { ::setsid(); });
    script.start(QStringLiteral("bash"),
                 {TestEnvironment::sourceDir() + QStringLiteral("/scripts/run.sh")});
    QVERIFY(script.waitForStarted(5000));
    QVERIFY(script.waitForFinished(90000));
    QCOMPARE(script.exitStatus(), QProcess::NormalExit);
    QCOMPARE(script.exitCode(), 0);

    const QString log = panelLogText();
    for (const char* line :
         {"GET /tavlo.json -> 200", "POST /v1/auth/login -> 200",
          "GET /v1/public/user/subscribe -> 200",
          // The program's own questions for the name the configuration gave.
          "dns udp A panel.tavlo.test -> NOERROR", "dns udp AAAA panel.tavlo.test -> NOERROR"}) {
      QVERIFY2(log.contains(QLatin1String(line)), line);
    }
    QVERIFY(programLogged(QStringLiteral("recovery_succeeded")));
    // No secret service answers here: the earlier version's password stays in the file.
    QVERIFY(programLogged(QStringLiteral("did not take the password and token")));
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("tavlo"),
                       QStringLiteral("tavlo"));
    QCOMPARE(settings.value(QStringLiteral("Auth/password")).toString(), QString("Passw0rd!"));
    QVERIFY(!settings.contains(QStringLiteral("Auth/token")));

    // The screenshot of the signed-in window: a drawn window, not a blank screen.
    const QImage shot(TestEnvironment::buildDir() + QStringLiteral("/screenshot.png"));
    QVERIFY(!shot.isNull());
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height() && colours.size() < 16; y += 7) {
      for (int x = 0; x < shot.width() && colours.size() < 16; x += 7)
        colours.insert(shot.pixel(x, y));
    }
    QVERIFY(colours.size() >= 16);
  }
};

QTEST_GUILESS_MAIN(RunScriptTest)
#include "tst_runScript.moc"
