// Tunnel mode from one click, as an ordinary user with Debian's PATH: the real window signs in,
// the power button asks for the system password, the grant goes through sudo with the system's
// setcap, and the installed program restarts itself with the capability, signed in through the
// hand-off, and resumes the connection with no further click; its next start is signed in through
// the user's secret service, reached over the checked session bus. The user's session bus is
// each form desktops use: at $XDG_RUNTIME_DIR/bus, only in DBUS_SESSION_BUS_ADDRESS, an abstract
// socket of Debian's own session configuration (dbus-launch, dbus-run-session), a socket directly
// in /tmp; or one the capability-marked program may not use, run by another user (then it says
// so, once). An untrusted copy is refused before any password.
//
// sudo is a stand-in on the user's PATH that checks what the program asks for and the password;
// the capabilities themselves are given by the test beforehand, as root.
#include <csignal>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include "devPanelProcess.h"
#include "elevatedKit.h"
#include "testEnvironment.h"

using namespace ElevatedKit;

namespace {

const QString kSystemPassword = QStringLiteral("system-Passw0rd");
const QString kCapability = QStringLiteral("cap_net_admin,cap_net_bind_service=+ep");

QString contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// Another user: Debian's "daemon", which every system has (dbus-daemon needs an account).
constexpr uid_t kOtherUser = 1;

// The bus launchers (dbus-launch, libdbus's autolaunch) started for the test user living in
// `home`. A launcher inherits its starter's environment, so the home tells this row's launchers
// from those other tests running as the same account may leave behind.
QStringList busLaunchersOf(uid_t uid, const QString& home) {
  QStringList found;
  const QByteArray homeEntry = "HOME=" + home.toLocal8Bit();
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    QFile status("/proc/" + pid + "/status");
    QFile comm("/proc/" + pid + "/comm");
    QFile environ("/proc/" + pid + "/environ");
    if (!status.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly)) continue;
    const QByteArray name = comm.readAll().trimmed();
    const bool owned = status.readAll().contains("\nUid:\t" + QByteArray::number(uid) + '\t');
    if (!owned || name != "dbus-launch" || !environ.open(QIODevice::ReadOnly)) continue;
    if (environ.readAll().split('\0').contains(homeEntry))
      found.append(pid + ' ' + QString::fromLatin1(name));
  }
  return found;
}

void killProcess(qint64 pid) {
  if (pid > 0) ::kill(pid_t(pid), SIGKILL);
  (void)QTest::qWaitFor([pid] { return !QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }, 10000);
}

}  // namespace

class TunnelRoadTest : public QObject {
  Q_OBJECT

  Layout layout = installedLayout();
  DevPanelProcess panel;
  QString skipReason;
  QTemporaryDir tools{QDir::tempPath() + QStringLiteral("/tavlo-tools-XXXXXX")};

  // sudo for the user's PATH: records its arguments and whether the password was right in
  // `log`; succeeds only for the system password.
  bool writeSudo(const QString& log) {
    const QString path = tools.filePath(QStringLiteral("sudo"));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly)) return false;
    script.write("#!/bin/sh\n"
                 "IFS= read -r password\n"
                 "if [ \"$password\" = '" + kSystemPassword.toUtf8() + "' ]; then verdict=right; "
                 "else verdict=wrong; fi\n"
                 "printf '%s|%s\\n' \"$*\" \"$verdict\" >> '" + log.toUtf8() + "'\n"
                 "[ \"$verdict\" = right ] || { echo 'Sorry, try again.' >&2; exit 1; }\n");
    script.close();
    return script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                 QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                 QFile::ExeGroup);
  }

 private slots:
  void initTestCase() {
    QVERIFY(tools.isValid());
    QVERIFY(QFile::setPermissions(tools.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ExeOwner | QFile::ReadOther |
                                                    QFile::ExeOther));
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.startOnBuildPorts(QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
    skipReason = unavailableReason();
    if (!skipReason.isEmpty()) return;
    QString error;
    QVERIFY2(layout.make(&error), qPrintable(error));
    QVERIFY2(layout.refusal().isEmpty(), qPrintable(layout.refusal()));
    if (!layout.mark(&error)) skipReason = error;
  }

  void signInGrantRestartConnect_data() {
    QTest::addColumn<QString>("bus");
    // The test's runtime folder lies in a folder of root's directly in /tmp; a real
    // /run/user/<uid> has root's folders above it all the way up, as this one does.
    QTest::newRow("bus at $XDG_RUNTIME_DIR/bus under a root-owned parent") << "runtime";
    QTest::newRow("bus only in DBUS_SESSION_BUS_ADDRESS") << "address only";
    // Debian's own session configuration, as dbus-launch and dbus-run-session start it: an
    // abstract socket (older releases), or a socket directly in /tmp.
    QTest::newRow("abstract bus of dbus-daemon --session") << "abstract";
    QTest::newRow("bus of dbus-daemon --session directly in the sticky /tmp") << "tmp";
    QTest::newRow("a bus run by another user is refused") << "other user";
  }
  void signInGrantRestartConnect() {
    if (!skipReason.isEmpty()) QSKIP(qPrintable(skipReason));
    QFETCH(QString, bus);
    const bool refused = bus == "other user";
    UserHome user;
    QString error;
    QVERIFY2(user.make(&error), qPrintable(error));
    const QString sudoLog = user.home + QStringLiteral("/sudo.log");
    QVERIFY(writeSudo(sudoLog));

    // The user's session bus and its keyring; the other user's bus lets anyone in.
    const uid_t busUser = refused ? kOtherUser : kUser;
    QProcessEnvironment env = user.environment();
    QStringList daemonArguments{"--config-file=" + TestEnvironment::sourceDir() +
                                    (refused ? "/tests/elevated/anyoneSessionBus.conf"
                                             : "/tests/support/privateSessionBus.conf"),
                                "--nofork", "--print-address=1"};
    QString socketFile;
    if (bus == "runtime") {
      socketFile = user.runtime + "/bus";
    } else if (bus == "address only") {
      socketFile = user.home + QStringLiteral("/.dbus-session/bus");
      QVERIFY(user.makeFolder(QFileInfo(socketFile).path()));
    } else if (refused) {
      socketFile = QStringLiteral("/tmp/tavlo-bus-%1").arg(QCoreApplication::applicationPid());
    } else {
      daemonArguments = QStringList{"--session", "--nofork", "--print-address=1",
                                    bus == "abstract" ? QStringLiteral("--address=unix:abstract="
                                                                       "/tmp/dbus-tavlo-%1")
                                                            .arg(QCoreApplication::applicationPid())
                                                      : QStringLiteral("--address=unix:dir=/tmp")};
    }
    if (!socketFile.isEmpty()) daemonArguments.append("--address=unix:path=" + socketFile);
    // The other user cannot enter the user's home.
    const QString busFolder = refused ? QStringLiteral("/tmp") : user.home;
    Child daemon;
    daemon.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startAsUser(daemon.process, QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
                daemonArguments, env, busFolder, busUser, busUser);
    const QString address = daemon.firstLine(10000);
    // A bus killed leaves its socket behind.
    auto removeSocket = qScopeGuard([address] {
      const QString path = address.section(',', 0, 0).section('=', 1);
      if (address.startsWith("unix:path=/tmp/") && QFileInfo(path).path() == "/tmp")
        QFile::remove(path);
    });
    QVERIFY2(address.startsWith(bus == "abstract" ? "unix:abstract="
                                : bus == "tmp" || refused ? "unix:path=/tmp/"
                                                          : "unix:path="),
             qPrintable(QStringLiteral("%1 (exit %2, %3)")
                            .arg(address)
                            .arg(daemon.process.exitCode())
                            .arg(daemon.process.errorString())));
    QProcessEnvironment keyringEnv = env;
    keyringEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    // A systemd desktop's bus: the programs find it in the runtime folder.
    if (bus != "runtime") env = keyringEnv;
    Child keyring;
    startAsUser(keyring.process, QStringLiteral(TAVLO_FAKE_SECRET_SERVICE_HOST), {}, keyringEnv,
                busFolder, busUser, busUser);
    QCOMPARE(keyring.firstLine(10000), QStringLiteral("ready"));

    // The first instance: the real window, Debian's PATH with the stand-in sudo in front.
    QProcessEnvironment windowEnv = env;
    windowEnv.insert(QStringLiteral("PATH"), tools.path() + ":/usr/local/bin:/usr/bin:/bin");
    Child window;
    window.process.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString result = user.home + QStringLiteral("/window-result");
    startAsUser(window.process, QStringLiteral(TAVLO_TUNNEL_ROAD_WINDOW),
                {"road", result, layout.program, layout.root, kSystemPassword}, windowEnv,
                user.home);
    QVERIFY(window.process.waitForFinished(240000));
    const QString outcome = contents(result);
    QVERIFY2(outcome.startsWith("restarted "), qPrintable(outcome));
    const qint64 pid = outcome.section(' ', 1).toLongLong();
    auto stopRestarted = qScopeGuard([pid] { killProcess(pid); });

    // The grant asked for the system's setcap on the installed program, with the right password.
    QCOMPARE(contents(sudoLog), "-kS " + ElevatedKit::setcapPath() + ' ' + kCapability + ' ' +
                                    layout.program + "|right");

    // The restarted program: capable, signed in through the hand-off, connected by itself.
    QVERIFY2(waitForRecord(user.home, pid, "startup_finished", 120000),
             qPrintable(recordsOf(user.home, pid).join('\n')));
    const QStringList records = recordsOf(user.home, pid);
    QVERIFY2(!records.filter(QRegularExpression("startup_finished.*\"outcome\":\"connected\"")).isEmpty(),
             qPrintable(records.join('\n')));
    QVERIFY(!records.filter("Taking the session handed over by the restarting instance").isEmpty());
    QVERIFY(!records.filter("Resuming pending connection").isEmpty());
    QVERIFY(holdsNetAdmin(pid));
    // Always a bus address, so no library starts a bus of its own: the checked one, or one that
    // cannot connect.
    const QStringList started = environmentOf(pid);
    QCOMPARE(started.filter(QRegularExpression("^DBUS_SESSION_BUS_ADDRESS=")),
             QStringList{"DBUS_SESSION_BUS_ADDRESS=" +
                         (refused           ? QStringLiteral("unix:path=/dev/null")
                          : bus == "runtime" ? "unix:path=" + user.runtime + "/bus"
                                             : address)});
    QVERIFY(started.contains("XDG_RUNTIME_DIR=" + user.runtime));
    QVERIFY(started.contains("DISPLAY=" + qEnvironmentVariable("DISPLAY")));
    const QString notice =
        QStringLiteral("The secret store cannot keep the session across starts");
    QCOMPARE(records.filter(notice).size(), refused ? 1 : 0);
    // The log names the check's own reason.
    const QString reason = QStringLiteral("runs as user %1, not as the user %2 or root")
                               .arg(kOtherUser)
                               .arg(kUser);
    QCOMPARE(records.filter(reason).isEmpty(), !refused);
    QCOMPARE(busLaunchersOf(kUser, user.home), QStringList());
    killProcess(pid);
    stopRestarted.dismiss();

    // Its next start: signed in from the user's secret service, where it can reach it; where it
    // cannot, signed out and told so, once.
    Child next;
    next.process.setProcessChannelMode(QProcess::ForwardedChannels);
    startAsUser(next.process, layout.program, {}, env, user.home);
    QVERIFY(next.process.waitForStarted(10000));
    const qint64 nextPid = next.process.processId();
    QVERIFY2(waitForRecord(user.home, nextPid, "[Main] Entering event loop", 90000, &next.process),
             qPrintable(recordsOf(user.home, nextPid).join('\n')));
    const QString restored = QStringLiteral("[AuthHandler] Restoring cached session");
    if (refused) {
      QVERIFY(waitForRecord(user.home, nextPid, notice, 30000, &next.process));
      QVERIFY(recordsOf(user.home, nextPid).filter(restored).isEmpty());
      QCOMPARE(recordsOf(user.home, nextPid).filter(notice).size(), 1);
      QVERIFY(!recordsOf(user.home, nextPid).filter(reason).isEmpty());
    } else {
      QVERIFY2(waitForRecord(user.home, nextPid, restored, 30000, &next.process),
               qPrintable(recordsOf(user.home, nextPid).join('\n')));
    }
    QCOMPARE(busLaunchersOf(kUser, user.home), QStringList());
  }

  // Run from a folder the grant check refuses, the power button says so at once, with the way
  // on, and asks for no password. (Root holds the capability already: as root, the ordinary user
  // runs it; elsewhere the window is told it holds none.)
  void anUntrustedCopyIsRefusedBeforeThePassword() {
    const bool asUser = TestEnvironment::canActAsOtherUsers();
    UserHome user;
    QString error;
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    if (asUser) QVERIFY2(user.make(&error), qPrintable(error));
    const QString place = asUser ? user.home : folder.path();
    const QString copy = place + QStringLiteral("/tavlo");
    const QString result = place + QStringLiteral("/window-result");
    QVERIFY(QFile::copy(QStringLiteral(TAVLO_PROGRAM), copy));
    QProcess window;
    window.setProcessChannelMode(QProcess::ForwardedChannels);
    const QStringList arguments{"untrusted", result, copy};
    if (asUser) {
      QVERIFY(user.giveToUser(copy));
      startAsUser(window, QStringLiteral(TAVLO_TUNNEL_ROAD_WINDOW), arguments, user.environment(),
                  user.home);
    } else {
      window.start(QStringLiteral(TAVLO_TUNNEL_ROAD_WINDOW), arguments);
    }
    QVERIFY(window.waitForFinished(240000));
    QCOMPARE(contents(result),
             QStringLiteral("refused Administrator privileges required|Tunnel mode needs the "
                            "program installed by the system administrator. Until then, choose "
                            "Local Proxy under Tunnel Mode in Settings."));
    QCOMPARE(window.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(TunnelRoadTest)
#include "tst_tunnelRoad.moc"
