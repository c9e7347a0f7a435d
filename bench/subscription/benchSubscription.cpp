// Decoding throughput of subscription bodies: share links to outbounds (content decoding, link
// parsing, document building, outbound extraction), each against plain base64 decoding and line
// splitting of the same body, measured in this run.
//   - a large subscription of valid links (goal: at least 200000 links/s);
//   - a hostile body as large as a download may be (32 MiB) of lines that are all unusable
//     (goal: decoded in under 2 s, so the window does not freeze).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "subscription/subscriptionContent.h"
#include "utils/utils.h"

namespace {

QByteArray validBody(int links) {
  QByteArray plain;
  for (int i = 0; i < links; ++i) {
    const QByteArray n = QByteArray::number(i);
    const QByteArray host = "192.0.2." + QByteArray::number(i % 250 + 1);
    switch (i % 3) {
      case 0:
        plain += "vless://00000000-0000-4000-8000-" + n.rightJustified(12, '0') + "@" + host +
                 ":443?security=reality&sni=a.invalid&pbk=Key" + n + "&sid=ab&type=tcp#HK-VIP-" +
                 n + "\n";
        break;
      case 1:
        plain += "ss://" +
                 QByteArray("aes-256-gcm:pw" + n).toBase64(QByteArray::OmitTrailingEquals) + "@" +
                 host + ":8388#JP-" + n + "\n";
        break;
      default:
        plain += "hy2://user" + n + "@" + host +
                 ":8443?sni=h.invalid&obfs=salamander&obfs-password=o" + n + "#US-FREE-" + n + "\n";
    }
  }
  return plain.toBase64();
}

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

qint64 baselineNs(const QByteArray& body, int runs) {
  return medianNs(runs, [&body] {
    const std::string decoded =
        decodeBase64ToStdString(std::string_view(body.constData(), size_t(body.size())));
    const QStringList lines = QString::fromUtf8(decoded.data(), qsizetype(decoded.size()))
                                  .split(u'\n', Qt::SkipEmptyParts);
    (void)lines;
  });
}

}  // namespace

int main(int argc, char* argv[]) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  constexpr int kRuns = 5;

  constexpr int kLinks = 20000;
  const QByteArray body = validBody(kLinks);
  bool ok = false;
  qsizetype outbounds = 0;
  const qint64 validBaseline = baselineNs(body, kRuns);
  const qint64 validFull = medianNs(kRuns, [&] {
    QJsonObject config;
    ok = configFromSubscriptionContent(body, &config);
    outbounds = extractProxyOutbounds(config).outbounds.size();
  });
  std::printf("valid body: %d links, %.1f MiB, outbounds %lld (median of %d runs)\n", kLinks,
              body.size() / 1048576.0, (long long)outbounds, kRuns);
  std::printf("  baseline (base64 + split): %.2f ms\n", validBaseline / 1e6);
  std::printf("  full decode to outbounds:  %.2f ms = %.0f links/s (goal >= 200000)\n",
              validFull / 1e6, kLinks / (double(validFull) / 1e9));
  std::printf("  ratio full/baseline time:  %.1f\n", double(validFull) / double(validBaseline));

  int hostileLines = 0;
  const QByteArray hostile = hostileBody(kSubscriptionMaxBodyBytes, &hostileLines);
  bool refused = true;
  const qint64 hostileBaseline = baselineNs(hostile, kRuns);
  const qint64 hostileFull = medianNs(kRuns, [&] {
    QJsonObject config;
    refused = !configFromSubscriptionContent(hostile, &config) && refused;
  });
  std::printf("hostile body: %d unusable lines, %.1f MiB (median of %d runs)\n", hostileLines,
              hostile.size() / 1048576.0, kRuns);
  std::printf("  baseline (base64 + split): %.2f ms\n", hostileBaseline / 1e6);
  std::printf("  full decode:               %.2f ms (goal < 2000 ms)\n", hostileFull / 1e6);
  std::printf("  ratio full/baseline time:  %.1f\n", double(hostileFull) / double(hostileBaseline));
  return ok && refused && outbounds == kLinks ? 0 : 1;
}
