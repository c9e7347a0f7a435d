/*
 * Checks the text of log records as the streams, the Qt message handler and the diagnostic helpers
 * produce it. Most tests log something and read it back from the encrypted store through
 * newRecords(). The store's folder is set once for the whole class, so records pile up across
 * tests, and each test has to collect its own or the next one would find them. The tests of the
 * prefix in a child process go round the store and receive their text through a pipe.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <thread>

#include "logCapture.h"
#include "logger/appDebugStream.h"
#include "logger/diagnostics.h"
#include "logger/encryptedLogStorage.h"
#include "logger/logger.h"
#include "logger/logging.h"
#include "subscription/subscriptionContent.h"
#include "testEnvironment.h"

// Runs `body` in a forked child, which writes to the descriptor it is given and ends itself (a
// return ends it with code 2): what it wrote; the child's id and wait status in `child` and
// `status`.
static QByteArray fromChild(void (*body)(int out), pid_t* child, int* status) {
  *child = -1;
  *status = -1;
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return {};
  *child = ::fork();
  if (*child == 0) {
    ::close(pipeEnds[0]);
    body(pipeEnds[1]);
    ::_exit(2);
  }
  ::close(pipeEnds[1]);
  QByteArray written;
  char buffer[256];
  // Reading ends at 0, which comes only when no write end is open any more; that is why the parent
  // closes its own first. After a failed fork the loop is skipped.
  for (ssize_t got; *child > 0 && (got = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    written.append(buffer, got);
  }
  ::close(pipeEnds[0]);
  // A status of -1 does not count as a normal exit for WIFEXITED, so callers see a failed fork or
  // wait as a failure.
  if (*child <= 0 || ::waitpid(*child, status, 0) != *child) *status = -1;
  return written;
}

// A short write counts as failure instead of being continued; the texts here are far smaller than
// what a pipe takes in one piece.
static bool writeAll(int fd, const QByteArray& bytes) {
  return ::write(fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
}

// Has no anchors of its own, so tests can put it at the start of a longer pattern or enclose it in
// "^" and "$".
static const QString kPrefix =
    QStringLiteral(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z pid=\d+\])");

class LogRecordsTest : public QObject {
  Q_OBJECT

  QTemporaryDir folder;

  // Flushes first, as records may still be queued, then skips those handed out before. With 12
  // seen and 15 stored, it returns the last 3 and sets `seen` to 15.
  QStringList newRecords() {
    const QStringList all = LogCapture::flushAndReadAll();
    const QStringList fresh = all.mid(seen);
    seen = all.size();
    return fresh;
  }
  qsizetype seen = 0;

 private slots:
  void initTestCase() {
    QVERIFY(folder.isValid());
    EncryptedLogStorageTesting::reset(folder.path());
  }

  void streamRecordShape() {
    // The logging statement must stay on the very next line, or the expected line number is wrong.
    const int line = __LINE__ + 1;
    Logger() << "x %1 %5 " << 42 << ' ' << true << false << ' ' << QStringLiteral("Grüße ✓")
             << QByteArray(" b") << std::string(" s") << QLatin1String(" l") << qint64(-7);
    const QStringList records = newRecords();
    QCOMPARE(records.size(), 1);
    const QString record = records.first();
    QVERIFY2(QRegularExpression(u'^' + kPrefix + QStringLiteral(" \\[")).match(record).hasMatch(),
             qPrintable(record));
    QVERIFY2(
        record.contains(
            QStringLiteral("tst_logRecords.cpp:%1] [void LogRecordsTest::streamRecordShape()]: ")
                .arg(line)),
        qPrintable(record));
    // Values follow each other without added spaces, bools appear as 1 and 0, and "%1" and "%5"
    // stay as they are: the text must never be used as a format for arg().
    QVERIFY(record.endsWith(QStringLiteral("]: x %1 %5 42 10 Grüße ✓ b s l-7")));
  }

  // A record names its call site relative to the source folder (the program's own files without
  // "src/"): no builder's folders reach a log, and two builds of one commit write the same.
  void callSitesAreRelativeToTheSources() {
    const int line = __LINE__ + 1;
    Logger() << "from a test";
    // Decoding empty content fails and logs that from one of the program's own files, which gives
    // a call site under "src/" to compare with the one in this test.
    SubscriptionOutbounds none;
    QVERIFY(!decodeSubscriptionContent(QByteArray(), &none));
    const QStringList records = newRecords();
    QVERIFY(!records.isEmpty());
    QVERIFY2(records.first().contains(
                 QStringLiteral(" [tests/logger/tst_logRecords.cpp:%1] [").arg(line)),
             qPrintable(records.first()));
    const QStringList parse = records.filter(QStringLiteral("[Subscription][Parse]"));
    QVERIFY(!parse.isEmpty());
    QVERIFY2(parse.first().contains(QStringLiteral(" [subscription/subscriptionContent.cpp:")),
             qPrintable(parse.first()));
    for (const QString& record : records)
      QVERIFY2(!record.contains(TestEnvironment::sourceDir()), qPrintable(record));
  }

  // The prefix shows the time of the call to the millisecond, in UTC, and the process that
  // makes it, also in a child forked after the parent has written records.
  void prefixShowsTimeAndProcess() {
    for (int round = 0; round < 3; ++round) {
      const qint64 before = QDateTime::currentMSecsSinceEpoch();
      const QString prefix = logLinePrefix();
      const qint64 after = QDateTime::currentMSecsSinceEpoch();
      const auto match =
          QRegularExpression(QStringLiteral(R"(^\[(\S+) pid=(\d+)\]$)")).match(prefix);
      QVERIFY2(match.hasMatch(), qPrintable(prefix));
      const QDateTime time = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
      QVERIFY2(time.isValid() && time.timeSpec() == Qt::UTC, qPrintable(prefix));
      // The shown time must lie between the clock readings taken just before and after the call,
      // so a time kept from an earlier call fails.
      QVERIFY2(time.toMSecsSinceEpoch() >= before && time.toMSecsSinceEpoch() <= after,
               qPrintable(prefix));
      QCOMPARE(match.captured(2).toLongLong(), QCoreApplication::applicationPid());
    }

    pid_t child = 0;
    int status = 0;
    // The rounds above have already made prefixes in the parent. A process id remembered from them
    // would be copied by the fork and show up here as the wrong id.
    const QByteArray prefix = fromChild(
        [](int out) { ::_exit(writeAll(out, logLinePrefix().toLatin1()) ? 0 : 1); }, &child,
        &status);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QVERIFY2(prefix.endsWith(" pid=" + QByteArray::number(qint64(child)) + ']'),
             prefix.constData());
  }

  // A thread that calls exit() (Xlib and Qt do so when the display goes away) has its per-thread
  // objects destroyed before the exit handlers run on it, and those still write records: the
  // prefix keeps its second in nothing that could have been destroyed, and replaces it when the
  // second changes.
  void prefixOnAThreadThatCalledExit() {
    pid_t child = 0;
    int status = 0;
    const QByteArray written = fromChild(
        [](int out) {
          // An exit handler takes no arguments and cannot capture, so the descriptor reaches it
          // through a static.
          static int kept = -1;
          kept = out;
          std::atexit([] {
            const QString first = logLinePrefix();
            // Characters 1 to 19 are the date and time down to the second. The loop in the handler
            // runs until they change, for up to a second, so both the kept and the replaced second
            // are tried.
            QString next = first;
            while (next.mid(1, 19) == first.mid(1, 19)) next = logLinePrefix();
            ::_exit(writeAll(kept, (first + u'\n' + next).toLatin1()) ? 0 : 1);
          });
          // The first call sets up whatever the prefix keeps for this thread, and exit() then
          // destroys per-thread objects before running the handler. The handler ends the process
          // with its own code, so a status of 0 instead of 3 proves it ran to its end.
          std::thread([] {
            logLinePrefix();
            std::exit(3);
          }).join();
        },
        &child, &status);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, written.constData());
    const QList<QByteArray> prefixes = written.split('\n');
    QCOMPARE(prefixes.size(), 2);
    for (const QByteArray& prefix : prefixes) {
      QVERIFY2(QRegularExpression(u'^' + kPrefix + u'$').match(QString::fromLatin1(prefix)).hasMatch(),
               prefix.constData());
    }
  }

  void everyStreamTypeWritesTheSameShape() {
    // Each stream writes its record when it is destroyed, here at the end of the statement, so
    // even a Logger that was given nothing leaves a record.
    BaseStream() << "base";
    AppDebugStream() << "[Main] plain";
    { Logger scoped; }
    BaseStream(nullptr) << "no call site";
    const QStringList records = newRecords();
    QCOMPARE(records.size(), 4);
    QVERIFY(records.at(0).endsWith(QStringLiteral("]: base")));
    QVERIFY(records.at(1).endsWith(QStringLiteral("]: [Main] plain")));
    QVERIFY2(records.at(2).endsWith(QStringLiteral("]: ")), qPrintable(records.at(2)));
    QVERIFY(QRegularExpression(QStringLiteral("^%1 \\[:0\\] \\[\\]: no call site$").arg(kPrefix))
                .match(records.at(3))
                .hasMatch());
  }

  void qtMessages_data() {
    // The numbers are those of Qt's QtMsgType. 3, the fatal type, is left out, and 9 is none of
    // its values and must come out as "unknown".
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::newRow("debug") << 0 << "debug";
    QTest::newRow("warning") << 1 << "warning";
    QTest::newRow("critical") << 2 << "critical";
    QTest::newRow("info") << 4 << "info";
    QTest::newRow("other") << 9 << "unknown";
  }

  void qtMessages() {
    QFETCH(int, type);
    QFETCH(QString, name);
    // Qt may pass null for file, function and category, so each needs a replacement text. The
    // second message is empty and must still give a record.
    const QMessageLogContext nulls(nullptr, 0, nullptr, nullptr);
    qtMessageHandler(QtMsgType(type), nulls, QStringLiteral("text %1 %7"));
    const QMessageLogContext full("src/a.cpp", 17, "void f()", "tavlo.net");
    qtMessageHandler(QtMsgType(type), full, QString());
    const QStringList records = newRecords();
    QCOMPARE(records.size(), 2);
    QVERIFY2(QRegularExpression(u'^' + kPrefix + u' ').match(records.at(0)).hasMatch(),
             qPrintable(records.at(0)));
    QVERIFY2(records.at(0).endsWith(
                 QStringLiteral(" [Qt type=") + name +
                 QStringLiteral(" category=default] [<unknown>:0] [<unknown>]: text %1 %7")),
             qPrintable(records.at(0)));
    QVERIFY2(
        records.at(1).endsWith(QStringLiteral(" [Qt type=") + name +
                               QStringLiteral(" category=tavlo.net] [src/a.cpp:17] [void f()]: ")),
        qPrintable(records.at(1)));
  }

  // A message raised while this thread is writing a record is dropped; another thread's is kept.
  void reentryGuardIsPerThread() {
    // Setting the flag by hand puts this thread in the state of writing a record. It has to be
    // cleared before newRecords(), and the other thread starts with its own flag unset.
    LoggingDetail::writingRecord = true;
    qtMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("same thread"));
    Logger() << "same thread stream";
    std::thread([] {
      qtMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("other thread"));
    }).join();
    LoggingDetail::writingRecord = false;
    const QStringList records = newRecords();
    QCOMPARE(records.size(), 1);
    QVERIFY(records.first().endsWith(QStringLiteral("]: other thread")));
  }

  void installedHandlerCatchesQtMessages() {
    installLogging();
    qWarning("warned %s", "here");
    // Taken out before the checks, so that later Qt messages do not enter the store and upset the
    // counts of other tests.
    qInstallMessageHandler(nullptr);
    const QStringList records = newRecords();
    QCOMPARE(records.size(), 1);
    QVERIFY2(records.first().contains(QStringLiteral("[Qt type=warning category=default]")) &&
                 records.first().endsWith(QStringLiteral("]: warned here")),
             qPrintable(records.first()));
  }

  void diagnosticHelpers() {
    QCOMPARE(logPrefix(u"Network", u"RequestDiagnostic"),
             QStringLiteral("[Network][RequestDiagnostic]: "));
    QCOMPARE(logPrefix(u"Service", u"ToggleConnection", u"Desktop"),
             QStringLiteral("[Service][ToggleConnection][Desktop]: "));
    // The keys are listed out of order on purpose of the comparison: the line must have them
    // sorted at each level, with the added "event" in its place between "alpha" and "requestId".
    const QJsonObject fields{
        {QStringLiteral("zeta"), 1},
        {QStringLiteral("alpha"),
         QJsonObject{{QStringLiteral("b"), true}, {QStringLiteral("a"), QJsonArray{1, "x"}}}},
        {QStringLiteral("requestId"), QStringLiteral("7")}};
    QCOMPARE(
        diagnosticLine(u"Network", u"ApiClient", QStringLiteral("probe_started"), fields),
        QStringLiteral(
            R"([Network][ApiClient]: {"alpha":{"a":[1,"x"],"b":true},"event":"probe_started","requestId":"7","zeta":1})"));
  }
};

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(LogRecordsTest)
#include "tst_logRecords.moc"
