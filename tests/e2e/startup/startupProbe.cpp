// The program's entry (main.cpp, built here with `main` renamed) with a probe that runs once the
// window is up, writes what it found to the file named by TAVLO_STARTUP_REPORT (the entry sends
// standard output to its log store) and ends the run through the program's own exit. What it
// looks at, as TAVLO_STARTUP_PROBE says:
//   (unset)   whether every network manager of the back end and of the QML engine sends a named
//             host through the local SOCKS5 proxy
//   notices   every message the window shows ("messages": [{title, text}], each closed as soon
//             as it is seen, so a second showing counts again) until a second after the start-up
//             curtain has lifted and the session start is over; then "signedIn"
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <functional>

#include "dariro/authHandler.h"
#include "dns/appDnsProxy.h"
#include "network/networkHandler.h"
#include "network/routeState.h"
#include "programProbeKit.h"

int tavloProgramMain(int argc, char* argv[]);

using ProgramProbe::programWindow;

namespace {

// Nothing listens on the discard port; the proxy counts the connection whether or not the name
// resolves and the destination answers.
const QUrl kNamedUrl(QStringLiteral("https://startup-probe.tavlo.test:9/"));

// Connections the proxy accepted while `send` ran one request to its end.
int proxiedConnections(const std::function<void(QEventLoop&)>& send) {
  const int before = appDnsProxyHandle->acceptedConnections();
  QEventLoop loop;
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  send(loop);
  loop.exec();
  return appDnsProxyHandle->acceptedConnections() - before;
}

int throughHandler() {
  return proxiedConnections([](QEventLoop& loop) {
    NetworkRequest request;
    request.method = "GET";
    request.url = kNamedUrl;
    NetworkHandler::instance()->send(request, &loop,
                                     [&loop](const NetworkResult&) { loop.quit(); });
  });
}

QJsonObject probe(QQuickWindow* window) {
  QJsonObject report;
  report.insert("proxyListening", !appDnsProxyHandle.isNull() && appDnsProxyHandle->isListening());
  if (!report.value("proxyListening").toBool()) return report;
  QNetworkAccessManager* shared = NetworkHandler::instance()->sharedManager();
  report.insert("sharedManagerHasFactory", shared->proxyFactory() != nullptr);
  report.insert("sharedManagerConnections", throughHandler());
  // While a route recovery is pending every request gets a fresh manager of its own.
  routeRecoveryUntilMs = QDateTime::currentMSecsSinceEpoch() + 60000;
  report.insert("perRequestManagerConnections", throughHandler());
  routeRecoveryUntilMs = 0;
  QNetworkAccessManager* engineManager = qmlEngine(window)->networkAccessManager();
  report.insert("engineManagerHasFactory", engineManager->proxyFactory() != nullptr);
  report.insert("engineManagerConnections", proxiedConnections([engineManager](QEventLoop& loop) {
                  QNetworkReply* reply = engineManager->get(QNetworkRequest(kNamedUrl));
                  QObject::connect(reply, &QNetworkReply::finished, &loop, [&loop, reply] {
                    reply->deleteLater();
                    loop.quit();
                  });
                }));
  return report;
}

void finish(const QJsonObject& report, int code) {
  QFile file(qEnvironmentVariable("TAVLO_STARTUP_REPORT"));
  if (file.open(QIODevice::WriteOnly)) file.write(QJsonDocument(report).toJson());
  QCoreApplication::exit(code);
}

bool startupOver(QQuickWindow* window) {
  const QObject* curtain = window->findChild<QObject*>(QStringLiteral("loadingOverlay"));
  return curtain && !curtain->property("active").toBool() &&
         !AuthHandler::instance()->isInitializing();
}

// Looks every 10 ms, from the window's first appearance on.
void watchNotices(QQuickWindow* window) {
  auto* messages = new QJsonArray;
  // The message on screen, as last recorded: a dialog still closing is not seen again, a new
  // message shown in it meanwhile is.
  auto* shown = new QJsonObject;
  auto* settled = new QElapsedTimer;
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, timer, [window, messages, shown, settled, timer] {
    QObject* dialog = window->findChild<QObject*>(QStringLiteral("messageDialog"));
    if (dialog && dialog->property("visible").toBool()) {
      const QJsonObject message{{"title", dialog->property("messageTitle").toString()},
                                {"text", dialog->property("messageText").toString()}};
      if (message != *shown) {
        messages->append(message);
        *shown = message;
        QMetaObject::invokeMethod(dialog, "close");
      }
      settled->invalidate();
      return;
    }
    *shown = QJsonObject();
    if (!startupOver(window)) return;
    if (!settled->isValid()) settled->start();
    if (settled->elapsed() < 1000) return;
    timer->stop();
    const QJsonObject report{{"messages", *messages},
                             {"signedIn", AuthHandler::instance()->isLoggedIn()}};
    delete messages;
    delete shown;
    delete settled;
    finish(report, 0);
  });
  timer->start();
}

void pollForWindow() {
  auto* clock = new QElapsedTimer;
  clock->start();
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, clock] {
    QQuickWindow* window = programWindow();
    if (window == nullptr && clock->elapsed() < 60000) return;
    timer->stop();
    delete clock;
    if (window == nullptr) {
      finish({{"error", "the program showed no window"}}, 3);
      return;
    }
    if (qEnvironmentVariable("TAVLO_STARTUP_PROBE") == QLatin1String("notices"))
      watchNotices(window);
    else
      finish(probe(window), 0);
  });
  timer->start();
}

// Runs while the entry creates its application object: the polling starts with the first turn of
// an event loop.
void armProbe() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), &pollForWindow, Qt::QueuedConnection);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(armProbe)

int main(int argc, char* argv[]) { return tavloProgramMain(argc, argv); }
