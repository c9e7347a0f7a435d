#include "dns/systemDns.h"

#include <QObject>
#include <atomic>
#include <unistd.h>

#include "buildConfig.h"

namespace SystemDns {

namespace {

constexpr int kExitNotRoot = 5;

std::atomic_bool startupCheckStarted{false};

}  // namespace

void configureOnStartup(QObject* context) {
  Q_UNUSED(context);
  if constexpr (!BuildConfig::kStartupSystemDns) {
    return;
  }
  if (startupCheckStarted.exchange(true)) {
    return;
  }
  // The inspection and the elevated helper run are not built yet.
}

int configureSystemDnsHelper() {
  if (::geteuid() != 0) {
    return kExitNotRoot;
  }
  // Configuring NetworkManager is not built yet: a root run changes nothing and says so
  // through a failure code rather than claiming success.
  return 1;
}

}  // namespace SystemDns
