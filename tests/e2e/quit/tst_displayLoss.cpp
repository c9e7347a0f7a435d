#include <signal.h>
#include <sys/prctl.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

#include "devPanelProcess.h"
#include "logCapture.h"
#include "quitKit.h"
#include "slowdown.h"
#include "testEnvironment.h"

// The X server goes away under the real program while it draws, as at the end of a session (the
// server ends, often together with a SIGTERM to the program): the program ends without a crash
// signal and without a sanitizer's report, with its records sealed and a last one that names the
// lost display. The program signs in at start with an account an earlier release left in the
// settings file, against the development panel on the build's ports, and runs on an X server of
// the test's own (software GL), which is ended a random moment after the sign-in's reply, while
// the window changes from the sign-in view to the connect page and the start-up pop-up opens.
namespace {

constexpr int kRoundsPerRow = 3;
constexpr int kLandmarkTimeoutMs = 120000 * TestEnvironment::kSlowdown;
constexpr int kEndTimeoutMs = 30000 * TestEnvironment::kSlowdown;
const QString kDisplayRecord =
    QStringLiteral("[Main][Display]: lost the connection to the display");

// What a crash or a sanitizer says.
const QStringList kFatalWords = {QStringLiteral("tavlo: fatal"), QStringLiteral("Sanitizer"),
                                 QStringLiteral("runtime error:"), QStringLiteral("XIO:")};

QString fatalWordIn(const QStringList& texts) {
  for (const QString& text : texts) {
    for (const QString& word : kFatalWords) {
      if (text.contains(word)) return text.left(300);
    }
  }
  return {};
}

// An X server of its own (never reset); "" when it did not start.
QString startDisplay(QProcess* server) {
  server->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  server->setStandardErrorFile(QProcess::nullDevice());
  server->start(QStringLiteral("Xvfb"),
                {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
  // It writes its display number once it takes clients.
  if (!server->waitForStarted(10000)) return {};
  QElapsedTimer waited;
  waited.start();
  while (!server->canReadLine() && server->state() == QProcess::Running && waited.elapsed() < 30000)
    server->waitForReadyRead(100);
  const QByteArray number = server->readLine().trimmed();
  return number.isEmpty() ? QString() : u':' + QString::fromLatin1(number);
}

}  // namespace

class DisplayLossTest : public QObject {
  Q_OBJECT

 private:
  DevPanelProcess panel;
  int runs = 0;

  void runOnce(bool withSigterm) {
    const QDir logs(LogCapture::logDirectory());
    for (const QString& name : logs.entryList({QStringLiteral("*.enc*")}, QDir::Files))
      QVERIFY(QFile::remove(logs.filePath(name)));
    const QString folder =
        qEnvironmentVariable("TAVLO_TEST_TMP") + QStringLiteral("/run-%1").arg(++runs);
    QVERIFY(QDir().mkpath(folder));

    QProcess server;
    const QString display = startDisplay(&server);
    QVERIFY2(!display.isEmpty(), "Xvfb did not start");
    auto stopServer = qScopeGuard([&server] {
      server.kill();
      server.waitForFinished(10000);
    });

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    env.remove(QStringLiteral("XAUTHORITY"));
    QuitKit::prepareProgram(&program, env, folder);
    program.start(QStringLiteral(TAVLO_PROGRAM), {});
    QVERIFY(program.waitForStarted(10000));
    auto stop = qScopeGuard([&program] { QuitKit::endAfterRun(&program); });
    const qint64 pid = program.processId();

    // The sign-in's reply; then the window turns to the connect page.
    QuitKit::LogTail tail(LogCapture::logFilePath(QStringLiteral("app")));
    bool signedIn = false;
    QElapsedTimer clock;
    clock.start();
    while (!signedIn && program.state() == QProcess::Running &&
           clock.elapsed() < kLandmarkTimeoutMs) {
      for (const LogDecryption::Record& record : tail.next()) {
        signedIn = signedIn || (record.message.contains("\"event\":\"request_finished\"") &&
                                record.message.contains("/v1/auth/login"));
      }
      if (!signedIn) program.waitForFinished(5);
    }
    QVERIFY2(signedIn, "no reply to the start-up sign-in");
    const int delayMs = QRandomGenerator::global()->bounded(1500 * TestEnvironment::kSlowdown);
    program.waitForFinished(delayMs);
    QCOMPARE(program.state(), QProcess::Running);

    // The display ends (its server stopped, or killed), alone or with a SIGTERM to the program
    // just before or after.
    const bool killServer = QRandomGenerator::global()->bounded(2) == 1;
    const bool programFirst = QRandomGenerator::global()->bounded(2) == 1;
    const auto endServer = [&] {
      ::kill(pid_t(server.processId()), killServer ? SIGKILL : SIGTERM);
    };
    if (withSigterm && programFirst) QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    endServer();
    if (withSigterm && !programFirst) QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);

    QVERIFY2(program.waitForFinished(kEndTimeoutMs), "the program did not end");
    const QString terminal =
        QString::fromUtf8(program.readAllStandardError() + program.readAllStandardOutput());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    const QStringList records = LogCapture::flushAndReadAll();
    QCOMPARE(fatalWordIn(LogCapture::flushAndReadAll(QStringLiteral("stderr"))), QString());
    QCOMPARE(fatalWordIn({terminal}), QString());
    QCOMPARE(QuitKit::unsealedLogFile(), QString());
    const auto any = [&records](const QString& needle) {
      return std::any_of(records.cbegin(), records.cend(),
                         [&needle](const QString& record) { return record.contains(needle); });
    };
    const bool displayRecord = any(kDisplayRecord);
    // Who met the loss first: Qt's event processing warns before it would have called exit().
    qInfo("%s after %d ms%s: exit code %d, %s", killServer ? "server killed" : "server stopped",
          delayMs, withSigterm ? (programFirst ? ", SIGTERM before it" : ", SIGTERM after it") : "",
          program.exitCode(),
          program.exitCode() == 0                           ? "the program's own exit"
          : !displayRecord                                  ? "no record of the loss"
          : any(QStringLiteral("The X11 connection broke")) ? "met by Qt's connection"
                                                            : "met by an Xlib connection");
    if (program.exitCode() == 0) {
      // The SIGTERM's exit ended the program before it met the lost display.
      QVERIFY2(withSigterm, "exit status 0 after the display was lost");
      QVERIFY(any(QStringLiteral("[Main] Event loop finished with code 0")));
    } else {
      QCOMPARE(program.exitCode(), 1);
      QVERIFY2(displayRecord, "no record of the lost display");
    }
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY(QFileInfo(QStringLiteral(TAVLO_PROGRAM)).isExecutable());
    // The start-up pop-up opens as in a user's run, drawn after the sign-in.
    panel.setQuietAnnouncements(false);
    QVERIFY2(panel.startOnBuildPorts(QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
    QVERIFY(QuitKit::keepAccount(QSettings(QSettings::IniFormat, QSettings::UserScope,
                                           QStringLiteral("tavlo"), QStringLiteral("tavlo"))
                                     .fileName(),
                                 false));
  }

  void displayEnds_data() {
    QTest::addColumn<bool>("withSigterm");
    QTest::newRow("the display ends") << false;
    QTest::newRow("the display ends with a SIGTERM") << true;
  }
  void displayEnds() {
    QFETCH(bool, withSigterm);
    for (int round = 1; round <= kRoundsPerRow && !QTest::currentTestFailed(); ++round)
      runOnce(withSigterm);
  }
};

QTEST_GUILESS_MAIN(DisplayLossTest)
#include "tst_displayLoss.moc"
