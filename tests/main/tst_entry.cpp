#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QtTest>

#include "buildConfig.h"
#include "hostileEntry.h"
#include "logCapture.h"
#include "main/singleInstance.h"
#include "privateSystem.h"
#include "schedulerWait.h"
#include "slowdown.h"
#include "testEnvironment.h"
#include "utils/localSocketPath.h"

namespace {

QString programPath() { return TestEnvironment::buildDir() + QStringLiteral("/src/main/tavlo"); }

// The program shares this test's environment, so its guard lies where the test's would.
QString instanceSocketPath() {
  return SingleInstance::instancePath(SingleInstance::instanceName());
}

// The names the guard once had directly in the shared /tmp, for user `uid`.
QString sharedTmpName(uid_t uid) {
  return QStringLiteral("/tmp/com.tavlo.app-single-instance-") + QString::number(uid) +
         QString::fromUtf8(BuildConfig::kInstanceSuffix);
}

// An ordinary user of this machine and the folders of a session of theirs.
struct SessionUser {
  QString name;
  uid_t uid = 0;
  gid_t gid = 0;
  QString home;     // the user's, 0700, in a folder of root's open to all
  QString runtime;  // the user's, 0700, short like /run/user/<uid>
};

bool giveTo(const QString& path, const SessionUser& user, mode_t mode) {
  const QByteArray native = QFile::encodeName(path);
  return ::chown(native.constData(), user.uid, user.gid) == 0 && ::chmod(native.constData(), mode) == 0;
}

// What another user leaves in the shared /tmp: a file, a folder (open to all), a link to /tmp, or
// a socket that listens (and lets anyone connect) until `*release` is closed. Made by a child
// process running as `user`.
// Returns the child that holds the socket (0 for the others), -1 on failure.
pid_t squatAs(const SessionUser& user, const QString& path, const QString& kind, int* release) {
  const QByteArray native = QFile::encodeName(path);
  int folder = -1;
  const sockaddr_un address = TestEnvironment::unixAddress(path, &folder);
  const auto closeFolder = qScopeGuard([folder] {
    if (folder >= 0) ::close(folder);
  });
  int ready[2] = {-1, -1};
  int hold[2] = {-1, -1};
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return -1;
  const uid_t uid = user.uid;
  const gid_t gid = user.gid;
  const int what = kind == QLatin1String("socket")   ? 2
                   : kind == QLatin1String("folder") ? 1
                   : kind == QLatin1String("link")   ? 3
                                                     : 0;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here: the parent has threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    if (what == 0) {
      const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ::_exit(fd >= 0 ? 0 : 1);
    }
    if (what == 1) ::_exit(::mkdir(native.constData(), 0755) == 0 ? 0 : 1);
    if (what == 3) ::_exit(::symlink("/tmp", native.constData()) == 0 ? 0 : 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0 || ::chmod(native.constData(), 0777) != 0) {
      ::_exit(1);
    }
    ::close(hold[1]);
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  if (child < 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    return -1;
  }
  if (what != 2) {
    ::close(ready[0]);
    ::close(hold[1]);
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0
               ? 0
               : -1;
  }
  char byte = 0;
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!listening) {
    ::close(hold[1]);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  *release = hold[1];
  return child;
}

// Messages of the encrypted app logs below `home` that contain `needle`.
QStringList recordsBelow(const QString& home, const QString& needle) {
  QStringList found;
  QDirIterator files(home, {QStringLiteral("log.txt.enc*")}, QDir::Files | QDir::Hidden,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    for (const auto& record :
         LogDecryption::readLogFile(files.next(), LogCapture::testSecretKey()).records) {
      if (record.message.contains(needle)) found.append(record.message);
    }
  }
  return found;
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
  return LocalSocketPath::connect(socket, instanceSocketPath(), QIODevice::WriteOnly, 200);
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

// Whether the process has a handler for the signal (its SigCgt mask in /proc).
bool catchesSignal(qint64 pid, int number) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("SigCgt:")) continue;
    bool ok = false;
    const quint64 caught = line.mid(7).trimmed().toULongLong(&ok, 16);
    return ok && (caught & (quint64(1) << (number - 1))) != 0;
  }
  return false;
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
  // A signal that comes while the program still starts (the moment it catches the signal, before
  // its window or event loop exist) takes the same exit once the loop runs.
  void exitSignalsTakeTheApplicationExit_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("whileStarting");
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGHUP") << int(SIGHUP) << false;
    QTest::newRow("SIGTERM while starting") << int(SIGTERM) << true;
  }
  void exitSignalsTakeTheApplicationExit() {
    QFETCH(int, number);
    QFETCH(bool, whileStarting);
    QProcess* process = start({}, leakCheckedEnvironment());
    QVERIFY(process->waitForStarted());
    const qint64 pid = process->processId();
    if (whileStarting) {
      QElapsedTimer waited;
      waited.start();
      while (!catchesSignal(pid, number) && process->state() == QProcess::Running &&
             waited.elapsed() < 30000) {
      }
      QVERIFY2(catchesSignal(pid, number), "the program never caught the signal");
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(process->state() != QProcess::Running ||
                                   appLog().join('\n').contains("[Main] Entering event loop"),
                               30000);
    }
    QCOMPARE(process->state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(pid), number), 0);
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);
    QVERIFY(!instanceListening());

    const QStringList log = appLog();
    QString missing;
    QVERIFY2(containsInOrder(log,
                             {QStringLiteral("[Main][Signal]: %1 received; exiting the application")
                                  .arg(QString::fromLatin1(QTest::currentDataTag()).section(u' ', 0, 0)),
                              "\"event\":\"application_exit_requested\"",
                              "\"event\":\"application_exit_ready\"",
                              "[Main] Event loop finished with code 0"},
                             &missing),
             qPrintable("missing or out of order: " + missing + "\n" + log.join('\n')));
  }

  // A start that Qt ends while the application is made, for a reason of its own (a platform it
  // cannot find; the display, unreachable too, is not what it tried), still leaves its records
  // sealed: the reason first, then Qt's fatal message. (A display that cannot be reached ends the
  // program without Qt's abort: tests/e2e/quit/tst_displayLoss.cpp.)
  void aStartQtEndsLeavesItsRecords() {
    QProcessEnvironment env = programEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("nosuchplatform"));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":65000"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    auto* process = new QProcess(this);
    processes.append(process);
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // Qt aborts: no core file left behind in the test's folder.
    process->setChildProcessModifier([] {
      const rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
    });
    process->start(programPath());
    QVERIFY(process->waitForStarted());
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    const QStringList log = appLog();
    QString missing;
    QVERIFY2(containsInOrder(log,
                             {"[Main] Starting application", "\"nosuchplatform\"",
                              "no Qt platform plugin could be initialized"},
                             &missing),
             qPrintable("missing or out of order: " + missing + "\n" + log.join('\n')));
    QCOMPARE(findFrom(log, "[Main][Display]", 0), -1);
  }

  // Whatever the user put at the settings files Qt reads as the program starts and at the log
  // store's files, the program starts and answers, each entry is moved aside with one record,
  // and a quit ends it without waiting out a budget.
  void filesThatAreNotFilesLeaveTheProgramAnswering() {
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString data = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/tavlo/tavlo");
    QVERIFY(QDir().mkpath(config + QStringLiteral("/tavlo")) && QDir().mkpath(data));
    const QList<QPair<HostileEntry::Kind, QString>> placed = {
        {HostileEntry::Fifo, config + QStringLiteral("/tavlo/tavlo.ini")},
        {HostileEntry::Fifo, config + QStringLiteral("/tavlo/tavlo.ini.lock")},
        {HostileEntry::Directory, config + QStringLiteral("/tavlo/tavlo.conf")},
        {HostileEntry::Socket, config + QStringLiteral("/tavlo.ini")},
        {HostileEntry::Device, config + QStringLiteral("/tavlo.conf")},
        {HostileEntry::Fifo, data + QStringLiteral("/stdout.log.enc")},
        {HostileEntry::LinkElsewhere, data + QStringLiteral("/log.txt.enc")}};
    HostileEntries entries;
    for (const auto& [kind, path] : placed) {
      TestEnvironment::removePath(path);
      TestEnvironment::removePath(path + QStringLiteral(".refused"));
      QVERIFY(entries.make(kind, path));
    }
    auto restore = qScopeGuard([&placed] {
      for (const auto& [kind, path] : placed) TestEnvironment::removePath(path + ".refused");
    });

    QProcess* process = start({}, leakCheckedEnvironment());
    QVERIFY(process->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(process->state() != QProcess::Running ||
                                 appLog().join('\n').contains("[Main] Entering event loop"),
                             30000);
    QCOMPARE(process->state(), QProcess::Running);
    QVERIFY(instanceListening());
    QVERIFY(!entries.rescued());

    // An end held on one of these entries never comes; one that waits out its budget for
    // background work says so in its records.
    ProcessOwnTime quit(process->processId());
    QCOMPARE(::kill(pid_t(process->processId()), SIGTERM), 0);
    QVERIFY(quit.waitForFinished(process, 30000));
    quit.elapsedMs();
    qInfo("SIGTERM to the end: %s", qPrintable(quit.describe()));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);

    const QStringList log = appLog();
    QCOMPARE(findFrom(log, "[Main] Background work still running after", 0), -1);
    for (const auto& [kind, path] : placed) {
      QVERIFY2(QFileInfo::exists(path + ".refused") || QFileInfo(path + ".refused").isSymLink(),
               qPrintable(path));
      const bool logStore = path.startsWith(data);
      const QString record =
          (logStore ? QStringLiteral("[Logging]: ") : QStringLiteral("[Settings] Not reading ")) +
          path + (logStore ? QStringLiteral(" was ") : QStringLiteral(": "));
      QCOMPARE(log.filter(record).size(), 1);
    }
  }

  // Started where no session bus exists (on an X display, where libdbus would autolaunch one
  // for the tray, accessibility or the secret store), a run leaves no dbus-launch or dbus-daemon
  // behind: the test adopts whatever the program's descendants leave (a subreaper) and finds
  // nothing once the program has exited.
  void noSessionBusStartsNone() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("libdbus autolaunches only on an X display");
    const QString runtime = qEnvironmentVariable("TAVLO_TEST_TMP") + QStringLiteral("/no-bus-run");
    QVERIFY(QDir().mkpath(runtime));
    QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    QProcessEnvironment env = leakCheckedEnvironment();
    env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("DISPLAY"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // The bus is what this row judges, not the drawing: Qt Quick's software renderer keeps Mesa
    // out of the run. Mesa's driver is unloaded at exit with the only pointers to three of its
    // blocks (240 bytes), which the leak checker then reports from "<unknown module>" frames no
    // suppression can name; and its JIT deadlocks the whole-stack unwinder this run needs. The
    // report, with swrast_dri.so loaded at 0x7f2336a00000 in that run:
    //   Direct leak of 128 byte(s) in 1 object(s) allocated from:
    //     #0 __interceptor_realloc  #1 0x7f2336abfed5 (<unknown module>)
    //   Indirect leak of 56 byte(s) in 1 object(s) allocated from:
    //     #0 __interceptor_calloc  #1 0x7f233758ecb3 (<unknown module>)
    //   Indirect leak of 56 byte(s) in 1 object(s) allocated from:
    //     #0 __interceptor_calloc  #1 0x7f233758ec8f (<unknown module>)
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QStringList leftovers;
    auto endLeftovers = qScopeGuard([&leftovers] {
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
      // Only what this test adopted, each by its id.
      for (const QString& entry : leftovers)
        ::kill(pid_t(entry.section(u' ', 0, 0).toInt()), SIGTERM);
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    });
    QProcess* process = start({}, env);
    QVERIFY(process->waitForStarted());
    const qint64 programPid = process->processId();
    QTRY_VERIFY_WITH_TIMEOUT(process->state() != QProcess::Running ||
                                 appLog().join('\n').contains("[Main] Entering event loop"),
                             30000);
    QCOMPARE(process->state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(programPid), SIGTERM), 0);
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitCode(), 0);

    // Children of this test besides the ones it started itself: what the program left running.
    QDirIterator proc(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (proc.hasNext()) {
      const QString pidDir = proc.next();
      QFile stat(pidDir + QStringLiteral("/stat"));
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray line = stat.readAll();
      const qsizetype nameEnd = line.lastIndexOf(')');
      if (nameEnd < 0) continue;
      const QList<QByteArray> fields = line.mid(nameEnd + 2).split(' ');
      if (fields.size() < 2 || fields.at(1).toLongLong() != QCoreApplication::applicationPid())
        continue;
      const QString name = QString::fromUtf8(line.mid(line.indexOf('(') + 1,
                                                      nameEnd - line.indexOf('(') - 1));
      const QString pid = pidDir.section(u'/', -1);
      bool ours = false;
      for (QProcess* started : std::as_const(processes))
        ours = ours || QString::number(started->processId()) == pid;
      if (!ours) leftovers.append(pid + u' ' + name);
    }
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QStringLiteral(", "))));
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
    int folder = -1;
    const sockaddr_un addr = TestEnvironment::unixAddress(socketPath, &folder);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
    if (folder >= 0) ::close(folder);
    QCOMPARE(bound, 0);  // the file stays without a listener
    QVERIFY(QFileInfo::exists(socketPath));
    QVERIFY(!instanceListening());

    QProcess* process = start({});
    QVERIFY(process->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(process->state() != QProcess::Running || instanceListening(), 30000);
    QCOMPARE(process->state(), QProcess::Running);
  }

  // No other user can keep the program from starting: whatever another user leaves at the
  // guard's names in the shared /tmp is not the guard's, which lie in a folder of the user's own
  // (the runtime folder, else /tmp/tavlo-<uid>, else, when another user took that name, a folder
  // in the user's cache folder).
  void squatOfAnotherUserLeavesTheProgramStarting_data() {
    QTest::addColumn<QString>("squatter");
    QTest::addColumn<QString>("starter");
    QTest::addColumn<QStringList>("squats");  // "tmp-" + kind: at /tmp/tavlo-<uid>
    QTest::addColumn<bool>("runtimeFolder");
    QTest::newRow("start-up file") << "nobody" << "tester" << QStringList{"-startup"} << true;
    QTest::newRow("owner file") << "tester" << "nobody" << QStringList{"-owner"} << true;
    QTest::newRow("listening socket") << "nobody" << "tester" << QStringList{""} << true;
    QTest::newRow("all three, no runtime folder")
        << "tester" << "nobody" << QStringList{"-startup", "-owner", ""} << false;
    QTest::newRow("all three and the /tmp folder, runtime folder")
        << "nobody" << "tester" << QStringList{"-startup", "-owner", "", "tmp-folder"} << true;
    QTest::newRow("the /tmp folder, no runtime folder")
        << "nobody" << "tester" << QStringList{"tmp-folder"} << false;
    QTest::newRow("a file at the /tmp folder's name, no runtime folder")
        << "tester" << "nobody" << QStringList{"tmp-file"} << false;
    QTest::newRow("a link at the /tmp folder's name, no runtime folder")
        << "nobody" << "tester" << QStringList{"tmp-link"} << false;
    QTest::newRow("the /tmp folder and all three, no runtime folder")
        << "tester" << "nobody" << QStringList{"tmp-folder", "-startup", "-owner", ""} << false;
  }
  void squatOfAnotherUserLeavesTheProgramStarting() {
    QFETCH(QString, squatter);
    QFETCH(QString, starter);
    QFETCH(QStringList, squats);
    QFETCH(bool, runtimeFolder);
    if (!TestEnvironment::canActAsOtherUsers()) {
      QSKIP(TestEnvironment::otherUsersSkipReason());
    }
    // Accounts the machine lacks are the test's own, gone with it.
    QList<PrivateSystem::User> accounts;
    QString error;
    QVERIFY2(PrivateSystem::users({starter, squatter}, &accounts, &error), qPrintable(error));
    SessionUser owner{starter, accounts.at(0).uid, accounts.at(0).gid, {}, {}};
    SessionUser other{squatter, accounts.at(1).uid, accounts.at(1).gid, {}, {}};
    // The folders of the starter's session; root's folders above them open to all.
    QByteArray base = "/tmp/tavlo-users-XXXXXX";
    QVERIFY(::mkdtemp(base.data()) != nullptr);
    QByteArray runtime = "/tmp/trt-XXXXXX";
    QVERIFY(::mkdtemp(runtime.data()) != nullptr);
    const QString tempFolder = QStringLiteral("/tmp/tavlo-%1").arg(owner.uid);
    const bool tempTaken = !squats.filter(QStringLiteral("tmp-")).isEmpty();
    owner.home = QFile::decodeName(base) + QStringLiteral("/home");
    const QString cacheFolder = owner.home + QStringLiteral("/.cache/tavlo/guard-") +
                                SingleInstance::sanitizedId(QSysInfo::machineHostName());
    const QString privateFolder = runtimeFolder ? QFile::decodeName(runtime)
                                  : tempTaken   ? cacheFolder
                                                : tempFolder;
    const QString shared = sharedTmpName(owner.uid);
    QList<int> releases;
    QList<pid_t> holders;
    QProcess program;
    QProcess second;
    auto cleanUp = qScopeGuard([&] {
      for (QProcess* process : {&program, &second}) {
        if (process->state() != QProcess::NotRunning) {
          process->kill();
          process->waitForFinished(5000);
        }
      }
      for (const int fd : releases) ::close(fd);
      for (const pid_t pid : holders) ::waitpid(pid, nullptr, 0);
      for (const QString& suffix : {"-startup", "-owner", ""}) {
        ::unlink(QFile::encodeName(shared + suffix).constData());
      }
      TestEnvironment::removePath(tempFolder);
      QDir(QFile::decodeName(base)).removeRecursively();
      QDir(QFile::decodeName(runtime)).removeRecursively();
    });
    // Left over from an earlier row or run.
    TestEnvironment::removePath(tempFolder);

    QCOMPARE(::chmod(base.constData(), 0755), 0);
    QVERIFY(QDir().mkdir(owner.home));
    QVERIFY(giveTo(owner.home, owner, 0700));
    QVERIFY(giveTo(QFile::decodeName(runtime), owner, 0700));

    for (const QString& squat : squats) {
      const bool atTemp = squat.startsWith(QLatin1String("tmp-"));
      const QString path = atTemp ? tempFolder : shared + squat;
      const QString kind = atTemp           ? squat.mid(4)
                           : squat.isEmpty() ? QStringLiteral("socket")
                                             : QStringLiteral("file");
      int release = -1;
      const pid_t holder = squatAs(other, path, kind, &release);
      QVERIFY2(holder >= 0, qPrintable(path));
      if (holder > 0) {
        holders.append(holder);
        releases.append(release);
      }
    }

    QProcessEnvironment env = programEnvironment();
    env.insert(QStringLiteral("HOME"), owner.home);
    env.insert(QStringLiteral("USER"), owner.name);
    env.insert(QStringLiteral("LOGNAME"), owner.name);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), owner.home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), owner.home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), owner.home + QStringLiteral("/.cache"));
    if (runtimeFolder) {
      env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QFile::decodeName(runtime));
    } else {
      env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    }
    const uid_t uid = owner.uid;
    const gid_t gid = owner.gid;
    auto startAsOwner = [&](QProcess& process) {
      process.setProcessEnvironment(env);
      process.setWorkingDirectory(owner.home);
      process.setProcessChannelMode(QProcess::ForwardedChannels);
      process.setChildProcessModifier([uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
      });
      process.start(programPath(), {});
    };
    startAsOwner(program);
    QVERIFY(program.waitForStarted());

    const QString windowUp = QStringLiteral("[Main] Entering event loop");
    QTRY_VERIFY_WITH_TIMEOUT(program.state() != QProcess::Running ||
                                 !recordsBelow(owner.home, windowUp).isEmpty(),
                             30000);
    QVERIFY2(program.state() == QProcess::Running,
             qPrintable(QStringLiteral("exit code %1\n").arg(program.exitCode()) +
                        recordsBelow(owner.home, "[Main]").join('\n')));
    // The guard's objects are the starter's own, in the private folder; the squats are untouched.
    struct stat st {};
    const QString socketPath = privateFolder + QStringLiteral("/com.tavlo.app-single-instance-") +
                               QString::number(owner.uid) +
                               QString::fromUtf8(BuildConfig::kInstanceSuffix);
    for (const QString& suffix : {"", "-owner"}) {
      QCOMPARE(::lstat(QFile::encodeName(socketPath + suffix).constData(), &st), 0);
      QCOMPARE(st.st_uid, owner.uid);
    }
    QCOMPARE(::lstat(QFile::encodeName(privateFolder).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    QCOMPARE(st.st_uid, owner.uid);
    for (const QString& squat : squats) {
      const bool atTemp = squat.startsWith(QLatin1String("tmp-"));
      QCOMPARE(::lstat(QFile::encodeName(atTemp ? tempFolder : shared + squat).constData(), &st),
               0);
      QCOMPARE(st.st_uid, other.uid);
    }
    if (privateFolder != cacheFolder) return;

    // One record says where the guard went and why, and the next start finds the running
    // instance there: it tells it to show itself and leaves.
    const QStringList moved = recordsBelow(owner.home, "[Main] Single-instance guard in ");
    QCOMPARE(moved.size(), 1);
    QVERIFY2(moved.first().contains(cacheFolder + QStringLiteral(": XDG_RUNTIME_DIR is not set; ") +
                                    tempFolder + u' '),
             qPrintable(moved.first()));
    startAsOwner(second);
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(program.state(), QProcess::Running);
    QTRY_VERIFY_WITH_TIMEOUT(
        !recordsBelow(owner.home, "[Main] Existing instance retains ownership; exiting").isEmpty(),
        10000);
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
    QTest::newRow("the shared /tmp name")
        << QStringList{"--tun-enabled",
                       "--elevation-handoff=" + sharedTmpName(::getuid()) + "-handoff-x"}
        << endpointLine;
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
