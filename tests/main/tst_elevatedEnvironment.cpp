// What an elevated run keeps of its caller's environment, and which session bus it may use.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "main/elevatedEnvironment.h"
#include "platform/elevatedRun.h"
#include "testEnvironment.h"

namespace {

using Entries = std::vector<std::string>;

Entries entries(const QStringList& list) {
  Entries out;
  for (const QString& entry : list) out.push_back(entry.toStdString());
  return out;
}

// The fixed values, with the platform given.
QStringList fixed(const QString& platform = QStringLiteral("xcb")) {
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

QStringList sorted(QStringList list) {
  list.sort();
  return list;
}

bool makeSocket(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

class ElevatedEnvironmentTest : public QObject {
  Q_OBJECT

  QTemporaryDir root{QDir::tempPath() + QStringLiteral("/tavlo-bus-XXXXXX")};

  // <root>/run/bus, a socket of this user in a folder of this user (both 0700).
  QString busPath() const { return root.filePath(QStringLiteral("run/bus")); }
  std::string top() const { return root.path().toStdString(); }

 private slots:
  void initTestCase() {
    QVERIFY(root.isValid());
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("run"))));
    QCOMPARE(::chmod(QFile::encodeName(root.filePath(QStringLiteral("run"))).constData(), 0700), 0);
    QVERIFY(makeSocket(busPath()));
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("open"))));
    QCOMPARE(::chmod(QFile::encodeName(root.filePath(QStringLiteral("open"))).constData(), 01777),
             0);
    QVERIFY(makeSocket(root.filePath(QStringLiteral("open/bus"))));
    QVERIFY(QFile::link(root.filePath(QStringLiteral("run")), root.filePath(QStringLiteral("link"))));
    QFile plain(root.filePath(QStringLiteral("run/file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
  }

  void clean_data() {
    QTest::addColumn<QStringList>("caller");
    QTest::addColumn<QStringList>("expected");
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
                              "XDG_CACHE_HOME=/home/u/.cache"} +
                  fixed());
    QTest::newRow("the first of two entries of one name, as getenv reads it")
        << QStringList{"HOME=/first", "HOME=/second"}
        << sorted(QStringList{"HOME=/first"} + fixed());
    QTest::newRow("a Wayland session: Wayland, else its X server")
        << QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0"}
        << sorted(QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0"} +
                  fixed("wayland;xcb"));
    QTest::newRow("a Wayland session type without a display: X")
        << QStringList{"XDG_SESSION_TYPE=wayland"}
        << sorted(QStringList{"XDG_SESSION_TYPE=wayland"} + fixed());
    QTest::newRow("the user's own bus socket stays")
        << QStringList{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath()}
        << sorted(QStringList{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath()} + fixed());
    QTest::newRow("a bus that runs a program goes")
        << QStringList{"DBUS_SESSION_BUS_ADDRESS=unixexec:path=/bin/sh,argv1=-c"} << fixed();
  }
  void clean() {
    QFETCH(QStringList, caller);
    QFETCH(QStringList, expected);
    const Entries cleaned =
        ElevatedEnvironment::clean(entries(caller), {::getuid(), top()});
    QCOMPARE(cleaned, entries(expected));
    // Clean is clean: the restarted run finds nothing to change and does not start again.
    QCOMPARE(ElevatedEnvironment::clean(cleaned, {::getuid(), top()}), cleaned);
  }

  void sessionBusAddress_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");  // empty: accepted
    const QString bus = busPath();
    QTest::newRow("plain socket") << "unix:path=" + bus << "";
    QTest::newRow("plain socket with its guid") << "unix:path=" + bus + ",guid=0a1b2c3d" << "";
    QTest::newRow("runs a program") << "unixexec:path=/bin/sh" << "not one plain unix:path=";
    QTest::newRow("starts a bus") << "autolaunch:" << "not one plain unix:path=";
    QTest::newRow("over the network") << "tcp:host=127.0.0.1,port=4000"
                                      << "not one plain unix:path=";
    QTest::newRow("abstract socket anyone could bind first")
        << "unix:abstract=/tmp/dbus-x" << "a key other than one path";
    QTest::newRow("a second address to fall back to")
        << "unix:path=" + bus + ";tcp:host=127.0.0.1" << "not one plain unix:path=";
    QTest::newRow("a path given twice") << "unix:path=" + bus + ",path=/tmp/x"
                                        << "a key other than one path";
    QTest::newRow("relative path") << "unix:path=run/bus" << "no absolute socket path";
    QTest::newRow("escaped characters") << "unix:path=" + root.path() + "/run%2fbus"
                                        << "escaped characters";
    QTest::newRow("a way back up") << "unix:path=" + root.path() + "/run/../run/bus"
                                   << "not in its plain form";
    QTest::newRow("not a socket") << "unix:path=" + root.filePath("run/file")
                                  << "is not a socket of the user";
    QTest::newRow("missing") << "unix:path=" + root.filePath("run/none") << "does not exist";
    QTest::newRow("in a folder anyone can write (sticky)")
        << "unix:path=" + root.filePath("open/bus") << "can be changed by other users";
    QTest::newRow("through a link") << "unix:path=" + root.filePath("link/bus")
                                    << "is not a plain folder";
  }
  void sessionBusAddress() {
    QFETCH(QString, address);
    QFETCH(QString, reason);
    std::string why;
    const std::string checked = ElevatedRun::checkedSessionBusAddress(address.toStdString(),
                                                                       ::getuid(), &why, top());
    QCOMPARE(QString::fromStdString(checked), reason.isEmpty() ? address : QString());
    QVERIFY2(QString::fromStdString(why).contains(reason), why.c_str());
  }

  // The same socket is not the user's once it belongs to another user.
  void anotherUsersSocket() {
    if (!TestEnvironment::canActAsOtherUsers()) QSKIP(TestEnvironment::otherUsersSkipReason());
    const QString path = root.filePath(QStringLiteral("run/foreign"));
    QVERIFY(makeSocket(path));
    QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    std::string why;
    QVERIFY(ElevatedRun::checkedSessionBusAddress("unix:path=" + path.toStdString(), ::getuid(),
                                                  &why, top())
                .empty());
    QVERIFY2(why.find("is not a socket of the user") != std::string::npos, why.c_str());
  }

  // An ordinary test run is not elevated; neither is a run as root (its environment is root's).
  void anOrdinaryRunIsNotElevated() { QVERIFY(!ElevatedRun::isElevated()); }
};

QTEST_GUILESS_MAIN(ElevatedEnvironmentTest)
#include "tst_elevatedEnvironment.moc"
