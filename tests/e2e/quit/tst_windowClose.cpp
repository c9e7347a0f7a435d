#include <sys/prctl.h>

#include <QProcess>
#include <QtTest>
#include <csignal>
#include <cstdio>

#include "devPanelProcess.h"
#include "logCapture.h"
#include "slowdown.h"
#include "testEnvironment.h"

// A window manager's close (WM_DELETE_WINDOW) ends the real program whatever pass of its event loop
// it meets. The program, built with the quit test's probe, starts against the development panel
// on the build's ports with nobody signed in (no tray: its window's close quits) and, once its
// window is up, closes that window itself at a staged moment (closeStages.h): behind a wake-up
// the loop spent on posted events, where Qt's X11 source under the GLib loop left the close
// waiting in its queue with nothing left to wake the loop; and during a loop that excludes user
// input, where Qt sets the close aside. The close reaches the window before the loop sleeps again,
// and the program ends with status 0 through its own exit.
namespace {

constexpr int kRunLimitMs = 120000 * TestEnvironment::kSlowdown;

int indexOf(const QStringList& records, const QString& needle, int from = 0) {
  for (int i = from; i < records.size(); ++i) {
    if (records.at(i).contains(needle)) return i;
  }
  return -1;
}

}  // namespace

class WindowCloseTest : public QObject {
  Q_OBJECT

 private:
  DevPanelProcess panel;

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.startOnBuildPorts(QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
  }

  void closeEndsTheProgram_data() {
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("staged");
    QTest::newRow("behind a spent wake-up") << "close-spent-wake"
                                            << "[Probe] close queued behind a spent wake-up";
    QTest::newRow("during a loop that excludes user input")
        << "close-excluding"
        << "[Probe] the loop that excluded user input is over";
  }
  void closeEndsTheProgram() {
    QFETCH(QString, steps);
    QFETCH(QString, staged);
    const QDir logs(LogCapture::logDirectory());
    for (const QString& name : logs.entryList({QStringLiteral("*.enc*")}, QDir::Files))
      QVERIFY(QFile::remove(logs.filePath(name)));

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVLO_PROBE"), steps);
    program.setProcessEnvironment(env);
    program.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(TAVLO_PROBE_PROGRAM), {});
    QVERIFY(program.waitForStarted(10000));
    const bool ended = program.waitForFinished(kRunLimitMs);
    if (!ended) {
      program.kill();
      program.waitForFinished(10000);
    }
    const QStringList records = LogCapture::flushAndReadAll();
    if (!ended || program.exitCode() != 0) {
      for (const QString& record : records.mid(records.size() - 30))
        std::fprintf(stderr, "log: %s\n", qPrintable(record.left(300)));
    }
    QVERIFY2(ended, "the program did not end after its window's close");
    QCOMPARE(indexOf(records, QStringLiteral("[Probe] failed")), -1);
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);

    const int stagedAt = indexOf(records, staged);
    QVERIFY2(stagedAt >= 0, qPrintable(QStringLiteral("not staged: ") + staged));
    qInfo("%s", qPrintable(records.at(stagedAt).mid(records.at(stagedAt).indexOf("[Probe]"))));
    QVERIFY(indexOf(records, QStringLiteral("[Probe] the close reached the window"), stagedAt) > 0);
    int at = stagedAt;
    for (const QString& needle : {QStringLiteral("\"event\":\"application_exit_requested\""),
                                  QStringLiteral("[Main] Event loop finished with code 0")}) {
      at = indexOf(records, needle, at);
      QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing or out of order: ") + needle));
    }
  }
};

QTEST_GUILESS_MAIN(WindowCloseTest)
#include "tst_windowClose.moc"
