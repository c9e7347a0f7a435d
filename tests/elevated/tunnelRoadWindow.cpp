// The first instance of the tunnel road, run as the ordinary user: the real window with the real
// back end, the panel and resolver of the build's configuration (the development panel on its
// fixed ports), and a given installed program as the file tunnel mode is granted to and
// restarted from. It signs in, turns tunnel mode on, presses the power button and, when the
// password dialog opens, types the system password.
//
//   tunnelRoadWindow road <result file> <program> <layout root> <password>
//       writes "restarted <pid>" once the program restarted itself and took over
//   tunnelRoadWindow untrusted <result file> <program>
//       writes "refused <title>|<text>" once the refusal shows, with no password dialog made
//
// Anything else writes "failed <what>" and ends with 1; a screenshot of the window is kept in the
// build's Testing/screenshots folder then. (The result goes to a file: the proxy core of a
// connection prints its log on standard output.)
#include <QApplication>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <functional>

#include "app/appConfig.h"
#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "logger/logging.h"
#include "main/singleInstance.h"
#include "network/remoteConfig.h"
#include "platform/privilege_linux.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

constexpr quint16 kPanelDnsPort = 18053;  // the build's resolver: the panel's name server

QString resultFile;

void say(const QString& line) {
  std::fprintf(stderr, "tunnelRoadWindow: %s\n", qPrintable(line));
  QFile file(resultFile);
  if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write(line.toUtf8() + '\n');
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  return QTest::qWaitFor(condition, timeoutMs);
}

// Signs in from the sign-in view, turns tunnel mode on (a new user's default) and presses the plan
// card's power button. The problem, or "".
QString signInAndPressPower(AppWindowFixture& app) {
  QQuickItem* shell = app.window()->findChild<QQuickItem*>(QStringLiteral("mainContent"));
  if (!shell || !waitFor([shell] { return shell->isVisible(); }, 20000)) return "no shell";
  QMetaObject::invokeMethod(shell, "showLoginPage");
  if (!waitFor([&] { return app.visibleItem(QStringLiteral("emailField")) != nullptr; }, 10000))
    return "no sign-in view";
  app.visibleItem(QStringLiteral("emailField"))->setProperty("text", "alice@tavlo.test");
  app.visibleItem(QStringLiteral("passwordField"))->setProperty("text", "Passw0rd!");
  QQuickItem* login = app.visibleItem(QStringLiteral("loginButton"));
  if (!login || !waitFor([login] { return login->isEnabled(); }, 10000)) return "no sign-in";
  QMetaObject::invokeMethod(login, "clicked");
  if (!waitFor([] { return AuthHandler::instance()->isLoggedIn(); }, 60000))
    return "not signed in";
  if (!waitFor([&] { return app.visibleItem(QStringLiteral("powerMouseArea")) != nullptr; },
               60000))
    return "no power button";
  if (!waitFor([&] { return app.startupCurtainLifted() && app.waitUntilUsable(1000); }, 60000))
    return "the window stayed veiled";
  QQuickItem* power = app.visibleItem(QStringLiteral("powerMouseArea"));
  if (!power || !waitFor([power] { return power->isEnabled(); }, 10000)) return "power disabled";
  AppConfig::instance()->setTunEnabled(true);
  app.click(power);
  return QString();
}

QObject* openedPopup(AppWindowFixture& app, const QString& name) {
  QObject* popup = nullptr;
  return waitFor([&] { return (popup = app.openedPopup(name)) != nullptr; }, 10000) ? popup
                                                                                    : nullptr;
}

int road(AppWindowFixture& app, const QString& password) {
  const QString problem = signInAndPressPower(app);
  if (!problem.isEmpty()) return say("failed " + problem), 1;
  QObject* dialog = openedPopup(app, QStringLiteral("elevationDialog"));
  if (!dialog) return say("failed no password dialog"), 1;
  auto* field = dialog->findChild<QQuickItem*>(QStringLiteral("passwordField"));
  auto* submit = dialog->findChild<QQuickItem*>(QStringLiteral("submitButton"));
  if (!field || !submit) return say("failed no password field"), 1;
  field->setProperty("text", password);
  if (!waitFor([submit] { return submit->isEnabled(); }, 5000))
    return say("failed submit disabled"), 1;
  // Blocks in the elevation tool and the hand-off, as the real click does.
  app.click(submit);
  if (!waitFor([] { return Privilege::lastRestartPidForTesting() != 0; }, 60000))
    return say("failed the program did not restart: " +
               dialog->property("errorMessage").toString()),
           1;
  say(QStringLiteral("restarted %1").arg(Privilege::lastRestartPidForTesting()));
  return 0;
}

int untrusted(AppWindowFixture& app) {
  const QString problem = signInAndPressPower(app);
  if (!problem.isEmpty()) return say("failed " + problem), 1;
  QObject* message = openedPopup(app, QStringLiteral("messageDialog"));
  if (!message) return say("failed no message"), 1;
  if (app.window()->findChild<QObject*>(QStringLiteral("elevationDialog")))
    return say("failed a password dialog was made"), 1;
  say("refused " + message->property("messageTitle").toString() + u'|' +
      message->property("messageText").toString());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  const QString mode = arguments.value(1);
  resultFile = arguments.value(2);
  const QString program = arguments.value(3);
  if ((mode != "road" || arguments.size() != 6) && (mode != "untrusted" || arguments.size() != 4))
    return say("failed usage"), 2;

  TestEnvironment::prepareProgramProcess();
  installLogging();
  QString error;
  if (!TestEnvironment::routeThroughAppResolver(kPanelDnsPort, &error))
    return say("failed " + error), 1;
  RemoteConfig::instance()->refresh();
  Privilege::setProgramFileForTesting(program);
  Privilege::setRestartProgramForTesting(program);
  if (mode == "road")
    Privilege::setTrustedTreeForTesting(InstallationTrust::Tree{0, arguments.value(4)});
  else
    // An ordinary user's test run is root in its own user namespace, with every capability.
    Privilege::setNetAdminCapabilityForTesting(false);
  // The restart hands over on an endpoint of the program's own instance name.
  application.setProperty("singleInstanceServerName",
                          SingleInstance::instancePath(SingleInstance::instanceName()));

  AppWindowFixture app;
  if (!app.load()) return say("failed the window did not load"), 1;
  const int result = mode == "road" ? road(app, arguments.value(5)) : untrusted(app);
  if (result != 0) app.reportFailure(QStringLiteral("tunnel-road-%1-failure.png").arg(mode));
  return result;
}
