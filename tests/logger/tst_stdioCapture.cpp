#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstdio>

#include "buildConfig.h"
#include "logCapture.h"
#include "logger/encryptedLogStorage.h"
#include "logger/nativeLogCapture.h"
#include "slowdown.h"

// The captured text of a stdout/stderr record: what follows "[<source>]: ".
static QStringList capturedTexts(const QString& source) {
  QStringList texts;
  const QString marker = QStringLiteral("] [%1]: ").arg(source);
  for (const auto& record : LogCapture::readRecords(source)) {
    const qsizetype at = record.message.indexOf(marker);
    texts.append(at < 0 ? QStringLiteral("<session> ") + record.message
                        : record.message.mid(at + marker.size()));
  }
  return texts;
}

// The folder in /proc of this process's thread named `name`; "" when there is none.
static QString threadNamed(const QString& name) {
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.toLatin1())
      return tasks.filePath(tid);
  }
  return {};
}

// How often the thread has been switched out so far (each time it slept or was preempted);
// -1 when unknown.
static qint64 contextSwitches(const QString& thread) {
  QFile status(thread + QStringLiteral("/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  qint64 total = 0;
  int found = 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("voluntary_ctxt_switches:") ||
        line.startsWith("nonvoluntary_ctxt_switches:")) {
      total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
      ++found;
    }
  }
  return found == 2 ? total : -1;
}

class StdioCaptureTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  }

  // One run of a child that starts logging like the program's entry and prints through printf,
  // raw writes, a loaded library and a forked child (whose output goes to the null device, as
  // every child's does), and again while it ends.
  void childRunLandsInTheStore() {
    QProcess child;
    child.start(QStringLiteral(STDIO_CHILD_PATH), {QStringLiteral(PRINT_LIBRARY_PATH)});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // Nothing ever reaches a console.
    QCOMPARE(child.readAllStandardOutput(), QByteArray());
    QCOMPARE(child.readAllStandardError(), QByteArray());

    const QString directory = LogCapture::logDirectory();
    QFile appFile(directory + QStringLiteral("/log.txt.enc"));
    QVERIFY(appFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = appFile.readAll().split('\n');
    QCOMPARE(lines.first() + '\n', QByteArray(encryptedLogHeader));
    const QRegularExpression lineShape(QStringLiteral(
        R"(^\{"data":"[A-Za-z0-9+/]+=*","key_id":"753e8082ca71dc6a","source":"app"\}$)"));
    for (qsizetype i = 1; i + 1 < lines.size(); ++i)
      QVERIFY2(lineShape.match(QString::fromLatin1(lines.at(i))).hasMatch(),
               lines.at(i).constData());
    QVERIFY(lines.last().isEmpty());

    // The first record was written before the application object existed and still comes first.
    QStringList app;
    for (const auto& record : LogCapture::readRecords(QStringLiteral("app")))
      app.append(record.message);
    QVERIFY(app.size() >= 3);
    QVERIFY2(app.at(0).endsWith(QStringLiteral("]: [Main] Starting application")),
             qPrintable(app.at(0)));
    QVERIFY(app.at(1).endsWith(QStringLiteral("]: [Main] QApplication created")));
    QVERIFY(app.at(2).endsWith(QStringLiteral("]: [Logging]: native encrypted capture ready=1")));
    // Written while the process ended, behind a lock another writer held.
    QVERIFY2(app.last().endsWith(QStringLiteral("]: [Main] record behind a busy lock")),
             qPrintable(app.last()));

    const QStringList out = capturedTexts(QStringLiteral("stdout"));
    const QStringList expected = {
        QStringLiteral("<session> "),  // checked below
        QStringLiteral("printf line"),
        QStringLiteral("partial-joined"),
        QStringLiteral("a"),
        QStringLiteral("bc"),
        QString(),
        QString(),
        QStringLiteral("<longest line>"),  // checked below
        QStringLiteral("[Logging]: oversized or unavailable native record omitted"),
        QStringLiteral("after oversized"),
        QStringLiteral("library line"),
        QStringLiteral("last line before quit"),
        QStringLiteral("teardown output"),
        QStringLiteral("last words without a line feed"),
    };
    QCOMPARE(out.size(), expected.size());
    QVERIFY(
        QRegularExpression(
            QStringLiteral(
                R"(^<session> \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z pid=\d+\] \[StdioSession\]: app=Tavlo VPN version=1\.6\.2$)"))
            .match(out.first())
            .hasMatch());
    for (qsizetype i = 1; i < expected.size(); ++i) {
      if (i != 7) QCOMPARE(out.at(i), expected.at(i));
    }
    // A line of exactly 65536 bytes is captured whole (not replaced by the oversized notice); with
    // its record prefix it is then longer than a stored record may be, so the store cuts it.
    QVERIFY(out.at(7).startsWith(QString(4096, u'L')));
    QVERIFY(out.at(7).endsWith(QString(64, u'L') + QStringLiteral(" [record truncated]")));
    QVERIFY(!out.contains(QStringLiteral("forked child line")));

    const QStringList err = capturedTexts(QStringLiteral("stderr"));
    QCOMPARE(err.size(), 2);
    QVERIFY(err.at(0).contains(QStringLiteral("[StdioSession]: app=Tavlo VPN version=1.6.2")));
    QCOMPARE(err.at(1), QStringLiteral("stderr line"));
  }

  // The reader writes a last line that has no line feed when the write side closes.
  void lastLineIsWrittenAtEndOfInput() {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    QVERIFY(fd > 2);
    FILE* stream = ::fdopen(fd, "w");
    QVERIFY(stream);
    // Captures live as long as the process, like the program's own.
    static Capture* capture = nullptr;
    capture = startStdStreamCapture(stream, fd, "stderr");
    QVERIFY(capture);
    QCOMPARE(::write(fd, "first\nunfinished", 16), 16);
    std::fclose(stream);
    ::close(capture->writeFd);
    QTRY_VERIFY_WITH_TIMEOUT(!capture->running.load(), 2000);
    const QStringList err = capturedTexts(QStringLiteral("stderr"));
    QVERIFY(err.size() >= 2);
    QCOMPARE(err.mid(err.size() - 2),
             (QStringList{QStringLiteral("first"), QStringLiteral("unfinished")}));
  }

  // Children start with descriptors 1 and 2 open on the null device (never on the capture's
  // pipes), whether the program, Qt (opening a link in the browser) or a plain fork starts them.
  void childrenStartWithOpenStandardStreams() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
      QSKIP("opening a link through Qt needs a display (the test command runs under Xvfb)");
    QTemporaryDir probes;
    QVERIFY(probes.isValid());
    const QStringList names = {"start-helper", "xdg-open", "forked-exec"};
    for (const QString& name : names)
      QVERIFY(QFile::link(QStringLiteral(STREAM_PROBE_PATH), probes.filePath(name)));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TAVLO_TEST_PROBE_DIR", probes.path());
    env.insert("PATH", probes.path() + u':' + env.value("PATH"));
    env.insert("QT_QPA_PLATFORM", "xcb");

    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(STDIO_CHILD_PATH), {QStringLiteral("--children"), probes.path()});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitCode(), 0);
    for (const QString& name : names) {
      const QString record = probes.filePath(name + QStringLiteral(".record"));
      QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(record).size() > 0, qPrintable(name), 10000);
      QFile file(record);
      QVERIFY(file.open(QIODevice::ReadOnly));
      QCOMPARE(file.readAll(), QByteArray("1=/dev/null 2=/dev/null\n"));
    }
  }

  // A process that dies (Qt's fatal message, an uncaught exception, an abort, a crash, a
  // sanitizer's report) leaves its last words in the sealed log and, outside a production build, on
  // the standard error it was started with; words written earlier in the run come along. A crash
  // ends by its signal (the sanitizer's reports with the sanitizer's status). The reader of
  // standard error may be the thread that dies: what it would have read then is sealed all the
  // same.
  void fatalEndingsLeaveTheirLastWords_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<int>("endingSignal");  // 0: ends with a status that is not 0
    QTest::newRow("Qt fatal message")
        << "qfatal" << QStringList{"tavlo: fatal: ", "fatal words from Qt", "tavlo: fatal SIGABRT"}
        << int(SIGABRT);
    QTest::newRow("uncaught exception")
        << "terminate" << QStringList{"uncaught words", "tavlo: fatal SIGABRT"} << int(SIGABRT);
    QTest::newRow("abort after a message")
        << "abort" << QStringList{"last words before abort", "tavlo: fatal SIGABRT"}
        << int(SIGABRT);
#if defined(__SANITIZE_ADDRESS__)
    QTest::newRow("sanitizer report")
        << "use-after-free" << QStringList{"heap-use-after-free"} << 0;
    // The sanitizer's stack walk passes an address with no code: the report ends whole.
    QTest::newRow("call to an address with no code")
        << "wild-call" << QStringList{"AddressSanitizer: SEGV", "SUMMARY: AddressSanitizer: SEGV"}
        << 0;
    QTest::newRow("leak at exit") << "leak"
                                  << QStringList{"LeakSanitizer: detected memory leaks",
                                                 "Direct leak of 4096 byte(s)",
                                                 "SUMMARY: AddressSanitizer"}
                                  << 0;
    QTest::newRow("the standard-error reader faults")
        << "reader-fault"
        << QStringList{"AddressSanitizer: SEGV", "SUMMARY: AddressSanitizer: SEGV"} << 0;
#else
    QTest::newRow("crash") << "crash" << QStringList{"tavlo: fatal SIGSEGV"} << int(SIGSEGV);
    // The stack walk faults at an address with no code: the stack ends with that address.
    QTest::newRow("call to an address with no code")
        << "wild-call" << QStringList{"tavlo: fatal SIGSEGV", "[0x10]"} << int(SIGSEGV);
    QTest::newRow("the standard-error reader faults")
        << "reader-fault"
        << QStringList{"tavlo: fatal SIGSEGV in thread", "(stderr capture)",
                       "tavlo: stack: ", "libc.so.6("}
        << int(SIGSEGV);
    // Its pipe full as it faults: a line written into it would wait there forever. Not under
    // the sanitizer, whose own report goes into that pipe.
    QTest::newRow("the standard-error reader faults with its pipe full")
        << "reader-fault-full"
        << QStringList{"tavlo: fatal SIGSEGV in thread", "(stderr capture)",
                       "tavlo: stack: ", "libc.so.6("}
        << int(SIGSEGV);
#endif
  }

  void fatalEndingsLeaveTheirLastWords() {
    QFETCH(QString, kind);
    QFETCH(QStringList, words);
    QFETCH(int, endingSignal);
    QDir(LogCapture::logDirectory()).removeRecursively();
    QProcess child;
    child.start(QStringLiteral(STDIO_CHILD_PATH), {QStringLiteral("--fatal"), kind});
    QVERIFY(child.waitForFinished(60000));
    if (endingSignal != 0) {
      QCOMPARE(child.exitStatus(), QProcess::CrashExit);
      QCOMPARE(child.exitCode(), endingSignal);
    }
    QVERIFY2(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0,
             "the child ended normally");
    QCOMPARE(child.readAllStandardOutput(), QByteArray());
    const QString terminal = QString::fromUtf8(child.readAllStandardError());
    const QString sealed = capturedTexts(QStringLiteral("stderr")).join(u'\n');
    // A leak is found after the exit handlers, when nothing can be sealed any more: its report
    // goes to the terminal alone, after the run's records were sealed.
    const bool atTheVeryEnd = kind == u"leak";
    const QString earlier = QStringLiteral("earlier words");
    for (const QString& word : words + QStringList{earlier}) {
      if (!atTheVeryEnd || word == earlier)
        QVERIFY2(sealed.contains(word),
                 qPrintable(word + QStringLiteral(" not sealed in:\n") + sealed));
      if (BuildConfig::kFatalToTerminal && !(atTheVeryEnd && word == earlier))
        QVERIFY2(terminal.contains(word),
                 qPrintable(word + QStringLiteral(" not on the terminal:\n") + terminal));
    }
    if (!BuildConfig::kFatalToTerminal) QCOMPARE(terminal, QString());
  }

  // The crash's line is sealed, and on the terminal, before its stack is walked (a walk can fault
  // or wait where the crash left the process), and the frames' addresses before the frames are
  // named (naming takes the loader's lock, which a thread inside dlopen() holds as long as a
  // library's constructor runs). Each row holds one of those up until the test has seen what
  // comes before it; then the rest comes, and the child ends by its abort.
  void whatComesWhileTheStackIsHeldUp_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("arguments");  // after the FIFO that lets the hold go
    QTest::addColumn<QStringList>("before");     // sealed, and on the terminal, while held
    QTest::addColumn<QString>("held");           // neither, until the hold goes
    QTest::newRow("the stack walk held")
        << "abort-walk-held" << QStringList{} << QStringList{"tavlo: fatal SIGABRT in thread"}
        << "tavlo: stack: ";
    QTest::newRow("the loader's lock held")
        << "abort-loader-held" << QStringList{QStringLiteral(LOADER_HOLD_PATH)}
        << QStringList{"tavlo: fatal SIGABRT in thread",
                       "tavlo: stack: 0x[0-9a-f]+ .*libc\\.so\\.6\\+0x"}
        << "libc.so.6(abort+0x";
  }
  void whatComesWhileTheStackIsHeldUp() {
    QFETCH(QString, kind);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, before);
    QFETCH(QString, held);
    QDir(LogCapture::logDirectory()).removeRecursively();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray fifo = QFile::encodeName(folder.filePath(QStringLiteral("hold")));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    QProcess child;
    child.start(
        QStringLiteral(STDIO_CHILD_PATH),
        QStringList{QStringLiteral("--fatal"), kind, folder.filePath(QStringLiteral("hold"))} +
            arguments);
    // Opened for writing (when the hold waits for it) and closed: it lets the hold go.
    const auto release = [&fifo] {
      const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    auto released = qScopeGuard([&] {
      release();
      child.waitForFinished(60000);
    });
    QString terminal;
    const auto sealed = [] { return capturedTexts(QStringLiteral("stderr")).join(u'\n'); };
    // Sealed, and then (the ending hands the terminal what is sealed) on the terminal.
    const auto said = [&](const QString& pattern) {
      const QRegularExpression text(pattern);
      terminal += QString::fromUtf8(child.readAllStandardError());
      return text.match(sealed()).hasMatch() &&
             (!BuildConfig::kFatalToTerminal || text.match(terminal).hasMatch());
    };
    const auto allSaid = [&] { return std::all_of(before.cbegin(), before.cend(), said); };
    QTRY_VERIFY2_WITH_TIMEOUT(
        allSaid(),
        qPrintable(QStringLiteral("not all of \"%1\" came while held; sealed:\n%2\nterminal:\n%3")
                       .arg(before.join(QStringLiteral("\", \"")), sealed(), terminal)),
        60000 * TestEnvironment::kSlowdown);
    QVERIFY2(!sealed().contains(held) && !terminal.contains(held),
             qPrintable(held + QStringLiteral(" came while held")));
    QCOMPARE(child.state(), QProcess::Running);

    QVERIFY2(release(), "the hold did not wait for the test");
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), int(SIGABRT));
    terminal += QString::fromUtf8(child.readAllStandardError());
    // Then the whole stack, named.
    for (const QString& word : {held, QStringLiteral("libc.so.6(abort+0x")}) {
      QVERIFY2(sealed().contains(word),
               qPrintable(word + QStringLiteral(" not sealed in:\n") + sealed()));
      if (BuildConfig::kFatalToTerminal)
        QVERIFY2(terminal.contains(word),
                 qPrintable(word + QStringLiteral(" not on the terminal:\n") + terminal));
    }
  }

  // When no descriptor can be opened, capture fails but descriptors 1 and 2 stay open, so a file
  // opened afterwards never becomes the program's standard output.
  void failedCaptureKeepsDescriptorsOpen() {
    QProcess child;
    child.start(QStringLiteral(STDIO_CHILD_PATH), {QStringLiteral("--no-descriptors")});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitCode(), 0);
  }

  // A reader sleeps until something is written or a drain wakes it: it looked at its pipe every
  // 20 ms, so a program at rest never slept. A line is a record as soon as its line feed comes; a
  // line still waiting for one is written when a drain asks for it.
  void readerSleepsUntilWrittenOrDrained() {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    QVERIFY(fd > 2);
    FILE* stream = ::fdopen(fd, "w");
    QVERIFY(stream);
    static Capture* capture = nullptr;
    capture = startStdStreamCapture(stream, fd, "stdout");
    QVERIFY(capture);
    QString reader;
    QTRY_VERIFY_WITH_TIMEOUT(!(reader = threadNamed("stdout capture")).isEmpty(), 5000);
    // Settled in its first wait, then a second with nothing to do.
    QTest::qWait(200);
    const qint64 before = contextSwitches(reader);
    QTest::qWait(1000);
    const qint64 atRest = contextSwitches(reader) - before;
    QVERIFY(before >= 0);
    QVERIFY2(atRest <= 2, qPrintable(QStringLiteral("%1 wake-ups in 1 s at rest").arg(atRest)));

    QCOMPARE(::write(fd, "whole line\nwaiting", 18), 18);
    QTRY_VERIFY_WITH_TIMEOUT(capturedTexts(QStringLiteral("stdout")).contains("whole line"), 5000);
    QVERIFY(!capturedTexts(QStringLiteral("stdout")).contains("waiting"));
    capture->writePartialLine.store(true);
    const std::uint64_t target = requestCaptureDrain(capture);
    waitForCaptureDrain(capture, target,
                        std::chrono::steady_clock::now() + std::chrono::seconds(10));
    QVERIFY(capture->drainSeen.load() >= target);
    QCOMPARE(capturedTexts(QStringLiteral("stdout")).last(), QStringLiteral("waiting"));
  }
};

QTEST_GUILESS_MAIN(StdioCaptureTest)
#include "tst_stdioCapture.moc"
