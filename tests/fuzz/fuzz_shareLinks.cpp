// One share link, read as a content line is: either exactly one outbound and its tag are
// appended, or nothing is. What is taken is something the proxy core accepts; a refusal names a
// known reason.
#include "fuzzSupport.h"
#include "subscription/shareLinks.h"

namespace {

QString text(const QJsonObject& object, const char* key) {
  return object.value(QLatin1String(key)).toString();
}

// The members the core refuses a whole document for, if wrong in one node.
void checkCoreAccepts(const QJsonObject& outbound) {
  const QString type = text(outbound, "type");
  if (type == u"shadowsocks") {
    FUZZ_CHECK(coreShadowsocksMethods().contains(text(outbound, "method")));
    FUZZ_CHECK(!text(outbound, "password").isEmpty());
  } else if (type == u"vless") {
    FUZZ_CHECK(!text(outbound, "uuid").isEmpty());
    const QString flow = text(outbound, "flow");
    FUZZ_CHECK(flow.isEmpty() || flow == QLatin1String(kCoreVlessVisionFlow));
    const QJsonObject reality = outbound.value(QStringLiteral("tls"))
                                    .toObject()
                                    .value(QStringLiteral("reality"))
                                    .toObject();
    FUZZ_CHECK(reality.isEmpty() || !text(reality, "public_key").isEmpty());
  } else if (type == u"hysteria2") {
    FUZZ_CHECK(!text(outbound, "password").isEmpty());
    const QJsonObject obfs = outbound.value(QStringLiteral("obfs")).toObject();
    FUZZ_CHECK(obfs.isEmpty() || text(obfs, "type") == QLatin1String(kCoreHysteriaObfs));
  } else {
    FUZZ_CHECK(!"an outbound type the program never writes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString line = fuzzText(data, size).trimmed();
  const qsizetype separator = line.indexOf(u"://");
  if (separator < 0) return 0;
  const QUrl url = shareLinkUrl(line);
  // The one-pass query reading gives what QUrlQuery gives, for every name a link is read for.
  {
    const ShareLinkQuery query(url);
    const QUrlQuery reference(url);
    for (const char* name : {"flow", "security", "pbk", "sni", "fp", "sid", "type", "tfo", "alpn",
                             "path", "host", "serviceName", "plugin", "obfs", "insecure",
                             "obfs-password"}) {
      const QLatin1StringView key(name);
      FUZZ_CHECK(query.value(key) == reference.queryItemValue(key, QUrl::FullyDecoded));
    }
  }
  QJsonArray outbounds{QJsonObject{{QStringLiteral("tag"), QStringLiteral("earlier")}}};
  QStringList tags{QStringLiteral("earlier")};
  QString refusal;
  const bool taken =
      parseShareLink(url, outbounds, tags, line.left(separator), &refusal);
  FUZZ_CHECK(outbounds.size() == tags.size());
  if (!taken) {
    FUZZ_CHECK(tags.size() == 1);
    static const QStringList reasons{
        ShareLinkRefusal::kUnsupportedMethod, ShareLinkRefusal::kUnsupportedObfs,
        ShareLinkRefusal::kUnsupportedFlow, ShareLinkRefusal::kRealityWithoutPublicKey};
    FUZZ_CHECK(refusal.isEmpty() || reasons.contains(refusal));
    return 0;
  }
  FUZZ_CHECK(tags.size() == 2 && refusal.isEmpty());
  const QJsonObject outbound = outbounds.last().toObject();
  FUZZ_CHECK(!tags.last().isEmpty() && text(outbound, "tag") == tags.last());
  FUZZ_CHECK(!text(outbound, "server").isEmpty());
  const int port = outbound.value(QStringLiteral("server_port")).toInt();
  FUZZ_CHECK(port >= 1 && port <= 65535);
  checkCoreAccepts(outbound);
  return 0;
}
