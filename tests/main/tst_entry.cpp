#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <unistd.h>

#include "buildConfig.h"
#include "logCapture.h"
#include "testEnvironment.h"

namespace {

QString programPath() { return TestEnvironment::buildDir() + QStringLiteral("/src/main/tavlo"); }

QString instanceSocketPath() {
  return QStringLiteral("/tmp/com.tavlo.app-single-instance-") + QString::number(::getuid()) +
         QString::fromUtf8(BuildConfig::kInstanceSuffix);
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

  QProcess* start(const QStringList& arguments, const QProcessEnvironment& env = programEnvironment()) {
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
    QProcess* first = start({});
    QVERIFY(first->waitForStarted());
    // Either the program reaches its event loop or it ends; an ended start fails at once.
    QTRY_VERIFY_WITH_TIMEOUT(first->state() != QProcess::Running ||
                                 appLog().join('\n').contains("[Main] Entering event loop"),
                             30000);
    QVERIFY2(first->state() == QProcess::Running,
             qPrintable(QStringLiteral("exit code %1\n").arg(first->exitCode()) +
                        appLog().join('\n')));
    QVERIFY(instanceListening());

    QProcess* second = start({});
    QVERIFY(second->waitForFinished(15000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(first->state(), QProcess::Running);

    const QStringList log = appLog();
    QString missing;
    QVERIFY2(containsInOrder(log, kStartupLines + QStringList{"[Main] QML module loaded, root objects: 1",
                                                              "[Main] Entering event loop"},
                             &missing),
             qPrintable("missing or out of order: " + missing + "\n" + log.join('\n')));
    const QString session = log.at(findFrom(log, "[Main][Session]: ", 0));
    QVERIFY2(QRegularExpression(" revision=[0-9a-f]{40} platform=.+ architecture=.+ Qt=6\\.")
                 .match(session)
                 .hasMatch(),
             qPrintable(session));
    // The running instance holds the owner lock, so the second start stops there.
    QVERIFY(findFrom(log, "[Main] Existing instance retains ownership; exiting", 0) >= 0);
    // The shell reads the back-end objects while it loads: a missing context property would
    // show up as a QML reference error in the log.
    const QStringList published = {"auth", "appConfig", "service", "subscription",
                                   "subscribeHandler", "store", "announcement", "versionChecker",
                                   "subscriptionPresentation", "appUpdater", "qrCode",
                                   "trayHandler", "appInfo"};
    for (const QString& line : log) {
      for (const QString& name : published) {
        QVERIFY2(!line.contains(name + " is not defined"), qPrintable(line));
      }
    }
  }

  void qmlRootFailureExitsWithoutEventLoop() {
    // Shadow the QtQuick module with one that depends on a module that does not exist, so Main
    // cannot load. (A missing plugin alone is not enough: the engine falls back to the next path.)
    const QString imports = qEnvironmentVariable("TAVLO_TEST_TMP") + QStringLiteral("/broken-qml");
    QVERIFY(QDir().mkpath(imports + QStringLiteral("/QtQuick")));
    QFile qmldir(imports + QStringLiteral("/QtQuick/qmldir"));
    QVERIFY(qmldir.open(QIODevice::WriteOnly));
    qmldir.write("module QtQuick\nimport Tavlo.Missing.Module\n");
    qmldir.close();
    QProcessEnvironment env = programEnvironment();
    env.insert(QStringLiteral("QML_IMPORT_PATH"), imports);

    QProcess* process = start({}, env);
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 255);

    const QStringList log = appLog();
    QString missing;
    QVERIFY2(containsInOrder(log, kStartupLines + QStringList{"[Main] QML module loaded, root objects: 0",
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

    // Alone it is the helper run: it ends with the helper's code and starts nothing else.
    QProcess* helper = start({QStringLiteral("--configure-system-dns")});
    QVERIFY(helper->waitForFinished(15000));
    QCOMPARE(helper->exitStatus(), QProcess::NormalExit);
    QVERIFY(helper->exitCode() != 0);
    if (::geteuid() != 0) {
      QCOMPARE(helper->exitCode(), 5);
    }
    QVERIFY(!instanceListening());
    QCOMPARE(findFrom(appLog(), "[Main] Starting application", 0), -1);
  }
};

QTEST_GUILESS_MAIN(EntryTest)
#include "tst_entry.moc"
