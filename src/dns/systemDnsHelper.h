#pragma once

#include <QList>
#include <QString>

#include "dns/appDnsResolver.h"
#include "dns/systemDns.h"

// The elevated "--configure-system-dns" run, with the pieces that face the machine (lock file,
// reachability test, command executor) open to injection.
namespace SystemDns {

enum HelperExit : int {
  kHelperConfigured = 0,
  kHelperUnsupported = 2,
  kHelperFailed = 3,
  kHelperPartialFailure = 4,
  kHelperNotRoot = 5,
  kHelperLockUnavailable = 6,
  kHelperRestored = 7,
  kHelperAlreadyConfigured = 8,
  kHelperNoActiveAdapter = 9,
  kHelperResolversUnreachable = 10,
};

struct HelperSetup {
  QString lockPath;
  QString reachabilityHost;
  QList<AppDnsResolver::Server> resolverServers;  // the servers the reachability test asks
  int reachabilityTimeoutMs = 5000;
  CommandExecutor executor;
};

// The built-in values: "/run/appclient-system-dns.lock", the build's reachability host and
// resolvers, a 5000 ms test and nmcli through executeCommand without cancellation.
HelperSetup defaultHelperSetup();

// The helper run on `setup`; returns its exit code.
int runSystemDnsHelper(const HelperSetup& setup);

// True when `host` resolved to at least one address through `servers` alone within `timeoutMs`.
bool configuredResolversReachable(const QString& host, const QList<AppDnsResolver::Server>& servers,
                                  int timeoutMs);

// The helper's exit code for an evaluation outcome.
int helperExitCode(const Result& outcome);

}  // namespace SystemDns
