#pragma once

#include <QList>
#include <QSet>
#include <QVariantMap>
#include <vector>

#include "dariro/apiRecords.h"

// The store's plan views and purchase rules, apart from the store object so tables can test
// them. While the user holds an active paid subscription only the plans of those subscriptions
// may be bought (a renewal); otherwise every plan that is shown and on sale.
namespace StorePlans {

// The plan map the pages read (16 keys; money in currency units).
QVariantMap planToVariantMap(const API::StorePlan& plan);

// 1 and every tier quantity >= 1, ascending, without repeats.
QList<int> planQuantities(const API::StorePlan& plan);

// Plan id >= 1, paid tier, status 0-3, and no expiry or an expiry after nowMs.
bool isActivePaidSubscriptionAt(const API::UserSubscribeItem& item, qint64 nowMs);
// The plan ids of the items that are active paid subscriptions at nowMs.
QSet<int> activePaidPlanIds(const QList<API::UserSubscribeItem>& items, qint64 nowMs);

// The catalogue joined with the plan records the user's subscriptions carry: catalogue plans in
// catalogue order (first occurrence of each id), then plans known only from subscriptions in
// ascending id. Where two records of a plan disagree, the newer one wins; a record that takes the
// plan off sale and is not older than the winner keeps it off sale.
std::vector<API::StorePlan> mergeListedPlans(const std::vector<API::StorePlan>& catalog,
                                             const QList<API::UserSubscribeItem>& subscriptions,
                                             qint64 nowMs, bool subscriptionsNewerThanCatalog);

// The user subscription an order of the plan renews: the first paid one of the plan (status 0-3)
// that has not expired, else the first paid one of the plan, expired or not; 0 when there is
// none and the order is a new purchase.
qint64 renewalTarget(const QList<API::UserSubscribeItem>& items, int planId, qint64 nowMs);

// The purchase rule for a listed plan, given the active paid plan ids.
bool purchaseRuleAllows(const API::StorePlan& plan, const QSet<int>& activePaidIds);

// Whether the quantity is one the plan map prices.
bool supportsQuantity(const API::StorePlan& plan, int quantity);

// Milliseconds until the earliest expiry of an active paid subscription, capped at 2147483647
// (a QTimer interval); 0 when none is due.
qint64 nextEligibilityCheckMs(const QList<API::UserSubscribeItem>& items, qint64 nowMs);

// The price terms of a plan map: the map without "name", "description" and "show".
QVariantMap priceSnapshot(QVariantMap planMap);

}  // namespace StorePlans
