#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include "buildConfig.h"
#include "logCapture.h"
#include "testEnvironment.h"

namespace {

QString programPath() { return TestEnvironment::buildDir() + QStringLiteral("/src/main/tavlo"); }

QString instanceSocketPath() {
  return QStringLiteral("/tmp/com.tavlo.app-single-instance-") + QString::number(::getuid()) +
         QString::fromUtf8(BuildConfig::kInstanceSuffix);
}

QString lockFilePath(const char* suffix) { return instanceSocketPath() + QLatin1String(suffix); }

QString peerProgram() {
  return TestEnvironment::buildDir() + QStringLiteral("/tests/main/handoffPeer");
}

void removeFile(const QString& path) { ::unlink(QFile::encodeName(path).constData()); }

// Regular, 0600 and the user's.
QString lockFileProblem(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
    return path + QStringLiteral(" missing");
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::getuid()) {
    return path + QStringLiteral(" mode %1 uid %2").arg(st.st_mode, 0, 8).arg(st.st_uid);
  }
  return QString();
}

bool instanceListening() {
  QLocalSocket socket;
  socket.connectToServer(instanceSocketPath(), QIODevice::WriteOnly);
  return socket.waitForConnected(200);
}

// The start-up lines of one run, in the order they must appear.
const QStringList kStartupLines = {
    "[Main] Starting application",
    "[Main] QApplication created",
    "[Main][Session]: app=Tavlo VPN version=1.6.2 versionCode=900 revision=",
    "[Main] Creating QML engine",
    "[Main] Creating service",
    "[Main] Service created",
    "[Main] Setting context properties",
    "[Main] Context properties set",
    "[Main] Loading QML module 'appclient'",
};

// Index of the first message at or after `from` that contains `needle`, or -1.
int findFrom(const QStringList& messages, const QString& needle, int from) {
  for (int i = qMax(0, from); i < messages.size(); ++i) {
    if (messages.at(i).contains(needle)) {
      return i;
    }
  }
  return -1;
}

bool containsInOrder(const QStringList& messages, const QStringList& needles, QString* missing) {
  int at = 0;
  for (const QString& needle : needles) {
    const int found = findFrom(messages, needle, at);
    if (found < 0) {
      *missing = needle;
      return false;
    }
    at = found + 1;
  }
  return true;
}

}  // namespace

class EntryTest : public QObject {
  Q_OBJECT

 private:
  QList<QProcess*> processes;

  // Offscreen, and without a session bus: nothing here needs the secret service, and an
  // autolaunched bus under Xvfb only slows the start down.
  static QProcessEnvironment programEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + qEnvironmentVariable("TAVLO_TEST_TMP") +
                   QStringLiteral("/no-session-bus"));
    return env;
  }

  // For a run whose exit the leak checker judges: with whole allocation stacks, what Qt's
  // software renderer keeps at exit (the offscreen program's) is told from a leak by frames deep
  // inside Qt (tests/sanitizers/lsan.supp). Slower, so only where the exit matters.
  static QProcessEnvironment leakCheckedEnvironment() {
    QProcessEnvironment env = programEnvironment();
#if defined(__SANITIZE_ADDRESS__)
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) +
                   QStringLiteral(":fast_unwind_on_malloc=0"));
#endif
    return env;
  }

  QProcess* start(const QStringList& arguments,
                  const QProcessEnvironment& env = programEnvironment()) {
    auto* process = new QProcess(this);
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(programPath(), arguments);
    processes.append(process);
    return process;
  }

  QStringList appLog() { return LogCapture::flushAndReadAll(QStringLiteral("app")); }

 private slots:
  void initTestCase() {
    QVERIFY2(QFileInfo(programPath()).isExecutable(), qPrintable(programPath()));
    QVERIFY2(!instanceListening(), "another instance of the dev build is running");
  }

  void init() {
    // Each test reads only the records of its own runs.
    const QString logs = LogCapture::logDirectory();
    if (!logs.isEmpty()) {
      QDir dir(logs);
      for (const QString& name : dir.entryList({QStringLiteral("*.enc*")}, QDir::Files)) {
        dir.remove(name);
      }
    }
  }

  void cleanup() {
    for (QProcess* process : processes) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
      }
      delete process;
    }
    processes.clear();
  }

  void startsPublishesAndKeepsOneInstance() {
    // Whatever the umask, the folders the program makes are the user's alone.
    const mode_t umask = ::umask(0);
    QProcess* first = start({});
    ::umask(umask);
    QVERIFY(first->waitForStarted());
    // Either the program reaches its event loop or it ends; an ended start fails at once.
    QTRY_VERIFY_WITH_TIMEOUT(first->state() != QProcess::Running ||
                                 appLog().join('\n').contains("[Main] Entering event loop"),
                             30000);
    QVERIFY2(
        first->state() == QProcess::Running,
        qPrintable(QStringLiteral("exit code %1\n").arg(first->exitCode()) + appLog().join('\n')));
    QVERIFY(instanceListening());

    QCOMPARE(lockFileProblem(lockFilePath("-startup")), QString());
    QCOMPARE(lockFileProblem(lockFilePath("-owner")), QString());
    const QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    QVERIFY(!cache.isEmpty());
    for (const char* folder : {"/tavlo", "/tavlo/tavlo", "/tavlo/tavlo/qmlcache"}) {
      struct stat st {};
      QCOMPARE(::lstat(QFile::encodeName(cache + QLatin1String(folder)).constData(), &st), 0);
      QCOMPARE(st.st_mode & 07777, mode_t(0700));
    }

    QElapsedTimer clock;
    clock.start();
    QProcess* second = start({});
    QVERIFY(second->waitForFinished(15000));
    // Told the running instance and left, without waiting out a lock (15 s); a busy machine may
    // take a few seconds to start a program.
    QVERIFY2(clock.elapsed() < 12000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(first->state(), QProcess::Running);

    const QStringList log = appLog();
    QString missing;
    QVERIFY2(
        containsInOrder(log,
                        kStartupLines + QStringList{"[Main] QML module loaded, root objects: 1",
                                                    "[Main] Entering event loop"},
                        &missing),
        qPrintable("missing or out of order: " + missing + "\n" + log.join('\n')));
    const QString session = log.at(findFrom(log, "[Main][Session]: ", 0));
    QVERIFY2(QRegularExpression(" revision=[0-9a-f]{40} platform=.+ architecture=.+ Qt=6\\.")
                 .match(session)
                 .hasMatch(),
             qPrintable(session));
    // The running instance has released the gate but holds the owner lock, so the second start
    // stops there (after telling the first to show itself), not at the later probe.
    QVERIFY(findFrom(log, "[Main] Existing instance retains ownership; exiting", 0) >= 0);
    QCOMPARE(findFrom(log, "[Main] Existing instance found or IPC ownership is uncertain", 0), -1);
    // The shell reads the back-end objects while it loads: a missing context property would
    // show up as a QML reference error in the log.
    const QStringList published = {"auth",         "appConfig",        "service",
                                   "subscription", "subscribeHandler", "store",
                                   "announcement", "versionChecker",   "subscriptionPresentation",
                                   "appUpdater",   "qrCode",           "trayHandler",
                                   "appInfo"};
    for (const QString& line : log) {
      for (const QString& name : published) {
        QVERIFY2(!line.contains(name + " is not defined"), qPrintable(line));
      }
    }
  }

  // A service manager's stop, Ctrl-C and a hang-up take the application's own exit (the core is
  // stopped by the exit sequence), and the records written after the event loop are kept.
  void exitSignalsTakeTheApplicationExit_data() {
    QTest::addColumn<int>("number");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
  }
  void exitSignalsTakeTheApplicationExit() {
    QFETCH(int, number);
    QProcess* process = start({}, leakCheckedEnvironment());
    QVERIFY(process->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(process->state() != QProcess::Running ||
                                 appLog().join('\n').contains("[Main] Entering event loop"),
                             30000);
    QCOMPARE(process->state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(process->processId()), number), 0);
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);
    QVERIFY(!instanceListening());

    const QStringList log = appLog();
    QString missing;
    QVERIFY2(containsInOrder(log,
                             {QStringLiteral("[Main][Signal]: %1 received; exiting the application")
                                  .arg(QLatin1String(QTest::currentDataTag())),
                              "\"event\":\"application_exit_requested\"",
                              "\"event\":\"application_exit_ready\"",
                              "[Main] Event loop finished with code 0"},
                             &missing),
             qPrintable("missing or out of order: " + missing + "\n" + log.join('\n')));
  }

  void qmlRootFailureExitsWithoutEventLoop() {
    // Shadow the QtQuick.Controls module with one that depends on a module that does not exist,
    // so Main cannot load. (A missing plugin alone is not enough: the engine falls back to the
    // next path. QtQuick itself will not do: some builds find it in Qt's own resources first.)
    const QString imports = qEnvironmentVariable("TAVLO_TEST_TMP") + QStringLiteral("/broken-qml");
    QVERIFY(QDir().mkpath(imports + QStringLiteral("/QtQuick/Controls")));
    QFile qmldir(imports + QStringLiteral("/QtQuick/Controls/qmldir"));
    QVERIFY(qmldir.open(QIODevice::WriteOnly));
    qmldir.write("module QtQuick.Controls\nimport Tavlo.Missing.Module\n");
    qmldir.close();
    QProcessEnvironment env = leakCheckedEnvironment();
    env.insert(QStringLiteral("QML_IMPORT_PATH"), imports);

    QProcess* process = start({}, env);
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 255);

    const QStringList log = appLog();
    QString missing;
    QVERIFY2(containsInOrder(
                 log,
                 kStartupLines + QStringList{"[Main] QML module loaded, root objects: 0",
                                             "[Main] No root objects created - QML failed to load"},
                 &missing),
             qPrintable("missing or out of order: " + missing + "\n" + log.join('\n')));
    QCOMPARE(findFrom(log, "[Main] Entering event loop", 0), -1);
  }

  void configureSystemDnsOnlyAsTheOnlyArgument() {
    // With a second argument the normal program starts.
    QProcess* gui = start({QStringLiteral("--configure-system-dns"), QStringLiteral("extra")});
    QTRY_VERIFY_WITH_TIMEOUT(instanceListening(), 30000);
    QCOMPARE(gui->state(), QProcess::Running);
    gui->kill();
    QVERIFY(gui->waitForFinished(5000));
    init();

    // Alone it is the helper run: it ends with the helper's code and starts nothing else. As root
    // the real helper would take the machine's /run lock and could reach nmcli; that run is
    // covered in isolation (tests/systemdns, private mount and network namespaces).
    if (::geteuid() == 0) {
      return;
    }
    QProcess* helper = start({QStringLiteral("--configure-system-dns")});
    QVERIFY(helper->waitForFinished(15000));
    QCOMPARE(helper->exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper->exitCode(), 5);
    QVERIFY(!instanceListening());
    QCOMPARE(findFrom(appLog(), "[Main] Starting application", 0), -1);
  }

  void unusableOwnerLockFileStopsEveryStart_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link") << "link";
    QTest::newRow("another user's file") << "foreign";
  }
  void unusableOwnerLockFileStopsEveryStart() {
    QFETCH(QString, kind);
    const QString owner = lockFilePath("-owner");
    const QByteArray native = QFile::encodeName(owner);
    removeFile(owner);
    if (kind == QLatin1String("link")) {
      const QString target =
          qEnvironmentVariable("TAVLO_TEST_TMP") + QStringLiteral("/owner-target");
      QCOMPARE(::symlink(QFile::encodeName(target).constData(), native.constData()), 0);
    } else {
      if (!TestEnvironment::canActAsOtherUsers()) {
        QSKIP(TestEnvironment::otherUsersSkipReason());
      }
      const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
      QVERIFY(fd >= 0);
      const bool given = ::fchown(fd, 65534, 65534) == 0;
      ::close(fd);
      if (!given) {
        removeFile(owner);
        QSKIP("making another user's file needs root (not a user namespace's)");
      }
    }
    auto restore = qScopeGuard([&] { removeFile(owner); });

    for (int run = 0; run < 2; ++run) {
      QProcess* process = start({});
      QVERIFY(process->waitForFinished(15000));
      QCOMPARE(process->exitStatus(), QProcess::NormalExit);
      QCOMPARE(process->exitCode(), 0);
    }
    QVERIFY(!instanceListening());
    const QStringList log = appLog();
    QCOMPARE(log.filter("[Main] Existing instance retains ownership; exiting").size(), 2);
    QCOMPARE(findFrom(log, "[Main] Entering event loop", 0), -1);
    QVERIFY(QFileInfo(owner).isSymLink() == (kind == QLatin1String("link")));
  }

  void staleSocketFileDoesNotStopAStart() {
    const QString socketPath = instanceSocketPath();
    removeFile(socketPath);
    const QByteArray native = QFile::encodeName(socketPath);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    qstrncpy(addr.sun_path, native.constData(), sizeof(addr.sun_path));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // the file stays without a listener
    QVERIFY(QFileInfo::exists(socketPath));
    QVERIFY(!instanceListening());

    QProcess* process = start({});
    QVERIFY(process->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(process->state() != QProcess::Running || instanceListening(), 30000);
    QCOMPARE(process->state(), QProcess::Running);
  }

  void invalidHandoffExitsBeforeAnyLock_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line");
    const QString prefix = instanceSocketPath() + QStringLiteral("-handoff-");
    const QString endpointLine =
        QStringLiteral("[Main] Invalid elevated instance handoff endpoint");
    const QString argumentsLine =
        QStringLiteral("[Main] Invalid elevated instance handoff arguments");
    QTest::newRow("another instance's endpoint")
        << QStringList{"--tun-enabled", "--elevation-handoff=/tmp/other-handoff-x"} << endpointLine;
    QTest::newRow("leaves the folder")
        << QStringList{"--elevation-handoff=" + prefix + "x/../../run/socket", "--tun-enabled"}
        << endpointLine;
    QTest::newRow("without --tun-enabled")
        << QStringList{"--elevation-handoff=" + prefix + "x"} << argumentsLine;
    QTest::newRow("given twice") << QStringList{"--tun-enabled",
                                                "--elevation-handoff=" + prefix + "x",
                                                "--elevation-handoff=" + prefix + "y"}
                                 << argumentsLine;
  }
  void invalidHandoffExitsBeforeAnyLock() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);
    removeFile(lockFilePath("-startup"));
    removeFile(lockFilePath("-owner"));
    QProcess* process = start(arguments);
    QVERIFY(process->waitForFinished(15000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 1);
    QVERIFY(!QFileInfo::exists(lockFilePath("-startup")));
    QVERIFY(!QFileInfo::exists(lockFilePath("-owner")));
    const QStringList log = appLog();
    QVERIFY2(findFrom(log, line, 0) >= 0, qPrintable(log.join('\n')));
  }

  void handoffAnswer_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("accepted line") << "line" << true;
    QTest::newRow("accepted without line feed") << "bare" << false;
  }
  void handoffAnswer() {
    QFETCH(QString, mode);
    QFETCH(bool, accepted);
    if (::geteuid() != 0) {
      QSKIP("the new instance needs the network-administration capability");
    }
    // The fake old instance holds the owner lock until a moment after its answer, as the real
    // one does until it has gone.
    const QString endpoint = instanceSocketPath() + QStringLiteral("-handoff-") + mode;
    removeFile(endpoint);
    auto* peer = new QProcess(this);
    auto dropPeer = qScopeGuard([peer] {
      peer->kill();
      peer->waitForFinished(2000);
      delete peer;
    });
    peer->start(peerProgram(), {endpoint, mode, lockFilePath("-owner"), QStringLiteral("300")});
    QVERIFY2(peer->waitForReadyRead(5000) && peer->readLine().startsWith("listening"),
             qPrintable(peerProgram()));

    QProcess* process = start({"--tun-enabled", "--elevation-handoff=" + endpoint});
    QVERIFY(process->waitForStarted());
    QVERIFY(peer->waitForFinished(15000));
    QCOMPARE(peer->exitCode(), 0);
    if (!accepted) {
      QVERIFY(process->waitForFinished(15000));
      QCOMPARE(process->exitStatus(), QProcess::NormalExit);
      QCOMPARE(process->exitCode(), 1);
      QVERIFY(findFrom(appLog(), "[Main] Elevated instance handoff was not accepted; exiting", 0) >=
              0);
      QVERIFY(!instanceListening());
      return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(process->state() != QProcess::Running ||
                                 appLog().join('\n').contains("[Main] Entering event loop"),
                             30000);
    QVERIFY2(process->state() == QProcess::Running,
             qPrintable(QStringLiteral("exit code %1\n").arg(process->exitCode()) +
                        appLog().join('\n')));
    QVERIFY(instanceListening());
    QCOMPARE(findFrom(appLog(), "[Main] Elevated instance handoff was not accepted", 0), -1);
  }
};

QTEST_GUILESS_MAIN(EntryTest)
#include "tst_entry.moc"
