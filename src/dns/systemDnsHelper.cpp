/*
 * Carries out the elevated DNS run as one straight sequence: require effective user 0, take an
 * exclusive lock, prove that the resolvers answer, then let evaluateAdapters() inspect and change
 * the connections, and turn its outcome into an exit code. The lock spans both the test and the
 * change, so two runs on one lock path cannot mix their edits and rollbacks. When the resolvers do
 * not answer, the connections are not even inspected.
 */
#include "dns/systemDnsHelper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>

#include "buildConfig.h"
#include "dns/systemDnsNetworkManager.h"

namespace SystemDns {

namespace {

constexpr char kLockPath[] = "/run/appclient-system-dns.lock";
constexpr int kReachabilityTimeoutMs = 5000;

CommandResult runWithoutCancellation(const Command& command) {
  return executeCommand(command, nullptr);
}

}  // namespace

HelperSetup defaultHelperSetup() {
  HelperSetup setup;
  setup.lockPath = QString::fromLatin1(kLockPath);
  setup.reachabilityHost = QString::fromUtf8(BuildConfig::kDnsReachabilityHost);
  setup.resolverServers = AppDnsResolver::defaultOptions().servers;
  setup.reachabilityTimeoutMs = kReachabilityTimeoutMs;
  setup.executor = &runWithoutCancellation;
  return setup;
}

// Makes the asynchronous lookup blocking: a local event loop runs until the answer or the timer
// ends it. If the timer comes first, `reachable` still holds its initial false.
bool configuredResolversReachable(const QString& host, const QList<AppDnsResolver::Server>& servers,
                                  int timeoutMs) {
  AppDnsResolver::Options options = AppDnsResolver::defaultOptions();
  options.servers = servers;
  // Only the target resolvers count, and the helper writes no log line.
  options.systemFallback = false;
  options.diagnostics = false;

  QEventLoop loop;
  AppDnsResolver resolver(options);
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  bool reachable = false;
  resolver.resolve(host, &loop, [&reachable, &loop](const AppDnsResolver::Result& result) {
    reachable = result.error.isEmpty() && !result.addresses.isEmpty();
    loop.quit();
  });
  timer.start(timeoutMs);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  return reachable;
}

// Status is tested before detail except where the status alone says too little. "app_dns_fallback"
// matches no status test, so its detail selects 10; "failed" gives 7 when its detail reports a
// complete restore and 3 otherwise.
int helperExitCode(const Result& outcome) {
  if (outcome.status == QLatin1String("configured")) return kHelperConfigured;
  if (outcome.status == QLatin1String("already_configured")) return kHelperAlreadyConfigured;
  if (outcome.status == QLatin1String("no_active_adapter")) return kHelperNoActiveAdapter;
  if (outcome.status == QLatin1String("unsupported")) return kHelperUnsupported;
  if (outcome.detail == QLatin1String("configured_resolvers_unreachable")) {
    return kHelperResolversUnreachable;
  }
  if (outcome.status == QLatin1String("partial_failure")) return kHelperPartialFailure;
  if (outcome.detail == QLatin1String("apply_failed_previous_settings_restored")) {
    return kHelperRestored;
  }
  return kHelperFailed;
}

int runSystemDnsHelper(const HelperSetup& setup) {
  if (::geteuid() != 0) {
    return kHelperNotRoot;
  }
  // A root-owned regular file that is never followed through a link: a user cannot point the
  // root run at a file of their choice.
  const QByteArray lockPath = setup.lockPath.toLocal8Bit();
  // O_CLOEXEC keeps the nmcli child processes from inheriting the descriptor, since an inherited
  // copy would keep the lock held after this one is closed.
  const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return kHelperLockUnavailable;
  }
  struct stat info {};
  // The checks use the open descriptor, not the path, so they describe the very file that gets
  // locked. LOCK_NB makes a second run leave at once instead of queueing.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return kHelperLockUnavailable;
  }

  Result outcome;
  bool reachable = false;
  try {
    reachable = configuredResolversReachable(setup.reachabilityHost, setup.resolverServers,
                                             setup.reachabilityTimeoutMs);
  } catch (...) {
    // An exception counts as unreachable, so a broken test never leads to a change.
    reachable = false;
  }
  if (!reachable) {
    outcome.status = QStringLiteral("app_dns_fallback");
    outcome.detail = QStringLiteral("configured_resolvers_unreachable");
  } else {
    try {
      outcome = evaluateAdapters(Platform::Linux, setup.executor, true);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  const int code = helperExitCode(outcome);
  ::close(fd);
  return code;
}

int configureSystemDnsHelper() { return runSystemDnsHelper(defaultHelperSetup()); }

}  // namespace SystemDns
