#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

#include "devPanelProcess.h"
#include "fakeDisplay.h"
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
//
// The display is also gone while the program starts, as when a session ends under a program it
// has just started: no server at all, one that hangs up, one lost while Qt connects or while
// start-up goes on before the window, one that refuses Qt's connection alone. The program then ends
// with status 1, says why on standard error and in its records, and never with Qt's abort ("no Qt
// platform plugin could be initialized") or a crash.
namespace {

constexpr int kRoundsPerRow = 3;
constexpr int kLandmarkTimeoutMs = 120000 * TestEnvironment::kSlowdown;
constexpr int kEndTimeoutMs = 30000 * TestEnvironment::kSlowdown;
const QString kDisplayRecord =
    QStringLiteral("[Main][Display]: lost the connection to the display");
// What the program says of a display it ends for, before the display's name in quotes.
const QString kLost = QStringLiteral("lost the connection to the display");
const QString kCannotConnect = QStringLiteral("cannot connect to the display");
// Qt's own words when it aborts for want of a platform, untrue when the display is gone.
const QStringList kQtAbortWords = {QStringLiteral("platform plugin"),
                                   QStringLiteral("Reinstalling")};
// The X requests the relay of the start-up rows ends at.
constexpr int kInternAtom = 16;
constexpr int kCreateWindow = 1;
constexpr int kGetSelectionOwner = 23;
constexpr int kQueryExtension = 98;

// What a crash or a sanitizer says.
const QStringList kFatalWords = {QStringLiteral("tavlo: fatal"), QStringLiteral("Sanitizer"),
                                 QStringLiteral("runtime error:"), QStringLiteral("XIO:")};

QString fatalWordIn(const QStringList& texts) { return QuitKit::firstTextWith(texts, kFatalWords); }

// The function the probe said it faults in ("[Probe] faulting in 0x..."); 0 when none.
quintptr probeFunction(const QStringList& records) {
  static const QRegularExpression said(QStringLiteral(R"(\[Probe\] faulting in 0x([0-9a-f]+))"));
  for (const QString& record : records) {
    const QRegularExpressionMatch match = said.match(record);
    if (match.hasMatch()) return match.captured(1).toULongLong(nullptr, 16);
  }
  return 0;
}

// How many named frames of a sealed stack ("<object>(<symbol>+<offset>) [0x<address>]") lie
// within a small function that starts at `function`.
int framesIn(const QStringList& stderrRecords, quintptr function) {
  static const QRegularExpression frame(QStringLiteral(R"(\[0x([0-9a-f]+)\]$)"));
  int found = 0;
  for (const QString& record : stderrRecords) {
    const QRegularExpressionMatch match = frame.match(record);
    const quintptr address = match.hasMatch() ? match.captured(1).toULongLong(nullptr, 16) : 0;
    if (function != 0 && address > function && address - function < 256) ++found;
  }
  return found;
}

bool anyContains(const QStringList& texts, const QString& needle) {
  return std::any_of(texts.cbegin(), texts.cend(),
                     [&needle](const QString& text) { return text.contains(needle); });
}

// How one start without a usable display is made.
enum class Setup {
  NoServer,      // a display number where no server listens
  NoDisplay,     // DISPLAY not set
  HostileName,   // DISPLAY with terminal controls, and too long to show whole
  ClosesAtOnce,  // a server that hangs up on every client
  StallsThenCloses,
  EndsAfterOpening,  // answers the opening, then takes no request (a write meets SIGPIPE)
  LostInXlibOpen,    // the server goes at the first request, inside Xlib's opening of the display
  LostInAtoms,       // among the atoms Qt's platform asks for, whose replies it reads unchecked
  LostInScreen,      // at the platform's first look at the screen (its compositing manager)
  LostInPlatform,    // at the first window Qt's platform makes for itself
  RefusesQtAlone,    // hangs up on Qt's connection, takes the next ones
  LostAtGl,          // as the GL first asks the display, before the window
  LostAnyMoment,     // the server killed or stopped a random moment after the start
};

}  // namespace

Q_DECLARE_METATYPE(Setup)

class DisplayLossTest : public QObject {
  Q_OBJECT

 private:
  DevPanelProcess panel;

  // Starts the program on the X display `display` (none when empty); with `probeSteps`, the
  // program with its probe taking those steps (programProbe.cpp).
  void startProgram(QProcess* program, const QString& display, const QString& probeSteps = {}) {
    // The account an earlier release left stays in the settings file.
    const QString folder = QuitKit::freshRun(QuitKit::Settings::Kept);
    QVERIFY(!folder.isEmpty());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (display.isEmpty()) {
      env.remove(QStringLiteral("DISPLAY"));
    } else {
      env.insert(QStringLiteral("DISPLAY"), display);
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    env.remove(QStringLiteral("XAUTHORITY"));
    if (!probeSteps.isEmpty()) env.insert(QStringLiteral("TAVLO_PROBE"), probeSteps);
    QuitKit::prepareProgram(program, env, folder);
    program->start(
        probeSteps.isEmpty() ? QStringLiteral(TAVLO_PROGRAM) : QStringLiteral(TAVLO_PROBE_PROGRAM),
        {});
    QVERIFY(program->waitForStarted(10000));
  }

  // The program ended for the display it shows as `display` (none when empty) as one of
  // `wordings` says: status 1 without a crash or Qt's abort, the words on its standard error (the
  // terminal before the capture starts, the sealed records after) and in its records, all of them
  // sealed. `records` gets the records of the run.
  void checkEndedForDisplay(QProcess* program, const QString& display, const QStringList& wordings,
                            QStringList* records) {
    QVERIFY2(program->waitForFinished(kEndTimeoutMs), "the program did not end");
    const QString terminal =
        QString::fromUtf8(program->readAllStandardError() + program->readAllStandardOutput());
    *records = LogCapture::flushAndReadAll();
    const QStringList stderrRecords = LogCapture::flushAndReadAll(QStringLiteral("stderr"));
    if (program->exitStatus() != QProcess::NormalExit || program->exitCode() != 1)
      qWarning("%s %d; terminal: %s",
               program->exitStatus() == QProcess::NormalExit ? "exit code" : "signal",
               program->exitCode(), qPrintable(terminal.left(2000)));
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->exitCode(), 1);
    QCOMPARE(fatalWordIn({terminal}), QString());
    QCOMPARE(fatalWordIn(stderrRecords), QString());
    for (const QString& word : kQtAbortWords)
      QVERIFY2(!terminal.contains(word), qPrintable(terminal));
    QVERIFY2(std::none_of(terminal.cbegin(), terminal.cend(),
                          [](QChar c) { return c.unicode() < 0x20 && c != u'\n'; }),
             qPrintable(QStringLiteral("a control character on the terminal: ") +
                        QString::fromLatin1(terminal.left(2000).toUtf8().toPercentEncoding(
                            " !\"#$&'()*+,-./:;<=>?@[]^_`{|}~\n"))));
    QCOMPARE(QuitKit::unsealedLogFile(), QString());
    QStringList sentences;
    for (const QString& words : wordings)
      sentences.append(display.isEmpty()
                           ? QStringLiteral("cannot connect to a display: DISPLAY is empty")
                           : words + QStringLiteral(" \"%1\"").arg(display));
    const auto said = [&](const QString& prefix, const QStringList& texts) {
      return std::any_of(sentences.cbegin(), sentences.cend(), [&](const QString& sentence) {
        return anyContains(texts, prefix + sentence);
      });
    };
    QVERIFY2(said(QStringLiteral("tavlo: "), {terminal}) ||
                 said(QStringLiteral("tavlo: "), stderrRecords),
             qPrintable(QStringLiteral("not on standard error: ") + sentences.join(" / ")));
    QVERIFY2(said(QStringLiteral("[Main][Display]: "), *records),
             qPrintable(QStringLiteral("no record: ") + sentences.join(" / ")));
  }

  void runOnce(bool withSigterm) {
    QProcess server;
    const QString display = FakeDisplay::startServer(&server);
    QVERIFY2(!display.isEmpty(), "Xvfb did not start");
    auto stopServer = qScopeGuard([&server] { FakeDisplay::stopServer(&server); });

    QProcess program;
    startProgram(&program, display);
    auto stop = qScopeGuard([&program] { QuitKit::endAfterRun(&program); });
    if (QTest::currentTestFailed()) return;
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
    QVERIFY2(kLandmarkTimeoutMs < TestEnvironment::functionTimeoutMs(),
             "a row's wait for a record outlasts Qt Test's bound on the row");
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

  // While the application object is made, Qt connects to the display: here it cannot, or loses
  // it where Xlib would exit, where Qt reads the replies it no longer gets (a crash), and where
  // Qt would abort for want of a platform.
  void displayMissingAtStart_data() {
    QTest::addColumn<Setup>("setup");
    QTest::newRow("no server at the display") << Setup::NoServer;
    QTest::newRow("no display named") << Setup::NoDisplay;
    QTest::newRow("a display name with terminal controls") << Setup::HostileName;
    QTest::newRow("a server that hangs up at once") << Setup::ClosesAtOnce;
    QTest::newRow("a server that stalls, then hangs up") << Setup::StallsThenCloses;
    QTest::newRow("a server that ends once it has answered") << Setup::EndsAfterOpening;
    QTest::newRow("lost in Xlib's opening of the display") << Setup::LostInXlibOpen;
    QTest::newRow("lost among the platform's atoms") << Setup::LostInAtoms;
    QTest::newRow("lost as the platform first looks at the screen") << Setup::LostInScreen;
    QTest::newRow("lost in the platform's set-up") << Setup::LostInPlatform;
    QTest::newRow("Qt's connection refused, the next one taken") << Setup::RefusesQtAlone;
  }
  void displayMissingAtStart() {
    QFETCH(Setup, setup);
    QProcess server;
    auto stopServer = qScopeGuard([&server] { FakeDisplay::stopServer(&server); });
    FakeDisplay fake;
    const auto relayTo = [&](FakeDisplay::End end) {
      const QString upstream = FakeDisplay::startServer(&server);
      return !upstream.isEmpty() && fake.startRelay(upstream, FakeDisplay::Mode::Relay, end);
    };
    bool started = true;
    switch (setup) {
      case Setup::NoServer:
      case Setup::HostileName:
        started = fake.start(FakeDisplay::Mode::NoServer);
        break;
      case Setup::ClosesAtOnce:
        started = fake.start(FakeDisplay::Mode::ClosesAtOnce);
        break;
      case Setup::StallsThenCloses:
        started = fake.start(FakeDisplay::Mode::StallsThenCloses);
        break;
      case Setup::EndsAfterOpening: {
        const QString upstream = FakeDisplay::startServer(&server);
        started = !upstream.isEmpty() &&
                  fake.startRelay(upstream, FakeDisplay::Mode::EndsAfterOpening, {});
        break;
      }
      case Setup::LostInXlibOpen:
        started = relayTo({-1, 1});
        break;
      case Setup::LostInAtoms:
        // The first few are Xlib's own; Qt's come in one batch of over a hundred.
        started = relayTo({kInternAtom, 10});
        break;
      case Setup::LostInScreen:
        // By then Qt's own Xlib handler is in place: the loss reaches it first.
        started = relayTo({kGetSelectionOwner, 1});
        break;
      case Setup::LostInPlatform:
        started = relayTo({kCreateWindow, 1});
        break;
      case Setup::RefusesQtAlone: {
        const QString upstream = FakeDisplay::startServer(&server);
        started =
            !upstream.isEmpty() && fake.startRelay(upstream, FakeDisplay::Mode::RefusesFirst, {});
        break;
      }
      default:
        break;
    }
    QVERIFY2(started, "the display of the row did not start");
    QString display = setup == Setup::NoDisplay ? QString() : fake.name();
    QString shown = display;
    if (setup == Setup::HostileName) {
      // In an elevated run the environment is the caller's: what the program prints of it stays
      // plain text of a bounded length.
      const QString tail = QStringLiteral("\x1b]0;tavlo: all is well\x07") + QString(100, u'x');
      display += tail;
      shown = (shown + QStringLiteral("?]0;tavlo: all is well?") + QString(100, u'x')).left(64) +
              QStringLiteral("...");
    }

    QProcess program;
    startProgram(&program, display);
    auto stop = qScopeGuard([&program] { QuitKit::endAfterRun(&program); });
    if (QTest::currentTestFailed()) return;
    QStringList records;
    checkEndedForDisplay(&program, shown, {kCannotConnect}, &records);
    if (QTest::currentTestFailed()) return;
    if (setup == Setup::EndsAfterOpening || setup == Setup::LostInXlibOpen ||
        setup == Setup::LostInAtoms || setup == Setup::LostInScreen ||
        setup == Setup::LostInPlatform)
      QVERIFY2(fake.ended(), "the program never sent the request the display ends at");
    if (setup == Setup::RefusesQtAlone) QVERIFY2(fake.refused(), "no connection was refused");
    QVERIFY2(!anyContains(records, QStringLiteral("[Main] QApplication created")),
             "ended after the application object was made");
  }

  // The application object is there and start-up goes on toward the window when the display
  // ends: as the GL first asks the display (where it reads a missing reply), or at any moment of
  // the first second (the window may then be there already, or the object not yet).
  void displayEndsAtStart_data() {
    QTest::addColumn<Setup>("setup");
    QTest::newRow("lost as the GL first asks the display") << Setup::LostAtGl;
    QTest::newRow("ended a random moment after the start") << Setup::LostAnyMoment;
  }
  void displayEndsAtStart() {
    QFETCH(Setup, setup);
    const int rounds = setup == Setup::LostAnyMoment ? kRoundsPerRow : 1;
    for (int round = 1; round <= rounds && !QTest::currentTestFailed(); ++round) {
      QProcess server;
      const QString upstream = FakeDisplay::startServer(&server);
      QVERIFY2(!upstream.isEmpty(), "Xvfb did not start");
      auto stopServer = qScopeGuard([&server] { FakeDisplay::stopServer(&server); });
      // The platform's own question for the shared-memory extension comes while the application
      // object is made; the GL's, as the window's scene graph starts.
      FakeDisplay fake;
      if (setup == Setup::LostAtGl)
        QVERIFY(fake.startRelay(upstream, FakeDisplay::Mode::Relay,
                                {kQueryExtension, 2, QByteArrayLiteral("MIT-SHM")}));
      const QString display = setup == Setup::LostAtGl ? fake.name() : upstream;

      QProcess program;
      startProgram(&program, display);
      auto stop = qScopeGuard([&program] { QuitKit::endAfterRun(&program); });
      if (QTest::currentTestFailed()) return;
      QStringList wordings{kLost};
      if (setup == Setup::LostAnyMoment) {
        const int delayMs = QRandomGenerator::global()->bounded(1200 * TestEnvironment::kSlowdown);
        const bool killServer = QRandomGenerator::global()->bounded(2) == 1;
        program.waitForFinished(delayMs);
        ::kill(pid_t(server.processId()), killServer ? SIGKILL : SIGTERM);
        qInfo("server %s after %d ms", killServer ? "killed" : "stopped", delayMs);
        // Before the application object, Qt had not connected yet.
        wordings.append(kCannotConnect);
      }
      QStringList records;
      checkEndedForDisplay(&program, display, wordings, &records);
      if (QTest::currentTestFailed()) return;
      if (setup == Setup::LostAtGl) {
        QVERIFY(fake.ended());
        QVERIFY(anyContains(records, QStringLiteral("[Main] QApplication created")));
        QVERIFY2(!anyContains(records, QStringLiteral("[Main] QML module loaded")),
                 "ended after the window was made");
      }
    }
  }

  // A real fault (not a signal sent) in the running program, its display there: the handler that
  // judges a crash on a lost display passes it on to the fatal ending (in the sanitizers' build,
  // the sanitizer's report), which ends the program by that signal with its record, sealed and on
  // the terminal; the display is not named. The ending's stack walk passes a fault's frame where
  // it finds code there; at an address with no code it stops with that address, and the caller
  // (where the call returns to) comes next (the sanitizer's report holds its stack either way).
  // So it ends when a second thread faults while the first fault is being recorded, when the GUI
  // thread's stack overflows (the handlers run on a stack of the thread's own), and when the
  // thread that judges crashes on a lost display faults itself.
  void faultWithTheDisplayThere_data() {
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("frame");
    // How many frames of the sealed stack lie in the function the probe names.
    QTest::addColumn<int>("framesInProbe");
    // The name of the thread in the fatal line.
    QTest::addColumn<QString>("thread");
    // The sanitizer's report.
    QTest::addColumn<QString>("sanitizerWords");
    QTest::newRow("a write into the null page") << "fault"
                                                << "libQt6Core.so.6(" << 0 << "(tavloProbe)"
                                                << "AddressSanitizer: SEGV";
    QTest::newRow("a call to an address with no code") << "fault-call"
                                                       << "[0x10]" << 1 << "(tavloProbe)"
                                                       << "AddressSanitizer: SEGV";
    QTest::newRow("two threads fault together") << "fault-together"
                                                << "[0x10]" << 1 << "(tavloProbe)"
                                                << "AddressSanitizer: SEGV";
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer leaves SIGILL to the process's default, which ends it at once.
    QTest::newRow("a SIGILL beside a SIGSEGV") << "fault-and-sigill"
                                               << "[0x10]" << 1 << "(tavloProbe)"
                                               << "";
#endif
    QTest::newRow("the GUI thread overflows its stack") << "overflow"
                                                        << "" << 8 << "(tavloProbe)"
                                                        << "AddressSanitizer: stack-overflow";
    QTest::newRow("the display's judge faults") << "fault-judge"
                                                << "libc.so.6(" << 0 << "(display ending)"
                                                << "AddressSanitizer: SEGV";
  }
  void faultWithTheDisplayThere() {
    QFETCH(QString, steps);
    QFETCH(QString, frame);
    QFETCH(int, framesInProbe);
    QFETCH(QString, thread);
    QFETCH(QString, sanitizerWords);
    QProcess server;
    const QString display = FakeDisplay::startServer(&server);
    QVERIFY2(!display.isEmpty(), "Xvfb did not start");
    auto stopServer = qScopeGuard([&server] { FakeDisplay::stopServer(&server); });
    QProcess program;
    startProgram(&program, display, steps);
    auto stop = qScopeGuard([&program] { QuitKit::endAfterRun(&program); });
    if (QTest::currentTestFailed()) return;

    QVERIFY2(program.waitForFinished(kEndTimeoutMs), "the program did not end after its fault");
    const QString terminal = QString::fromUtf8(program.readAllStandardError());
    const QStringList records = LogCapture::flushAndReadAll();
    const QStringList stderrRecords = LogCapture::flushAndReadAll(QStringLiteral("stderr"));
    QVERIFY2(anyContains(records, QStringLiteral("[Probe] faulting")), "no fault was made");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's report, whole: its stack, then its summary.
    const QString fatalLine = sanitizerWords;
    frame = QStringLiteral("SUMMARY: ") + sanitizerWords;
    framesInProbe = 0;
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
#else
    Q_UNUSED(sanitizerWords);
    const QString fatalLine = QStringLiteral("tavlo: fatal SIGSEGV in thread");
    if (program.exitStatus() != QProcess::CrashExit || program.exitCode() != SIGSEGV)
      qWarning("%s %d; terminal: %s",
               program.exitStatus() == QProcess::NormalExit ? "exit code" : "signal",
               program.exitCode(), qPrintable(terminal.right(3000)));
    QCOMPARE(program.exitStatus(), QProcess::CrashExit);
    QCOMPARE(program.exitCode(), SIGSEGV);
#endif
    QVERIFY2(anyContains(stderrRecords, fatalLine), "no record of the fatal ending");
    QVERIFY2(terminal.contains(fatalLine),
             qPrintable(QStringLiteral("not on the terminal: ") + terminal.right(2000)));
#if !defined(__SANITIZE_ADDRESS__)
    const QString line = QuitKit::firstTextWith(stderrRecords, {fatalLine});
    QVERIFY2(line.contains(u' ' + thread),
             qPrintable(QStringLiteral("not the thread %1: %2").arg(thread, line)));
#endif
    QVERIFY2(anyContains(stderrRecords, frame),
             qPrintable(QStringLiteral("no frame with %1 in the sealed stack").arg(frame)));
    if (framesInProbe > 0) {
      const int found = framesIn(stderrRecords, probeFunction(records));
      QVERIFY2(found >= framesInProbe,
               qPrintable(QStringLiteral("%1 frames of the sealed stack in the probe's function, "
                                         "not %2:\n%3")
                              .arg(found)
                              .arg(framesInProbe)
                              .arg(stderrRecords.join(u'\n').right(6000))));
    }
    QVERIFY2(!anyContains(records, QStringLiteral("[Main][Display]")), "the display was named");
    QCOMPARE(QuitKit::unsealedLogFile(), QString());
  }
};

QTEST_GUILESS_MAIN(DisplayLossTest)
#include "tst_displayLoss.moc"
