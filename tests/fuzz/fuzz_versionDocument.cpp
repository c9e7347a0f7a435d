// The version document: whatever it holds, the program offers only a release newer than itself
// and not older than the document's minimum, downloads only over https, links only http(s)
// websites, and is blocked only by a minimum it can read and does not meet. Version texts compare
// as a total order.
#include <QJsonDocument>

#include "fuzzSupport.h"
#include "version/versionChecker.h"

namespace {

QString textOf(const QJsonObject& document, const char* key) {
  return document.value(QLatin1String(key)).toString().trimmed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QJsonObject document = QJsonDocument::fromJson(fuzzBytes(data, size)).object();
  VersionChecker* checker = VersionChecker::instance();
  checker->applyVersionResponse(document);

  const QString current = checker->currentVersion();
  const QString minimum = textOf(document, "min_version");
  FUZZ_CHECK(checker->checked());
  FUZZ_CHECK(checker->canUseApp() == !checker->updateRequired());
  if (checker->updateRequired()) {
    FUZZ_CHECK(checker->minimumVersion() == minimum);
    FUZZ_CHECK(VersionChecker::compareVersions(current, minimum) < 0);
  }
  if (checker->updateAvailable()) {
    const QString latest = checker->latestVersion();
    FUZZ_CHECK(checker->latestCheckSucceeded() && latest == textOf(document, "latest_version"));
    FUZZ_CHECK(VersionChecker::compareVersions(current, latest) < 0);
    FUZZ_CHECK(!VersionChecker::parseVersion(minimum) ||
               VersionChecker::compareVersions(latest, minimum) >= 0);
  }
  FUZZ_CHECK(checker->downloadUrl().isEmpty() ||
             VersionChecker::isAcceptableUrl(checker->downloadUrl(), true));
  FUZZ_CHECK(checker->updateUrl().isEmpty() ||
             VersionChecker::isAcceptableUrl(checker->updateUrl(), false));
  if (!checker->downloadUrl().isEmpty()) {
    FUZZ_CHECK(QUrl(checker->downloadUrl()).scheme() == QLatin1String("https"));
  }

  // The version texts of the document against each other and the program's own.
  const QStringList versions = {current, minimum, textOf(document, "latest_version")};
  for (const QString& a : versions) {
    FUZZ_CHECK(VersionChecker::compareVersions(a, a) == 0);
    for (const QString& b : versions) {
      FUZZ_CHECK(VersionChecker::compareVersions(a, b) == -VersionChecker::compareVersions(b, a));
    }
  }
  return 0;
}
