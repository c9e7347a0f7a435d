#pragma once

#include <netinet/in.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QSet>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "dns/appDnsProxy.h"
#include "dns/dnsConnection.h"

class QSocketNotifier;

// Internal to the local SOCKS5 proxy.
namespace AppDns {

// The local proxy's listening socket and its clients, on the proxy's own thread: takes what the
// kernel has queued, a batch per turn of the thread's event loop, tells the program's own
// clients from all others (OwnClients) and keeps the slots of each apart.
//
// Other clients beyond their slots are parked: held unread, unanswered and unwatched
// until their authentication deadline, which costs an open descriptor and nothing else. A flood
// whose clients are closed only reconnects them at once, as fast as the proxy can close them;
// parked, they wait. Only beyond what may be parked is a client closed at once.
class ProxyListener : public QObject {
 public:
  // What the proxy's face on another thread reads and sets.
  struct Shared {
    std::atomic<int> live{0};  // connections served or parked
    std::atomic<int> authenticated{0};
    std::atomic<int> accepted{0};
    std::mutex mutex;
    AppDnsProxy::ConnectionTimings timings;  // under `mutex`
  };

  // Takes over `listening`, a non-blocking socket listening on `address`.
  ProxyListener(int listening, const sockaddr_in& address, DnsConnection::Resolve resolve,
                const QByteArray& userName, const QByteArray& password, Shared* shared);
  // Ends every connection; on the listener's thread.
  ~ProxyListener() override;

  // On the listener's thread: starts taking clients.
  void watch();

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  struct Parked {
    int fd = -1;
    QDeadlineTimer deadline;
  };

  void acceptBatch();
  void admit(int fd, bool own, const AppDnsProxy::ConnectionTimings& timings);
  void park(int fd, int forMs);
  // Closes the parked clients whose deadline has passed and waits for the next one's.
  void closeExpired();

  int listening = -1;
  sockaddr_in address{};
  DnsConnection::Resolve resolve;
  QByteArray userName;
  QByteArray password;
  Shared* shared = nullptr;
  QSocketNotifier* notifier = nullptr;
  // Other clients that have not authenticated, and connections that have.
  QSet<DnsConnection*> strangers;
  QSet<DnsConnection*> authenticated;
  // Oldest first.
  std::deque<Parked> parked;
  int expiryTimer = 0;
};

}  // namespace AppDns
