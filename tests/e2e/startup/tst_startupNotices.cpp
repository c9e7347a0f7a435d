#include <sys/prctl.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

#include "devPanelProcess.h"
#include "slowdown.h"
#include "testEnvironment.h"

namespace {

constexpr int kRunLimitMs = 120000 * TestEnvironment::kSlowdown;
constexpr qint64 kSettingsBound = qint64(1) << 20;

// The account as an earlier release kept it: the program signs in with it at start.
const QByteArray kAccount = "[Auth]\nemail=alice@tavlo.test\nloginType=email\npassword=Passw0rd!\n";

QString settingsPath() {
  return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/tavlo/tavlo.ini");
}

bool writeSettings(const QByteArray& content) {
  QDir().mkpath(QFileInfo(settingsPath()).absolutePath());
  QFile file(settingsPath());
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
         file.write(content) == content.size();
}

}  // namespace

// What the user is told as the program starts, seen in the real program's window (its own entry,
// built with the start-up probe) against the development panel on the build's ports: a settings
// file the program will not read is moved aside and the user starts signed out, so the window
// says so once, naming where the file went; a start with a sound file says nothing.
class StartupNoticesTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

  // Runs the program until the probe's report; the messages it showed and whether it signed in.
  QJsonObject runProgram() {
    QTemporaryDir dir;
    if (!dir.isValid()) return {};
    const QString reportPath = dir.filePath(QStringLiteral("report.json"));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVLO_STARTUP_PROBE"), QStringLiteral("notices"));
    env.insert(QStringLiteral("TAVLO_STARTUP_REPORT"), reportPath);
    program.setProcessEnvironment(env);
    program.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(TAVLO_STARTUP_PROBE), {});
    if (!program.waitForStarted(10000)) return {};
    if (!program.waitForFinished(kRunLimitMs)) {
      program.kill();
      program.waitForFinished(10000);
      return {};
    }
    if (program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0) return {};
    QFile file(reportPath);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.startOnBuildPorts(QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
  }

  // The file the program will not read: one over its bound, and one with a value that Qt would
  // decode from a data stream announcing four billion items (Qt would try to reserve them).
  void unreadSettingsFileIsToldOnce_data() {
    QTest::addColumn<QByteArray>("content");
    QByteArray oversized = kAccount;
    oversized.append(kSettingsBound + 1 - oversized.size(), ';');
    QTest::newRow("over the bound") << oversized;
    QTest::newRow("a value Qt decodes from a data stream")
        << kAccount + "[Tray]\ncloseBehavior=@Variant(\\0\\0\\0\\t\\xff\\xff\\xff\\xff)\n";
  }
  void unreadSettingsFileIsToldOnce() {
    QFETCH(QByteArray, content);
    const QString aside = settingsPath() + QStringLiteral(".refused");
    TestEnvironment::removePath(aside);
    QVERIFY(writeSettings(content));

    QJsonObject report = runProgram();
    QVERIFY2(report.contains("messages"), "the program wrote no report");
    const QJsonArray told = report.value("messages").toArray();
    QCOMPARE(told.size(), 1);
    const QJsonObject notice = told.first().toObject();
    QCOMPARE(notice.value("title").toString(), QStringLiteral("Settings file not read"));
    QCOMPARE(notice.value("text").toString(),
             QStringLiteral("Tavlo VPN could not use its settings file, so it starts with the "
                            "default settings and you may need to sign in again. The file was "
                            "kept as: ") +
                 aside);
    QVERIFY(!report.value("signedIn").toBool());
    QCOMPARE(QFileInfo(aside).size(), content.size());

    // The account in a sound file: the program signs in and says nothing; the copy set aside
    // earlier is no news.
    QVERIFY(writeSettings(kAccount));
    report = runProgram();
    QVERIFY2(report.contains("messages"), "the program wrote no report");
    QCOMPARE(report.value("messages").toArray(), QJsonArray());
    QVERIFY(report.value("signedIn").toBool());
    QVERIFY(QFileInfo::exists(aside));
  }
};

QTEST_GUILESS_MAIN(StartupNoticesTest)
#include "tst_startupNotices.moc"
