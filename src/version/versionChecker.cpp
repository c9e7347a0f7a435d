#include "version/versionChecker.h"

VersionChecker* VersionChecker::instance() {
  static VersionChecker* const checker = new VersionChecker();
  return checker;
}

VersionChecker::VersionChecker() : QObject(nullptr) {}

void VersionChecker::checkMinimumSupportedVersion() {
  // Nothing to fetch yet; announce the (already allowing) result so waiters re-evaluate.
  emit canUseAppChanged();
}
