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
bool hasFetchedNodes();
// AuthHandler holds a token.
bool isSignedIn();

// Test hook: answer isSignedIn/hasFetchedNodes with fixed values (a test cannot reach those
// states of the process-wide account objects without a panel); reset with clearTestingOverrides.
void setAccountStateForTesting(bool signedIn, bool nodesFetched);
void clearTestingOverrides();

// Calls `handler` on each new validation snapshot, while `context` exists.
void onValidationSnapshotUpdated(QObject* context, std::function<void()> handler);

}  // namespace ServiceRouting
