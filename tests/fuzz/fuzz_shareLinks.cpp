// One share link, read as a content line is: either exactly one outbound and its tag are
// appended, or nothing is.
#include "fuzzSupport.h"
#include "subscription/shareLinks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString line = fuzzText(data, size).trimmed();
  const qsizetype separator = line.indexOf(u"://");
  if (separator < 0) return 0;
  QJsonArray outbounds{QJsonObject{{QStringLiteral("tag"), QStringLiteral("earlier")}}};
  QStringList tags{QStringLiteral("earlier")};
  const bool taken = parseShareLink(shareLinkUrl(line), outbounds, tags, line.left(separator));
  FUZZ_CHECK(outbounds.size() == tags.size());
  if (!taken) {
    FUZZ_CHECK(tags.size() == 1);
    return 0;
  }
  FUZZ_CHECK(tags.size() == 2);
  const QJsonObject outbound = outbounds.last().toObject();
  FUZZ_CHECK(outbound.value(QStringLiteral("tag")).toString() == tags.last());
  FUZZ_CHECK(!tags.last().isEmpty() &&
             !outbound.value(QStringLiteral("type")).toString().isEmpty());
  FUZZ_CHECK(!outbound.value(QStringLiteral("server")).toString().isEmpty());
  const int port = outbound.value(QStringLiteral("server_port")).toInt();
  FUZZ_CHECK(port >= 1 && port <= 65535);
  return 0;
}
