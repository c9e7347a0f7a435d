#pragma once

#include <QByteArray>
#include <QObject>
#include <QtGlobal>
#include <functional>
#include <memory>

// Internal to the local SOCKS5 proxy.
namespace AppDns {

// Moves the bytes of the proxy's relayed connections between their two sockets, each relay on a
// thread of its own (edge-triggered epoll on its two sockets; a bounded buffer per direction,
// held only while it holds bytes), so the GUI thread's event loop carries none of them and a busy
// window cannot stall a download. A small round trip then wakes only the thread that waits on its
// connection, which the scheduler runs beside the thread that woke it; a thread shared by every
// relay is woken by many, and kept being woken on another, busy CPU.
//
// Each relay ends as the event-loop relay did: when the destination closes or fails, what it
// sent reaches the client and then the client is closed; when the client closes, what it sent
// reaches the destination and then the destination is closed; a failure on the client side
// closes both at once. A closing relay that cannot deliver within its grace period is closed.
class RelayThreads {
 public:
  struct Relay {
    int client = -1;  // descriptors, taken over (closed by the relay)
    int upstream = -1;
    QByteArray toClient;    // written before anything read from the destination
    QByteArray toUpstream;  // written before anything read from the client
    int gracefulCloseMs = 1000;
  };

  // The process's relays; never destroyed, since connections may end during teardown.
  static RelayThreads& shared();

  RelayThreads(const RelayThreads&) = delete;
  RelayThreads& operator=(const RelayThreads&) = delete;

  // Starts relaying on a new thread; `finished` runs on `context`'s thread once the relay has
  // ended and both descriptors are closed (it is never posted once cancel() of the relay has
  // returned). 0 when the relay could not start (both descriptors closed, nothing called).
  quint64 start(Relay relay, QObject* context, std::function<void()> finished);
  // Ends a relay at once, closing both descriptors; its thread ends on its own.
  void cancel(quint64 id);
  // Relays running now (tests).
  int activeRelays() const;

  struct State;

 private:
  RelayThreads();
  ~RelayThreads();
  std::unique_ptr<State> d;
};

}  // namespace AppDns
