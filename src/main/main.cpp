#include <QtQml/qqmlextensionplugin.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <QWindow>
#include <memory>
#include <optional>
#include <vector>

#include "app/appConfig.h"
#include "app/appIcon.h"
#include "app/bundledFonts.h"
#include "app/caretBlink.h"
#include "app/exitSignals.h"
#include "app/exitTeardown.h"
#include "app/rootContext.h"
#include "app/trayHandler.h"
#include "app/windowFitting.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "dns/appDnsProxy.h"
#include "dns/appDnsQmlFactory.h"
#include "dns/systemDns.h"
#include "logger/appDebugStream.h"
#include "logger/encryptedLogStorage.h"
#include "logger/fatalEnding.h"
#include "logger/logger.h"
#include "logger/logging.h"
#include "logger/nativeLogCapture.h"
#include "main/coreFiles.h"
#include "main/elevatedEnvironment.h"
#include "main/openFileLimit.h"
#include "main/singleInstance.h"
#include "network/remoteConfig.h"
#include "platform/displayLoss.h"
#include "platform/elevatedAccessibility.h"
#include "platform/elevatedRun.h"
#include "platform/installationTrust.h"
#include "platform/windowEventWake.h"
#include "service/service.h"
#include "subscription/subscriptionPresentation.h"
#include "utils/appIdentity.h"
#include "utils/heapRelease.h"
#include "utils/privateFolder.h"
#include "version/versionChecker.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

constexpr char kConfigureSystemDnsArgument[] = "--configure-system-dns";
constexpr char kTunEnabledArgument[] = "--tun-enabled";
constexpr char kHandoffArgument[] = "--elevation-handoff=";
constexpr int kHandoffLockWaitMs = 15000;

bool isOwnArgument(const QByteArray& argument) {
  return argument == kConfigureSystemDnsArgument || argument == kTunEnabledArgument ||
         argument.startsWith(kHandoffArgument);
}

// For an elevated run: the program name and the program's own arguments only. Qt would honour
// "-platformpluginpath <dir> -platform <name>", "-plugin", "-platformtheme", "-style",
// "-qmljsdebugger" and more, each a way to load the caller's code into a process that holds
// capabilities. Returns the dropped options by name (their values are not logged).
QStringList keepOwnArguments(int& argc, std::vector<char*>& kept, char** argv) {
  QStringList dropped;
  kept.assign(argv, argv + 1);
  for (int i = 1; i < argc; ++i) {
    const QByteArray argument(argv[i]);
    if (isOwnArgument(argument)) {
      kept.push_back(argv[i]);
    } else if (argument.startsWith('-')) {
      const qsizetype value = argument.indexOf('=');
      dropped.append(QString::fromLocal8Bit(value < 0 ? argument : argument.left(value)).left(64));
    }
  }
  argc = int(kept.size());
  kept.push_back(nullptr);
  return dropped;
}

// After an elevated restart: once use is allowed and the session is known, switch tunnel mode on
// and resume the connection the user asked for, exactly once.
void resumeTunOnStartup(service* connectionService) {
  auto done = std::make_shared<bool>(false);
  auto handler = [connectionService, done] {
    if (*done) {
      return;
    }
    AuthHandler* auth = AuthHandler::instance();
    if (!VersionChecker::instance()->canUseApp() || auth->isInitializing()) {
      return;
    }
    if (!auth->isLoggedIn()) {
      *done = true;
      connectionService->clearPendingConnection();
      return;
    }
    if (!SubscribeHandler::instance()->hasFetchedNodes()) {
      return;
    }
    *done = true;
    connectionService->setTunEnabled(true);
    if (connectionService->tunEnabled()) {
      connectionService->resumePendingConnection();
    } else {
      connectionService->clearPendingConnection();
    }
  };
  QObject::connect(VersionChecker::instance(), &VersionChecker::canUseAppChanged, connectionService,
                   handler, Qt::QueuedConnection);
  QObject::connect(AuthHandler::instance(), &AuthHandler::isInitializingChanged, connectionService,
                   handler, Qt::QueuedConnection);
  QObject::connect(AuthHandler::instance(), &AuthHandler::isLoggedInChanged, connectionService,
                   handler, Qt::QueuedConnection);
  QObject::connect(SubscribeHandler::instance(), &SubscribeHandler::nodesFetched, connectionService,
                   handler, Qt::QueuedConnection);
}

void onApplicationExitBlocked(TrayHandler* tray) {
  tray->clearExitRequested();
  emit tray->showWindowRequested();
}

}  // namespace

int main(int argc, char* argv[]) {
  ElevatedEnvironment::enforce(argv);
  turnCoreFilesOff();
  ElevatedEnvironment::restoreProcessName();
  // The capabilities belong to the file: run by a second link, or from a place someone else can
  // change, they would serve whatever lies beside it. Such a run gives them up, before Qt.
  QString untrustedProgram;
  if (ElevatedRun::isElevated()) {
    untrustedProgram = InstallationTrust::runningProgramRefusal();
    if (!untrustedProgram.isEmpty() && !ElevatedRun::dropElevation()) return 1;
  }
  const bool elevated = ElevatedRun::isElevated();
  ElevatedEnvironment::noAutolaunchedSessionBus();
  ElevatedAccessibility::nameNoBusYet();

  if (argc == 2 && QByteArray(argv[1]) == kConfigureSystemDnsArgument) {
    if (::geteuid() != ::getuid()) {
      QCoreApplication::setSetuidAllowed(true);
    }
    int helperResult = 0;
    {
      QCoreApplication core(argc, argv);
      helperResult = SystemDns::configureSystemDnsHelper();
    }
    return helperResult;
  }

  QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::kOrganizationName));
  QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::kApplicationName));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(AppIdentity::kVersion));

  installLogging();
  qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  // The scene graph's atlas for small images is sized to the window by default (512 x 1024,
  // 2 MiB, allocated with the first icon); the window's small images are a few dozen icons, and
  // another atlas is made should one fill up.
  for (const char* side : {"QSG_ATLAS_WIDTH", "QSG_ATLAS_HEIGHT"}) {
    if (!qEnvironmentVariableIsSet(side)) {
      qputenv(side, "256");
    }
  }
  catchExitSignals();
  // Before the application object: a crash while it is made that the display does not explain
  // goes on to the fatal ending, with its stack.
  prepareFatalEndings();
  AppDebugStream() << "[Main] Starting application";

  if (::geteuid() != ::getuid()) {
    QApplication::setSetuidAllowed(true);
  }

  // Declared in creation order, so leaving main destroys them in the teardown order: what QML
  // sees first, then the tray, the icon and the instance server, then the application, and the
  // owner lock last so a successor waiting for it starts only once this instance is gone.
  FdHolder ownerLock;
  FdHolder gateLock;
  int appArgc = argc;
  std::vector<char*> appArgv(argv, argv + argc + 1);
  if (elevated) {
    const QStringList dropped = keepOwnArguments(appArgc, appArgv, argv);
    if (!dropped.isEmpty()) {
      AppDebugStream() << "[Main] Ignoring command-line options of an elevated run: "
                       << dropped.join(QStringLiteral(", "));
    }
  }
  std::optional<QApplication> app;
  DisplayLoss::whileConnecting(appArgc, appArgv.data(), [&] {
    ElevatedEnvironment::UserQtConfigHidden hidden;
    app.emplace(appArgc, appArgv.data());
  });

  installLogging();
  AppDebugStream() << "[Main] QApplication created";
  const DisplayLoss displayLoss;
  WindowEventWake::install();
  if (!untrustedProgram.isEmpty()) {
    AppDebugStream() << "[Main] Capabilities dropped, running as an ordinary program: "
                     << untrustedProgram;
  }
  // Before anything could start the accessibility bridge (a window, the tray icon).
  ElevatedAccessibility::claimBus();
  // Plugins only from Qt's own folder, never from beside the program file: a link to it may sit
  // in anybody's folder.
  QCoreApplication::removeLibraryPath(QCoreApplication::applicationDirPath());
  CaretBlink caretBlink(&*app);
  Logger() << "[Main][Session]: app=" << AppIdentity::kDisplayName
           << " version=" << AppIdentity::kVersion << " versionCode=" << AppIdentity::kVersionCode
           << " revision=" << AppIdentity::kBuildRevision
           << " platform=" << QSysInfo::prettyProductName()
           << " architecture=" << QSysInfo::currentCpuArchitecture() << " Qt=" << qVersion();

  const QStringList arguments = QCoreApplication::arguments();
  const int tunEnabledIndex = arguments.indexOf(QLatin1String(kTunEnabledArgument));
  const QString instanceName = SingleInstance::instanceName();

  QString handoffEndpoint;
  bool handoffTaken = false;
  for (int i = 1; i < arguments.size(); ++i) {
    if (!arguments.at(i).startsWith(QLatin1String(kHandoffArgument))) {
      continue;
    }
    if (tunEnabledIndex < 0 || handoffTaken) {
      AppDebugStream() << "[Main] Invalid elevated instance handoff arguments";
      return 1;
    }
    handoffTaken = true;
    handoffEndpoint = arguments.at(i).mid(int(sizeof(kHandoffArgument)) - 1);
    if (!SingleInstance::isValidHandoffEndpoint(handoffEndpoint, instanceName)) {
      AppDebugStream() << "[Main] Invalid elevated instance handoff endpoint";
      return 1;
    }
  }
  const int lockWaitMs = handoffTaken ? kHandoffLockWaitMs : 0;

  gateLock = SingleInstance::openInstanceLockFile(instanceName + QStringLiteral("-startup"));
  if (!SingleInstance::lockWithTimeout(*gateLock, lockWaitMs)) {
    SingleInstance::notifyRunningInstance(instanceName);
    AppDebugStream() << "[Main] Another instance owns the startup gate; exiting";
    return 0;
  }
  QByteArray handedOffSession;
  if (handoffTaken && !SingleInstance::waitForHandoff(
                          handoffEndpoint, SingleInstance::kHandoffWaitMs, &handedOffSession)) {
    AppDebugStream() << "[Main] Elevated instance handoff was not accepted; exiting";
    return 1;
  }
  ownerLock = SingleInstance::openInstanceLockFile(instanceName + QStringLiteral("-owner"));
  if (!SingleInstance::lockWithTimeout(*ownerLock, lockWaitMs)) {
    SingleInstance::notifyRunningInstance(instanceName);
    AppDebugStream() << "[Main] Existing instance retains ownership; exiting";
    return 0;
  }
  const int probe = SingleInstance::notifyRunningInstance(instanceName);
  if (probe != SingleInstance::NoInstance) {
    AppDebugStream() << "[Main] Existing instance found or IPC ownership is uncertain; exiting";
    return probe == SingleInstance::InstanceTold ? 0 : 1;
  }
  std::unique_ptr<QLocalServer> instanceServer =
      SingleInstance::createSingleInstanceServer(instanceName);
  if (!instanceServer) {
    return 1;
  }
  app->setProperty("singleInstanceServerName", SingleInstance::instancePath(instanceName));
  gateLock.reset();

  redirectStdioToLogFile();
  openEncryptedLogStorage();
  // Qt makes its cache folders with the umask's modes; made here first, they are the user's
  // alone. An elevated run keeps no QML disk cache at all.
  const QString cacheFolder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (!cacheFolder.isEmpty()) {
    makePrivateFolder(cacheFolder);
    if (!elevated) makePrivateFolder(cacheFolder + QStringLiteral("/qmlcache"));
  }
  raiseOpenFileLimit();

  if (appDnsProxyHandle.isNull()) {
    appDnsProxyHandle = new AppDnsProxy(&*app);
  }
  appDnsProxyHandle->start();

  SystemDns::configureOnStartup(&*app);
  registerBundledFonts();

  // The square mark, drawn for each small size; the wide logo would be a smudge in a tray slot.
  const QIcon windowIcon = installApplicationIcon();

  TrayHandler tray(windowIcon, &*app);
  if (tray.available()) {
    QApplication::setQuitOnLastWindowClosed(false);
  }
  routeExitSignals(&tray, [&tray] { tray.exitApplication(); });

  AppDebugStream() << "[Main] Creating QML engine";
  AppDnsQmlFactory networkFactory(AppDnsProxy::applicationManagerConfigurer());
  QQmlApplicationEngine engine;
  engine.setNetworkAccessManagerFactory(&networkFactory);
  {
    // QML modules only from the program itself and Qt's own folder, for the same reason.
    QStringList importPaths = engine.importPathList();
    importPaths.removeAll(QCoreApplication::applicationDirPath());
    engine.setImportPathList(importPaths);
  }

  // The session crosses an elevated restart with the hand-off, whatever the secret service does.
  AuthHandler::instance()->adoptHandedOffSession(handedOffSession);
  handedOffSession.fill('\0');

  AppDebugStream() << "[Main] Creating service";
  auto* connectionService = new service(&*app);
  AppDebugStream() << "[Main] Service created";
  QObject::connect(connectionService, &service::applicationExitBlocked, &tray,
                   [&tray] { onApplicationExitBlocked(&tray); });

  AppDebugStream() << "[Main] Setting context properties";
  QQmlContext* context = engine.rootContext();
  publishBackendObjects(
      [context](const QString& name, const QVariant& value) {
        context->setContextProperty(name, value);
      },
      connectionService, &tray, &*app);
  QSettings settings = appSettings();
  QVariantMap appInfo = buildAppInfo(settings);
  context->setContextProperty(QStringLiteral("appInfo"), appInfo);
  AppDebugStream() << "[Main] Context properties set";

  RemoteConfig::instance()->refresh();
  SubscriptionPresentation::instance()->ensureLoaded();
  AuthHandler::instance()->ensureRegistrationMethodsLoaded();

  if (tunEnabledIndex >= 0) {
    resumeTunOnStartup(connectionService);
  }

  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreationFailed, &*app,
      [](const QUrl&) {
        AppDebugStream() << "[Main] QML object creation failed!";
        QCoreApplication::exit(-1);
      },
      Qt::QueuedConnection);

  AppDebugStream() << "[Main] Loading QML module 'appclient'";
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/appclient/qml/Main.qml")));
  const QList<QObject*> roots = engine.rootObjects();
  AppDebugStream() << "[Main] QML module loaded, root objects: " << roots.size();

  int result = -1;
  if (roots.isEmpty()) {
    AppDebugStream() << "[Main] No root objects created - QML failed to load";
  } else {
    followInterfaceLanguage(&engine);
    if (auto* window = qobject_cast<QWindow*>(roots.first())) {
      watchMainWindowGeometry(window);
      releaseFreedHeapOnceSettled(window);
    }
    QLocalServer* server = instanceServer.get();
    QTimer::singleShot(0, &tray,
                       [&tray, server] { SingleInstance::onInstanceConnection(&tray, server); });
    AppDebugStream() << "[Main] Entering event loop";
    result = QApplication::exec();
    AppDebugStream() << "[Main] Event loop finished with code " << result;
  }
  // Before anything is destroyed: a background job reads tables the exit handlers destroy.
  finishBackgroundWork(result);
  return result;
}
