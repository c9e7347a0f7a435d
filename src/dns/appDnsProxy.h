#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "dns/appDnsResolver.h"

class QNetworkAccessManager;

// Prepares one network-access manager for the program's traffic.
using NetworkManagerConfigurer = std::function<void(QNetworkAccessManager*)>;

// A SOCKS5 server on 127.0.0.1 (CONNECT with user name and password only) that resolves host
// names with the program's own resolver and relays the connection. Per-run random credentials.
//
// Any local process can connect, and the proxy core in this process can relay anyone to it, so
// the program's own clients are told from the others for certain (its request stack, Qt Network,
// holds the other end of their connection: OwnClients) and served apart: never refused or closed
// for others, with the whole handshake deadline to authenticate. Apart from them at most 256
// clients that have not authenticated are served, each for 2 s at most; other clients beyond
// those are held unanswered for those 2 s (at most 4096 of them, and a quarter of the open-file
// limit), so that a flood has nothing to reconnect, and beyond that closed at once. At most 128
// authenticated connections. The server, its connections and their handshakes run on a thread of
// their own, so that a flood of connections costs the GUI thread nothing; names are resolved on the
// thread that made the proxy.
class AppDnsProxy : public QObject {
 public:
  // Deadlines of each client connection; tests shorten them, the program keeps these.
  struct ConnectionTimings {
    int handshakeMs = 12000;      // from acceptance until relaying starts
    int authenticationMs = 2000;  // from acceptance until the credentials are accepted (others)
    int attemptStaggerMs = 250;   // between connection attempts to the destination
    int attemptMs = 3000;         // one attempt
    int gracefulCloseMs = 1000;   // then a hard abort
  };

  // The application's proxy: its resolver uses AppDnsResolver::defaultOptions().
  explicit AppDnsProxy(QObject* parent = nullptr);
  // Same, with the resolver built from `resolverOptions` (tests point it at a loopback server).
  AppDnsProxy(const AppDnsResolver::Options& resolverOptions, QObject* parent);
  ~AppDnsProxy() override;

  // Listens on 127.0.0.1 with a system-chosen port and starts the proxy's thread unless already
  // listening; logs the outcome.
  void start();

  bool isListening() const;
  quint16 serverPort() const;
  QByteArray userName() const;
  QByteArray password() const;
  // Clients served or held now.
  int connectionCount() const;
  // Connections that have authenticated and still live.
  int authenticatedConnections() const;
  // Every client the server accepted, refused ones included (diagnostics and tests).
  int acceptedConnections() const;
  // Lives on the thread that made the proxy.
  AppDnsResolver* resolver() const;
  // Applies to connections accepted afterwards (test hook).
  void setConnectionTimingsForTesting(const ConnectionTimings& timings);

  // Proxy factory bound to this server when it listens, else a no-proxy configurer.
  NetworkManagerConfigurer managerConfigurer() const;
  // The live application proxy's configurer, or a no-proxy one when there is none.
  static NetworkManagerConfigurer applicationManagerConfigurer();

  struct Private;

 private:
  std::unique_ptr<Private> d;
};

// The process-wide application proxy; empty before start-up creates it and after it is destroyed.
extern QPointer<AppDnsProxy> appDnsProxyHandle;

// Applies AppDnsProxy::applicationManagerConfigurer() to `manager`.
void configureNetworkAccessManager(QNetworkAccessManager* manager);

// Forgets every cached answer of the application's resolver (no-op without a proxy).
void flushAppDnsCache();
