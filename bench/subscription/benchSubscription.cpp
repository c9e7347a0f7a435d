// Decoding throughput of subscription bodies: share links to outbounds (content decoding, link
// parsing, the document's checks, the proxy outbounds as the subscription fetch takes them), each
// against plain base64 decoding and line splitting of the same body, measured in this run, on one
// core and on all cores (a large body is decoded on up to one thread per core):
//   - a large subscription of valid links, 20000 of them;
//   - a 10 MiB body of valid links;
//   - a hostile body as large as a download may be (32 MiB) of lines that are all unusable.
// and the 10 MiB body again beside eight busy processes, on all cores against one thread. Each is
// judged by its goal in bench/README.md. The decodes and their anchors run as the program's decode
// runs: on a thread at its background work's lowered priority, with its heap setting (large blocks
// mapped apart) for both.
#include <malloc.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "benchGoals.h"
#include "busyProcesses.h"
#include "config/configBuilder.h"
#include "config/coreDocument.h"
#include "config/outboundGroups.h"
#include "largeSubscription.h"
#include "logger/logRedaction.h"
#include "roadBench.h"
#include "subscription/subscription.h"
#include "subscription/subscriptionContent.h"
#include "utils/backgroundWork.h"
#include "utils/heapRelease.h"
#include "utils/utils.h"

namespace {

// Lines of every kind of refusal, until the body (base64) reaches `bytes`.
QByteArray hostileBody(qint64 bytes, int* lines) {
  const QByteArray refusedMethod = QByteArray("rc5-magic:pw").toBase64();
  QByteArray plain;
  plain.reserve(bytes * 3 / 4 + 256);
  *lines = 0;
  for (int i = 0; plain.size() * 4 / 3 < bytes; ++i, ++*lines) {
    const QByteArray n = QByteArray::number(i);
    switch (i % 7) {
      case 0:
        plain += "vless://id-" + n + "@192.0.2.1#no-port\n";
        break;
      case 1:
        plain += "ss://" + refusedMethod + "@192.0.2.2:8388#method-" + n + "\n";
        break;
      case 2:
        plain += "hy2://pw" + n + "@192.0.2.3:443?obfs=gibberish#obfs\n";
        break;
      case 3:
        plain += "vless://id@192.0.2.4:443?flow=xtls-rprx-direct&security=tls#flow-" + n + "\n";
        break;
      case 4:
        plain += "vmess://eyJhZGQiOiIxOTIuMC4yLjUifQ" + n + "\n";
        break;
      case 5:
        plain += "socks5://192.0.2.6:1080#" + n + "\n";
        break;
      default:
        plain += "remark line " + n + "\n";
    }
  }
  return plain.toBase64();
}

// Median nanoseconds of `runs` calls.
template <typename Run>
qint64 medianNs(int runs, Run run) {
  std::vector<qint64> times;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer timer;
    timer.start();
    run();
    times.push_back(timer.nsecsElapsed());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// What `run()` returns, run on a thread at the lowered priority of the program's background work,
// where the program decodes a fetched content.
template <typename Run>
auto asBackgroundWork(Run run) {
  decltype(run()) result{};
  std::thread worker([&] {
    lowerCurrentThreadPriority();
    result = run();
  });
  worker.join();
  return result;
}

qint64 baselineNs(const QByteArray& body, int runs) {
  return asBackgroundWork([&] {
    return medianNs(runs, [&body] {
      const std::string decoded =
          decodeBase64ToStdString(std::string_view(body.constData(), size_t(body.size())));
      const QStringList lines = QString::fromUtf8(decoded.data(), qsizetype(decoded.size()))
                                    .split(u'\n', Qt::SkipEmptyParts);
      (void)lines;
    });
  });
}

// The fetch's decode: the proxy outbounds it hands on, checked as the document would check them.
qsizetype decodedOutbounds(const QByteArray& body, bool* ok, SubscriptionOutbounds* kept) {
  SubscriptionOutbounds proxies;
  *ok = decodeSubscriptionContent(body, &proxies);
  *kept = proxies;
  return proxies.size();
}

// The median nanoseconds of `decode` on one core, then on all cores (the decode's own threads).
template <typename Decode>
std::pair<qint64, qint64> oneAndAllCores(int runs, Decode decode) {
  return asBackgroundWork([&] {
    setSubscriptionDecodeThreadsForTesting(0, 1);
    const qint64 one = medianNs(runs, decode);
    setSubscriptionDecodeThreadsForTesting(0, 0);
    return std::pair<qint64, qint64>(one, medianNs(runs, decode));
  });
}

// Judges a decode's figures on one core and on all cores: its rate in links a second (`perSecond`)
// or its time in milliseconds.
void judgeDecode(const char* goal, std::pair<qint64, qint64> ns, qint64 anchorNs, qsizetype links,
                 bool perSecond) {
  const auto figure = [&](qint64 spent) {
    return perSecond ? double(links) / (double(spent) / 1e9) : double(spent) / 1e6;
  };
  BenchGoals::judge(goal, figure(ns.first), figure(anchorNs), "one core");
  BenchGoals::judge(goal, figure(ns.second), figure(anchorNs), "all cores");
}

bool reportValid(const char* name, const QByteArray& body, int runs, const char* goal,
                 bool perSecond) {
  bool ok = false;
  qsizetype outbounds = 0;
  const qint64 baseline = baselineNs(body, runs);
  SubscriptionOutbounds kept;
  const auto cores = oneAndAllCores(runs, [&] { outbounds = decodedOutbounds(body, &ok, &kept); });
  const qint64 full = cores.second;
  // Paid later, off the fetch: when the subscription is selected the connection's document is
  // built around its outbounds' text; at connect the document is written for the core with that
  // text in it. The anchors: the same from the outbounds read into objects.
  const DocumentNodes nodes{QJsonArray(), kept.tags, kept.sensitiveValues(), kept.outboundsText};
  CoreDocument document;
  const qint64 selected = medianNs(runs, [&] {
    document = buildCoreDocument(nodes, QString(), QString(), QStringLiteral("proxy"), false,
                                 QString(), 1080);
  });
  const qint64 written = medianNs(runs, [&] { (void)CoreDocument(document).toJson(); });
  QJsonObject objects;
  const qint64 selectedObjects = medianNs(runs, [&] {
    objects = buildConfig(DocumentNodes{kept.nodes(), kept.tags, kept.sensitiveValues()},
                          QString(), QString(), QStringLiteral("proxy"), false, QString(), 1080);
  });
  const qint64 writtenObjects =
      medianNs(runs, [&] { (void)QJsonDocument(objects).toJson(QJsonDocument::Compact); });
  // Paid by the first record after a change of the masked values while the subscription is held:
  // the changed list's matcher is built, the subscription's (built as it was decoded) is kept.
  SubscriptionHandler::instance()->setOutbounds(QStringLiteral("bench"), kept);
  int round = 0;
  const qint64 firstRecord = medianNs(runs, [&round] {
    replaceSensitiveValues(QStringLiteral("bench round"), QStringList{QString::number(++round)});
    (void)redactLogText(QStringLiteral("[Subscription] fetched"));
  });
  SubscriptionHandler::instance()->clear();
  std::printf("%s: %lld links, %.1f MiB (median of %d runs)%s\n", name, (long long)outbounds,
              body.size() / 1048576.0, runs, ok ? "" : " FAILED");
  std::printf("  baseline (base64 + split): %.2f ms\n", baseline / 1e6);
  std::printf("  full decode to outbounds:  %.2f ms on one core, %.2f ms on all cores\n",
              cores.first / 1e6, full / 1e6);
  judgeDecode(goal, cores, baseline, outbounds, perSecond);
  std::printf("  document when selected:    %.2f ms (from objects: %.2f ms, objects read)%s\n",
              selected / 1e6, selectedObjects / 1e6, document.isEmpty() ? " FAILED" : "");
  std::printf("  document written at connect: %.2f ms (from objects: %.2f ms)\n", written / 1e6,
              writtenObjects / 1e6);
  std::printf("  first record after a change of the masked values: %.2f ms\n",
              firstRecord / 1e6);
  return ok && !document.isEmpty();
}

}  // namespace

// bench_subscription [decode|road]: both by default; "road" needs the loopback-only namespace.
int main(int argc, char* argv[]) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  constexpr int kRuns = 5;
  constexpr int kBusyProcesses = 8;
  const QByteArray part = argc > 1 ? QByteArray(argv[1]) : QByteArray();
  if (part == "road") return runRoadBench() ? 0 : 1;

  // The program sets it before its main (src/utils/heapRelease.cpp); set here as well, so the
  // anchors and the decodes all run with it whatever this program links.
  ::mallopt(M_MMAP_THRESHOLD, kMappedApartBytes);
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("load average %.2f %.2f %.2f on %d processors; decodes and anchors at nice 10\n",
              load[0], load[1], load[2], QThread::idealThreadCount());

  const bool large =
      reportValid("valid body", largeSubscriptionContent(20000), kRuns, "subscription.links", true);
  const QByteArray tenMiBBody = largeSubscriptionContent(0, 10 * 1024 * 1024);
  const bool tenMiB = reportValid("10 MiB body", tenMiBBody, kRuns, "subscription.tenMiB", false);

  int hostileLines = 0;
  const QByteArray hostile = hostileBody(kSubscriptionMaxBodyBytes, &hostileLines);
  bool refused = true;
  const qint64 hostileBaseline = baselineNs(hostile, kRuns);
  const auto hostileFull = oneAndAllCores(kRuns, [&] {
    SubscriptionOutbounds proxies;
    refused = !decodeSubscriptionContent(hostile, &proxies) && refused;
  });
  std::printf("hostile body: %d unusable lines, %.1f MiB (median of %d runs)\n", hostileLines,
              hostile.size() / 1048576.0, kRuns);
  judgeDecode("subscription.hostile", hostileFull, hostileBaseline, hostileLines, false);

  // A busy machine: every thread of the decode shares a processor with a process that never
  // yields, and at its lowered priority gets about a tenth of it.
  bool busyDecoded = true;
  std::pair<qint64, qint64> busyCores;
  {
    const BusyProcesses busy(kBusyProcesses);
    busyCores = oneAndAllCores(kRuns, [&] {
      SubscriptionOutbounds proxies;
      busyDecoded = decodeSubscriptionContent(tenMiBBody, &proxies) && busyDecoded;
    });
    std::printf(
        "10 MiB body beside %d busy processes: %.2f ms on one thread, %.2f ms on all "
        "cores (median of %d runs)%s\n",
        busy.count(), busyCores.first / 1e6, busyCores.second / 1e6, kRuns,
        busyDecoded ? "" : " FAILED");
  }
  BenchGoals::judge("subscription.busy", busyCores.second / 1e6, busyCores.first / 1e6);
  const bool decoded = large && tenMiB && refused && busyDecoded;
  if (part == "decode") return decoded ? 0 : 1;
  return runRoadBench() && decoded ? 0 : 1;
}
