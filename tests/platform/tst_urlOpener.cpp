#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "fakeXdgOpen.h"
#include "platform/urlOpener.h"
#include "privateSystem.h"
#include "testEnvironment.h"

namespace {

// Puts an `xdg-open` with this script first on the PATH until the returned guard ends.
auto openerOnPath(const QTemporaryDir& dir, const QByteArray& script) {
  const QByteArray path = qgetenv("PATH");
  QFile file(dir.filePath(QStringLiteral("xdg-open")));
  const bool written = file.open(QIODevice::WriteOnly) && file.write(script) == script.size() &&
                       file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  file.close();
  if (written) qputenv("PATH", dir.path().toLocal8Bit() + ':' + path);
  return qScopeGuard([path] { qputenv("PATH", path); });
}

QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The owner's to change, anyone's to read and run (0705).
constexpr QFile::Permissions kOpenToAll =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;

bool writeProgram(const QString& path, const QByteArray& script) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(script) == script.size() &&
         file.setPermissions(kOpenToAll);
}

// An opener that leaves the environment it was started with (as /proc has it) in `report`, or
// `mark` alone when given.
QByteArray reportingOpener(const QByteArray& report, const QByteArray& mark = {}) {
  const QByteArray what = mark.isEmpty() ? "cat /proc/$$/environ" : "printf " + mark;
  return "#!/bin/sh\n" + what + " > '" + report + ".part'\nmv '" + report + ".part' '" + report +
         "'\n";
}

}  // namespace

// The desktop's opener as the program starts it: only web addresses reach it, encoded, as its one
// argument; it gets nothing of the program but the null device on its standard streams, in a
// session of its own; its end is told once, and one still running after the verdict's time has
// opened the address. (Its exit status, through the real window: tests/e2e/website.)
class UrlOpenerTest : public QObject {
  Q_OBJECT

 private slots:
  void onlyWebAddressesReachTheOpener_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("handed");  // empty: refused at once
    QTest::newRow("https") << "https://site.test/a?b=1#c"
                           << "https://site.test/a?b=1#c";
    QTest::newRow("http, capitals") << "HTTP://Site.test/"
                                    << "http://site.test/";
    QTest::newRow("blanks around, blank and braces inside") << "  https://site.test/a b{c}\t"
                                                            << "https://site.test/a%20b%7Bc%7D";
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << "";
    QTest::newRow("file") << "file:///etc/passwd"
                          << "";
    QTest::newRow("mail") << "mailto:a@site.test"
                          << "";
    QTest::newRow("custom scheme") << "tavlo-custom://open"
                                   << "";
    QTest::newRow("no host") << "https:///path"
                             << "";
    QTest::newRow("empty") << ""
                           << "";
  }
  void onlyWebAddressesReachTheOpener() {
    QFETCH(QString, address);
    QFETCH(QString, handed);
    FakeXdgOpen browser;
    QVERIFY(browser.isValid());
    UrlOpener opener;
    QSignalSpy ended(&opener, &UrlOpener::finished);
    const int request = opener.open(address);
    if (handed.isEmpty()) {
      QCOMPARE(request, 0);
      return;
    }
    QVERIFY(request > 0);
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).toInt(), request);
    QCOMPARE(ended.at(0).at(1).toBool(), true);
    QCOMPARE(browser.openedUrls(), QStringList{handed});
  }

  // A descriptor the program left open across exec (not close-on-exec) does not reach the opener,
  // nor does the program's session (the browser outlives it and its terminal).
  void theOpenerGetsNothingOfTheProgram() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int original = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int leftOpen = ::fcntl(original, F_DUPFD, 200);  // the copy is not close-on-exec
    ::close(original);
    QVERIFY(leftOpen >= 200);
    auto closeIt = qScopeGuard([leftOpen] { ::close(leftOpen); });
    const QByteArray report = dir.filePath(QStringLiteral("report")).toLocal8Bit();
    const QByteArray fd = QByteArray::number(leftOpen);
    // What the opener holds is read before anything is redirected for the report.
    QByteArray script = R"sh(#!/bin/sh
for fd in 0 1 2; do seen="$seen$(readlink /proc/$$/fd/$fd) "; done
if [ -e /proc/$$/fd/@FD@ ]; then seen="$seen descriptor @FD@ kept"; fi
[ "$(cut -d' ' -f6 /proc/$$/stat)" = $$ ] || seen="$seen session of the program"
echo "$seen" > '@REPORT@.part'
mv '@REPORT@.part' '@REPORT@'
)sh";
    auto path = openerOnPath(dir, script.replace("@FD@", fd).replace("@REPORT@", report));
    UrlOpener opener;
    QSignalSpy ended(&opener, &UrlOpener::finished);
    QVERIFY(opener.open(QStringLiteral("https://site.test/")) > 0);
    QTRY_COMPARE(ended.size(), 1);
    QTRY_VERIFY(QFileInfo::exists(QString::fromLocal8Bit(report)));
    QCOMPARE(contents(QString::fromLocal8Bit(report)), "/dev/null /dev/null /dev/null \n");
  }

  // An opener still running after the verdict's time runs the browser it started: opened, told
  // once; its later end (here an error) is only reaped.
  void anOpenerStillRunningHasOpened() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray fifo = dir.filePath(QStringLiteral("go")).toLocal8Bit();
    const QByteArray pidFile = dir.filePath(QStringLiteral("pid")).toLocal8Bit();
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    auto path = openerOnPath(
        dir, "#!/bin/sh\necho $$ > '" + pidFile + "'\nread line < '" + fifo + "'\nexit 4\n");
    UrlOpener opener(nullptr, 200);
    QSignalSpy ended(&opener, &UrlOpener::finished);
    const int request = opener.open(QStringLiteral("https://site.test/"));
    QVERIFY(request > 0);
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).toInt(), request);
    QCOMPARE(ended.at(0).at(1).toBool(), true);

    QTRY_VERIFY(!contents(QString::fromLocal8Bit(pidFile)).trimmed().isEmpty());
    const QString proc = QStringLiteral("/proc/") +
                         QString::fromLatin1(contents(QString::fromLocal8Bit(pidFile)).trimmed());
    QFile go(QString::fromLocal8Bit(fifo));
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.write("go\n");
    go.close();
    // Reaped: a process that ended and was not waited for stays in /proc.
    QTRY_VERIFY(!QFileInfo::exists(proc));
    QCOMPARE(ended.size(), 1);
  }

  // In a run with capabilities (restarted at once with a clean environment) the opener still
  // gets the environment the user started the program with, not the program's: the user's
  // PATH, XDG_DATA_DIRS, session bus and desktop settings, and the variables a secure run's
  // loader hides from the program, so the browser is the user's and is found and runs as from
  // the desktop. The opener itself is the one on the run's fixed PATH,
  // whatever the user's PATH finds first.
  void aCapabilityRunHandsTheCallersEnvironmentOn() {
    if (::geteuid() != 0)
      QSKIP("marking a program with capabilities and running it as another user needs root");
    if (!TestEnvironment::canActAsOtherUsers()) QSKIP(TestEnvironment::otherUsersSkipReason());
    const QString setcap = QStandardPaths::findExecutable(
        QStringLiteral("setcap"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (setcap.isEmpty()) QSKIP("setcap is not installed");
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534;

    // A tmpfs of root's, open to the user: its file capabilities count wherever /tmp lies.
    QTemporaryDir dir(QStringLiteral("/tmp/tavlo-opener-XXXXXX"));
    QVERIFY(dir.isValid());
    QVERIFY(QFile::setPermissions(dir.path(), kOpenToAll));
    QString error;
    QVERIFY2(PrivateSystem::mountRootFolder(dir.path(), &error), qPrintable(error));
    // What this row lays over /usr/bin, and the tmpfs, go before the folder is removed.
    QStringList mounted = {dir.path()};
    auto unmount = qScopeGuard([&mounted] {
      for (const QString& point : mounted) ::umount2(QFile::encodeName(point).constData(), 0);
    });
    const QString program = dir.filePath(QStringLiteral("tavlo"));
    QVERIFY(QFile::copy(QStringLiteral(TAVLO_OPENER_RUN), program));
    QVERIFY(QFile::setPermissions(program, kOpenToAll));
    QCOMPARE(QProcess::execute(setcap, {QStringLiteral("cap_net_admin+ep"), program}), 0);

    // The user's report folder, the opener in the system's folder (this test's view of it only)
    // and another xdg-open first on the user's PATH.
    const QString reports = dir.filePath(QStringLiteral("reports"));
    const QString userBin = dir.filePath(QStringLiteral("user-bin"));
    const QString systemBin = dir.filePath(QStringLiteral("system-bin"));
    QVERIFY(QDir().mkpath(reports) && QDir().mkpath(userBin) && QDir().mkpath(systemBin));
    QCOMPARE(::chown(QFile::encodeName(reports).constData(), kUser, kGroup), 0);
    for (const QString& folder : {userBin, systemBin})
      QVERIFY(QFile::setPermissions(folder, kOpenToAll));
    const QByteArray report = QFile::encodeName(reports + QStringLiteral("/environment"));
    QVERIFY(writeProgram(systemBin + QStringLiteral("/xdg-open"), reportingOpener(report)));
    QVERIFY(writeProgram(userBin + QStringLiteral("/xdg-open"),
                         reportingOpener(report, "\"the user's own xdg-open\"")));
    QVERIFY2(PrivateSystem::overlayFolder(QStringLiteral("/usr/bin"), systemBin, &error),
             qPrintable(error));
    mounted.prepend(QStringLiteral("/usr/bin"));

    // What a desktop session gives the user's programs, and settings of the user's own.
    QProcessEnvironment given;
    const QStringList entries = {
        "HOME=" + dir.path(), "USER=nobody", "LANG=C.UTF-8",
        "PATH=" + userBin + ":/usr/local/bin:/usr/bin:/bin",
        "XDG_DATA_DIRS=" + dir.path() + "/.local/share/flatpak/exports/share:/usr/share",
        // A bus the program refuses for itself: the opener gets it as the user gave it.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "XDG_CURRENT_DESKTOP=GNOME",
        "BROWSER=firefox", "QT_QPA_PLATFORMTHEME=gtk3", "MOZ_ENABLE_WAYLAND=1",
        "SPACED=a value with = and blanks",
        // The name the program carries the environment under, as the user may have it too.
        "TAVLO_CALLER_ENVIRONMENT=7",
        // What the loader takes out of a secure run's environment before main.
        "TMPDIR=" + dir.path() + "/tmp", "TZDIR=" + dir.path() + "/zoneinfo",
        "LD_LIBRARY_PATH=" + dir.path() + "/lib", "LOCPATH=" + dir.path() + "/locale",
        "GCONV_PATH=" + dir.path() + "/gconv", "NLSPATH=" + dir.path() + "/nls/%N",
        "HOSTALIASES=" + dir.path() + "/hosts", "RES_OPTIONS=ndots:2", "LOCALDOMAIN=site.test",
        "GETCONF_DIR=" + dir.path() + "/getconf"};
    for (const QString& entry : entries)
      given.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    QProcess run;
    run.setProcessEnvironment(given);
    run.setWorkingDirectory(dir.path());
    run.setChildProcessModifier([] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0)
        ::_exit(99);
    });
    run.start(program, {QStringLiteral("https://site.test/a")});
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.readAllStandardOutput(), QByteArray("elevated\nopened\n"));
    QCOMPARE(run.exitCode(), 0);

    QTRY_VERIFY(QFileInfo::exists(QString::fromLocal8Bit(report)));
    QStringList handed;
    for (const QByteArray& entry : contents(QString::fromLocal8Bit(report)).split('\0'))
      if (!entry.isEmpty()) handed.append(QString::fromLocal8Bit(entry));
    QStringList expected = entries;
    handed.sort();
    expected.sort();
    QCOMPARE(handed, expected);
  }
};

QTEST_GUILESS_MAIN(UrlOpenerTest)
#include "tst_urlOpener.moc"
