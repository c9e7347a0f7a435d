#include "dns/appDnsProxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMessageLogger>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QThread>
#include <QUuid>
#include <cerrno>

#include "dns/dnsProxyFactory.h"
#include "dns/ownClients.h"
#include "dns/proxyListener.h"
#include "dns/relayThreads.h"
#include "utils/signalStack.h"

QPointer<AppDnsProxy> appDnsProxyHandle;

namespace {

// The proxy's thread: it takes clients until it is asked to quit, then ends its listener, the
// connections and their relays itself. Not a deleteLater as it finishes: once the application
// object is being destroyed (the program's own end) Qt delivers no event, and they would live on.
class ListenerThread : public QThread {
 public:
  AppDns::ProxyListener* listener = nullptr;  // moved to this thread before it starts

 protected:
  void run() override {
    useAlternateSignalStack();
    listener->watch();
    exec();
    delete listener;
  }
};

}  // namespace

struct AppDnsProxy::Private {
  Private(const AppDnsResolver::Options& options, AppDnsProxy* owner) : resolver(options, owner) {}
  AppDnsResolver resolver;
  QByteArray userName;
  QByteArray password;
  quint16 port = 0;
  AppDns::ProxyListener::Shared shared;
  ListenerThread thread;
  // Lives on `thread` while it runs; the pointer is read and cleared only on the thread that
  // made the proxy.
  AppDns::ProxyListener* listener = nullptr;
};

namespace {

// As deep as the kernel allows (it caps the figure at net.core.somaxconn, 4096 by default): a
// client that finds the queue full has its connection attempt dropped and retried a second or
// more later, so a flood of other processes' clients must fit in it for the program's own to
// get through at once.
constexpr int kListenBacklog = 4096;
// How long the proxy's end waits for the threads of the relays it cancelled.
constexpr int kRelaysEndBudgetMs = 1000;

QByteArray randomCredential() { return QUuid::createUuid().toString(QUuid::Id128).toLatin1(); }

void setNoProxy(QNetworkAccessManager* manager) {
  manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

// A non-blocking socket listening on 127.0.0.1 with a port the system chooses; -1 with `error`.
int listenOnLoopback(sockaddr_in* address, QString* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      ::listen(fd, kListenBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    *error = qt_error_string(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Hands a connection's name to the resolver, on the thread that made the proxy, and its answer
// back to the connection on the proxy's thread, unless the connection or the proxy has gone.
AppDns::DnsConnection::Resolve resolveAcrossThreads(AppDnsProxy::Private* state) {
  return [state](const QString& host, AppDns::DnsConnection* connection,
                 AppDnsResolver::Callback callback) {
    // Made and read on the connection's thread only; the resolver's thread just carries it.
    QPointer<AppDns::DnsConnection> target(connection);
    auto answer = [state, target,
                   callback = std::move(callback)](const AppDnsResolver::Result& result) {
      if (!state->listener) return;
      const auto deliver = [target, callback, result] {
        if (target) callback(result);
      };
      QMetaObject::invokeMethod(state->listener, deliver, Qt::QueuedConnection);
    };
    const auto ask = [state, host, answer = std::move(answer)] {
      state->resolver.resolve(host, &state->resolver, answer);
    };
    QMetaObject::invokeMethod(&state->resolver, ask, Qt::QueuedConnection);
  };
}

}  // namespace

AppDnsProxy::AppDnsProxy(QObject* parent) : AppDnsProxy(AppDnsResolver::defaultOptions(), parent) {}

AppDnsProxy::AppDnsProxy(const AppDnsResolver::Options& resolverOptions, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(resolverOptions, this)) {
  d->userName = randomCredential();
  d->password = randomCredential();
  // Named so that top and perf show what the proxy's handshakes cost.
  d->thread.setObjectName(QStringLiteral("tavlo-proxy"));
}

AppDnsProxy::~AppDnsProxy() {
  if (d->listener) {
    // The listener and its connections end on their thread as it finishes; this one waits for
    // that, so no answer of the resolver can be posted to the listener while it goes.
    d->thread.quit();
    d->thread.wait();
    d->listener = nullptr;
    // Its relays were cancelled with their connections; their threads leave at once, and none
    // may run on past the program's end.
    AppDns::RelayThreads::shared().waitForCancelled(kRelaysEndBudgetMs);
  }
  d->password.fill('\0');
  d->userName.fill('\0');
  d.reset();
}

void AppDnsProxy::start() {
  QString error;
  if (!d->listener) {
    sockaddr_in address{};
    const int listening = listenOnLoopback(&address, &error);
    if (listening >= 0) {
      d->port = ntohs(address.sin_port);
      d->listener = new AppDns::ProxyListener(listening, address, resolveAcrossThreads(d.get()),
                                              d->userName, d->password, &d->shared);
      d->listener->moveToThread(&d->thread);
      d->thread.listener = d->listener;
      d->thread.start();
    }
  }
  QMessageLogger logger(nullptr, 0, nullptr);
  if (d->listener) {
    logger.info("%s", "[Network][DNS]: app resolver initialized (primary/secondary IPv4 and IPv6)");
    const QString interposition = AppDns::OwnClients::interpositionProblem();
    if (!interposition.isEmpty()) {
      logger.warning().noquote()
          << "[Network][DNS]: the program's own clients cannot be told from others:"
          << interposition;
    }
  } else {
    logger.warning() << "[Network][DNS]: local transport unavailable; using system resolver:"
                     << error;
  }
}

bool AppDnsProxy::isListening() const { return d->listener != nullptr; }
quint16 AppDnsProxy::serverPort() const { return d->port; }
QByteArray AppDnsProxy::userName() const { return d->userName; }
QByteArray AppDnsProxy::password() const { return d->password; }
int AppDnsProxy::connectionCount() const { return d->shared.live; }
int AppDnsProxy::authenticatedConnections() const { return d->shared.authenticated; }
int AppDnsProxy::acceptedConnections() const { return d->shared.accepted; }
AppDnsResolver* AppDnsProxy::resolver() const { return &d->resolver; }

void AppDnsProxy::setConnectionTimingsForTesting(const ConnectionTimings& timings) {
  std::lock_guard<std::mutex> lock(d->shared.mutex);
  d->shared.timings = timings;
}

NetworkManagerConfigurer AppDnsProxy::managerConfigurer() const {
  if (!isListening()) {
    return [](QNetworkAccessManager* manager) { setNoProxy(manager); };
  }
  QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), d->port,
                      QString::fromLatin1(d->userName), QString::fromLatin1(d->password));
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
