#pragma once

#include <QByteArray>
#include <QObject>
#include <QtGlobal>
#include <functional>
#include <memory>

// Internal to the local SOCKS5 proxy.
namespace AppDns {

// Moves the bytes of the proxy's relayed connections between their two sockets on one thread of
// its own (edge-triggered epoll; a bounded buffer per direction, held only while it holds bytes),
// so the GUI thread's event loop carries none of them and a busy window cannot stall a download.
//
// Each relay ends as the event-loop relay did: when the destination closes or fails, what it
// sent reaches the client and then the client is closed; when the client closes, what it sent
// reaches the destination and then the destination is closed; a failure on the client side
// closes both at once. A closing relay that cannot deliver within its grace period is closed.
class RelayThread {
 public:
  struct Relay {
    int client = -1;       // descriptors, taken over (closed by the relay)
    int upstream = -1;
    QByteArray toClient;   // written before anything read from the destination
    QByteArray toUpstream; // written before anything read from the client
    int gracefulCloseMs = 1000;
  };

  // The process's relay thread, started on first use and stopped at exit.
  static RelayThread& shared();

  RelayThread();
  ~RelayThread();
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  // Starts relaying; `finished` runs on `context`'s thread once the relay has ended and both
  // descriptors are closed (never after cancel() of the relay has returned). 0 when the relay
  // could not start (both descriptors closed, nothing called).
  quint64 start(Relay relay, QObject* context, std::function<void()> finished);
  // Ends a relay at once, closing both descriptors; nothing is called for it afterwards.
  void cancel(quint64 id);
  // Relays running now (tests).
  int activeRelays() const;

  struct State;

 private:
  std::unique_ptr<State> d;
};

}  // namespace AppDns
