/*
 * Runs real short-lived programs through executeCommand and checks what comes back for each way a
 * run can end: normal exit, crash, too much output, deadline, cancellation or a program that is
 * not found. Runs that are cut short report exit code -1 with no output, and timedOut tells a
 * missed deadline from the rest. The tests need a Unix system with sh, head, sleep and touch.
 */
#include <QtTest>
#include <chrono>
#include <thread>

#include "dns/systemDns.h"

using namespace SystemDns;

namespace {

// The default limit of 15 s is far above what these scripts need, so a timeout cannot be mistaken
// for the outcome under test.
Command shell(const QString& script, int timeoutMs = 15000) {
  Command command;
  command.program = QStringLiteral("sh");
  command.arguments = {QStringLiteral("-c"), script};
  command.timeoutMs = timeoutMs;
  return command;
}

}  // namespace

class TestSystemDnsCommand : public QObject {
  Q_OBJECT

 private slots:
  void lookup() {
    QCOMPARE(findSystemProgram(QStringLiteral("sh")), QStringLiteral("/usr/bin/sh"));
    QCOMPARE(findSystemProgram(QStringLiteral("tavlo-no-such-program")), QString());
    // A program that cannot be found gives -1 like other broken runs, but must not look like a
    // timeout.
    Command missing;
    missing.program = QStringLiteral("tavlo-no-such-program");
    const CommandResult result = executeCommand(missing, nullptr);
    QCOMPARE(result.exitCode, -1);
    QVERIFY(!result.timedOut);
  }

  void exitCodesAndOutput_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    // A non-zero exit is still a complete run, so its output is kept, while the killed shell below
    // loses the text it had already printed.
    QTest::newRow("exit 3 keeps its output")
        << "printf partial; exit 3" << 3 << QByteArray("partial");
    QTest::newRow("success") << "printf '%s' hello" << 0 << QByteArray("hello");
    QTest::newRow("standard error not captured")
        << "echo noise >&2; printf ok" << 0 << QByteArray("ok");
    // Here $$ is the shell's own process id, so the shell dies by a signal and has no exit code to
    // report.
    QTest::newRow("crash") << "printf lost; kill -9 $$" << -1 << QByteArray();
  }
  void exitCodesAndOutput() {
    QFETCH(QString, script);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    const CommandResult result = executeCommand(shell(script), nullptr);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.standardOutput, output);
    QVERIFY(!result.timedOut);
    QCOMPARE(result.succeeded(), exitCode == 0);
  }

  void plainExit3() {
    const CommandResult result = executeCommand(shell(QStringLiteral("exit 3")), nullptr);
    QCOMPARE(result.exitCode, 3);
    QVERIFY(!result.succeeded());
  }

  void outputCap_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<int>("exitCode");
    // The limit is inclusive: 1048576 bytes pass, while 1048577 end the run with -1 and drop the
    // whole output instead of cutting it to size.
    QTest::newRow("exactly 1 MiB") << qint64(1048576) << 0;
    QTest::newRow("one byte more") << qint64(1048577) << -1;
    QTest::newRow("runaway output") << qint64(64) * 1048576 << -1;
  }
  void outputCap() {
    QFETCH(qint64, bytes);
    QFETCH(int, exitCode);
    const CommandResult result =
        executeCommand(shell(QStringLiteral("head -c %1 /dev/zero").arg(bytes)), nullptr);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.standardOutput.size(), exitCode == 0 ? bytes : 0);
    QVERIFY(!result.timedOut);
  }

  // The command's environment is laid over the inherited one: LC_ALL changes from de_DE.UTF-8 to
  // C, while HOME, which the command does not name, still reaches the child.
  void environmentReplacesInherited() {
    qputenv("LC_ALL", "de_DE.UTF-8");
    Command command = shell(QStringLiteral("printf '%s/%s' \"$LC_ALL\" \"$HOME\""));
    command.environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    const CommandResult result = executeCommand(command, nullptr);
    QCOMPARE(QString::fromUtf8(result.standardOutput),
             QStringLiteral("C/") + qEnvironmentVariable("HOME"));
  }

  void runDeadline() {
    Command command;
    command.program = QStringLiteral("sleep");
    command.arguments = {QStringLiteral("30")};
    command.timeoutMs = 500;
    QElapsedTimer timer;
    timer.start();
    const CommandResult result = executeCommand(command, nullptr);
    // Ended at the deadline, not after the 30 s the command would run.
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(result.exitCode, -1);
    QVERIFY(result.timedOut);
    QVERIFY(result.standardOutput.isEmpty());
  }

  void cancelWhileRunning() {
    std::atomic<bool> cancel{false};
    // With exec, sleep takes the place of the shell, so ending the child process ends the sleep
    // too and leaves no grandchild behind.
    Command command = shell(QStringLiteral("printf started; exec sleep 30"));
    std::thread setter([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel.store(true);
    });
    QElapsedTimer timer;
    timer.start();
    const CommandResult result = executeCommand(command, &cancel);
    const qint64 elapsed = timer.elapsed();
    // Joined before the first check, because a failing QVERIFY returns from the function and
    // destroying a thread that is still joinable would end the whole test program.
    setter.join();
    QVERIFY2(elapsed < 15000, qPrintable(QString::number(elapsed)));  // not the 30 s sleep
    QCOMPARE(result.exitCode, -1);
    QVERIFY(!result.timedOut);
    QVERIFY(result.standardOutput.isEmpty());
  }

  // The script would leave a marker file, so its absence shows that the shell was not run at all,
  // rather than started and then stopped.
  void cancelledBeforeStart() {
    const std::atomic<bool> cancel{true};
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("ran"));
    const CommandResult result =
        executeCommand(shell(QStringLiteral("touch '%1'").arg(marker)), &cancel);
    QCOMPARE(result.exitCode, -1);
    QVERIFY(!result.timedOut);
    QVERIFY(!QFile::exists(marker));
  }
};

QTEST_GUILESS_MAIN(TestSystemDnsCommand)
#include "tst_systemDnsCommand.moc"
