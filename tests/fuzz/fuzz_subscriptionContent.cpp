// Subscription content: the first byte says whether the rest is the body as fetched, or lines of
// share links to be base64-encoded first (so the fuzzer works on the links). A usable content
// gives a configuration with proxy outbounds, none of them under a tag the document owns.
#include "fuzzSupport.h"
#include "subscription/shareLinks.h"
#include "subscription/subscriptionContent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QByteArray content = fuzzBytes(data + 1, size - 1);
  if (data[0] & 1) content = content.toBase64();
  QJsonObject config;
  if (!configFromSubscriptionContent(content, &config)) return 0;
  const SubscriptionOutbounds proxies = extractProxyOutbounds(config);
  FUZZ_CHECK(!proxies.outbounds.isEmpty());
  for (const QString& tag : proxies.tags) FUZZ_CHECK(!isReservedOutboundTag(tag));
  return 0;
}
