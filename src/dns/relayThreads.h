#pragma once

#include <QByteArray>
#include <QObject>
#include <QtGlobal>
#include <functional>
#include <memory>

// Internal to the local SOCKS5 proxy.
namespace AppDns {

// Moves the bytes of the proxy's relayed connections between their two sockets, each direction
// of a relay on a thread of its own that blocks reading its source and writes what it read before
// reading again (at most 1 MiB held per direction; a buffer is taken only for a bulk of bytes), so
// the GUI thread's event loop carries none of them and a busy window cannot stall a download. A
// small message then wakes only the thread blocked on the socket it came to, straight from that
// socket, and costs it one read and one write; a thread serving both directions needs a wait for
// readiness besides (a third system call per message, dear in a virtual machine) and is woken by
// both ends in turn.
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

  // Starts relaying on two new threads; `finished` runs on `context`'s thread once the relay has
  // ended and both descriptors are closed (it is never posted once cancel() of the relay has
  // returned). 0 when the relay could not start (both descriptors closed, nothing called).
  quint64 start(Relay relay, QObject* context, std::function<void()> finished);
  // Ends a relay at once: both connections are shut down, and its threads close the descriptors
  // as they leave.
  void cancel(quint64 id);
  // Waits up to `budgetMs` until every thread of a cancelled relay has left it: the proxy's end
  // leaves none running past the program's main. False when one is still in.
  bool waitForCancelled(int budgetMs);
  // Threads of cancelled relays still in them (tests).
  int cancelledThreads() const;
  // Relays running now (tests).
  int activeRelays() const;

  struct State;

 private:
  RelayThreads();
  ~RelayThreads();
  std::unique_ptr<State> d;
};

}  // namespace AppDns
