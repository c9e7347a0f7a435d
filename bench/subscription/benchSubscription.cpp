// Decoding throughput of a large subscription: share links to outbounds (content decoding, link
// parsing, document building, outbound extraction), against plain base64 decoding and line
// splitting of the same body, both measured in this run.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

#include "subscription/subscriptionContent.h"
#include "utils/utils.h"

namespace {

QByteArray makeBody(int links) {
  QByteArray plain;
  for (int i = 0; i < links; ++i) {
    const QByteArray n = QByteArray::number(i);
    const QByteArray host = "192.0.2." + QByteArray::number(i % 250 + 1);
    switch (i % 3) {
      case 0:
        plain += "vless://00000000-0000-4000-8000-" + n.rightJustified(12, '0') + "@" + host +
                 ":443?security=reality&sni=a.invalid&pbk=Key" + n + "&sid=ab&type=tcp#HK-VIP-" + n + "\n";
        break;
      case 1:
        plain += "ss://" + QByteArray("aes-256-gcm:pw" + n).toBase64(QByteArray::OmitTrailingEquals) + "@" +
                 host + ":8388#JP-" + n + "\n";
        break;
      default:
        plain += "hy2://user" + n + "@" + host + ":8443?sni=h.invalid&obfs=salamander&obfs-password=o" + n +
                 "#US-FREE-" + n + "\n";
    }
  }
  return plain.toBase64();
}

}  // namespace

int main(int argc, char* argv[]) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));

  constexpr int kLinks = 20000;
  const QByteArray body = makeBody(kLinks);

  QElapsedTimer timer;
  timer.start();
  const std::string decoded = decodeBase64ToStdString(std::string_view(body.constData(), size_t(body.size())));
  const QStringList lines = QString::fromUtf8(decoded.data(), qsizetype(decoded.size())).split(u'\n', Qt::SkipEmptyParts);
  const qint64 baselineNs = timer.nsecsElapsed();

  timer.restart();
  QJsonObject config;
  const bool ok = configFromSubscriptionContent(body, &config);
  const SubscriptionOutbounds outbounds = extractProxyOutbounds(config);
  const qint64 fullNs = timer.nsecsElapsed();

  const double linksPerSecond = kLinks / (double(fullNs) / 1e9);
  std::printf("links: %d (decoded lines %lld, outbounds %lld, ok %d)\n", kLinks, (long long)lines.size(),
              (long long)outbounds.outbounds.size(), int(ok));
  std::printf("baseline (base64 + split): %.2f ms\n", baselineNs / 1e6);
  std::printf("full decode to outbounds:  %.2f ms = %.0f links/s (goal >= 200000)\n", fullNs / 1e6,
              linksPerSecond);
  std::printf("ratio full/baseline time:  %.1f\n", double(fullNs) / double(baselineNs));
  return ok ? 0 : 1;
}
