#include <signal.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>
#include <algorithm>
#include <cstdio>

#include "app/exitTeardown.h"
#include "devPanelProcess.h"
#include "logCapture.h"
#include "logger/encryptedLogStorage.h"
#include "quitKit.h"
#include "schedulerWait.h"
#include "slowdown.h"
#include "stopOnceBusy.h"
#include "testEnvironment.h"

// The program's own main ends cleanly whatever background work runs at the quit. The program (its
// own entry, built with a probe that watches its background work's stop and, for the log upload,
// asks for one) runs against the development panel on the build's ports, serving a 10 MiB
// subscription, and is quit by SIGTERM, by its window's close (close behaviour "exit") and by its
// tray's Exit while the subscription is decoded, while a large subscription list is parsed and
// while the log-upload archive is built. Each quit lands inside the work: once the program's pool
// threads have spent a random few milliseconds on it (as the scheduler counts them), and the
// program's record of the jobs its end waited for then names the work. In every run the work
// stops at once when the end asks it to: from then on its threads run no more than a few of its
// steps, by their own processor clocks (the probe's "stop-watch"), outside undivided steps (which
// cannot be cut: freeing what the work held). The program exits with status 0, leaves no
// core, and its last records are on disk, sealed, with no record of work the end gave up on. How
// long a quit takes on a busy machine is the benchmarks' (bench/closequit, bench/startquit).
namespace {

constexpr int kAttempts = 3;  // per row, until a quit lands inside the work
constexpr int kAskAgain = 2;  // per row, runs whose work never came for want of an answer
constexpr int kLoadTimeoutMs = 240000 * TestEnvironment::kSlowdown;

const QString kListPath = QStringLiteral("/v1/public/user/subscribe");

struct WorkKind {
  QString job;     // as the program's end names it
  QString marker;  // a record written just before the job starts
  int busyCapMs;   // the most processor time the job may have had at the quit
};

WorkKind workKind(const QString& work) {
  if (work == QLatin1String("decode"))
    return {QStringLiteral("subscription decode"),
            QStringLiteral("\"event\":\"config_decode_started\""), 1500};
  if (work == QLatin1String("list parse"))
    return {QStringLiteral("subscription list parse"),
            QStringLiteral("\"event\":\"request_finished\""), 300};
  return {QStringLiteral("log upload archive"), QStringLiteral("[Probe] upload requested"), 400};
}

// Sealed records that fill every log file to nearly its size limit: an archive of about 16 MiB.
QList<QByteArray> fullLogFiles() {
  QList<QByteArray> files;
  for (const char* source : logSources) {
    QByteArray content(encryptedLogHeader);
    for (int n = 0; content.size() < kMaxEncryptedLogFileBytes - 4096; ++n) {
      content += buildSealedLogRecord(
          source,
          QStringLiteral("[Quit] an earlier record %1 of %2").arg(n).arg(QLatin1String(source)));
    }
    files.append(content);
  }
  return files;
}

// When a record was written, from its stamp ("[2026-12-14T23:27:21.704Z pid=…] …"), in ms since
// the epoch; -1 for a record without one.
qint64 stampOf(const QString& record) {
  const QDateTime at = QDateTime::fromString(record.mid(1, 24), Qt::ISODateWithMs);
  return record.startsWith(u'[') && at.isValid() ? at.toMSecsSinceEpoch() : -1;
}

int indexOf(const QStringList& records, const QString& needle, int from = 0) {
  for (int i = from; i < records.size(); ++i) {
    if (records.at(i).contains(needle)) return i;
  }
  return -1;
}

}  // namespace

class QuitDuringWorkTest : public QObject {
  Q_OBJECT

 private:
  DevPanelProcess panel;
  TrayHost tray;
  QList<QByteArray> logFiles;
  QJsonObject list;
  int runs = 0;

  // One run of the program, quit `way` during `work` once its pool threads have spent `busyMs`
  // on it. Whether the quit landed inside the work goes to `hit`. When the program gave up on a
  // request before the work began (its deadline ran out with no answer, as on a loaded
  // machine), the run ends there with `unanswered` set: the work never came.
  void runOnce(const QString& way, const QString& work, int busyMs, bool* hit, bool* unanswered) {
    const WorkKind kind = workKind(work);
    const QDir logs(LogCapture::logDirectory());
    for (const QString& name : logs.entryList({QStringLiteral("*.enc*")}, QDir::Files))
      QVERIFY(QFile::remove(logs.filePath(name)));
    if (work == QLatin1String("log upload")) {
      for (size_t i = 0; i < logSources.size(); ++i) {
        const QString name = QLatin1String(encryptedLogFiles[i]);
        for (const QString& generation : {name + QStringLiteral(".1"), name}) {
          QFile file(logs.filePath(generation));
          QVERIFY(file.open(QIODevice::WriteOnly) && file.write(logFiles.at(qsizetype(i))) > 0);
        }
      }
    }
    if (work == QLatin1String("list parse")) {
      // One an earlier run left unused (it gave up before the list) goes first.
      panel.control("DELETE", QStringLiteral("/_control/script?path=") + kListPath);
      QCOMPARE(panel
                   .control("POST", QStringLiteral("/_control/script"),
                            {{"path", kListPath}, {"body", list}, {"times", 1}})
                   .status,
               200);
    }
    const QString folder =
        qEnvironmentVariable("TAVLO_TEST_TMP") + QStringLiteral("/run-%1").arg(++runs);
    QVERIFY(QDir().mkpath(folder));

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVLO_PROBE"), work == QLatin1String("log upload")
                                                  ? QStringLiteral("upload")
                                                  : QStringLiteral("watch-stop"));
    QuitKit::prepareProgram(&program, env, folder);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QString::fromUtf8(TAVLO_PROBE_PROGRAM), {});
    QVERIFY(program.waitForStarted(10000));
    auto stop = qScopeGuard([&program] { QuitKit::endAfterRun(&program); });
    const qint64 pid = program.processId();

    // The work begins.
    QuitKit::LogTail tail(LogCapture::logFilePath(QStringLiteral("app")));
    const auto isMarker = [&](const QString& message) {
      return message.contains(kind.marker) &&
             (work != QLatin1String("list parse") ||
              (message.contains(kListPath) && message.contains("\"outcome\":\"success\"")));
    };
    const auto gotNoAnswer = [](const QString& message) {
      return message.contains(QLatin1String("\"event\":\"request_finished\"")) &&
             message.contains(QLatin1String("\"outcome\":\"failure\"")) &&
             message.contains(QLatin1String("\"httpStatus\":0,"));
    };
    bool begun = false;
    QString noAnswer;
    QElapsedTimer waited;
    waited.start();
    while (!begun && noAnswer.isEmpty() && program.state() == QProcess::Running &&
           waited.elapsed() < kLoadTimeoutMs) {
      for (const LogDecryption::Record& record : tail.next()) {
        begun = begun || isMarker(record.message);
        if (!begun && noAnswer.isEmpty() && gotNoAnswer(record.message)) noAnswer = record.message;
      }
      // The test is the desktop's tray too: its calls are answered meanwhile.
      if (!begun && noAnswer.isEmpty()) QTest::qWait(5);
    }
    if (!begun && !noAnswer.isEmpty()) {
      qInfo("the program gave up on a request before the %s: %s", qPrintable(work),
            qPrintable(noAnswer.mid(noAnswer.indexOf(QLatin1String("{\"")))));
      *unanswered = true;
      return;
    }
    QVERIFY2(begun, qPrintable(QStringLiteral("no \"%1\" record; the program %2")
                                   .arg(kind.marker, program.state() == QProcess::Running
                                                         ? QStringLiteral("still runs")
                                                         : QStringLiteral("ended"))));

    // Inside it, by the processor time the pool threads spent since.
    QHash<int, qint64> seen;
    const double start = QuitKit::pooledThreadsMs(pid, &seen);
    waited.restart();
    while (QuitKit::pooledThreadsMs(pid, &seen) - start < busyMs && waited.elapsed() < 30000 &&
           program.state() == QProcess::Running) {
      QTest::qWait(1);
    }
    QCOMPARE(program.state(), QProcess::Running);

    // Its threads are watched until it is gone.
    ProcessOwnTime quitToExit(pid);
    const qint64 quitAt = QDateTime::currentMSecsSinceEpoch();
    if (way == QLatin1String("SIGTERM")) {
      QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    } else if (way == QLatin1String("window close")) {
      QVERIFY2(QuitKit::closeWindowOf(pid), "no window of the program to close");
    } else {
      QString error;
      QVERIFY2(tray.exitFrom(pid, &error), qPrintable(error));
    }
    QVERIFY(quitToExit.waitForFinished(&program, 30000 * TestEnvironment::kSlowdown));
    // Read once for the record below (describe() gives the last reading): the program's own
    // time until it was gone, less its main thread's waits for a processor.
    (void)quitToExit.elapsedMs();
    const qint64 exitAt = QDateTime::currentMSecsSinceEpoch();

    const QStringList records = LogCapture::flushAndReadAll();
    const int stopped = indexOf(records, QStringLiteral("[Main] Background work stopped in "));
    *hit = stopped >= 0 && records.at(stopped).contains(kind.job);
    const QString end = stopped >= 0
                            ? records.at(stopped).mid(records.at(stopped).indexOf("[Main]"))
                            : QStringLiteral("no background work at the end");
    // Where the time went, by the records' stamps: until the program took the quit, until its
    // event loop ended, until the background work was stopped (its record), until it was gone.
    const int asked = indexOf(records, QStringLiteral("\"event\":\"application_exit_requested\""));
    const int loopEnd = indexOf(records, QStringLiteral("[Main] Event loop finished with code 0"));
    const qint64 askedAt = asked >= 0 ? stampOf(records.at(asked)) : -1;
    const qint64 loopEndAt = loopEnd >= 0 ? stampOf(records.at(loopEnd)) : -1;
    const qint64 lastAt = stopped >= 0 ? stampOf(records.at(stopped)) : loopEndAt;
    const double stoppedMs =
        stopped >= 0 && loopEndAt >= 0 ? quitToExit.ownMsBetween(loopEndAt, lastAt) : 0;
    QFile watched(folder + QStringLiteral("/stop-watch"));
    const QString afterStop = watched.open(QIODevice::ReadOnly)
                                  ? QString::fromLatin1(watched.readAll()).trimmed()
                                  : QString();
    qInfo(
        "%s during the %s, after %d ms of pool work: work stopped %.0f ms after it was asked to, "
        "of the program's own, running %s after it; gone after %s (taken after %lld ms, event "
        "loop ended %lld ms later; %s; gone %lld ms later)",
        qPrintable(way), qPrintable(work), busyMs, stoppedMs,
        afterStop.isEmpty() ? "nothing" : qPrintable(afterStop), qPrintable(quitToExit.describe()),
        static_cast<long long>(askedAt - quitAt), static_cast<long long>(loopEndAt - askedAt),
        qPrintable(end), static_cast<long long>(exitAt - lastAt));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY2(QDir(folder).entryList({QStringLiteral("core*")}, QDir::Files).isEmpty(), "a core");
    // What the work still ran once the end asked it to stop, unless the stop found it inside an
    // undivided step.
    const bool stepped =
        stopped >= 0 &&
        records.at(stopped).contains(QStringLiteral("left inside an undivided step: ") + kind.job);
    if (*hit && !stepped) QVERIFY2(!afterStop.isEmpty(), "no stop-watch from the probe");
    if (!afterStop.isEmpty()) {
      bool number = false;
      const double ranMs = afterStop.left(afterStop.indexOf(" ms on ")).toDouble(&number);
      QVERIFY2(number && afterStop.endsWith(QLatin1String(" ms in undivided steps")),
               qPrintable(afterStop));
      QVERIFY2(ranMs < TestEnvironment::kStoppedWorkMs,
               qPrintable(QStringLiteral("the work ran on after the stop: ") + afterStop));
    }

    // The run's last records are on disk, sealed, in their order.
    QCOMPARE(QuitKit::unsealedLogFile(), QString());
    int at = 0;
    QStringList needles;
    if (way == QLatin1String("SIGTERM"))
      needles << QStringLiteral("[Main][Signal]: SIGTERM received; exiting the application");
    needles << QStringLiteral("\"event\":\"application_exit_requested\"")
            << QStringLiteral("\"event\":\"application_exit_ready\"")
            << QStringLiteral("[Main] Event loop finished with code 0");
    for (const QString& needle : needles) {
      at = indexOf(records, needle, at);
      QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing or out of order: ") + needle));
    }
    QVERIFY2(stopped < 0 || stopped > at, "the end's record came before the event loop ended");
    // The end leaves work still running only once its whole budget is spent. A sound program may
    // spend it on a busy machine (the archive's memory freed in an undivided step of a pool the end
    // waits for, at the sanitizers' pace): that the work stopped at once is the stop watch's.
    if (const int gaveUp = indexOf(records, QStringLiteral("still running after")); gaveUp >= 0) {
      const QString record = stopped >= 0 ? records.at(stopped) : QString();
      const qsizetype from = record.indexOf(QLatin1String("stopped in ")) + 11;
      const int waitedMs =
          record.mid(from, record.indexOf(QLatin1String(" ms"), from) - from).toInt();
      QVERIFY2(stopped >= 0 && stopped < gaveUp && waitedMs >= kBackgroundStopBudgetMs,
               qPrintable(QStringLiteral("the end gave up before its budget: ") +
                          records.at(gaveUp) + QStringLiteral(" after ") + end));
    }
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY(QFileInfo(QStringLiteral(TAVLO_PROBE_PROGRAM)).isExecutable());
    QString error;
    QVERIFY2(tray.start(&error), qPrintable(error));
    panel.setExtraArguments({"--subscription-bytes", "10485760"});
    QVERIFY2(panel.startOnBuildPorts(QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
    // An account left in the settings file as an earlier release kept it: the program signs in
    // with it at every start (no secret service answers here). Its window's close quits.
    QVERIFY(QuitKit::keepAccount(QSettings(QSettings::IniFormat, QSettings::UserScope,
                                           QStringLiteral("tavlo"), QStringLiteral("tavlo"))
                                     .fileName(),
                                 true));
    logFiles = fullLogFiles();
    list = QuitKit::largeList();
  }

  void quitDuringWork_data() {
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("work");
    for (const char* way : {"SIGTERM", "window close", "tray Exit"}) {
      for (const char* work : {"decode", "list parse", "log upload"}) {
        QTest::addRow("%s during the %s", way, work)
            << QString::fromLatin1(way) << QString::fromLatin1(work);
      }
    }
  }
  void quitDuringWork() {
    QFETCH(QString, way);
    QFETCH(QString, work);
    bool hit = false;
    int capMs = workKind(work).busyCapMs;
    int askedAgain = 0;
    for (int attempt = 1; attempt <= kAttempts && !hit; ++attempt) {
      const int busyMs = QRandomGenerator::global()->bounded(5, capMs + 1);
      bool unanswered = false;
      runOnce(way, work, busyMs, &hit, &unanswered);
      if (QTest::currentTestFailed()) return;
      // The program's request ran out of its deadline: it is asked again in a new run, which
      // takes no attempt, at most twice.
      if (unanswered) {
        QVERIFY2(++askedAgain <= kAskAgain, "the program's requests got no answer, run after run");
        --attempt;
        continue;
      }
      // The work was over by then (it costs less on this machine): the next quit comes sooner.
      capMs = std::max(5, busyMs / 2);
    }
    QVERIFY2(hit, "no quit landed inside the work");
  }
};

QTEST_GUILESS_MAIN(QuitDuringWorkTest)
#include "tst_quitDuringWork.moc"
