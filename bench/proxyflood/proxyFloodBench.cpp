// The program's own requests through its local SOCKS5 proxy while another process floods the
// proxy. Run inside a loopback-only namespace:
//   unshare -rn -- bash -c 'ip link set lo up; build/bench/bench/proxyflood/bench_proxyFlood \
//     [requests] [clients...]'
// For each flood (default 300, 1000, 3000 and 8000 clients of tavlo-strangers: a third idle, a
// third with a whole greeting, a third with half of one, each opened again at once when the
// proxy closes it), `requests` (default 200) HTTP requests of the program's own, one after
// another, by name through the program's resolver and proxy with a network-access manager of the
// main thread (the GUI thread in the program), each on a new connection: their time from sending
// to the answer (median, 99th percentile, longest) and failures; the flood's connections per
// second; the main thread's processor time per request (the requests are all it does), then the
// answer times of pings to it over 1 s at rest under the same flood. The anchor
// is the same requests without a flood, measured first in the same run. The open-file limit is
// raised as the program's start raises it.
//
// The proxy serves 256 of other processes' clients and holds up to 4096 more (a quarter of the
// open-file limit at most) unanswered until their deadline, so a flood that fits reconnects only
// every 2 s; a bigger one reconnects as fast as the proxy closes what it cannot hold. The rows
// up to 3000 clients are judged by the goals "proxyflood.*" of bench/README.md; the 8000 row
// shows the cost of a flood beyond what is held and is not judged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <string>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "benchGoals.h"
#include "dns/appDnsProxy.h"
#include "fakeDnsServer.h"
#include "loopbackSockets.h"
#include "strangerClients.h"
#include "windowPings.h"

namespace {

// Answers every request with "hello" and closes, on a thread of its own, so that the main thread
// does only what the program's GUI thread does.
class HelloServer {
 public:
  HelloServer() {
    int bound = 0;
    listener = BenchSockets::listenLoopback(bound);
    port = quint16(bound);
    thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char bytes[4096];
        for (ssize_t n; request.find("\r\n\r\n") == std::string::npos &&
                        (n = ::read(fd, bytes, sizeof bytes)) > 0;) {
          request.append(bytes, size_t(n));
        }
        const char answer[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        (void)!::write(fd, answer, sizeof answer - 1);
        ::close(fd);
      }
    });
  }
  ~HelloServer() {
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    ::close(listener);
  }
  int listener = -1;
  quint16 port = 0;
  std::thread thread;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

struct Row {
  int clients = 0;
  int failures = 0;
  std::vector<double> requestMs;
  double floodPerSecond = 0;
  double cpuPerRequestMs = 0;
  QList<double> pings;
};

Row measure(QNetworkAccessManager& manager, const QUrl& url, int requests, int clients) {
  Row row;
  row.clients = clients;
  StrangerClients flood;
  if (clients > 0 && !flood.flood(appDnsProxyHandle->serverPort(), clients, 120000)) {
    std::fprintf(stderr, "flood of %d: %s\n", clients, qPrintable(flood.error()));
    row.failures = requests;
    return row;
  }
  const int acceptedBefore = appDnsProxyHandle->acceptedConnections();
  QElapsedTimer run;
  run.start();
  const double cpuBefore = WindowPings::threadProcessorMs();
  for (int i = 0; i < requests; ++i) {
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    QEventLoop answered;
    QObject::connect(reply.get(), &QNetworkReply::finished, &answered, &QEventLoop::quit);
    QTimer::singleShot(60000, &answered, &QEventLoop::quit);
    if (!reply->isFinished()) answered.exec();
    row.requestMs.push_back(double(clock.nsecsElapsed()) / 1e6);
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError ||
        reply->readAll() != "hello") {
      ++row.failures;
    }
  }
  row.cpuPerRequestMs = (WindowPings::threadProcessorMs() - cpuBefore) / requests;
  // Then the main thread at rest under the same flood, as a window between two clicks.
  WindowPings pings(QCoreApplication::instance(), 5);
  pings.start();
  QEventLoop rest;
  QTimer::singleShot(1000, &rest, &QEventLoop::quit);
  rest.exec();
  row.pings = pings.stop();
  row.floodPerSecond =
      double(appDnsProxyHandle->acceptedConnections() - acceptedBefore - requests) * 1e3 /
      double(run.elapsed());
  flood.stop();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::vector<int> floods;
  for (int i = 2; i < argc; ++i) floods.push_back(std::atoi(argv[i]));
  if (floods.empty()) floods = {300, 1000, 3000, 8000};
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  FakeDnsServer dns;
  if (!dns.start()) {
    std::fprintf(stderr, "the name server did not start\n");
    return 1;
  }
  dns.setAddresses("panel.test", {QHostAddress("127.0.0.1")}, 3600);
  appDnsProxyHandle = new AppDnsProxy(dns.resolverOptions(), &app);
  appDnsProxyHandle->start();
  HelloServer hello;
  QNetworkAccessManager manager;
  configureNetworkAccessManager(&manager);
  const QUrl url(QStringLiteral("http://panel.test:%1/").arg(hello.port));

  std::vector<Row> rows;
  measure(manager, url, 10, 0);  // warms the resolver's cache and the manager up
  rows.push_back(measure(manager, url, requests, 0));
  for (const int clients : floods) {
    if (rlim_t(clients) + 1024 > files.rlim_max) {
      std::printf("flood of %d skipped: too few open files allowed\n", clients);
      continue;
    }
    rows.push_back(measure(manager, url, requests, clients));
  }

  const Row& anchor = rows.front();
  const double anchorPings = WindowPings::percentile(anchor.pings, 0.99);
  bool met = true;
  std::printf("%d requests of the program's own per row; the first row is the anchor\n", requests);
  std::printf("%8s %9s %9s %9s %9s %10s %11s %9s %9s\n", "clients", "failures", "median", "p99",
              "longest", "flood/s", "cpu/req", "ping p50", "ping p99");
  for (const Row& row : rows) {
    const double pingP99 = WindowPings::percentile(row.pings, 0.99);
    std::printf("%8d %9d %7.2fms %7.2fms %7.1fms %10.0f %7.3fms %7.2fms %7.2fms\n", row.clients,
                row.failures, percentile(row.requestMs, 0.5), percentile(row.requestMs, 0.99),
                percentile(row.requestMs, 1.0), row.floodPerSecond, row.cpuPerRequestMs,
                WindowPings::percentile(row.pings, 0.5), pingP99);
  }
  for (const Row& row : rows) {
    if (row.clients == 0 || row.clients > 3000) continue;
    const double pingP99 = WindowPings::percentile(row.pings, 0.99);
    const std::string where = std::to_string(row.clients) + " clients";
    met = BenchGoals::judge("proxyflood.failures", row.failures, anchor.failures, where) && met;
    met = BenchGoals::judge("proxyflood.latency", percentile(row.requestMs, 0.99),
                            percentile(anchor.requestMs, 0.99), where) &&
          met;
    met = BenchGoals::judge("proxyflood.cpu", row.cpuPerRequestMs, anchor.cpuPerRequestMs, where) &&
          met;
    met = BenchGoals::judge("proxyflood.pings", pingP99, anchorPings, where) && met;
  }
  return met ? 0 : 1;
}
