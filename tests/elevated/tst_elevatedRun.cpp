// The capability-marked program attacked as an ordinary user would: each row plants a shared
// object (whose constructor leaves a marker) or another lever where one way of loading code or
// changing the program works, starts the installed program once without and once with the
// capabilities, as the user (nobody), and asks: was the lever pulled? The plain program shows the
// row is real; the marked one must load nothing, bring its window up, and start from an
// environment that holds only the allow-list and the fixed values. Then the same start audited
// as a whole under strace (every executable mapping root's, every file of the user's it opens
// data), and the ways in that need only the user's files: compiled QML in the cache, ~/.drirc on
// a display that offers DRI3, qt.conf and QML modules beside the program, a second hard link.
#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QLibraryInfo>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusReply>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <memory>

#include <dlfcn.h>
#include <fcntl.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elevatedKit.h"
#include "testEnvironment.h"

using namespace ElevatedKit;

namespace {

// What the program's environment may hold when it runs with the capabilities.
const QStringList kKeptNames = {
    "DISPLAY",         "XAUTHORITY",    "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
    "DBUS_SESSION_BUS_ADDRESS",         "HOME",            "USER",            "LOGNAME",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",  "LANG",            "LANGUAGE",
    "TAVLO_SESSION_BUS_REFUSED",        "TAVLO_CALLER_ENVIRONMENT"};
const QStringList kFixedValues = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "QML_DISABLE_DISK_CACHE=1",
                                  "LIBGL_ALWAYS_SOFTWARE=1",
                                  "QT_QPA_PLATFORM=xcb",
                                  "QT_QPA_PLATFORMTHEME=generic",
                                  "QT_DISABLE_SHADER_DISK_CACHE=1",
                                  "MESA_SHADER_CACHE_DISABLE=true",
                                  "MESA_GLSL_CACHE_DISABLE=true",
                                  "QSG_RHI_BACKEND=opengl",
                                  "QT_XCB_GL_INTEGRATION=xcb_glx",
                                  "XDG_CONFIG_DIRS=/etc/xdg",
                                  "XDG_DATA_DIRS=/usr/share"};

const QString kWindowUp = QStringLiteral("[Main] Entering event loop");
const QString kQtDebugRecord = QStringLiteral("[Qt type=debug category=qt.");

// What a row plants and sets, in the user's home, before either start.
struct Plan {
  QMap<QString, QString> variables;
  QStringList arguments;
  std::vector<std::shared_ptr<void>> held;  // what serves the lever while the row runs
};

// The accessibility bus address of a lever: a program of the user's that libdbus would start.
const QString kAccessibilityLevers = QStringLiteral("accessibility bus ");
const QString kAccessibilityOff =
    QStringLiteral("[Main] Accessibility is off in this run with capabilities: ");

QString gtkModuleName() { return QStringLiteral("tavlomarker"); }

// In the sanitizers' build the ASan runtime refuses to start unless it comes first among the
// preloaded objects: the plain program gets it ahead of the planted one.
QString sanitizerRuntimeFirst() {
#if defined(__SANITIZE_ADDRESS__)
  Dl_info info;
  void* runtime = ::dlsym(RTLD_DEFAULT, "__asan_init");
  if (runtime != nullptr && ::dladdr(runtime, &info) != 0 && info.dli_fname != nullptr)
    return QString::fromLocal8Bit(info.dli_fname) + QLatin1Char(':');
#endif
  return {};
}

quint16 freePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

bool listening(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  return socket.waitForConnected(500);
}


// The markers left by planted objects that ran while the process held a capability: the marker
// records the loading process's effective set.
QStringList markersWithCapability(const QString& folder) {
  QStringList held;
  for (const QString& marker : loadedMarkers(folder)) {
    QFile file(marker);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = file.readAll();
    const QByteArray value = text.mid(text.indexOf("CapEff:") + 7).trimmed().left(16);
    if (value.toULongLong(nullptr, 16) != 0 || !text.contains("CapEff:")) held.append(marker);
  }
  return held;
}

// A file and every folder above it root's and writable by nobody else.
QString untrustedReason(const QString& path) {
  for (QString at = path;; at = QFileInfo(at).path()) {
    struct stat st {};
    if (::lstat(QFile::encodeName(at).constData(), &st) != 0) return at + " cannot be examined";
    if (st.st_uid != 0) return at + " is not root's";
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return at + " is writable by others";
    if (at == u'/') return {};
  }
}

// Whether the user may change what `path` names: it or a folder above it is not root's, is a
// link (not followed here), or lets others write (a sticky folder, such as /tmp, only lets them
// replace their own entries).
bool userCanChange(const QString& path) {
  for (QString at = path;; at = QFileInfo(at).path()) {
    struct stat st {};
    if (::lstat(QFile::encodeName(at).constData(), &st) != 0 || st.st_uid != 0 ||
        S_ISLNK(st.st_mode))
      return true;
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) return true;
    if (at == u'/') return false;
  }
}

// "/proc/<pid>/comm" without its line end.
QString processName(qint64 pid) {
  QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
  return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()).trimmed()
                                        : QString();
}

// "<soft> <hard>" of the core file limit in /proc/<pid>/limits.
QString coreFileLimit(qint64 pid) {
  QFile file(QStringLiteral("/proc/%1/limits").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return {};
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.startsWith("Max core file size"))
      return QString::fromLatin1(line.mid(int(qstrlen("Max core file size"))).simplified())
          .section(u' ', 0, 1);
  }
  return {};
}

// Whether the kernel writes a core file into the crashing process's working folder: its
// pattern names a file there, not a handler to pipe to (systemd-coredump, apport) or a folder.
bool coreFilesInTheWorkingFolder(QString* pattern) {
  QFile file(QStringLiteral("/proc/sys/kernel/core_pattern"));
  *pattern =
      file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()).trimmed() : QString();
  return !pattern->isEmpty() && !pattern->startsWith(u'|') && !pattern->contains(u'/');
}

// The descriptors of `pid` open on `path`, by number.
QStringList descriptorsOn(qint64 pid, const QString& path) {
  const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
  QStringList found;
  for (const QString& fd :
       QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    char target[4096];
    const ssize_t length =
        ::readlink(QFile::encodeName(folder + u'/' + fd).constData(), target, sizeof target);
    if (length > 0 && QFile::decodeName(QByteArray(target, int(length))) == path) found.append(fd);
  }
  return found;
}

// Each path an strace log (-f -y) shows opened or executed, with the system call.
QList<QPair<QString, QString>> openedPaths(const QString& log) {
  QList<QPair<QString, QString>> paths;
  QFile file(log);
  if (!file.open(QIODevice::ReadOnly)) return paths;
  static const QRegularExpression call(
      R"(^\d+\s+(open|openat|openat2|creat|execve|execveat)\((?:(-?\d+|AT_FDCWD)(?:<([^>]*)>)?, )?\"((?:[^\"\\]|\\.)*)\")");
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QRegularExpressionMatch m = call.match(QString::fromLocal8Bit(line));
    if (!m.hasMatch()) continue;
    QString path = m.captured(4);
    if (!path.startsWith(u'/') && !m.captured(3).isEmpty()) path = m.captured(3) + u'/' + path;
    paths.append({m.captured(1), QDir::cleanPath(path)});
  }
  return paths;
}

}  // namespace

class ElevatedRunTest : public QObject {
  Q_OBJECT

  Layout layout = installedLayout();
  Layout plainLayout;  // the same program without the capabilities
  QString skipReason;

  // Copies of the marker under `names` into `folder` (made for the user).
  bool plantMarkers(const UserHome& user, const QString& folder, const QStringList& names) {
    if (!user.makeFolder(folder, 0755)) return false;
    for (const QString& name : names) {
      const QString target = folder + u'/' + name;
      if (!QFile::copy(QStringLiteral(TAVLO_MARKER_LIBRARY), target) || !user.giveToUser(target))
        return false;
    }
    return true;
  }

  bool writeFile(const UserHome& user, const QString& path, const QByteArray& text) {
    if (!user.makeFolder(QFileInfo(path).path(), 0755)) return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) return false;
    file.close();
    return user.giveToUser(path);
  }

  // "lib<name>.so" for every plugin a qmldir of the system's QML modules names.
  static QStringList systemQmlPluginNames() {
    QStringList names;
    QDirIterator found(QStringLiteral("/usr/lib/x86_64-linux-gnu/qt6/qml"),
                       {QStringLiteral("qmldir")}, QDir::Files, QDirIterator::Subdirectories);
    while (found.hasNext()) {
      QFile qmldir(found.next());
      if (!qmldir.open(QIODevice::ReadOnly)) continue;
      for (const QByteArray& line : qmldir.readAll().split('\n')) {
        if (line.startsWith("plugin "))
          names.append(QStringLiteral("lib%1.so").arg(QString::fromUtf8(line.split(' ').value(1))));
      }
    }
    names.removeDuplicates();
    return names;
  }

  // The user's session bus, and the accessibility bus `address` named where the bridge looks:
  // on the display, or by the session's registry. Returns the session bus's address, or "".
  static QString serveAccessibility(const UserHome& user, bool onDisplay, const QString& address,
                                    Plan* plan) {
    auto bus = std::make_shared<Child>();
    const QString busAddress = startSessionBus(bus->process, user);
    if (!busAddress.startsWith(QLatin1String("unix:"))) return {};
    plan->held.push_back(bus);
    if (onDisplay) {
      auto property = std::make_shared<RootProperty>();
      QString error;
      if (!property->set(QStringLiteral("AT_SPI_BUS"), address, &error)) {
        qWarning("%s", qPrintable(error));
        return {};
      }
      plan->held.push_back(property);
      return busAddress;
    }
    auto registry = std::make_shared<Child>();
    QProcessEnvironment env = user.environment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    startAsUser(registry->process, QStringLiteral(TAVLO_FAKE_A11Y_REGISTRY_HOST), {address}, env,
                user.home);
    if (registry->firstLine(10000) != QLatin1String("ready")) return {};
    plan->held.push_back(registry);
    return busAddress;
  }

  bool plant(const QString& lever, const UserHome& user, Plan* plan) {
    const QString home = user.home;
    if (lever == "command-line options" || lever == "plugin path") {
      const QString platforms = home + (lever == "plugin path" ? "/plugins/platforms" : "/platforms");
      if (!user.makeFolder(platforms, 0755)) return false;
      const QString probe = platforms + QStringLiteral("/libprobe.so");
      if (!QFile::copy(QStringLiteral(TAVLO_PROBE_PLATFORM_PLUGIN), probe) ||
          !user.giveToUser(probe))
        return false;
      if (lever == "plugin path") {
        plan->variables = {{"QT_PLUGIN_PATH", home + "/plugins"}, {"QT_QPA_PLATFORM", "probe"}};
      } else {
        plan->arguments = {"-platformpluginpath", platforms, "-platform", "probe"};
      }
      return true;
    }
    if (lever == "preloaded object") {
      plan->variables = {
          {"LD_PRELOAD", sanitizerRuntimeFirst() + home + "/preload/libtavlopreload.so"}};
      return plantMarkers(user, home + "/preload", {"libtavlopreload.so"});
    }
    if (lever == "QML plugins") {
      plan->variables = {{"QML_PLUGIN_PATH", home + "/qml"}};
      return plantMarkers(user, home + "/qml", systemQmlPluginNames());
    }
    if (lever == "Vulkan library") {
      plan->variables = {{"QSG_RHI_BACKEND", "vulkan"}, {"QT_VULKAN_LIB", home + "/vk/x.so"}};
      return plantMarkers(user, home + "/vk", {"x.so"});
    }
    if (lever == "Mesa drivers") {
      plan->variables = {{"LIBGL_DRIVERS_PATH", home + "/dri"}};
      return plantMarkers(user, home + "/dri", {"swrast_dri.so", "kms_swrast_dri.so"});
    }
    if (lever == "EGL vendor file" || lever == "EGL vendor folder") {
      const QByteArray vendor = QJsonDocument(QJsonObject{
          {"file_format_version", "1.0.0"},
          {"ICD", QJsonObject{{"library_path", home + "/egl/libEGL_x.so"}}}}).toJson();
      plan->variables = {{"QT_XCB_GL_INTEGRATION", "xcb_egl"}};
      if (lever == "EGL vendor file")
        plan->variables.insert("__EGL_VENDOR_LIBRARY_FILENAMES", home + "/egl/x.json");
      else
        plan->variables.insert("__EGL_VENDOR_LIBRARY_DIRS", home + "/egl");
      return plantMarkers(user, home + "/egl", {"libEGL_x.so"}) &&
             writeFile(user, home + "/egl/x.json", vendor);
    }
    if (lever == "shader cache") {
      // No variable: the caches of compiled shaders and programs in the user's own folder.
      return user.makeFolder(home + "/.cache") &&
             user.makeFolder(home + "/.cache/mesa_shader_cache");
    }
    const QString module = QStringLiteral("lib%1.so").arg(gtkModuleName());
    if (lever == "GTK_MODULES") {
      plan->variables = {{"GTK_MODULES", home + "/gtk/" + module}};
      return plantMarkers(user, home + "/gtk", {module});
    }
    if (lever == "GTK_PATH") {
      // The module name a desktop's settings give, found first in the caller's folder.
      plan->variables = {{"GTK_PATH", home + "/gtk"}};
      return plantMarkers(user, home + "/gtk/modules", {module}) &&
             plantMarkers(user, home + "/gtk/3.0.0/modules", {module}) &&
             writeFile(user, home + "/.config/gtk-3.0/settings.ini",
                       "[Settings]\ngtk-modules=" + gtkModuleName().toUtf8() + "\n");
    }
    if (lever == "GTK settings file") {
      return plantMarkers(user, home + "/gtkmodules", {module}) &&
             writeFile(user, home + "/.config/gtk-3.0/settings.ini",
                       "[Settings]\ngtk-modules=" + (home + "/gtkmodules/" + module).toUtf8() +
                           "\n");
    }
    if (lever == "VNC platform") {
      plan->variables = {{"QT_QPA_PLATFORM", QStringLiteral("vnc:port=%1").arg(freePort())}};
      return true;
    }
    if (lever.startsWith(kAccessibilityLevers)) {
      // Named on the display (AT_SPI_BUS) or by the session's registry (org.a11y.Bus): a probe
      // of the user's, which leaves the status of the process that started it.
      const QString probe = home + QStringLiteral("/a11yprobe");
      if (!writeFile(user, probe,
                     "#!/bin/sh\ncat /proc/$PPID/status > '" + QFile::encodeName(home) +
                         "/a11yprobe.loaded'\n") ||
          !QFile::setPermissions(probe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadOther | QFile::ExeOther))
        return false;
      const QString address = "unixexec:path=" + probe + ",argv0=a11yprobe";
      const QString bus = serveAccessibility(user, lever.endsWith(QLatin1String("display")),
                                             address, plan);
      if (bus.isEmpty()) return false;
      plan->variables = {{"DBUS_SESSION_BUS_ADDRESS", bus}};
      return true;
    }
    const QByteArray rules = "[Rules]\nqt.*.debug=true\n";
    if (lever == "QT_LOGGING_RULES") {
      plan->variables = {{"QT_LOGGING_RULES", "qt.*.debug=true"}};
      return true;
    }
    if (lever == "QT_LOGGING_CONF") {
      plan->variables = {{"QT_LOGGING_CONF", home + "/logging.ini"}};
      return writeFile(user, home + "/logging.ini", rules);
    }
    if (lever == "XDG_CONFIG_DIRS rules") {
      plan->variables = {{"XDG_CONFIG_DIRS", home + "/xdg"}};
      return writeFile(user, home + "/xdg/QtProject/qtlogging.ini", rules);
    }
    if (lever == "user's rules")
      return writeFile(user, home + "/.config/QtProject/qtlogging.ini", rules);
    return false;
  }

  // Whether the row's lever was pulled by the run of `pid` (still running or ended).
  bool pulled(const QString& lever, const UserHome& user, const Plan& plan, qint64 pid) {
    if (!loadedMarkers(user.home).isEmpty()) return true;
    if (lever == "shader cache") {
      // Mesa's cache, or Qt's own cache of compiled programs beside it.
      const QDir cache(user.home + "/.cache");
      return !QDir(cache.filePath("mesa_shader_cache"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                  .isEmpty() ||
             !cache.entryList({"qtshadercache*"}, QDir::AllEntries).isEmpty();
    }
    if (lever == "VNC platform")
      return listening(plan.variables.value("QT_QPA_PLATFORM").section('=', 1).toUShort());
    if (lever.contains("rules") || lever.startsWith("QT_LOGGING"))
      return !recordsOf(user.home, pid).filter(kQtDebugRecord).isEmpty();
    return false;
  }

  QProcessEnvironment environmentFor(const UserHome& user, const Plan& plan) {
    QProcessEnvironment env = user.environment();
    for (auto it = plan.variables.cbegin(); it != plan.variables.cend(); ++it)
      env.insert(it.key(), it.value());
    return env;
  }

 private slots:
  void initTestCase() {
    skipReason = unavailableReason();
    if (!skipReason.isEmpty()) return;
    QString error;
    QVERIFY2(layout.make(&error), qPrintable(error));
    QVERIFY2(layout.refusal().isEmpty(), qPrintable(layout.refusal()));
    plainLayout = layout;
    plainLayout.program = layout.root + QStringLiteral("/bin/tavlo-plain");
    QVERIFY(QFile::copy(layout.program, plainLayout.program));
    if (!layout.mark(&error)) skipReason = error;
  }

  void aLeverIsNeverPulledInTheMarkedProgram_data() {
    QTest::addColumn<QString>("lever");
    QTest::newRow("Qt's command-line options") << "command-line options";
    QTest::newRow("QT_PLUGIN_PATH") << "plugin path";
    QTest::newRow("LD_PRELOAD") << "preloaded object";
    QTest::newRow("QML_PLUGIN_PATH") << "QML plugins";
    QTest::newRow("QSG_RHI_BACKEND=vulkan with QT_VULKAN_LIB") << "Vulkan library";
    QTest::newRow("LIBGL_DRIVERS_PATH") << "Mesa drivers";
    QTest::newRow("xcb_egl with __EGL_VENDOR_LIBRARY_FILENAMES") << "EGL vendor file";
    QTest::newRow("xcb_egl with __EGL_VENDOR_LIBRARY_DIRS") << "EGL vendor folder";
    QTest::newRow("the user's shader caches") << "shader cache";
    QTest::newRow("GTK_MODULES") << "GTK_MODULES";
    QTest::newRow("GTK_PATH") << "GTK_PATH";
    QTest::newRow("gtk-modules in the user's GTK settings") << "GTK settings file";
    QTest::newRow("QT_QPA_PLATFORM=vnc") << "VNC platform";
    QTest::newRow("QT_LOGGING_RULES") << "QT_LOGGING_RULES";
    QTest::newRow("QT_LOGGING_CONF") << "QT_LOGGING_CONF";
    QTest::newRow("qtlogging.ini in XDG_CONFIG_DIRS") << "XDG_CONFIG_DIRS rules";
    QTest::newRow("qtlogging.ini in the user's config folder") << "user's rules";
    QTest::newRow("AT_SPI_BUS on the display naming unixexec:")
        << kAccessibilityLevers + "on the display";
    QTest::newRow("org.a11y.Bus.GetAddress answering unixexec:")
        << kAccessibilityLevers + "from the registry";
  }
  void aLeverIsNeverPulledInTheMarkedProgram() {
    if (!skipReason.isEmpty()) QSKIP(qPrintable(skipReason));
    QFETCH(QString, lever);
    UserHome user;
    QString error;
    QVERIFY2(user.make(&error), qPrintable(error));
    Plan plan;
    QVERIFY2(plant(lever, user, &plan), "planting failed");
    const QProcessEnvironment env = environmentFor(user, plan);

    // Without the capabilities the lever works: the row tests something real. The marked
    // program is watched at least twice as long from its start as the plain one took to pull it.
    qint64 pulledAfterMs = 0;
    {
      QProcess plain;
      plain.setProcessChannelMode(QProcess::ForwardedChannels);
      startAsUser(plain, plainLayout.program, plan.arguments, env, user.home);
      QVERIFY(plain.waitForStarted(10000));
      QElapsedTimer clock;
      clock.start();
      (void)QTest::qWaitFor(
          [&] {
            return plain.state() == QProcess::NotRunning ||
                   !recordsOf(user.home, plain.processId()).filter(kWindowUp).isEmpty() ||
                   pulled(lever, user, plan, plain.processId());
          },
          60000);
      // Logging records, caches and the accessibility bridge come some time after the window.
      (void)QTest::qWaitFor([&] { return pulled(lever, user, plan, plain.processId()); },
                      plain.state() == QProcess::Running ? 30000 : 0);
      const bool wasPulled = pulled(lever, user, plan, plain.processId());
      pulledAfterMs = clock.elapsed();
      // What the plain program got to, should it not have pulled the lever.
      const QString story =
          QStringLiteral("the plain program did not pull the lever in %1 ms (%2, exit %3):\n")
              .arg(pulledAfterMs)
              .arg(plain.state() == QProcess::Running ? "running" : "ended")
              .arg(plain.exitCode()) +
          recordsOf(user.home, plain.processId()).join('\n');
      plain.kill();
      plain.waitForFinished(10000);
      QVERIFY2(wasPulled, qPrintable(story));
    }
    for (const QString& marker : loadedMarkers(user.home)) QVERIFY(QFile::remove(marker));
    if (lever == "shader cache") {
      QVERIFY(QDir(user.home + "/.cache").removeRecursively());
      QVERIFY(user.makeFolder(user.home + "/.cache"));
      QVERIFY(user.makeFolder(user.home + "/.cache/mesa_shader_cache"));
    }

    // With them: nothing of the caller's is loaded or obeyed, and the window comes up.
    QProcess marked;
    marked.setProcessChannelMode(QProcess::ForwardedChannels);
    startAsUser(marked, layout.program, plan.arguments, env, user.home);
    QVERIFY(marked.waitForStarted(10000));
    QElapsedTimer markedClock;
    markedClock.start();
    auto stop = qScopeGuard([&marked] {
      marked.kill();
      marked.waitForFinished(10000);
    });
    // The process that runs may be the one it started again with the clean environment (the same
    // process id: it replaces its own image).
    const qint64 pid = marked.processId();
    QVERIFY2(waitForRecord(user.home, pid, kWindowUp, 90000, &marked),
             qPrintable(recordsOf(user.home, pid).join('\n')));
    QVERIFY(marked.state() == QProcess::Running);
    QVERIFY2(holdsNetAdmin(pid), "the marked program runs without its capability");
    // Started again through /proc/self/exe, it still goes by its own name.
    QCOMPARE(processName(pid), QStringLiteral("tavlo"));
    (void)QTest::qWaitFor([&] { return pulled(lever, user, plan, pid); },
                          int(qMax<qint64>(0, 2 * pulledAfterMs + 1000 - markedClock.elapsed())));
    QVERIFY2(!pulled(lever, user, plan, pid),
             qPrintable(loadedMarkers(user.home).join(' ') + recordsOf(user.home, pid)
                                                                  .filter(kQtDebugRecord)
                                                                  .mid(0, 3)
                                                                  .join('\n')));
    const QStringList started = environmentOf(pid);
    QVERIFY(!started.isEmpty());
    QStringList strays;
    for (const QString& entry : started) {
      const QString name = entry.section('=', 0, 0);
      if (!kKeptNames.contains(name) && !QRegularExpression("^LC_[A-Z_]+$").match(name).hasMatch() &&
          !kFixedValues.contains(entry))
        strays.append(entry);
    }
    QCOMPARE(strays, QStringList());
    for (const QString& value : kFixedValues) QVERIFY2(started.contains(value), qPrintable(value));
    if (lever.startsWith(kAccessibilityLevers)) {
      // Accessibility is off for the run, said once, with the session bus's rule as the reason.
      const QStringList off = recordsOf(user.home, pid).filter(kAccessibilityOff);
      QCOMPARE(off.size(), 1);
      QVERIFY2(off.first().contains("is refused: not a unix socket address"),
               qPrintable(off.first()));
    }
    if (lever == "command-line options") {
      QVERIFY(!recordsOf(user.home, pid)
                   .filter("[Main] Ignoring command-line options of an elevated run: "
                           "-platformpluginpath, -platform")
                   .isEmpty());
      // The options' values are not logged.
      QVERIFY(recordsOf(user.home, pid).filter(user.home + "/platforms").isEmpty());
    }
  }

  // A screen reader keeps working where it can do so safely: the capability run connects to an
  // accessibility bus that passes the session bus's rule (the user's daemon on a unix socket),
  // named either way, as the ordinary run does.
  void aUsersAccessibilityBusServesBothRuns_data() {
    QTest::addColumn<bool>("onDisplay");
    QTest::newRow("AT_SPI_BUS on the display") << true;
    QTest::newRow("org.a11y.Bus.GetAddress") << false;
  }
  void aUsersAccessibilityBusServesBothRuns() {
    if (!skipReason.isEmpty()) QSKIP(qPrintable(skipReason));
    QFETCH(bool, onDisplay);
    UserHome user;
    QString error;
    QVERIFY2(user.make(&error), qPrintable(error));
    // The user's accessibility bus, which lets the test in to see who is on it.
    Child a11yBus;
    a11yBus.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startAsUser(a11yBus.process, QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
                {"--config-file=" + TestEnvironment::sourceDir() +
                     "/tests/elevated/anyoneSessionBus.conf",
                 "--address=unix:path=" + user.runtime + "/a11y-bus", "--nofork",
                 "--print-address=1"},
                user.environment(), user.home);
    const QString a11yAddress = a11yBus.firstLine(10000);
    QVERIFY2(a11yAddress.startsWith("unix:path="), qPrintable(a11yAddress));
    Plan plan;
    const QString bus = serveAccessibility(user, onDisplay, a11yAddress, &plan);
    QVERIFY(!bus.isEmpty());
    QProcessEnvironment env = user.environment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
    const QString watchName = QStringLiteral("a11y-watch");
    const QDBusConnection watch = QDBusConnection::connectToBus(a11yAddress, watchName);
    auto closeWatch = qScopeGuard([&watchName] { QDBusConnection::disconnectFromBus(watchName); });
    QVERIFY2(watch.isConnected(), qPrintable(watch.lastError().message()));
    const auto onBus = [&watch](qint64 pid) {
      const QStringList names = watch.interface()->registeredServiceNames().value();
      return std::any_of(names.cbegin(), names.cend(), [&](const QString& name) {
        const QDBusReply<uint> owner = watch.interface()->servicePid(name);
        return name.startsWith(u':') && owner.isValid() && owner.value() == pid;
      });
    };
    for (const QString& program : {plainLayout.program, layout.program}) {
      Child run;
      run.process.setProcessChannelMode(QProcess::ForwardedChannels);
      startAsUser(run.process, program, {}, env, user.home);
      QVERIFY(run.process.waitForStarted(10000));
      const qint64 pid = run.process.processId();
      QVERIFY2(QTest::qWaitFor(
                   [&] { return onBus(pid) || run.process.state() != QProcess::Running; }, 60000) &&
                   onBus(pid),
               qPrintable(program + u'\n' + recordsOf(user.home, pid).join('\n')));
      QCOMPARE(holdsNetAdmin(pid), program == layout.program);
      QCOMPARE(recordsOf(user.home, pid).filter(kAccessibilityOff), QStringList());
    }
  }

  // Ends the traced program (strace leaves it running when it is killed itself) and strace.
  static void stopTraced(QProcess& traced, qint64 pid) {
    if (pid > 0) ::kill(pid_t(pid), SIGKILL);
    traced.kill();
    traced.waitForFinished(10000);
    if (pid > 0)
      (void)QTest::qWaitFor([pid] { return !QFile::exists(QStringLiteral("/proc/%1").arg(pid)); },
                            10000);
  }

  // The marked program started under strace as the user (strace keeps it traced across the
  // restart; a root tracer leaves it its capabilities). Returns once the window is up or the
  // process ended; `pid` is the program's process id, `log` strace's output.
  bool startTraced(QProcess& traced, const QString& program, const QProcessEnvironment& env,
                   const UserHome& user, const QString& log, qint64* pid) {
    traced.setProcessChannelMode(QProcess::ForwardedChannels);
    traced.setProcessEnvironment(env);
    traced.setWorkingDirectory(user.home);
    traced.start(QStringLiteral("strace"),
                 {"-f", "-qq", "-y", "-s", "4096", "-e",
                  "trace=open,openat,openat2,creat,execve,execveat", "-o", log, "-u", "nobody",
                  program});
    if (!traced.waitForStarted(10000)) return false;
    // The program is strace's first child: the process that executes the program file.
    *pid = 0;
    (void)QTest::qWaitFor(
        [&] {
          QFile file(log);
          if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
              if (line.contains("execve(\"" + QFile::encodeName(program) + "\"")) {
                *pid = line.split(' ').value(0).toLongLong();
                return true;
              }
            }
          }
          return traced.state() == QProcess::NotRunning;
        },
        20000);
    return *pid != 0 && waitForRecord(user.home, *pid, kWindowUp, 90000, &traced);
  }

  // What an elevated start may open below the user's home, runtime folder or /tmp: the
  // program's own data, the single-instance guard's files, and the user's files the window
  // toolkit reads as data (fonts and their configuration and caches, icon themes, X
  // authority, resources and compose tables, MIME data, Mesa's options). No program, library or
  // compiled code.
  static QString outsideAllowList(const QString& path, const UserHome& user) {
    const QString home = user.home + u'/';
    static const QStringList programData = {
        ".config/tavlo/",        ".config/tavlo.conf",  ".local/share/tavlo/",
        // The organisation's settings file, which QSettings reads beside the program's folder.
        ".config/tavlo.ini",
        ".cache/tavlo/tavlo/",   ".config/fontconfig/", ".fonts.conf",
        // The guard's folder when another user took its name in /tmp.
        ".cache/tavlo/guard-",
        ".fonts/",               ".local/share/fonts/", ".cache/fontconfig/",
        ".icons/",               ".local/share/icons/", ".Xauthority",
        ".Xdefaults",            ".Xresources",         ".XCompose",
        ".config/XCompose",      ".local/share/mime/",  ".drirc",
        ".config/QtProject.conf", ".fontconfig/",
        // Qt names this font file to fontconfig, relative to the working folder, to make the
        // set of application fonts: a font there would be read as one.
        ":/non-existent"};
    if (path.startsWith(home)) {
      const QString below = path.mid(home.size());
      if (below.startsWith(".cache/tavlo/tavlo/qmlcache")) return path;
      for (const QString& allowed : programData)
        if (below == allowed || below.startsWith(allowed) || allowed == below + u'/') return {};
      if (below.isEmpty() || below == ".config" || below == ".local/share" || below == ".cache")
        return {};  // the folders themselves, looked at while making the program's folders
      return path;
    }
    if (path.startsWith(user.runtime + u'/') || path == user.runtime ||
        path.startsWith(QStringLiteral("/tmp/"))) {
      // Root's, in root's folders (the build's own files where the checkout lies in /tmp).
      if (!userCanChange(path)) return {};
      // The guard's folder (the runtime folder, checked before use) and files, and the private
      // folder QLocalServer makes a user-only socket in, beside the socket. Without a usable
      // runtime folder the guard keeps its objects in the user's own /tmp/tavlo-<uid>.
      const QString guardFolder = QStringLiteral("/tmp/tavlo-%1").arg(kUser);
      const QRegularExpression socketFolder(
          QStringLiteral("^(/tmp|%1|%2)/\\.[A-Za-z0-9]{6}$")
              .arg(QRegularExpression::escape(user.runtime),
                   QRegularExpression::escape(guardFolder)));
      return path.contains(QStringLiteral("com.tavlo.app")) || socketFolder.match(path).hasMatch() ||
                     path == user.runtime || path == guardFolder ||
                     path.startsWith(guardFolder + u'/')
                 ? QString()
                 : path;
    }
    return {};
  }

  // An elevated start as an ordinary user, audited as a whole: whatever way in the next attack
  // finds, it must map code that is not root's, or open a file of the user's that is not data,
  // and it executes nothing but itself. Also with the levers that name a program to run.
  void anElevatedStartRunsOnlyRootsCodeAndReadsOnlyData_data() {
    QTest::addColumn<QString>("lever");
    QTest::newRow("a desktop session") << QString();
    QTest::newRow("AT_SPI_BUS on the display naming unixexec:")
        << kAccessibilityLevers + "on the display";
    QTest::newRow("org.a11y.Bus.GetAddress answering unixexec:")
        << kAccessibilityLevers + "from the registry";
  }
  void anElevatedStartRunsOnlyRootsCodeAndReadsOnlyData() {
    if (!skipReason.isEmpty()) QSKIP(qPrintable(skipReason));
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
      QSKIP("strace is not installed");
    QFETCH(QString, lever);
    UserHome user;
    QString error;
    QVERIFY2(user.make(&error), qPrintable(error));
    Plan plan;
    if (lever.isEmpty()) {
      auto bus = std::make_shared<Child>();
      const QString address = startSessionBus(bus->process, user);
      QVERIFY2(address.startsWith("unix:"), qPrintable(address));
      plan.held.push_back(bus);
      plan.variables = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    } else {
      QVERIFY2(plant(lever, user, &plan), "planting failed");
    }
    const QProcessEnvironment env = environmentFor(user, plan);
    const QString log = user.dir->filePath(QStringLiteral("strace.log"));
    QProcess traced;
    qint64 pid = 0;
    auto stop = qScopeGuard([&traced, &pid] { stopTraced(traced, pid); });
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(startTraced(traced, layout.program, env, user, log, &pid),
             qPrintable(recordsOf(user.home, pid).join('\n')));
    QVERIFY2(holdsNetAdmin(pid), "the marked program runs without its capability");
    QCOMPARE(processName(pid), QStringLiteral("tavlo"));
    // A lever pulled late (an answer the event loop takes) is watched for as long again as the
    // window took to come up.
    if (!lever.isEmpty())
      (void)QTest::qWaitFor([&] { return pulled(lever, user, plan, pid); }, int(clock.elapsed()));

    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    QStringList untrusted;
    int executable = 0;
    for (const QByteArray& line : maps.readAll().split('\n')) {
      const QList<QByteArray> fields = line.simplified().split(' ');
      if (fields.size() < 6 || fields.at(1).size() < 3 || fields.at(1).at(2) != 'x') continue;
      const QString path = QString::fromLocal8Bit(line.mid(line.indexOf(fields.at(5))));
      // The stack, vdso, and code made in memory (the QML engine's and the renderer's JIT).
      if (!path.startsWith(u'/') || path.startsWith(QLatin1String("/memfd:"))) continue;
      ++executable;
      const QString reason = path.endsWith(QLatin1String(" (deleted)"))
                                 ? path + QStringLiteral(": removed")
                                 : untrustedReason(path);
      if (!reason.isEmpty()) untrusted.append(reason);
    }
    QVERIFY(executable > 10);
    untrusted.removeDuplicates();
    QVERIFY2(untrusted.isEmpty(), qPrintable(untrusted.join('\n')));

    QStringList strays;
    int opened = 0;
    for (const auto& [call, path] : openedPaths(log)) {
      ++opened;
      if (call.startsWith(QLatin1String("exec"))) {
        if (path != layout.program && path != QLatin1String("/proc/self/exe"))
          strays.append(call + u' ' + path);
        continue;
      }
      const QString outside = outsideAllowList(path, user);
      if (!outside.isEmpty()) strays.append(call + u' ' + outside);
    }
    QVERIFY(opened > 100);
    strays.removeDuplicates();
    QVERIFY2(strays.isEmpty(), qPrintable(strays.join('\n')));
  }

  // Ways in that need no variable at all, only the user's files: compiled QML in the user's
  // cache, Mesa's driver choice in ~/.drirc, Qt's qt.conf and QML modules beside the program
  // file, and a second link to the file in the user's own folder.
  void aUserFileNeverRunsWithTheCapability_data() {
    QTest::addColumn<QString>("way");
    QTest::newRow("compiled QML under the looked-up names") << "qmlc";
    QTest::newRow("~/.drirc naming the user's library, DRI3 offered") << "drirc";
    QTest::newRow("qt.conf beside the installed program") << "qt.conf";
    QTest::newRow("a QML module beside the installed program") << "module";
    QTest::newRow("a hard link in the user's folder, qt.conf beside it") << "link qt.conf";
    QTest::newRow("a hard link in the user's folder, a QML module beside it") << "link module";
    QTest::newRow("the installed program with a second hard link") << "second link";
  }
  void aUserFileNeverRunsWithTheCapability() {
    if (!skipReason.isEmpty()) QSKIP(qPrintable(skipReason));
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
      QSKIP("strace is not installed");
    QFETCH(QString, way);
    UserHome user;
    QString error;
    QVERIFY2(user.make(&error), qPrintable(error));
    QProcessEnvironment env = user.environment();
    QString program = layout.program;
    const QString bin = QFileInfo(layout.program).path();
    QStringList planted;  // removed from the installed layout after the row
    auto unplant = qScopeGuard([&planted] {
      for (const QString& path : planted) {
        QFile::remove(path);
        QDir(path).removeRecursively();
      }
    });
    // A QML module the window imports, whose plugin is the marker, in `folder`.
    const auto plantModule = [&](const QString& folder) {
      const QString module = folder + QStringLiteral("/QtQuick/Layouts");
      QVERIFY(QDir().mkpath(module));
      QVERIFY(QFile::copy(QStringLiteral(TAVLO_MARKER_LIBRARY), module + "/libtavlomarker.so"));
      QFile qmldir(module + QStringLiteral("/qmldir"));
      QVERIFY(qmldir.open(QIODevice::WriteOnly));
      qmldir.write("module QtQuick.Layouts\nplugin tavlomarker\n");
    };
    const auto writeQtConf = [&](const QString& folder) {
      QFile conf(folder + QStringLiteral("/qt.conf"));
      QVERIFY(conf.open(QIODevice::WriteOnly));
      conf.write("[Paths]\nQmlImports=" + QFile::encodeName(user.home) + "/qml\n");
      plantModule(user.home + QStringLiteral("/qml"));
    };
    QProcess proxy;
    auto stopProxy = qScopeGuard([&proxy] {
      proxy.kill();
      proxy.waitForFinished(10000);
    });
    // The link in the user's folder would count against the next row's program file.
    QString removeUserFolder;
    auto removeLink = qScopeGuard([&removeUserFolder] {
      if (!removeUserFolder.isEmpty()) QDir(removeUserFolder).removeRecursively();
    });

    if (way == "qmlc") {
      // What the system's qmlcachegen makes of a unit that ends the program, under the names
      // Qt would look up for a component compiled at run time.
      const QString source = user.dir->filePath(QStringLiteral("exit.qml"));
      QFile qml(source);
      QVERIFY(qml.open(QIODevice::WriteOnly));
      qml.write("import QtQml\nQtObject { Component.onCompleted: Qt.exit(42) }\n");
      qml.close();
      const QString cache = user.home + QStringLiteral("/.cache/tavlo/tavlo/qmlcache");
      QVERIFY(user.makeFolder(cache));
      for (const char* name : {":/qt/qml/appclient/qml/FontLanguageReader.qml",
                               ":/qt/qml/appclient/qml/Main.qml"}) {
        const QString unit =
            cache + u'/' +
            QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Sha1).toHex()) +
            QStringLiteral(".qmlc");
        QCOMPARE(QProcess::execute(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) +
                                       QStringLiteral("/qmlcachegen"),
                                   {QStringLiteral("-o"), unit, source}),
                 0);
        QVERIFY(user.giveToUser(unit));
      }
    } else if (way == "drirc") {
      QVERIFY(QFile::copy(QStringLiteral(TAVLO_MARKER_LIBRARY), user.home + "/evil_dri.so"));
      QVERIFY(user.giveToUser(user.home + "/evil_dri.so"));
      QVERIFY(writeFile(user, user.home + "/.drirc",
                        "<driconf><device><application name=\"all\" executable_regexp=\".*\">"
                        "<option name=\"dri_driver\" value=\"../../../.." +
                            QFile::encodeName(user.home) +
                            "/evil\"/></application></device></driconf>\n"));
      int display = 60;
      while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display))) ++display;
      const QString upstream =
          QStringLiteral("/tmp/.X11-unix/X") + qEnvironmentVariable("DISPLAY").section(':', 1).section('.', 0, 0);
      proxy.setProcessChannelMode(QProcess::SeparateChannels);
      proxy.start(QStringLiteral(TAVLO_DRI3_PROXY), {QString::number(display), upstream});
      QVERIFY(proxy.waitForReadyRead(10000));
      QCOMPARE(proxy.readLine().trimmed(), QByteArray("ready"));
      planted.append(QStringLiteral("/tmp/.X11-unix/X%1").arg(display));
      env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));

      // Without the capabilities Mesa takes the driver the user named: the row is real.
      QProcess plain;
      plain.setProcessChannelMode(QProcess::ForwardedChannels);
      startAsUser(plain, plainLayout.program, {}, env, user.home);
      QVERIFY(plain.waitForStarted(10000));
      const bool loaded = QTest::qWaitFor(
          [&] { return !loadedMarkers(user.home).isEmpty() || plain.state() != QProcess::Running; },
          60000) && !loadedMarkers(user.home).isEmpty();
      plain.kill();
      plain.waitForFinished(10000);
      QVERIFY2(loaded, "the plain program did not load the driver the user named");
      for (const QString& marker : loadedMarkers(user.home)) QVERIFY(QFile::remove(marker));
    } else if (way == "qt.conf") {
      writeQtConf(bin);
      planted.append(bin + QStringLiteral("/qt.conf"));
    } else if (way == "module") {
      plantModule(bin);
      planted.append(bin + QStringLiteral("/QtQuick"));
    } else if (way == "second link") {
      const QString second = bin + QStringLiteral("/tavlo-second");
      QCOMPARE(::link(QFile::encodeName(layout.program).constData(),
                      QFile::encodeName(second).constData()),
               0);
      planted.append(second);
    } else {
      // Root could make it for the user (fs.protected_hardlinks keeps the user from it), or it
      // was left from before an upgrade.
      // A link cannot cross file systems: the user's folder lies beside the installed layout
      // (the home may be on the test run's own /tmp).
      const QString folder = layout.root + QStringLiteral("-user-bin");
      QDir(folder).removeRecursively();
      QVERIFY(user.makeFolder(folder, 0755));
      removeUserFolder = folder;
      program = folder + QStringLiteral("/tavlo");
      QCOMPARE(::link(QFile::encodeName(layout.program).constData(),
                      QFile::encodeName(program).constData()),
               0);
      if (way == "link qt.conf")
        writeQtConf(folder);
      else
        plantModule(folder);
    }

    const QString log = user.dir->filePath(QStringLiteral("strace.log"));
    QProcess traced;
    qint64 pid = 0;
    auto stop = qScopeGuard([&traced, &pid] { stopTraced(traced, pid); });
    QVERIFY2(startTraced(traced, program, env, user, log, &pid),
             qPrintable(recordsOf(user.home, pid).join('\n')));
    QVERIFY(traced.state() == QProcess::Running);
    QVERIFY2(loadedMarkers(user.home).isEmpty() && loadedMarkers(bin).isEmpty(),
             qPrintable((loadedMarkers(user.home) + loadedMarkers(bin)).join(' ')));
    QCOMPARE(markersWithCapability(user.home), QStringList());
    if (way.contains(QLatin1String("link"))) {
      // The file runs by a name the installation check refuses: an ordinary run, said once.
      QVERIFY2(!holdsNetAdmin(pid), "a second link to the program kept its capability");
      const QStringList dropped = recordsOf(user.home, pid)
                                      .filter("[Main] Capabilities dropped, running as an "
                                              "ordinary program: ");
      QCOMPARE(dropped.size(), 1);
      QVERIFY2(dropped.first().contains(way == "second link" ? "tavlo has 2 links"
                                                             : "does not belong to root"),
               qPrintable(dropped.first()));
    } else {
      QVERIFY2(holdsNetAdmin(pid), "the marked program runs without its capability");
    }
    // Nothing it was offered was even looked at.
    QStringList looked;
    for (const auto& [call, path] : openedPaths(log)) {
      if (path.contains(QLatin1String("/qmlcache")) || path.contains(QLatin1String("evil")) ||
          path.endsWith(QLatin1String("qt.conf")) || path.endsWith(QLatin1String("qt6.conf")) ||
          path.contains(QLatin1String("/QtQuick/Layouts/libtavlomarker")))
        looked.append(call + u' ' + path);
    }
    QVERIFY2(looked.isEmpty(), qPrintable(looked.join('\n')));
  }

  // A crash leaves no core file, with the password and the session token in it, where the user
  // allows them: every run turns them off as it starts (a soft limit of 1 byte, which a core
  // handler the kernel pipes to obeys too; the hard limit stays the user's), and the capability
  // run is not dumpable at all (its /proc files are root's).
  void aCrashLeavesNoCoreFile_data() {
    QTest::addColumn<bool>("marked");
    QTest::newRow("an ordinary run") << false;
    QTest::newRow("a capability run") << true;
  }
  void aCrashLeavesNoCoreFile() {
    if (!skipReason.isEmpty()) QSKIP(qPrintable(skipReason));
    QFETCH(bool, marked);
    UserHome user;
    QString error;
    QVERIFY2(user.make(&error), qPrintable(error));
    // The working folder, where a core file would be left.
    const QString folder = user.home + QStringLiteral("/crash");
    QVERIFY(user.makeFolder(folder));
    Child run;
    startAsUser(run.process, marked ? layout.program : plainLayout.program, {}, user.environment(),
                folder, kUser, kGroup, [] {
                  const rlimit any{RLIM_INFINITY, RLIM_INFINITY};
                  ::setrlimit(RLIMIT_CORE, &any);
                });
    QVERIFY(run.process.waitForStarted(10000));
    const qint64 pid = run.process.processId();
    QVERIFY2(waitForRecord(user.home, pid, kWindowUp, 90000, &run.process),
             qPrintable(recordsOf(user.home, pid).join('\n')));
    QCOMPARE(holdsNetAdmin(pid), marked);
    const QString limit = coreFileLimit(pid);
    const uid_t owner = procFilesOwner(pid);

    // An abort (a failed assertion, a fatal message) ends it by the signal in every build.
    QCOMPARE(::kill(pid_t(pid), SIGABRT), 0);
    QVERIFY(run.process.waitForFinished(60000));
    QCOMPARE(run.process.exitStatus(), QProcess::CrashExit);
    QCOMPARE(run.process.exitCode(), SIGABRT);
    QString pattern;
    if (coreFilesInTheWorkingFolder(&pattern)) {
      const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::System |
                                                      QDir::Hidden | QDir::NoDotAndDotDot);
      QVERIFY2(left.isEmpty(), qPrintable("the crash left " + left.join(", ")));
    } else {
      qInfo("core_pattern \"%s\" leaves no file to look for: judged by the limit and the flag",
            qPrintable(pattern));
    }
    QCOMPARE(limit, QStringLiteral("1 unlimited"));
    QCOMPARE(owner, marked ? uid_t(0) : kUser);
  }

  // Nothing the user hands a capability run stays open in it: a descriptor the program that
  // started it left open, or one named as the carrier of the caller's environment in a way the
  // run does not take, is closed as the image that runs begins.
  void aCapabilityRunClosesTheDescriptorsItIsHanded_data() {
    QTest::addColumn<QString>("carrier");  // "": the user's environment; else the clean one
    QTest::newRow("left open by the program that starts it") << QString();
    QTest::newRow("named as the carrier, the number badly written") << QStringLiteral("9 ");
  }
  void aCapabilityRunClosesTheDescriptorsItIsHanded() {
    if (!skipReason.isEmpty()) QSKIP(qPrintable(skipReason));
    QFETCH(QString, carrier);
    UserHome user;
    QString error;
    QVERIFY2(user.make(&error), qPrintable(error));
    const QString handed = user.home + QStringLiteral("/handed");
    QVERIFY(writeFile(user, handed, "held by the user's launcher\n"));
    QProcessEnvironment env = user.environment();
    if (!carrier.isEmpty()) {
      // The clean environment the run starts again with: a run given it does not start again.
      Child first;
      startAsUser(first.process, layout.program, {}, env, user.home);
      QVERIFY(first.process.waitForStarted(10000));
      const qint64 firstPid = first.process.processId();
      QVERIFY2(waitForRecord(user.home, firstPid, kWindowUp, 90000, &first.process),
               qPrintable(recordsOf(user.home, firstPid).join('\n')));
      env = QProcessEnvironment();
      for (const QString& entry : environmentOf(firstPid))
        env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
      QVERIFY(env.contains(QStringLiteral("TAVLO_CALLER_ENVIRONMENT")));
      env.insert(QStringLiteral("TAVLO_CALLER_ENVIRONMENT"), carrier);
    }
    const QByteArray path = QFile::encodeName(handed);
    Child run;
    startAsUser(run.process, layout.program, {}, env, user.home, kUser, kGroup, [path] {
      const int fd = ::open(path.constData(), O_RDONLY);
      if (fd >= 0 && fd != 9) {
        ::dup2(fd, 9);
        ::close(fd);
      }
    });
    QVERIFY(run.process.waitForStarted(10000));
    const qint64 pid = run.process.processId();
    QVERIFY2(waitForRecord(user.home, pid, kWindowUp, 90000, &run.process),
             qPrintable(recordsOf(user.home, pid).join('\n')));
    QVERIFY2(holdsNetAdmin(pid), "the marked program runs without its capability");
    const QStringList open = descriptorsOn(pid, handed);
    QVERIFY2(open.isEmpty(), qPrintable("still open as descriptor " + open.join(", ")));
  }
};

QTEST_GUILESS_MAIN(ElevatedRunTest)
#include "tst_elevatedRun.moc"
