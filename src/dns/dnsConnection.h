#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>
#include <functional>

#include "dns/appDnsProxy.h"
#include "dns/appDnsResolver.h"

class QTcpSocket;

// Internal to the local SOCKS5 proxy.
namespace AppDns {

// Serves one SOCKS5 client: handshake with user name and password, CONNECT resolved by the app
// resolver, happy-eyeballs connection to the destination, then a bounded two-way relay, which
// two relay threads run (the connection lives until it has ended).
class DnsConnection : public QObject {
 public:
  enum class State {
    Greeting = 0,
    Authenticating = 1,
    Request = 2,
    Connecting = 3,
    Relaying = 4,
    Closing = 5
  };

  // Asked once the client has given the right user name and password: whether a slot for an
  // authenticated connection is free (then this connection takes it).
  using Admission = std::function<bool(DnsConnection*)>;
  // Resolves a requested host name for `connection`: the callback runs later on the
  // connection's thread, and not at all once the connection is gone.
  using Resolve = std::function<void(const QString& host, DnsConnection* connection,
                                     AppDnsResolver::Callback callback)>;

  // Resolution by `resolver`, which lives on the connection's thread.
  static Resolve resolveWith(AppDnsResolver* resolver);

  // Takes over `client` (reparented). `parent` is the proxy's listener.
  DnsConnection(QTcpSocket* client, Resolve resolve, const QByteArray& userName,
                const QByteArray& password, const AppDnsProxy::ConnectionTimings& timings,
                Admission admission, QObject* parent);
  ~DnsConnection() override;

  State currentState() const { return state; }
  // Closes a connection that has not authenticated, at once and without a reply (its slot goes
  // to a newer client). False when it had ended already.
  bool evict();

 private:
  void receive();
  void onResolved(const QList<QHostAddress>& addresses);
  void connectNext();
  void dropAttempt(QTcpSocket* socket);
  void onConnected(QTcpSocket* socket);
  void startRelay();
  void replyAndClose(quint8 code);
  void closeGracefully();
  void closeNow();
  void onClientGone();
  void writeClient(const QByteArray& bytes);

  QTcpSocket* client = nullptr;
  QTcpSocket* upstream = nullptr;
  Resolve resolve;
  QByteArray userName;
  QByteArray password;
  AppDnsProxy::ConnectionTimings timings;
  QByteArray buffer;
  QList<QHostAddress> candidates;
  QList<QTcpSocket*> attempts;
  Admission admission;
  QTimer handshakeTimer;
  QTimer authenticationTimer;
  QTimer nextAttemptTimer;
  quint16 port = 0;
  State state = State::Greeting;
  bool closed = false;
  quint64 relayId = 0;
};

}  // namespace AppDns
