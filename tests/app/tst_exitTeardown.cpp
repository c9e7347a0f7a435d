#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include "logCapture.h"

// The end of a run waits for its background jobs, so none runs under the exit handlers: a job
// that stops is waited for and named, and the exit handlers run after it; one inside an undivided
// step is not waited for, and goes no further; one that does not stop within the budget ends the
// process there, without them, its records written.
class ExitTeardownTest : public QObject {
  Q_OBJECT

 private slots:
  void noJobOutlivesTheRun_data() {
    QTest::addColumn<QString>("job");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("exitHandlersRan");
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("recordEnd");
    QTest::newRow("a job that stops")
        << "stops" << 3 << true << "[Main] Background work stopped in "
        << " ms: stopping job";
    QTest::newRow("a job inside an undivided step")
        << "undivided" << 3 << true << "[Main] Background work stopped in "
        << " ms: undivided job; left inside an undivided step: undivided job";
    QTest::newRow("a job that does not stop")
        << "stubborn" << 7 << false
        << "[Main] Background work still running after 2000 ms; ending without the exit handlers"
        << "";
  }
  void noJobOutlivesTheRun() {
    QFETCH(QString, job);
    QFETCH(int, exitCode);
    QFETCH(bool, exitHandlersRan);
    QFETCH(QString, record);
    QFETCH(QString, recordEnd);
    const QString marker =
        qEnvironmentVariable("TAVLO_TEST_TMP") + QStringLiteral("/marker-") + job;
    const qsizetype before = LogCapture::flushAndReadAll().size();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer clock;
    clock.start();
    child.start(QStringLiteral(TAVLO_TEARDOWN_CHILD), {job, marker});
    QVERIFY(child.waitForFinished(60000));
    // Well before the stubborn job's own end (10 s).
    QVERIFY2(clock.elapsed() < 9000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), exitCode);
    QCOMPARE(QFile::exists(marker), exitHandlersRan);
    const QStringList log = LogCapture::flushAndReadAll().mid(before);
    const QStringList found = log.filter(record);
    QCOMPARE(found.size(), 1);
    QVERIFY2(found.first().endsWith(recordEnd), qPrintable(found.first()));
  }
};

QTEST_GUILESS_MAIN(ExitTeardownTest)
#include "tst_exitTeardown.moc"
