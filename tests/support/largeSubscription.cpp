/*
 * Generates share links in a fixed rotation and returns them base64-encoded, the same output for
 * the same arguments.
 */
#include "largeSubscription.h"

QByteArray largeSubscriptionContent(int links, qint64 bytes) {
  QByteArray plain;
  // With `bytes` given, `links` is ignored: for 4000 the loop ends once the plain text reaches
  // 3000 bytes, whose base64 is 4000, so the last link may overshoot.
  for (int i = 0; bytes > 0 ? plain.size() * 4 / 3 < bytes : i < links; ++i) {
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
