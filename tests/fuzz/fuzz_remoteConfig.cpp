// The remote configuration document: only trimmed, usable endpoints are taken.
#include <QUrl>

#include "fuzzSupport.h"
#include "network/remoteConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<RemoteConfigDocument> document = RemoteConfig::parse(fuzzBytes(data, size));
  if (!document) return 0;
  for (const QString& endpoint : document->apiDomains) {
    // Comparing with the trimmed, lowercased form proves both at once: "api.test" passes, "
    // API.test" does not.
    FUZZ_CHECK(!endpoint.isEmpty() && endpoint == endpoint.trimmed().toLower());
    FUZZ_CHECK(!endpoint.contains(u'/') && !endpoint.contains(u'@'));
  }
  for (const QStringList* urls : {&document->versionUrls, &document->logUploadUrls,
                                  &document->paymentReturnUrls, &document->subscriptionPlanUrls}) {
    for (const QString& text : *urls) {
      // Strict mode makes a malformed address invalid instead of repairing it. The host needs its
      // own check, since a relative address such as "/path" is valid without one.
      const QUrl url(text, QUrl::StrictMode);
      FUZZ_CHECK(text == text.trimmed() && url.isValid() && !url.host().isEmpty());
      FUZZ_CHECK(url.userInfo().isEmpty());
    }
  }
  return 0;
}
