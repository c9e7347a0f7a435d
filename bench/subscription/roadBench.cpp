// The large subscription's road beyond decoding, with the development panel and core (inside a
// loopback-only namespace with a throw-away home, see bench/README.md):
//   - its content downloaded as the fetch downloads it, by name through the program's own
//     resolver and local SOCKS5 proxy, also while the GUI thread is kept half busy as a window
//     drawing sixty frames a second under software GL keeps it; anchor: the same download from
//     the panel's address, which the proxy factory sends direct (same network stack);
//   - the GUI thread's longest stall while fetched content is decoded and published, and its stalls
//     when the subscription is selected and when it connects (the
//     connection service with the development core in local-proxy mode; the core's own parse and
//     start of the document runs on a thread of its own and is shown apart); anchor: building and
//     writing the same document from objects, as the nodes were handled before.
#include "roadBench.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFuture>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "benchGoals.h"
#include "config/configBuilder.h"
#include "config/outboundGroups.h"
#include "dariro/apiRecords.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "largeSubscription.h"
#include "logCapture.h"
#include "logger/logger.h"
#include "network/networkError.h"
#include "network/networkHandler.h"
#include "network/networkRequest.h"
#include "service/service.h"
#include "service/serviceRouting.h"
#include "subscription/subscription.h"
#include "subscription/subscriptionContent.h"
#include "testEnvironment.h"

namespace {

constexpr int kRuns = 5;

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

// Waits as the program's event loop does: blocked until an event or the next check's timer, so
// the thread whose gaps are measured is not kept spinning by the wait itself.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < timeoutMs) {
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

// Keeps the thread busy 8 ms of every 16, as drawing sixty frames a second under software GL
// keeps a window's GUI thread.
class BusyThread {
 public:
  BusyThread() {
    timer.setInterval(16);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [] {
      QElapsedTimer busy;
      busy.start();
      while (busy.nsecsElapsed() < 8000000) {
      }
    });
  }
  void start() { timer.start(); }
  void stop() { timer.stop(); }

 private:
  QTimer timer;
};

// The longest time the event loop went without turning, from a 1 ms timer's ticks.
class StallMonitor {
 public:
  StallMonitor() {
    timer.setInterval(1);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
  }
  void start() {
    longest = 0;
    clock.start();
    last = 0;
    timer.start();
  }
  double stop() {
    tick();
    timer.stop();
    return longest;
  }

 private:
  void tick() {
    const double now = msSince(clock);
    longest = std::max(longest, now - last);
    last = now;
  }
  QTimer timer;
  QElapsedTimer clock;
  double last = 0;
  double longest = 0;
};

// Milliseconds to download `url` (-1 on a failure or a short body).
double downloadMs(const QUrl& url, qsizetype expectedBytes, BusyThread* busy) {
  NetworkRequest request;
  request.method = "GET";
  request.url = url;
  request.transferTimeoutMs = 15000;
  request.maxBodyBytes = kSubscriptionMaxBodyBytes;
  if (busy) busy->start();
  QElapsedTimer timer;
  timer.start();
  double ms = -1;
  try {
    const NetworkResult result = NetworkHandler::instance()->sendBlocking(request);
    if (result.body.size() == expectedBytes) ms = msSince(timer);
  } catch (const NetworkError& error) {
    std::fprintf(stderr, "download failed: %s\n", error.message.constData());
  }
  if (busy) busy->stop();
  return ms;
}

// The development core's own parse and start of the last document, from the service's record.
double lastCoreStartMs() {
  static const QRegularExpression duration(
      QStringLiteral("\"event\":\"native_start_returned\".*?\"durationMs\":(\\d+)|"
                     "\"durationMs\":(\\d+).*?\"event\":\"native_start_returned\""));
  double ms = -1;
  for (const QString& line : LogCapture::flushAndReadAll()) {
    const QRegularExpressionMatch match = duration.match(line);
    if (match.hasMatch()) ms = (match.captured(1) + match.captured(2)).toDouble();
  }
  return ms;
}

bool reportDownloads(DevPanelProcess& panel, const QByteArray& content) {
  const DevPanelProcess::ControlReply scripted = panel.control(
      "POST", QStringLiteral("/_control/script"),
      QJsonObject{{"path", "/api/subscribe"}, {"body", QString::fromLatin1(content)},
                  {"sticky", true}});
  if (scripted.status != 200) return false;
  const QString path = QStringLiteral("/api/subscribe?token=bench-road");
  const QUrl named(panel.namedOrigin() + path);
  const QUrl direct(panel.origin() + path);
  BusyThread busy;
  std::vector<double> proxied, proxiedBusy, straight;
  for (int i = 0; i < kRuns; ++i) {
    straight.push_back(downloadMs(direct, content.size(), nullptr));
    proxied.push_back(downloadMs(named, content.size(), nullptr));
    proxiedBusy.push_back(downloadMs(named, content.size(), &busy));
  }
  const bool ok = std::min({*std::min_element(straight.begin(), straight.end()),
                            *std::min_element(proxied.begin(), proxied.end()),
                            *std::min_element(proxiedBusy.begin(), proxiedBusy.end())}) > 0;
  const double anchor = median(straight);
  std::printf("download of the %.1f MiB content (median of %d)%s\n", content.size() / 1048576.0,
              kRuns, ok ? "" : " FAILED");
  std::printf("  direct to the panel's address (anchor): %.0f ms\n", anchor);
  std::printf("  by name through the local proxy:        %.0f ms (%.2fx the anchor)\n",
              median(proxied), median(proxied) / anchor);
  std::printf("  the same, GUI thread half busy:         %.0f ms (%.2fx the anchor)\n",
              median(proxiedBusy), median(proxiedBusy) / anchor);
  return ok;
}

bool reportStalls(const QByteArray& content) {
  const QString url = QStringLiteral("/api/subscribe?token=bench-stall");
  API::UserSubscribeItem item;
  item.id = 1;
  item.subscribe_id = 1;
  item.subscribe_id_text = QStringLiteral("1");
  item.subscribe.name = QStringLiteral("VIP Monthly");
  item.token = subscriptionTokenFromUrl(url);
  item.status = 1;
  item.expire_time = QDateTime::currentSecsSinceEpoch() + 86400;
  ServiceRouting::setAccountStateForTesting(true, true);
  // As the fetch goes once the content is in: decoded (its selection and its secrets' masking
  // prepared) on a worker, published on this thread, then the first record after it.
  std::vector<double> fetchStall;
  SubscriptionOutbounds kept;
  for (int i = 0; i < kRuns; ++i) {
    StallMonitor monitor;
    monitor.start();
    QFuture<std::optional<SubscribeHandler::FetchedOutbounds>> decoding = QtConcurrent::run(
        &SubscribeHandler::decodeFetchedContent, QList<QPair<QString, QByteArray>>{{url, content}});
    if (!waitFor([&] { return decoding.isFinished(); }, 60000) || !decoding.result()) return false;
    SubscribeHandler::instance()->publishForTesting({item}, *decoding.result());
    Logger() << "[Bench] subscription fetched";
    fetchStall.push_back(monitor.stop());
    kept = decoding.result()->value(url);
  }
  // The program's one connection service is made at start.
  service connection(nullptr);
  connection.setTunEnabled(false);
  (void)LogCapture::flushAndReadAll();

  std::vector<double> anchor, idleGap, selected, firstRecord, toggled, coreStart, connectStall;
  bool ok = true;
  for (int i = 0; i < kRuns && ok; ++i) {
    QElapsedTimer timer;
    timer.start();
    const QJsonObject objects =
        buildConfig(DocumentNodes{kept.nodes(), kept.tags, kept.sensitiveValues()}, QString(),
                    QString(), QStringLiteral("proxy"), false, kept.tags.first(), 1080);
    (void)QJsonDocument(objects).toJson(QJsonDocument::Compact);
    anchor.push_back(msSince(timer));
    // The longest gap of the event loop with nothing to do: what the machine's load alone costs.
    StallMonitor idle;
    idle.start();
    waitFor([] { return false; }, 1000);
    idleGap.push_back(idle.stop());

    // As after a fetch: a new tag list, so nothing worked out for the last one serves.
    SubscriptionOutbounds fetched = kept;
    fetched.tags = QStringList(kept.tags.cbegin(), kept.tags.cend());
    QtConcurrent::run(&SubscribeHandler::prepareSelection, fetched.tags).waitForFinished();
    SubscribeHandler::instance()->publishForTesting({item}, {{url, fetched}});
    timer.restart();
    ok = connection.selectSubscription(url);
    selected.push_back(msSince(timer));
    timer.restart();
    Logger() << "[Bench] subscription selected";
    firstRecord.push_back(msSince(timer));

    // From the click on, the click itself included: the readiness, the route's push, the
    // records; the core's start runs on its own thread meanwhile.
    StallMonitor monitor;
    monitor.start();
    timer.restart();
    connection.ToggleConnection();
    toggled.push_back(msSince(timer));
    ok = ok && waitFor([&] { return connection.isConnected(); }, 60000);
    connectStall.push_back(monitor.stop());
    coreStart.push_back(lastCoreStartMs());
    connection.forceDisconnect(QStringLiteral("bench"));
    ok = ok && waitFor(
                   [&] {
                     return !connection.isConnected() && !connection.connectionTransitionActive();
                   },
                   30000);
  }
  std::printf("GUI thread at selection and connect, %lld links (median of %d)%s\n",
              (long long)kept.size(), kRuns, ok ? "" : " FAILED");
  std::printf("  document from objects, built and written (anchor): %.1f ms\n", median(anchor));
  std::printf("  fetched content decoded on a worker, published:     %.1f ms\n",
              median(fetchStall));
  std::printf("  idle event loop's longest gap over 1 s (anchor):     %.1f ms\n", median(idleGap));
  std::printf("  selection (route choice, document built):           %.1f ms\n", median(selected));
  std::printf("  first record after it (masked values' matcher):     %.1f ms\n",
              median(firstRecord));
  std::printf("  connect click, the program's part (document written): %.1f ms\n",
              median(toggled));
  std::printf("  the core's own parse and start, on its own thread:     %.1f ms\n",
              median(coreStart));
  std::printf("  longest stall from the click until connected:          %.1f ms\n",
              median(connectStall));
  const double idle = median(idleGap);
  BenchGoals::judge("subscription.stall", median(fetchStall), idle, "fetched content published");
  BenchGoals::judge("subscription.stall", median(selected), idle, "subscription selected");
  BenchGoals::judge("subscription.stall", median(firstRecord), idle, "first record after it");
  BenchGoals::judge("subscription.stall", median(connectStall), idle,
                    "connect click until connected");
  return ok;
}

}  // namespace

bool runRoadBench() {
  TestEnvironment::prepareProgramProcess();
  DevPanelProcess panel;
  if (!panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY))) {
    std::fprintf(stderr, "the development panel did not start: %s\n", qPrintable(panel.error()));
    return false;
  }
  const QByteArray content = largeSubscriptionContent(0, 10 * 1024 * 1024);
  const bool downloads = reportDownloads(panel, content);
  const bool stalls = reportStalls(content);
  return downloads && stalls;
}
