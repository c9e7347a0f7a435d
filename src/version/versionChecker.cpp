#include "version/versionChecker.h"

#include <QCoreApplication>

#include "utils/appIdentity.h"

VersionChecker* VersionChecker::instance() {
  static VersionChecker* const checker = new VersionChecker();
  return checker;
}

VersionChecker::VersionChecker() : QObject(nullptr) {}

QString VersionChecker::currentVersion() const {
  return QString::fromLatin1(AppIdentity::kVersion);
}

void VersionChecker::completeCheck(bool manual) {
  // No version document yet: the check is inconclusive, which leaves the application usable.
  if (!m_checked) {
    m_checked = true;
    emit checkedChanged();
    emit canUseAppChanged();
  }
  emit latestVersionChanged();
  emit checkFinished(manual);
}

void VersionChecker::checkMinimumSupportedVersion() { completeCheck(false); }

void VersionChecker::checkForUpdates() { completeCheck(true); }

void VersionChecker::exitApplication() { QCoreApplication::quit(); }
