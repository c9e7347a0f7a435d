/*
 * Gives the connection service one set of free functions for subscription, route and account
 * questions, so it need not call the handler singletons directly. Most calls go straight to
 * SubscribeHandler, and the user id and sign-in state come from AuthHandler. The account queries
 * first look at two file-level overrides, which tests set and must clear again because they last
 * for the whole process.
 */
#include "service/serviceRouting.h"

#include <optional>

#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"

namespace {
// The first value is signed-in and the second is nodes-fetched; unset means the real handlers
// answer.
std::optional<std::pair<bool, bool>> accountOverride;
std::optional<QString> userIdOverride;
}  // namespace

namespace ServiceRouting {

QStringList tierEligibleTags(const QString& url, const QStringList& tags) {
  return SubscribeHandler::instance()->tierEligibleTags(url, tags);
}

QStringList routeChoiceForSubscription(const QString& url, const QStringList& tags) {
  return SubscribeHandler::instance()->routeChoiceForSubscription(url, tags);
}

QString defaultRouteForSubscription(const QString& url, const QStringList& tags, bool* automatic) {
  // The handler gets a valid pointer in every case, so callers that don't need the flag may pass
  // null.
  bool pickedAutomatically = false;
  const QString route =
      SubscribeHandler::instance()->defaultRouteForSubscription(url, tags, &pickedAutomatically);
  if (automatic) *automatic = pickedAutomatically;
  return route;
}

void rememberAutoSelection(const QString& url) {
  SubscribeHandler::instance()->rememberAutoSelection(url);
}

void rememberClusterSelection(const QString& url, const QString& tag) {
  SubscribeHandler::instance()->rememberClusterSelection(url, tag);
}

qint64 subscriptionIdForUrl(const QString& url) {
  return SubscribeHandler::instance()->subscriptionIdForUrl(url);
}

QString connectionUsabilityIssue(const QString& url, qint64 subscriptionId) {
  return SubscribeHandler::instance()->connectionUsabilityIssueForSubscription(url, subscriptionId);
}

QString connectionTerminationIssue(const QString& url, qint64 subscriptionId) {
  return SubscribeHandler::instance()->connectionTerminationIssueForSubscription(url,
                                                                                 subscriptionId);
}

QString subscriptionUrlForIdString(const QString& subscriptionId) {
  return SubscribeHandler::instance()->subscriptionUrlForIdString(subscriptionId);
}

QStringList availableRouteChoiceForSubscription(const QString& url, const QStringList& available) {
  return SubscribeHandler::instance()->availableRouteChoiceForSubscription(url, available);
}

QString currentUserId() {
  // An override holding an empty string still counts as set, which lets a test act as a session
  // without a user id.
  if (userIdOverride) return *userIdOverride;
  return AuthHandler::instance()->userId();
}

bool hasFetchedNodes() {
  if (accountOverride) return accountOverride->second;
  return SubscribeHandler::instance()->hasFetchedNodes();
}

bool isSignedIn() {
  if (accountOverride) return accountOverride->first;
  return AuthHandler::instance()->isLoggedIn();
}

void setAccountStateForTesting(bool signedIn, bool nodesFetched) {
  // Leaves userIdOverride alone, so currentUserId still asks AuthHandler unless an id was set
  // earlier.
  accountOverride = std::make_pair(signedIn, nodesFetched);
}

void setAccountStateForTesting(bool signedIn, bool nodesFetched, const QString& userId) {
  accountOverride = std::make_pair(signedIn, nodesFetched);
  userIdOverride = userId;
}

void clearTestingOverrides() {
  // Both are reset together, so no user id from one test remains under the account state of the
  // next.
  accountOverride.reset();
  userIdOverride.reset();
}

void onValidationSnapshotUpdated(QObject* context, std::function<void()> handler) {
  // The connection is tied to context: Qt drops it when context is destroyed, so the handler may
  // capture that object. Each call adds another connection, and calling twice runs the handler
  // twice per update.
  QObject::connect(SubscribeHandler::instance(),
                   &SubscribeHandler::connectionValidationSnapshotUpdated, context,
                   std::move(handler));
}

}  // namespace ServiceRouting
