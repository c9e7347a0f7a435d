#include "service/serviceRouting.h"

#include <optional>

#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"

namespace {
std::optional<std::pair<bool, bool>> accountOverride;
}  // namespace

// Interim answers until the subscription list offers its route rules: every tag is eligible,
// the first one is the default, nothing is remembered and nothing is known about ids.
namespace ServiceRouting {

QStringList tierEligibleTags(const QString& url, const QStringList& tags) {
  if (url.isEmpty()) return {};
  return tags;
}

QStringList routeChoiceForSubscription(const QString& url, const QStringList& tags) {
  return tierEligibleTags(url, tags);
}

QString defaultRouteForSubscription(const QString& url, const QStringList& tags, bool* automatic) {
  if (automatic) *automatic = false;
  const QStringList eligible = tierEligibleTags(url, tags);
  return eligible.isEmpty() ? QString() : eligible.first();
}

void rememberAutoSelection(const QString&) {}

void rememberClusterSelection(const QString&, const QString&) {}

qint64 subscriptionIdForUrl(const QString&) { return 0; }

QString connectionUsabilityIssue(const QString&, qint64) { return {}; }

bool hasFetchedNodes() {
  if (accountOverride) return accountOverride->second;
  return SubscribeHandler::instance()->hasFetchedNodes();
}

bool isSignedIn() {
  if (accountOverride) return accountOverride->first;
  return AuthHandler::instance()->isLoggedIn();
}

void setAccountStateForTesting(bool signedIn, bool nodesFetched) {
  accountOverride = std::make_pair(signedIn, nodesFetched);
}

void clearTestingOverrides() { accountOverride.reset(); }

void onValidationSnapshotUpdated(QObject*, std::function<void()>) {}

}  // namespace ServiceRouting
