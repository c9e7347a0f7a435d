#include "platform/privilege_linux.h"

#include <QFile>
#include <QList>
#include <unistd.h>

namespace {

constexpr int kCapNetAdminBit = 12;

std::optional<bool> capabilityOverride;

}  // namespace

bool Privilege::netAdminInStatus(const QByteArray& statusText) {
  const QList<QByteArray> lines = statusText.split('\n');
  for (const QByteArray& line : lines) {
    if (!line.startsWith("CapEff:")) {
      continue;
    }
    const QByteArray value = line.mid(7).trimmed();
    bool ok = false;
    const qulonglong mask = value.toULongLong(&ok, 16);
    return ok && (mask & (1ULL << kCapNetAdminBit)) != 0;
  }
  return false;
}

void Privilege::setNetAdminCapabilityForTesting(std::optional<bool> value) {
  capabilityOverride = value;
}

bool Privilege::hasNetAdminCapability() {
  if (capabilityOverride) {
    return *capabilityOverride;
  }
  if (::geteuid() == 0) {
    return true;
  }
  QFile status(QStringLiteral("/proc/thread-self/status"));
  if (!status.open(QIODevice::ReadOnly)) {
    return false;
  }
  // /proc files report size 0, so read until end of file.
  return netAdminInStatus(status.readAll());
}

bool Privilege::canElevate() { return false; }

QString Privilege::findAskpassHelper() { return QString(); }

bool Privilege::runSetcapElevated(const QString&) { return false; }

bool Privilege::requestElevationWithPassword(const QString&) { return false; }

bool Privilege::restartForCapabilities() { return false; }

void Privilege::setSearchPathForTesting(std::optional<QStringList>) {}

void Privilege::setRestartProgramForTesting(const QString&) {}

void Privilege::setTimeoutsForTesting(int, int) {}

qint64 Privilege::lastRestartPidForTesting() { return 0; }

void Privilege::acknowledgeHandoff(HandoffWait&) {}
