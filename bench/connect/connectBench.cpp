// Click-to-connected time: from ToggleConnection to isConnected, with the development core, in
// local-proxy mode; then the time of a clean disconnect. Run inside a loopback-only namespace
// with a throw-away home:
//   unshare -rn -- bash -c 'ip link set lo up; HOME=$(mktemp -d) XDG_CONFIG_HOME= XDG_DATA_HOME= \
//     build/<dir>/bench/connect/bench_connect [trials]'

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "dariro/apiRecords.h"
#include "dariro/subscribeHandler.h"
#include "service/service.h"
#include "service/serviceRouting.h"
#include "subscription/shareLinks.h"
#include "subscription/subscription.h"
#include "subscription/subscriptionContent.h"

namespace {

// Used both as the key under which the outbounds are published and as the subscription selected in
// each trial; the two must be the same string.
const QString kUrl = QStringLiteral("/api/subscribe?token=bench-connect-0c1d");

void publishSubscription() {
  QJsonArray outbounds;
  QStringList tags;
  for (int i = 1; i <= 8; ++i) {
    // Number 3 gives host 3 of a range reserved for documentation and the name HK-VIP-03. No real
    // server stands behind these entries, so the measured connection does not include reaching
    // one.
    const QString link = QStringLiteral("ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.%1:8388#HK-VIP-%2")
                             .arg(i)
                             .arg(i, 2, 10, QChar('0'));
    parseShareLink(shareLinkUrl(link), outbounds, tags, QStringLiteral("ss"));
  }
  API::UserSubscribeItem item;
  item.id = 1;
  item.subscribe_id = 1;
  item.subscribe_id_text = QStringLiteral("1");
  item.subscribe.name = QStringLiteral("VIP Monthly");
  // Taken from the same URL, so the item and the content published under that URL belong together.
  item.token = subscriptionTokenFromUrl(kUrl);
  item.status = 1;
  // One day ahead of now, so the subscription cannot expire during a run.
  item.expire_time = QDateTime::currentSecsSinceEpoch() + 86400;
  SubscribeHandler::instance()->publishForTesting({item},
                                                  {{kUrl, SubscriptionOutbounds{outbounds, tags}}});
}

// Nothing here calls exec(), so the service's events are handled only while this function pumps
// them. It polls in slices of at most 5 ms, which keeps the delay in noticing the change small
// against the measured times.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < timeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // Asked once more, so a condition that came true in the last slice counts even if the time has
  // run out.
  return done();
}

// Takes a copy, so sorting leaves the caller's samples in order. {3, 1, 2} gives 2 and {4, 1, 3,
// 2} gives 2.5; the list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Set before the service exists, since Qt derives its default settings and data locations from
  // these names.
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  const int trials = argc > 1 ? std::max(1, atoi(argv[1])) : 15;

  ServiceRouting::setAccountStateForTesting(true, true);
  publishSubscription();
  service s(nullptr);
  s.setTunEnabled(false);

  std::vector<double> connectMs;
  std::vector<double> disconnectMs;
  for (int i = 0; i < trials; ++i) {
    // Selected anew in each trial, before the clock starts, so its cost is not in the figure.
    if (!s.selectSubscription(kUrl)) {
      std::fprintf(stderr, "selection refused\n");
      return 1;
    }
    QElapsedTimer clock;
    clock.start();
    s.ToggleConnection();
    if (!waitFor([&] { return s.isConnected(); }, 65000)) {
      std::fprintf(stderr, "trial %d did not connect\n", i);
      return 1;
    }
    connectMs.push_back(clock.nsecsElapsed() / 1e6);
    clock.restart();
    s.forceDisconnect(QStringLiteral("bench"));
    // Both conditions are needed: the connection may already be down while the transition is still
    // running, and the next trial must not toggle in the middle of it.
    if (!waitFor([&] { return !s.connectionTransitionActive() && !s.isConnected(); }, 15000)) {
      std::fprintf(stderr, "trial %d did not disconnect\n", i);
      return 1;
    }
    disconnectMs.push_back(clock.nsecsElapsed() / 1e6);
  }
  std::printf("trials %d\n", trials);
  std::printf("click-to-connected median %.2f ms (min %.2f, max %.2f)\n", median(connectMs),
              *std::min_element(connectMs.begin(), connectMs.end()),
              *std::max_element(connectMs.begin(), connectMs.end()));
  std::printf("disconnect median %.2f ms\n", median(disconnectMs));
  // 0 for a median below one second, 2 otherwise; 1 is kept for a trial that failed.
  return median(connectMs) < 1000.0 ? 0 : 2;
}
