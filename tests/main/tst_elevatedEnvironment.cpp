// What an elevated run keeps of its caller's environment, and which session bus it may use.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QScopeGuard>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include "main/elevatedEnvironment.h"
#include "platform/callerEnvironment.h"
#include "platform/elevatedRun.h"
#include "testEnvironment.h"

namespace {

using Entries = std::vector<std::string>;

// Converts each string to UTF-8 and keeps order and duplicates. The order matters to the row with
// two HOME entries, where the first must win.
Entries entries(const QStringList& list) {
  Entries out;
  for (const QString& entry : list) out.push_back(entry.toStdString());
  return out;
}

// The name of the variable in which clean() leaves the reason for a refused bus, without the
// equals sign. withoutRefusal() adds the sign when it looks for the entry.
const QString kRefusal = QString::fromLatin1(ElevatedRun::kSessionBusRefusal);
// A whole entry, name and value. Its presence in an expected list also tells the clean() test that
// a reason must have been left.
const QString kNoBus =
    QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + QLatin1String(ElevatedRun::kNoSessionBus);

// The fixed values, with the platform given.
QStringList fixed(const QString& platform = QStringLiteral("xcb")) {
  // Rows add their own entries to this list and sort the sum, so the place of an entry here does
  // not matter. The platform is a parameter because a Wayland session expects "wayland;xcb" in
  // place of "xcb".
  return {"LIBGL_ALWAYS_SOFTWARE=1",
          "MESA_GLSL_CACHE_DISABLE=true",
          "MESA_SHADER_CACHE_DISABLE=true",
          "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
          "QML_DISABLE_DISK_CACHE=1",
          "QSG_RHI_BACKEND=opengl",
          "QT_DISABLE_SHADER_DISK_CACHE=1",
          "QT_QPA_PLATFORM=" + platform,
          "QT_QPA_PLATFORMTHEME=generic",
          "QT_XCB_GL_INTEGRATION=xcb_glx",
          "XDG_CONFIG_DIRS=/etc/xdg",
          "XDG_DATA_DIRS=/usr/share"};
}

// The test compares the cleaned list as it comes, without sorting it, so expected lists built with
// this also require clean() to return its entries in sorted order.
QStringList sorted(QStringList list) {
  list.sort();
  return list;
}

// A bound unix socket at `name` (a path, or "@" and an abstract name), or -1.
int boundSocket(const QString& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address supplies the NUL bytes that are not copied below: the one that ends a path
  // and the one that starts an abstract name.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray bytes = QFile::encodeName(name);
  // For an abstract name the "@" is counted in place of the leading NUL, so "@ab" gives the offset
  // plus 3. A path needs one byte more for its final NUL, so "/ab" gives the offset plus 4.
  socklen_t length = offsetof(sockaddr_un, sun_path) + bytes.size();
  if (bytes.startsWith('@')) {
    // The copy skips the "@" and leaves byte 0 as NUL, which marks the name as abstract. Such a
    // name ends where the length says, so a byte too many would make it a different name.
    std::memcpy(address.sun_path + 1, bytes.constData() + 1, bytes.size() - 1);
  } else {
    std::memcpy(address.sun_path, bytes.constData(), bytes.size());
    length += 1;
  }
  // Binding a path creates its socket file and fails when the path exists already, so each path
  // can be bound once per test folder.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket at `path` nobody listens on: what a bus that ended leaves.
bool makeSocket(const QString& path) {
  const int fd = boundSocket(path);
  // Closing the descriptor does not remove the socket file. The file stays behind without a
  // listener, and a connection to it is refused.
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Listens at `name` as user `uid` (another user: root only), and keeps listening until the test
// ends; -1 on failure. The kernel records who listens.
int listenAs(const QString& name, uid_t uid) {
  const int fd = boundSocket(name);
  if (fd < 0) return -1;
  // The same user needs no child process: the test's own process listens and is recorded as the
  // one that does.
  if (uid == ::geteuid()) return ::listen(fd, 8) == 0 ? fd : -1;
  // Changing the user id in this process would change it for the rest of the test, so a child does
  // it. Parent and child share the one open socket, so it goes on listening through the parent's
  // descriptor after the child has exited, with the child's user id on record.
  const pid_t child = ::fork();
  // The id is changed before listen(), since the kernel records the ids at that call. _exit() ends
  // the child without running the exit handlers and destructors it inherited from the test.
  if (child == 0) ::_exit(::setresuid(uid, uid, uid) == 0 && ::listen(fd, 8) == 0 ? 0 : 1);
  int status = 0;
  // Waiting also means that the socket is listening before the caller gets it. The exit status is
  // read only once waitpid() has returned this child and the child ended normally.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The environment without the refusal's reason, and that reason.
QStringList withoutRefusal(const QStringList& list, QString* refusal) {
  // Without a refusal in the list, *refusal is left untouched, so the caller passes in an empty
  // string to tell the two cases apart. The other entries keep their order.
  QStringList out;
  for (const QString& entry : list) {
    // The equals sign is part of the match, so a longer name that merely begins the same way stays
    // in the list. The reason starts one character after the name.
    if (entry.startsWith(kRefusal + '='))
      *refusal = entry.mid(kRefusal.size() + 1);
    else
      out.append(entry);
  }
  return out;
}

}  // namespace

// Checks the cleaning of a caller's environment, the judgement of session bus addresses and the
// hand-over of the environment across a restart. Qt Test runs initTestCase() first, which sets up
// live sockets, a dead one and a plain file under one temporary folder. The table-driven tests
// then build their addresses from that folder, so its layout and the open listeners are shared
// state that a test must leave as it found it. A test that needs further sockets or changes the
// process environment undoes this with a scope guard.
class ElevatedEnvironmentTest : public QObject {
  Q_OBJECT

  // Short whatever the build's temporary folder: a socket path has at most 107 bytes.
  QTemporaryDir root{QStringLiteral("/tmp/tavlo-bus-XXXXXX")};
  // Descriptors of the buses that must answer during the whole run. Closing one early would turn
  // the rows that expect an accepted bus into refused connections.
  QList<int> listeners;

  // <root>/run/bus, a bus of this user in a folder of this user (0700).
  QString busPath() const { return root.filePath(QStringLiteral("run/bus")); }
  // Abstract names lie outside the file system, so the temporary folder cannot keep two test runs
  // apart; the process id does. The name comes without a marker: callers put "@" before it to bind
  // and "unix:abstract=" to make an address.
  QString abstractName() const {
    return QStringLiteral("/tmp/dbus-tavlo-%1").arg(QCoreApplication::applicationPid());
  }

 private slots:
  void initTestCase() {
    QVERIFY(root.isValid());
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("run"))));
    // The mode is set explicitly because the one mkpath() gives depends on the umask.
    QCOMPARE(::chmod(QFile::encodeName(root.filePath(QStringLiteral("run"))).constData(), 0700), 0);
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("open"))));
    // World-writable with the sticky bit, so the bus in it lies in a folder that other users can
    // write to as well.
    QCOMPARE(::chmod(QFile::encodeName(root.filePath(QStringLiteral("open"))).constData(), 01777),
             0);
    // All three listen as the running user: one in the private folder, one in the open folder and
    // one under the abstract name.
    for (const QString& name : {busPath(), root.filePath(QStringLiteral("open/bus")),
                                QStringLiteral("@") + abstractName()}) {
      const int fd = listenAs(name, ::geteuid());
      QVERIFY2(fd >= 0, qPrintable(name));
      listeners.append(fd);
    }
    // The two things in the folder that exist but cannot be connected to: a socket without a
    // listener, and a regular file.
    QVERIFY(makeSocket(root.filePath(QStringLiteral("run/ended"))));
    QFile plain(root.filePath(QStringLiteral("run/file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
  }

  void cleanupTestCase() {
    for (const int fd : listeners) ::close(fd);
  }

  void clean_data() {
    QTest::addColumn<QStringList>("caller");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("refusal");  // part of the reason left for the log, "": none
    // The caller's own PATH, platform and XDG folders give way to the fixed values. The last
    // entries are near misses: "LC_" without a category, a lower-case name, an empty name and an
    // entry without an equals sign all go.
    QTest::newRow("the allow-list stays, everything that names code goes, fixed values win")
        << QStringList{"DISPLAY=:3",
                       "XAUTHORITY=/home/u/.Xauthority",
                       "HOME=/home/u",
                       "USER=u",
                       "LOGNAME=u",
                       "LANG=zh_CN.UTF-8",
                       "LANGUAGE=zh_CN:en",
                       "LC_ALL=zh_CN.UTF-8",
                       "LC_MESSAGES=C",
                       "XDG_RUNTIME_DIR=/run/user/1000",
                       "XDG_SESSION_TYPE=x11",
                       "XDG_CONFIG_HOME=/home/u/.config",
                       "XDG_DATA_HOME=/home/u/.local/share",
                       "XDG_CACHE_HOME=/home/u/.cache",
                       "PATH=/home/u/bin:/usr/bin",
                       "XDG_CONFIG_DIRS=/home/u/xdg",
                       "XDG_DATA_DIRS=/home/u/share",
                       "QT_QPA_PLATFORM=vnc:port=80",
                       "QT_QPA_PLATFORMTHEME=gtk3",
                       "QSG_RHI_BACKEND=vulkan",
                       "QT_VULKAN_LIB=/home/u/x.so",
                       "QT_XCB_GL_INTEGRATION=xcb_egl",
                       "QML_PLUGIN_PATH=/home/u/qml",
                       "QT_PLUGIN_PATH=/home/u/plugins",
                       "QT_LOGGING_RULES=*.debug=true",
                       "QT_LOGGING_CONF=/home/u/log.ini",
                       "LIBGL_DRIVERS_PATH=/home/u/dri",
                       "__EGL_VENDOR_LIBRARY_DIRS=/home/u/egl",
                       "__EGL_VENDOR_LIBRARY_FILENAMES=/home/u/egl.json",
                       "MESA_SHADER_CACHE_DIR=/home/u/cache",
                       "GTK_MODULES=evil",
                       "GTK_PATH=/home/u/gtk",
                       "XDG_CURRENT_DESKTOP=GNOME",
                       "LD_PRELOAD=/home/u/x.so",
                       "LC_=x",
                       "lc_all=x",
                       "=nameless",
                       "no-equals-sign"}
        << sorted(QStringList{"DISPLAY=:3", "XAUTHORITY=/home/u/.Xauthority", "HOME=/home/u",
                              "USER=u", "LOGNAME=u", "LANG=zh_CN.UTF-8", "LANGUAGE=zh_CN:en",
                              "LC_ALL=zh_CN.UTF-8", "LC_MESSAGES=C",
                              "XDG_RUNTIME_DIR=/run/user/1000", "XDG_SESSION_TYPE=x11",
                              "XDG_CONFIG_HOME=/home/u/.config",
                              "XDG_DATA_HOME=/home/u/.local/share",
                              "XDG_CACHE_HOME=/home/u/.cache", kNoBus} +
                  fixed())
        << "";
    // With neither an address nor XDG_RUNTIME_DIR there is no socket to try, so the reason names
    // both as absent.
    QTest::newRow("the first of two entries of one name, as getenv reads it")
        << QStringList{"HOME=/first", "HOME=/second"}
        << sorted(QStringList{"HOME=/first", kNoBus} + fixed())
        << "no session bus address and no runtime folder";
    // Qt tries the platforms in the order listed, so "wayland;xcb" falls back to X. This value
    // needs both the session type and WAYLAND_DISPLAY; the next row leaves the display out.
    QTest::newRow("a Wayland session: Wayland, else its X server")
        << QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0"}
        << sorted(QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0", kNoBus} +
                  fixed("wayland;xcb"))
        << "";
    // The session type itself is still handed on; just the platform falls back to "xcb".
    QTest::newRow("a Wayland session type without a display: X")
        << QStringList{"XDG_SESSION_TYPE=wayland"}
        << sorted(QStringList{"XDG_SESSION_TYPE=wayland", kNoBus} + fixed()) << "";
    // An accepted address is handed on unchanged. The expected list then lacks the no-bus entry,
    // which also requires that no reason is left.
    QTest::newRow("the user's own bus stays")
        << QStringList{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath()}
        << sorted(QStringList{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath()} + fixed())
        << "";
    QTest::newRow("the user's abstract bus stays")
        << QStringList{"DBUS_SESSION_BUS_ADDRESS=unix:abstract=" + abstractName() + ",guid=0a1b"}
        << sorted(QStringList{"DBUS_SESSION_BUS_ADDRESS=unix:abstract=" + abstractName() +
                              ",guid=0a1b"} +
                  fixed())
        << "";
    // The address is made from the folder plus "/bus" and written out as a new entry, so
    // <root>/run gives unix:path=<root>/run/bus.
    QTest::newRow("without an address, the runtime folder's bus, as libdbus takes it")
        << QStringList{"XDG_RUNTIME_DIR=" + root.filePath("run")}
        << sorted(QStringList{"XDG_RUNTIME_DIR=" + root.filePath("run"),
                              "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath()} +
                  fixed())
        << "";
    // The folder does not exist, yet its XDG_RUNTIME_DIR entry stays. A missing bus costs the run
    // its bus address and nothing else.
    QTest::newRow("without an address, a runtime folder without a bus")
        << QStringList{"XDG_RUNTIME_DIR=" + root.filePath("open/none")}
        << sorted(QStringList{"XDG_RUNTIME_DIR=" + root.filePath("open/none"), kNoBus} +
                  fixed())
        << "no session bus address, and cannot connect to the socket " +
               root.filePath("open/none/bus") + " (No such file or directory)";
    // The runtime folder holds a live bus here, and it is still not used: a named address that is
    // refused is not replaced by the folder's bus.
    QTest::newRow("a bus that runs a program goes, and its reason is left for the log")
        << QStringList{"DBUS_SESSION_BUS_ADDRESS=unixexec:path=/bin/sh,argv1=-c",
                       "XDG_RUNTIME_DIR=" + root.filePath("run")}
        << sorted(QStringList{"XDG_RUNTIME_DIR=" + root.filePath("run"), kNoBus} + fixed())
        << "not a unix socket address";
    QTest::newRow("a bus that ended goes")
        << QStringList{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + root.filePath("run/ended")}
        << sorted(QStringList{kNoBus} + fixed()) << "(Connection refused)";
    // The caller already carries the no-bus address, so the earlier reason is kept and not
    // replaced by a new one. The line break becomes "?", which keeps the reason to one line.
    QTest::newRow("an earlier image's refusal stays, as one plain line")
        << QStringList{kNoBus, kRefusal + "=the bus\nruns as user 7"}
        << sorted(QStringList{kNoBus} + fixed()) << "the bus?runs as user 7";
  }
  void clean() {
    QFETCH(QStringList, caller);
    QFETCH(QStringList, expected);
    QFETCH(QString, refusal);
    const Entries cleaned = ElevatedEnvironment::clean(entries(caller), {::getuid()});
    QStringList cleanedList;
    for (const std::string& entry : cleaned) cleanedList.append(QString::fromStdString(entry));
    QString reason;
    // The comparison covers order as well as content. The same call fills in the reason, so it has
    // to come before the two checks that read it.
    QCOMPARE(withoutRefusal(cleanedList, &reason), expected);
    // A refused bus is always said why, an accepted one never.
    QCOMPARE(reason.isEmpty(), !expected.contains(kNoBus));
    // Rows give a telling part of the reason, which leaves the rest of the wording free to change.
    QVERIFY2(reason.contains(refusal), qPrintable(reason));
    // Clean is clean: the restarted run finds nothing to change and does not start again.
    QCOMPARE(ElevatedEnvironment::clean(cleaned, {::getuid()}), cleaned);
  }

  void sessionBusAddress_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");  // empty: accepted
    const QString bus = busPath();
    QTest::newRow("a socket") << "unix:path=" + bus << "";
    QTest::newRow("a socket with its guid") << "unix:path=" + bus + ",guid=0a1b2c3d" << "";
    QTest::newRow("an abstract socket, as dbus-launch makes it")
        << "unix:abstract=" + abstractName() + ",guid=0a1b2c3d" << "";
    // Accepted although anyone can write to the folder: what counts is who listens on the socket,
    // and that is the user.
    QTest::newRow("a socket directly in a sticky folder anyone can write")
        << "unix:path=" + root.filePath("open/bus") << "";
    QTest::newRow("runs a program") << "unixexec:path=/bin/sh" << "not a unix socket address";
    QTest::newRow("starts a bus") << "autolaunch:" << "not a unix socket address";
    QTest::newRow("over the network") << "tcp:host=127.0.0.1,port=4000"
                                      << "not a unix socket address";
    // The first address alone would pass. The list is refused as a whole, since a client could
    // move on to the second.
    QTest::newRow("a second address to fall back to")
        << "unix:path=" + bus + ";tcp:host=127.0.0.1" << "a list of addresses";
    QTest::newRow("a path given twice") << "unix:path=" + bus + ",path=/tmp/x"
                                        << "keys other than one path";
    QTest::newRow("a path and an abstract name") << "unix:path=" + bus + ",abstract=x"
                                                 << "keys other than one path";
    QTest::newRow("a listen-only address") << "unix:tmpdir=/tmp" << "keys other than one path";
    QTest::newRow("relative path") << "unix:path=run/bus" << "no absolute socket path";
    // "%2f" stands for "/", so decoded this would be the path of the live bus. It is refused
    // without being decoded.
    QTest::newRow("escaped characters") << "unix:path=" + root.path() + "/run%2fbus"
                                        << "escaped characters";
    // The slash and 120 letters make 121 bytes, over the 107 a socket path can have.
    QTest::newRow("a name longer than a socket takes")
        << "unix:path=/" + QString(120, 'a') << "too long";
    // Linux refuses a connection to a regular file with the same error as one to a dead socket, so
    // this row and the next share a reason.
    QTest::newRow("not a socket") << "unix:path=" + root.filePath("run/file")
                                  << "(Connection refused)";
    QTest::newRow("a bus that ended") << "unix:path=" + root.filePath("run/ended")
                                      << "(Connection refused)";
    QTest::newRow("missing") << "unix:path=" + root.filePath("run/none")
                             << "(No such file or directory)";
    QTest::newRow("an abstract name nobody listens on")
        << "unix:abstract=/tmp/dbus-tavlo-none" << "cannot connect to the abstract socket";
    // The placeholder must itself fail the check, or a run without a bus would pass for one that
    // has a bus.
    QTest::newRow("the address of an elevated run without a bus")
        << QString::fromLatin1(ElevatedRun::kNoSessionBus) << "cannot connect";
  }
  void sessionBusAddress() {
    QFETCH(QString, address);
    QFETCH(QString, reason);
    std::string why;
    // The answer comes in two parts: the returned string is the address if accepted and empty if
    // refused, and the reason for a refusal goes to `why`.
    const std::string checked =
        ElevatedRun::checkedSessionBusAddress(address.toStdString(), ::getuid(), &why);
    QCOMPARE(QString::fromStdString(checked), reason.isEmpty() ? address : QString());
    QVERIFY2(QString::fromStdString(why).contains(reason), why.c_str());
  }

  // A bus run by anyone but the user or root is refused, wherever its socket lies. (As root, the
  // bus runs as another user; otherwise the check is for another user than the one running it.)
  void aBusOfAnotherUserIsRefused() {
    const bool asRoot = ::geteuid() == 0;
    if (asRoot && !TestEnvironment::canActAsOtherUsers())
      QSKIP(TestEnvironment::otherUsersSkipReason());
    // The listener must be neither the user checked for nor root. As root it is 65534 against user
    // 0; a run as user 1000 listens as 1000 and checks for 1001, which needs no privileges.
    const uid_t daemon = asRoot ? 65534 : ::geteuid();
    const uid_t user = asRoot ? 0 : ::geteuid() + 1;
    for (const QString& name : {root.filePath("run/foreign"), "@" + abstractName() + "-foreign"}) {
      const int fd = listenAs(name, daemon);
      QVERIFY2(fd >= 0, qPrintable(name));
      // Closes the socket at the end of each round, and also when a failed check leaves the
      // function early.
      auto closeIt = qScopeGuard([fd] { ::close(fd); });
      const QString address = name.startsWith('@') ? "unix:abstract=" + name.mid(1)
                                                   : "unix:path=" + name;
      std::string why;
      QVERIFY(ElevatedRun::checkedSessionBusAddress(address.toStdString(), user, &why).empty());
      // Here the whole sentence is compared, so both user ids must appear in the right places. For
      // a run as user 1000 it ends with "runs as user 1000, not as the user 1001 or root".
      QCOMPARE(QString::fromStdString(why),
               QStringLiteral("the bus at the %1 %2 runs as user %3, not as the user %4 or root")
                   .arg(name.startsWith('@') ? "abstract socket" : "socket",
                        name.startsWith('@') ? name.mid(1) : name)
                   .arg(daemon)
                   .arg(user));
    }
  }

  // Any run without a session bus names the address that cannot connect, so no library
  // autolaunches one; a bus that exists (named, or the runtime folder's) is left as it is.
  void noAutolaunchedSessionBus_data() {
    // The dash keeps an unset variable apart from one that is set but empty, which the environment
    // also tells apart.
    QTest::addColumn<QString>("given");    // "-": unset
    QTest::addColumn<QString>("runtime");  // "-": unset
    QTest::addColumn<QString>("expected");
    const QString noBus = QString::fromLatin1(ElevatedRun::kNoSessionBus);
    const QString runBus = "unix:path=" + busPath();
    QTest::newRow("neither") << "-" << "-" << noBus;
    QTest::newRow("empty, runtime folder without a bus") << "" << root.filePath("open/none")
                                                         << noBus;
    QTest::newRow("runtime folder without a bus") << "-" << root.path() << noBus;
    // The no-bus address stays even though the runtime folder has a live bus, so an earlier
    // decision against a bus is not undone.
    QTest::newRow("already none") << noBus << root.filePath("run") << noBus;
    // The variable stays unset, since a library finds this bus through the folder by itself.
    // clean() differs here: it writes the address out.
    QTest::newRow("the runtime folder's bus") << "-" << root.filePath("run") << "-";
    QTest::newRow("a named bus") << runBus << "-" << runBus;
    // A named address is kept without a test of whether anything answers, unlike in clean(), where
    // a dead bus is replaced.
    QTest::newRow("a named bus that is down") << "unix:path=/nonexistent" << "-"
                                              << "unix:path=/nonexistent";
  }
  void noAutolaunchedSessionBus() {
    QFETCH(QString, given);
    QFETCH(QString, runtime);
    QFETCH(QString, expected);
    const QByteArray savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    // qgetenv() returns an empty value for an unset variable as well, so whether it was set is
    // saved separately. Without that, restoring could leave an empty variable where there was
    // none.
    const bool busWasSet = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    const bool runtimeWasSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    // The environment belongs to the whole process and a failed QCOMPARE returns at once, so a
    // guard puts it back on every way out of the function.
    auto restore = qScopeGuard([&] {
      for (const auto& [name, wasSet, value] :
           {std::tuple{"DBUS_SESSION_BUS_ADDRESS", busWasSet, savedBus},
            std::tuple{"XDG_RUNTIME_DIR", runtimeWasSet, savedRuntime}}) {
        if (wasSet)
          qputenv(name, value);
        else
          qunsetenv(name);
      }
    });
    const auto set = [](const char* name, const QString& value) {
      if (value == "-")
        qunsetenv(name);
      else
        qputenv(name, value.toUtf8());
    };
    set("DBUS_SESSION_BUS_ADDRESS", given);
    set("XDG_RUNTIME_DIR", runtime);
    ElevatedEnvironment::noAutolaunchedSessionBus();
    // An unset variable is turned back into the dash, so that one comparison covers both outcomes.
    QCOMPARE(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")
                 ? qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")
                 : QStringLiteral("-"),
             expected);
    // What the secret store asks: no bus where none is.
    QCOMPARE(ElevatedRun::userSessionBusAddress().empty(),
             expected == QString::fromLatin1(ElevatedRun::kNoSessionBus));
  }

  // An ordinary test run is not elevated; neither is a run as root (its environment is root's).
  void anOrdinaryRunIsNotElevated() { QVERIFY(!ElevatedRun::isElevated()); }

  // The environment a run hands on is the one the kernel laid out for it, as /proc/self/environ
  // shows it, whatever the process (or the loader of a secure run) changed in `environ` since.
  void theEnvironmentAsStartedIsTheKernels() {
    QFile block(QStringLiteral("/proc/self/environ"));
    QVERIFY(block.open(QIODevice::ReadOnly));
    QStringList laidOut;
    // Entries are separated by NUL bytes, and the one after the last entry yields an empty part,
    // which is dropped.
    for (const QByteArray& entry : block.readAll().split('\0'))
      if (!entry.isEmpty()) laidOut.append(QString::fromLocal8Bit(entry));
    QVERIFY(!laidOut.empty());
    // Any variable that was there at the start would do; the first is taken. "HOME=/home/u" gives
    // "HOME".
    const std::string name = laidOut.front().section(u'=', 0, 0).toStdString();
    const QByteArray value = qgetenv(name.c_str());
    // One variable is removed and one added, so the live environment differs from the initial one
    // in both directions. Reading `environ` instead would fail the comparison below. The value was
    // saved on the line before, as it is gone after this.
    QCOMPARE(::unsetenv(name.c_str()), 0);
    QCOMPARE(::setenv("TAVLO_SET_SINCE", "1", 1), 0);
    auto restore = qScopeGuard([&] {
      ::setenv(name.c_str(), value.constData(), 1);
      ::unsetenv("TAVLO_SET_SINCE");
    });
    QStringList asStarted;
    for (const std::string& entry : CallerEnvironment::asStarted())
      asStarted.append(QString::fromStdString(entry));
    QCOMPARE(asStarted, laidOut);
  }

  // The caller's environment crosses the restart in a sealed memory file, which the restarted
  // image reads once and closes. A descriptor of anything else (the caller may name any) is not
  // read, so nothing blocks on it or changes under the reader; it is closed all the same.
  void theCallersEnvironmentCrossesOnlyInASealedMemoryFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("taken");
    QTest::newRow("what carry() makes") << "carried" << true;
    QTest::newRow("a memory file that can still change") << "unsealed" << false;
    QTest::newRow("a pipe") << "pipe" << false;
    QTest::newRow("a file") << "file" << false;
  }
  void theCallersEnvironmentCrossesOnlyInASealedMemoryFile() {
    QFETCH(QString, kind);
    QFETCH(bool, taken);
    // Covers an empty value and a value that itself contains an equals sign and a space; the
    // entries must arrive whole and in this order.
    const Entries given = {"PATH=/home/u/bin:/usr/bin", "EMPTY=", "EQUALS=a=b c", "LANG=C.UTF-8"};
    // Sets a known state first, so that a refused descriptor can be seen to leave the kept entries
    // as they were.
    CallerEnvironment::keep({"KEPT=before"});
    int fd = -1;
    int pipeEnds[2] = {-1, -1};
    QTemporaryFile file;
    if (kind == "carried") {
      fd = CallerEnvironment::carry(given);
    } else if (kind == "unsealed") {
      // Sealing is allowed but no seal is added, so the content could still be changed after a
      // check. That alone makes the difference to a carried file.
      fd = ::memfd_create("environment", MFD_ALLOW_SEALING);
      QCOMPARE(::write(fd, "A=1", 4), 4);
    } else if (kind == "pipe") {
      // The write end stays open for the whole test, so a read from the empty pipe would wait
      // instead of reporting its end. An attempt to read it would hang the test.
      QCOMPARE(::pipe(pipeEnds), 0);
      fd = pipeEnds[0];
    } else {
      QVERIFY(file.open());
      // The explicit length of 4 includes the final NUL, so the content has the form of an
      // environment block and the refusal is not due to its format.
      file.write(QByteArray("A=1\0", 4));
      file.flush();
      // takeCarried() closes what it is given, so it gets a duplicate and the temporary file keeps
      // its own descriptor.
      fd = ::dup(file.handle());
    }
    // Catches a failed creation, which gives -1, and makes sure that the descriptor about to be
    // closed is not a standard stream.
    QVERIFY(fd > STDERR_FILENO);
    // The read end is closed by takeCarried(), so the write end is the one left to close here.
    auto closeWriter = qScopeGuard([&pipeEnds] {
      if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    });
    QCOMPARE(CallerEnvironment::takeCarried(fd), taken);
    // fcntl() fails on a closed descriptor. This must follow directly, because a file opened in
    // between could be given the same number.
    QCOMPARE(::fcntl(fd, F_GETFD), -1);
    QCOMPARE(CallerEnvironment::entries(), taken ? given : Entries{"KEPT=before"});
  }
};

// Runs the tests with a QCoreApplication, so they need no display. The moc output is included
// below because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(ElevatedEnvironmentTest)
#include "tst_elevatedEnvironment.moc"
