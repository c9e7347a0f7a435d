#include "dns/appDnsProxy.h"

#include <QHostAddress>
#include <QMessageLogger>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

#include "dns/dnsConnection.h"
#include "dns/dnsProxyFactory.h"

QPointer<AppDnsProxy> appDnsProxyHandle;

struct AppDnsProxy::Private {
  Private(const AppDnsResolver::Options& options, AppDnsProxy* owner)
      : resolver(options, owner), server(owner) {}
  AppDnsResolver resolver;
  QTcpServer server;
  QByteArray userName;
  QByteArray password;
  int connectionCount = 0;
  int acceptedTotal = 0;
  ConnectionTimings timings;
};

namespace {

constexpr int kMaxConnections = 128;

QByteArray randomCredential() { return QUuid::createUuid().toString(QUuid::Id128).toLatin1(); }

void setNoProxy(QNetworkAccessManager* manager) {
  manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

}  // namespace

AppDnsProxy::AppDnsProxy(QObject* parent) : AppDnsProxy(AppDnsResolver::defaultOptions(), parent) {}

AppDnsProxy::AppDnsProxy(const AppDnsResolver::Options& resolverOptions, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(resolverOptions, this)) {
  d->userName = randomCredential();
  d->password = randomCredential();
  connect(&d->server, &QTcpServer::newConnection, this, &AppDnsProxy::acceptPending);
}

AppDnsProxy::~AppDnsProxy() {
  d->server.disconnect(this);
  // The counter lives in the record being torn down; connections must not touch it.
  for (QObject* child : d->server.children())
    QObject::disconnect(child, nullptr, &d->server, nullptr);
  d->password.fill('\0');
  d->userName.fill('\0');
  d.reset();
}

void AppDnsProxy::start() {
  if (!d->server.isListening()) {
    d->server.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    d->server.listen(QHostAddress::LocalHost, 0);
  }
  QMessageLogger logger(nullptr, 0, nullptr);
  if (d->server.isListening()) {
    logger.info("%s", "[Network][DNS]: app resolver initialized (primary/secondary IPv4 and IPv6)");
  } else {
    logger.warning() << "[Network][DNS]: local transport unavailable; using system resolver:"
                     << d->server.errorString();
  }
}

bool AppDnsProxy::isListening() const { return d->server.isListening(); }
quint16 AppDnsProxy::serverPort() const { return d->server.serverPort(); }
QByteArray AppDnsProxy::userName() const { return d->userName; }
QByteArray AppDnsProxy::password() const { return d->password; }
int AppDnsProxy::connectionCount() const { return d->connectionCount; }
int AppDnsProxy::acceptedConnections() const { return d->acceptedTotal; }
AppDnsResolver* AppDnsProxy::resolver() const { return &d->resolver; }

void AppDnsProxy::setConnectionTimingsForTesting(const ConnectionTimings& timings) {
  d->timings = timings;
}

void AppDnsProxy::acceptPending() {
  while (d->server.hasPendingConnections()) {
    QTcpSocket* socket = d->server.nextPendingConnection();
    if (!socket) break;
    ++d->acceptedTotal;
    if (d->connectionCount >= kMaxConnections) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++d->connectionCount;
    auto* connection = new AppDns::DnsConnection(socket, &d->resolver, d->userName, d->password,
                                                 d->timings, &d->server);
    Private* state = d.get();
    connect(connection, &QObject::destroyed, &d->server, [state] { --state->connectionCount; });
  }
}

NetworkManagerConfigurer AppDnsProxy::managerConfigurer() const {
  if (!d->server.isListening()) {
    return [](QNetworkAccessManager* manager) { setNoProxy(manager); };
  }
  QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"),
                      d->server.serverPort(), QString::fromLatin1(d->userName),
                      QString::fromLatin1(d->password));
  proxy.setCapabilities(QNetworkProxy::TunnelingCapability |
                        QNetworkProxy::HostNameLookupCapability);
  return [proxy](QNetworkAccessManager* manager) {
    manager->setProxyFactory(new DnsProxyFactory(proxy));
  };
}

NetworkManagerConfigurer AppDnsProxy::applicationManagerConfigurer() {
  if (appDnsProxyHandle.isNull()) {
    return [](QNetworkAccessManager* manager) { setNoProxy(manager); };
  }
  return appDnsProxyHandle->managerConfigurer();
}

void configureNetworkAccessManager(QNetworkAccessManager* manager) {
  AppDnsProxy::applicationManagerConfigurer()(manager);
}

void flushAppDnsCache() {
  if (appDnsProxyHandle.isNull()) return;
  appDnsProxyHandle->resolver()->flush();
}
