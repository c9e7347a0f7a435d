#include "dns/proxyListener.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QTimerEvent>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "dns/ownClients.h"

namespace AppDns {

namespace {

constexpr int kMaxAuthenticated = 128;
constexpr int kMaxStrangers = 256;
// Parked clients: at most this many, and at most a quarter of the open-file limit, so that a
// flood never takes the descriptors the program's own work needs.
constexpr rlim_t kMaxParked = 4096;
// Clients taken per turn of the event loop: the connections already served get their turn
// between batches.
constexpr size_t kAcceptBatch = 256;
// Out of descriptors: the queue waits this long rather than waking the thread at once again.
constexpr int kAcceptPauseMs = 100;

size_t parkingRoom() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  return size_t(std::min(kMaxParked, files.rlim_cur / 4));
}

}  // namespace

ProxyListener::ProxyListener(int listening, const sockaddr_in& address,
                             DnsConnection::Resolve resolve, const QByteArray& userName,
                             const QByteArray& password, Shared* shared)
    : listening(listening),
      address(address),
      resolve(std::move(resolve)),
      userName(userName),
      password(password),
      shared(shared) {
  OwnClients::watch(address);
}

ProxyListener::~ProxyListener() {
  delete notifier;
  // The connections, the only other children, end while the records they report to stand.
  const QObjectList connections = children();
  qDeleteAll(connections);
  for (const Parked& client : parked) ::close(client.fd);
  shared->live -= int(parked.size());
  OwnClients::unwatch(address);
  ::close(listening);
  userName.fill('\0');
  password.fill('\0');
}

void ProxyListener::watch() {
  notifier = new QSocketNotifier(qintptr(listening), QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] { acceptBatch(); });
}

void ProxyListener::acceptBatch() {
  std::vector<int> accepted;
  std::vector<sockaddr_in> peers;
  accepted.reserve(kAcceptBatch);
  peers.reserve(kAcceptBatch);
  while (accepted.size() < kAcceptBatch) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        notifier->setEnabled(false);
        QTimer::singleShot(kAcceptPauseMs, this, [this] { notifier->setEnabled(true); });
      }
      break;
    }
    accepted.push_back(fd);
    peers.push_back(peer);
  }
  // The rest of the queue makes the notifier fire again on the next turn.
  shared->accepted += int(accepted.size());
  AppDnsProxy::ConnectionTimings timings;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    timings = shared->timings;
  }
  const std::vector<bool> own = OwnClients::recognise(address, peers);
  for (size_t i = 0; i < accepted.size(); ++i) admit(accepted[i], own[i], timings);
}

void ProxyListener::admit(int fd, bool own, const AppDnsProxy::ConnectionTimings& timings) {
  // Every slot that could serve it is taken: closed at once, without a reply.
  if (authenticated.size() >= kMaxAuthenticated) {
    ::close(fd);
    return;
  }
  if (!own && strangers.size() >= kMaxStrangers) {
    if (parked.size() < parkingRoom()) {
      park(fd, std::min(timings.authenticationMs, timings.handshakeMs));
    } else {
      ::close(fd);
    }
    return;
  }
  auto* socket = new QTcpSocket;
  if (!socket->setSocketDescriptor(qintptr(fd))) {
    ::close(fd);
    delete socket;
    return;
  }
  // The program's own clients have the whole handshake to authenticate: their thread may be
  // busy drawing the window. The short deadline frees strangers' slots.
  AppDnsProxy::ConnectionTimings deadlines = timings;
  if (own) deadlines.authenticationMs = deadlines.handshakeMs;
  ++shared->live;
  auto* connection = new DnsConnection(
      socket, resolve, userName, password, deadlines,
      [this](DnsConnection* self) {
        strangers.remove(self);
        if (authenticated.size() >= kMaxAuthenticated) return false;
        authenticated.insert(self);
        ++shared->authenticated;
        return true;
      },
      this);
  if (!own) strangers.insert(connection);
  connect(connection, &QObject::destroyed, this, [this, connection] {
    --shared->live;
    strangers.remove(connection);
    if (authenticated.remove(connection)) --shared->authenticated;
  });
}

void ProxyListener::park(int fd, int forMs) {
  parked.push_back({fd, QDeadlineTimer(forMs, Qt::PreciseTimer)});
  ++shared->live;
  if (expiryTimer == 0) expiryTimer = startTimer(forMs, Qt::PreciseTimer);
}

void ProxyListener::timerEvent(QTimerEvent* event) {
  if (event->timerId() != expiryTimer) {
    QObject::timerEvent(event);
    return;
  }
  killTimer(expiryTimer);
  expiryTimer = 0;
  closeExpired();
}

void ProxyListener::closeExpired() {
  while (!parked.empty() && parked.front().deadline.hasExpired()) {
    ::close(parked.front().fd);
    parked.pop_front();
    --shared->live;
  }
  if (!parked.empty()) {
    expiryTimer =
        startTimer(std::max<qint64>(1, parked.front().deadline.remainingTime()), Qt::PreciseTimer);
  }
}

}  // namespace AppDns
