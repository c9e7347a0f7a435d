// App resolver and SOCKS5 relay figures, all on loopback. Run inside a loopback-only namespace:
//   unshare -rn -- bash -c 'ip link set lo up; build/<dir>/bench/dns/bench_dns [GiB] [trials]'
// The proxy's handshake runs on the proxy's thread as in the program (names resolved on the main
// thread's event loop), its relay on its relay threads (one per direction); the client and the
// destination are plain blocking sockets on threads of their own, the same for the direct run.
// Streams go both ways: an upload (client to destination) and a download (destination to client, as
// a subscription's content comes). Streams and round trips alternate a direct and a relayed trial,
// so that both paths see the same moments of a shared machine; the threads' time waiting for a core
// says how busy it was. Round trips also go through the stand-in core's mixed inbound (SOCKS5
// without authentication, a thread per direction), the yardstick for what a local relay adds, idle
// and with every CPU kept busy by spinning threads ("under load").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "benchGoals.h"
#include "dns/appDnsProxy.h"
#include "dns/appDnsResolver.h"
#include "fakeDnsServer.h"
#include "loopbackSockets.h"

extern "C" {
char* singbox_start_config(const char* configuration);
int singbox_status(char* buffer, int size);
char* stop(void);
void singbox_free_string(char* text);
}

namespace {

using Clock = std::chrono::steady_clock;

using BenchSockets::median;

int listenLoopback(quint16& port) {
  int bound = 0;
  const int fd = BenchSockets::listenLoopback(bound);
  port = quint16(bound);
  return fd;
}

using BenchSockets::connectLoopback;
using BenchSockets::writeAll;

// Blocking SOCKS5 handshake for "bench.test":port; true on REP 0.
bool socksConnect(int fd, const QByteArray& user, const QByteArray& password, quint16 port) {
  QByteArray hello = QByteArray::fromHex("050102");
  hello += char(1);
  hello += char(user.size()) + user + char(password.size()) + password;
  const QByteArray host = "bench.test";
  hello += QByteArray::fromHex("05010003") + char(host.size()) + host;
  hello += char(port >> 8);
  hello += char(port & 0xff);
  if (!writeAll(fd, hello.constData(), size_t(hello.size()))) return false;
  char reply[14];
  if (!BenchSockets::readExact(fd, reply, sizeof reply)) return false;
  return reply[1] == 2 && reply[3] == 0 && reply[5] == 0;
}

// Blocking SOCKS5 handshake without authentication (the stand-in core's mixed inbound) for
// 127.0.0.1:port; true on REP 0.
bool coreSocksConnect(int fd, quint16 port) {
  const char greeting[3] = {5, 1, 0};
  char chosen[2];
  if (!writeAll(fd, greeting, 3) || !BenchSockets::readExact(fd, chosen, 2) || chosen[1] != 0)
    return false;
  const char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, char(port >> 8), char(port & 0xff)};
  char reply[10];
  return writeAll(fd, request, 10) && BenchSockets::readExact(fd, reply, 10) && reply[1] == 0;
}

// Runs `work` on a thread while the main event loop serves the proxy's resolver.
template <typename Work>
void runWithEventLoop(Work work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done) loop.quit();
  });
  poll.start(5);
  loop.exec();
  worker.join();
}

// A thread's time on a CPU and waiting for one, from the scheduler's own account (nanosecond
// resolution; on a busy machine the waiting shows which side lacks a core).
struct ThreadTime {
  double running = 0;
  double waiting = 0;
  ThreadTime operator-(const ThreadTime& other) const {
    return {running - other.running, waiting - other.waiting};
  }
};

ThreadTime readSchedstat(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
  if (fields.size() < 2) return {};
  return {fields[0].toDouble() / 1e9, fields[1].toDouble() / 1e9};
}

ThreadTime thisThreadTime() { return readSchedstat("/proc/thread-self/schedstat"); }

// The proxy's relay threads (two per relayed connection, one per direction) so far, by thread id.
QHash<QString, ThreadTime> relayThreadTimes() {
  QHash<QString, ThreadTime> times;
  const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& task : tasks) {
    QFile comm("/proc/self/task/" + task + "/comm");
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "tavlo-relay") {
      times.insert(task, readSchedstat("/proc/self/task/" + task + "/schedstat"));
    }
  }
  return times;
}

// What the relay threads ran and waited since `before`. A thread's account goes with it, so this
// is read while the measured connection is still open at both ends: its relay threads live.
ThreadTime relayTimeSince(const QHash<QString, ThreadTime>& before) {
  ThreadTime total;
  const QHash<QString, ThreadTime> now = relayThreadTimes();
  for (auto it = now.begin(); it != now.end(); ++it) {
    const ThreadTime spent = it.value() - before.value(it.key());
    total.running += spent.running;
    total.waiting += spent.waiting;
  }
  return total;
}

// Each side's time of a stream.
struct StreamThreads {
  ThreadTime client;
  ThreadTime destination;
  ThreadTime relay;
};

// Seconds to stream `total` bytes from a client to a discarding destination, or (`download`)
// from the destination to a discarding client. The stream ends when the receiving side has every
// byte; only then, with both ends still open, are the relay's threads read, and the client
// closes.
double streamSeconds(quint64 total, bool viaProxy, bool download, AppDnsProxy& proxy,
                     StreamThreads* threads) {
  double seconds = -1;
  const QHash<QString, ThreadTime> relayBefore = relayThreadTimes();
  const auto pour = [total](int fd) {
    std::vector<char> chunk(1 << 20, 'x');
    for (quint64 sent = 0; sent < total;) {
      const size_t n = size_t(std::min<quint64>(chunk.size(), total - sent));
      if (!writeAll(fd, chunk.data(), n)) break;
      sent += n;
    }
  };
  const auto drain = [total](int fd) {
    std::vector<char> buffer(1 << 20);
    for (quint64 got = 0; got < total;) {
      const ssize_t n =
          ::read(fd, buffer.data(), size_t(std::min<quint64>(buffer.size(), total - got)));
      if (n <= 0) break;
      got += quint64(n);
    }
  };
  runWithEventLoop([&] {
    quint16 port = 0;
    const int server = listenLoopback(port);
    std::promise<void> uploaded;
    std::thread destination([&] {
      const int fd = ::accept(server, nullptr, nullptr);
      const ThreadTime before = thisThreadTime();
      if (download) {
        pour(fd);
      } else {
        drain(fd);
        uploaded.set_value();
      }
      threads->destination = thisThreadTime() - before;
      char byte;
      (void)::read(fd, &byte, 1);  // open until the client has left
      ::close(fd);
    });
    const int client = connectLoopback(viaProxy ? proxy.serverPort() : port);
    if (viaProxy && !socksConnect(client, proxy.userName(), proxy.password(), port)) {
      std::fprintf(stderr, "SOCKS5 handshake failed\n");
    }
    const auto start = Clock::now();
    const ThreadTime before = thisThreadTime();
    if (download) {
      drain(client);
      threads->client = thisThreadTime() - before;
    } else {
      pour(client);
      threads->client = thisThreadTime() - before;
      uploaded.get_future().wait();
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    threads->relay = relayTimeSince(relayBefore);
    ::close(client);
    destination.join();
    ::close(server);
  });
  return seconds;
}

enum class Path { Direct, Proxy, Core };

// Median microseconds of a 1-byte echo round trip.
double roundTripMicros(int rounds, Path path, AppDnsProxy& proxy, quint16 corePort,
                       ThreadTime* relay) {
  std::vector<double> samples;
  const QHash<QString, ThreadTime> relayBefore = relayThreadTimes();
  runWithEventLoop([&] {
    quint16 port = 0;
    const int server = listenLoopback(port);
    std::thread echo([&] {
      const int fd = ::accept(server, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char byte;
      while (::read(fd, &byte, 1) == 1) {
        if (::write(fd, &byte, 1) != 1) break;
      }
      ::close(fd);
    });
    const int client = connectLoopback(path == Path::Proxy  ? proxy.serverPort()
                                       : path == Path::Core ? corePort
                                                            : port);
    bool ready = true;
    if (path == Path::Proxy) ready = socksConnect(client, proxy.userName(), proxy.password(), port);
    if (path == Path::Core) ready = coreSocksConnect(client, port);
    if (!ready) std::fprintf(stderr, "SOCKS5 handshake failed\n");
    char byte = 'p';
    for (int i = 0; ready && i < rounds + 100; ++i) {
      const auto start = Clock::now();
      if (::write(client, &byte, 1) != 1 || ::read(client, &byte, 1) != 1) break;
      if (i >= 100) {  // warm-up rounds are not counted
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
    *relay = relayTimeSince(relayBefore);
    ::close(client);
    echo.join();
    ::close(server);
  });
  return samples.empty() ? -1 : median(samples);
}

// Threads that keep every CPU busy while they live ("under load").
class Spinners {
 public:
  explicit Spinners(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      threads.emplace_back([this] {
        volatile quint64 spin = 0;
        while (!stop.load(std::memory_order_relaxed)) ++spin;
      });
    }
  }
  ~Spinners() {
    stop = true;
    for (std::thread& thread : threads) thread.join();
  }

 private:
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

// Starts the stand-in core with only its mixed inbound; its port, or 0.
quint16 startCore() {
  quint16 port = 0;
  ::close(listenLoopback(port));
  const QByteArray document =
      "{\"log\":{\"level\":\"warn\"},\"inbounds\":[{\"type\":\"mixed\",\"tag\":\"mixed-in\","
      "\"listen\":\"127.0.0.1\",\"listen_port\":" +
      QByteArray::number(port) + "}],\"outbounds\":[{\"type\":\"direct\",\"tag\":\"direct\"}]}";
  char* started = singbox_start_config(document.constData());
  const bool ok = started != nullptr && *started == '\0';
  if (started) singbox_free_string(started);
  if (!ok) return 0;
  char status[4096];
  for (int i = 0; i < 500 && singbox_status(status, sizeof status) != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const quint64 total = quint64(gib * 1024 * 1024 * 1024);

  FakeDnsServer dns;
  if (!dns.start()) return 1;
  dns.setAddresses("bench.test", {QHostAddress("127.0.0.1")}, 300);
  AppDnsResolver::Options options = dns.resolverOptions();
  options.diagnostics = false;

  // Cache hit: resolve() to callback, through the event loop, with the answer cached; anchor: a
  // queued call through the same loop, which the callback's delivery also takes.
  {
    AppDnsResolver resolver(options);
    QObject receiver;
    bool done = false;
    resolver.resolve("bench.test", &receiver, [&](const AppDnsResolver::Result&) { done = true; });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::vector<double> samples, queued;
    for (int i = 0; i < 20000; ++i) {
      done = false;
      Clock::time_point end;
      auto start = Clock::now();
      resolver.resolve("bench.test", &receiver, [&](const AppDnsResolver::Result& result) {
        end = Clock::now();
        done = !result.addresses.isEmpty();
      });
      while (!done) QCoreApplication::processEvents();
      samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      done = false;
      start = Clock::now();
      QMetaObject::invokeMethod(
          &receiver,
          [&] {
            end = Clock::now();
            done = true;
          },
          Qt::QueuedConnection);
      while (!done) QCoreApplication::processEvents();
      queued.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    BenchGoals::judge("dns.cacheHit", median(samples), median(queued));
  }

  AppDnsProxy proxy(options, nullptr);
  proxy.start();
  if (!proxy.isListening()) return 1;

  // Alternating trials; the figures are medians, since a loaded machine makes single runs noisy.
  const int trials = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const double mib = double(total) / (1024 * 1024);
  for (const bool download : {false, true}) {
    std::vector<double> directRuns;
    std::vector<double> relayedRuns;
    std::vector<double> ratios;
    // Per side: seconds running, seconds waiting for a core.
    std::vector<ThreadTime> directSides[2], relayedSides[3];
    for (int i = 0; i < trials; ++i) {
      StreamThreads threads;
      directRuns.push_back(streamSeconds(total, false, download, proxy, &threads));
      directSides[0].push_back(threads.client);
      directSides[1].push_back(threads.destination);
      relayedRuns.push_back(streamSeconds(total, true, download, proxy, &threads));
      relayedSides[0].push_back(threads.client);
      relayedSides[1].push_back(threads.destination);
      relayedSides[2].push_back(threads.relay);
      ratios.push_back(directRuns.back() / relayedRuns.back());
    }
    const double direct = median(directRuns);
    const double relayed = median(relayedRuns);
    const char* way = download ? "download" : "upload";
    std::printf("%s %.2f GiB direct: %.3f s (%.0f MiB/s), median of %d\n", way, gib, direct,
                mib / direct, trials);
    std::printf("%s %.2f GiB via SOCKS5: %.3f s (%.0f MiB/s), median of %d\n", way, gib, relayed,
                mib / relayed, trials);
    std::printf(
        "%s throughput ratio of each trial (relayed / direct): median %.2f, min %.2f, "
        "max %.2f\n",
        way, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
    BenchGoals::judge("dns.stream", mib / relayed, mib / direct, way);
    const auto side = [](const std::vector<ThreadTime>& times) {
      std::vector<double> running, waiting;
      for (const ThreadTime& time : times) {
        running.push_back(time.running);
        waiting.push_back(time.waiting);
      }
      return QByteArray::number(median(running), 'f', 2) + " s running, " +
             QByteArray::number(median(waiting), 'f', 2) + " s waiting for a core";
    };
    std::printf("%s threads (medians): direct client %s, destination %s\n", way,
                side(directSides[0]).constData(), side(directSides[1]).constData());
    std::printf("%s threads (medians): via SOCKS5 client %s, destination %s, relay %s\n", way,
                side(relayedSides[0]).constData(), side(relayedSides[1]).constData(),
                side(relayedSides[2]).constData());
  }

  // Alternating as the streams are, so that every path sees the same moments of the machine; once
  // idle and once with a spinning thread per CPU.
  const quint16 corePort = startCore();
  if (corePort == 0) std::fprintf(stderr, "the stand-in core did not start\n");
  for (const bool loaded : {false, true}) {
    std::unique_ptr<Spinners> load;
    if (loaded)
      load = std::make_unique<Spinners>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<double> rttDirect, rttProxy, rttCore, addedProxy, addedCore, relayWaiting;
    for (int i = 0; i < trials; ++i) {
      constexpr int kRounds = 2000;
      ThreadTime relay;
      rttDirect.push_back(roundTripMicros(kRounds, Path::Direct, proxy, corePort, &relay));
      rttProxy.push_back(roundTripMicros(kRounds, Path::Proxy, proxy, corePort, &relay));
      addedProxy.push_back(rttProxy.back() - rttDirect.back());
      relayWaiting.push_back(relay.waiting * 1e6 / (kRounds + 100));
      if (corePort != 0) {
        rttCore.push_back(roundTripMicros(kRounds, Path::Core, proxy, corePort, &relay));
        addedCore.push_back(rttCore.back() - rttDirect.back());
      }
    }
    const char* how = loaded ? "under load" : "idle";
    std::printf(
        "1-byte round trip %s, median direct: %.1f us, via SOCKS5: %.1f us, added in each trial: "
        "median %.1f us, min %.1f, max %.1f; the relay threads waited %.1f us per round trip for "
        "a core\n",
        how, median(rttDirect), median(rttProxy), median(addedProxy),
        *std::min_element(addedProxy.begin(), addedProxy.end()),
        *std::max_element(addedProxy.begin(), addedProxy.end()), median(relayWaiting));
    if (!addedCore.empty()) {
      std::printf(
          "1-byte round trip %s via the stand-in core's mixed inbound: %.1f us, added in each "
          "trial: median %.1f us, min %.1f, max %.1f\n",
          how, median(rttCore), median(addedCore),
          *std::min_element(addedCore.begin(), addedCore.end()),
          *std::max_element(addedCore.begin(), addedCore.end()));
    }
    BenchGoals::judge("dns.roundTrip", median(rttProxy), median(rttDirect),
                      addedCore.empty() ? std::string(how)
                                        : std::string(how) + ", the stand-in core adds " +
                                              BenchGoals::number(median(addedCore)) + " us");
  }
  if (corePort != 0) singbox_free_string(stop());
  return 0;
}
