#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>

class QObject;

// What the connection service asks of the subscription list (SubscribeHandler): tier rules,
// the route choice, remembered selections, panel ids and usability. One place, so the service
// reads the same answers everywhere.
namespace ServiceRouting {

QStringList tierEligibleTags(const QString& url, const QStringList& tags);
QStringList routeChoiceForSubscription(const QString& url, const QStringList& tags);
// One tag or empty text; `automatic` tells whether it was an automatic pick.
QString defaultRouteForSubscription(const QString& url, const QStringList& tags, bool* automatic);
void rememberAutoSelection(const QString& url);
void rememberClusterSelection(const QString& url, const QString& tag);
qint64 subscriptionIdForUrl(const QString& url);
QString connectionUsabilityIssue(const QString& url, qint64 subscriptionId);
// "subscription_expired", "no_remaining_traffic" or empty, from the last validation snapshot.
QString connectionTerminationIssue(const QString& url, qint64 subscriptionId);
// The current content URL of a panel subscription id (decimal text); empty when unknown.
QString subscriptionUrlForIdString(const QString& subscriptionId);
// The automatic candidates among `available`, following the subscription to its current URL.
QStringList availableRouteChoiceForSubscription(const QString& url, const QStringList& available);
bool hasFetchedNodes();
// AuthHandler holds a token.
bool isSignedIn();
// AuthHandler's panel user id (may be empty).
QString currentUserId();

// Test hook: answer isSignedIn/hasFetchedNodes (and, when given, currentUserId) with fixed values
// (a test cannot reach those states of the process-wide account objects without a panel); reset
// with clearTestingOverrides.
void setAccountStateForTesting(bool signedIn, bool nodesFetched);
void setAccountStateForTesting(bool signedIn, bool nodesFetched, const QString& userId);
void clearTestingOverrides();

// Calls `handler` on each new validation snapshot, while `context` exists.
void onValidationSnapshotUpdated(QObject* context, std::function<void()> handler);

}  // namespace ServiceRouting
