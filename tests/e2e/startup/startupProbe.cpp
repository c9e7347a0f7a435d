// The program's entry (main.cpp, built here with `main` renamed) with a probe that runs once the
// window is up: it asks whether every network manager of the back end and of the QML engine sends
// a named host through the local SOCKS5 proxy, writes what it found to the file named by
// TAVLO_STARTUP_REPORT (the entry sends standard output to its log store) and ends the run.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <functional>

#include "dns/appDnsProxy.h"
#include "network/networkHandler.h"
#include "network/routeState.h"

int tavloProgramMain(int argc, char* argv[]);

namespace {

// Nothing listens on the discard port; the proxy counts the connection whether or not the name
// resolves and the destination answers.
const QUrl kNamedUrl(QStringLiteral("https://startup-probe.tavlo.test:9/"));

QQuickWindow* programWindow() {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && qmlEngine(quick)) return quick;
  }
  return nullptr;
}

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
