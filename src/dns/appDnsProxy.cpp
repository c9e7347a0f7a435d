#include "dns/appDnsProxy.h"

#include <QHostAddress>
#include <QMessageLogger>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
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
  // Connections that have not authenticated, oldest first, and those that have.
  QList<AppDns::DnsConnection*> unauthenticated;
  QSet<AppDns::DnsConnection*> authenticated;
  int acceptedThisTurn = 0;
};

namespace {

constexpr int kMaxConnections = 128;
constexpr int kMaxUnauthenticated = 256;
constexpr int kAcceptBatch = 32;
constexpr int kListenBacklog = 1024;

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
    // A burst waits in the kernel's queue rather than making clients retry their connection.
    d->server.setListenBacklogSize(kListenBacklog);
    d->server.setMaxPendingConnections(kAcceptBatch);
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
int AppDnsProxy::authenticatedConnections() const { return int(d->authenticated.size()); }
int AppDnsProxy::acceptedConnections() const { return d->acceptedTotal; }
AppDnsResolver* AppDnsProxy::resolver() const { return &d->resolver; }

void AppDnsProxy::setConnectionTimingsForTesting(const ConnectionTimings& timings) {
  d->timings = timings;
}

void AppDnsProxy::acceptPending() {
  // At most a batch per turn of the event loop: the rest wait in the server (which stops
  // accepting once it holds a batch) while the clients accepted before get their answers.
  while (d->acceptedThisTurn < kAcceptBatch && d->server.hasPendingConnections()) {
    QTcpSocket* socket = d->server.nextPendingConnection();
    if (!socket) break;
    if (d->acceptedThisTurn++ == 0) {
      QTimer::singleShot(0, this, [this] {
        d->acceptedThisTurn = 0;
        acceptPending();
      });
    }
    ++d->acceptedTotal;
    // Every slot held by the program's own connections: nothing could serve this one.
    if (d->authenticated.size() >= kMaxConnections) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    while (d->unauthenticated.size() >= kMaxUnauthenticated) {
      d->unauthenticated.takeFirst()->evict();
    }
    ++d->connectionCount;
    Private* state = d.get();
    auto* connection = new AppDns::DnsConnection(
        socket, &d->resolver, d->userName, d->password, d->timings,
        [state](AppDns::DnsConnection* self) {
          state->unauthenticated.removeOne(self);
          if (state->authenticated.size() >= kMaxConnections) return false;
          state->authenticated.insert(self);
          return true;
        },
        &d->server);
    d->unauthenticated.append(connection);
    connect(connection, &QObject::destroyed, &d->server, [state, connection] {
      --state->connectionCount;
      state->unauthenticated.removeOne(connection);
      state->authenticated.remove(connection);
    });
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
