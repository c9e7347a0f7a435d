// The capability-marked program attacked as an ordinary user would: each row plants a shared
// object (whose constructor leaves a marker) or another lever where one way of loading code or
// changing the program works, starts the installed program once without and once with the
// capabilities, as the user (nobody), and asks: was the lever pulled? The plain program shows the
// row is real; the marked one must load nothing, bring its window up, and start from an
// environment that holds only the allow-list and the fixed values.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <functional>

#include <dlfcn.h>

#include "elevatedKit.h"

using namespace ElevatedKit;

namespace {

// What the program's environment may hold when it runs with the capabilities.
const QStringList kKeptNames = {
    "DISPLAY",         "XAUTHORITY",    "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
    "DBUS_SESSION_BUS_ADDRESS",         "HOME",            "USER",            "LOGNAME",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",  "LANG",            "LANGUAGE",
    "TAVLO_SESSION_BUS_REFUSED"};
const QStringList kFixedValues = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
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
};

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

    // Without the capabilities the lever works: the row tests something real.
    {
      QProcess plain;
      plain.setProcessChannelMode(QProcess::ForwardedChannels);
      startAsUser(plain, plainLayout.program, plan.arguments, env, user.home);
      QVERIFY(plain.waitForStarted(10000));
      (void)QTest::qWaitFor(
          [&] {
            return plain.state() == QProcess::NotRunning ||
                   !recordsOf(user.home, plain.processId()).filter(kWindowUp).isEmpty() ||
                   pulled(lever, user, plan, plain.processId());
          },
          60000);
      // Logging records and caches come some time after the window.
      (void)QTest::qWaitFor([&] { return pulled(lever, user, plan, plain.processId()); },
                      plain.state() == QProcess::Running ? 3000 : 0);
      const bool wasPulled = pulled(lever, user, plan, plain.processId());
      plain.kill();
      plain.waitForFinished(10000);
      QVERIFY2(wasPulled, "the plain program did not pull the lever");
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
    if (lever == "command-line options") {
      QVERIFY(!recordsOf(user.home, pid)
                   .filter("[Main] Ignoring command-line options of an elevated run: "
                           "-platformpluginpath, -platform")
                   .isEmpty());
      // The options' values are not logged.
      QVERIFY(recordsOf(user.home, pid).filter(user.home + "/platforms").isEmpty());
    }
  }
};

QTEST_GUILESS_MAIN(ElevatedRunTest)
#include "tst_elevatedRun.moc"
