/*
 * Decides which plans a user is offered and on what terms, from the catalogue and the user's own
 * subscriptions. mergeListedPlans builds the list, the purchase and quantity rules judge a single
 * plan, and renewalTarget picks the subscription an order extends. The subscription functions
 * share the same tests of tier, status and expiry. Nothing is kept between calls and the time is
 * passed in as nowMs, so a caller can use one instant for a whole decision.
 */
#include "dariro/storePlans.h"

#include <QHash>
#include <algorithm>
#include <limits>

#include "dariro/storeMoney.h"
#include "subscription/nodeTags.h"

namespace {

constexpr int kPaidTier = 3;

// Panel times compared in milliseconds; only when both are set (>= 1) is one newer.
bool bothTimed(qint64 a, qint64 b) { return a >= 1 && b >= 1; }
// Both this and isOlder are false when a time is unset or the two are equal, so "not older" is
// wider than "newer". The sale rules below rely on that: a record without a time still counts as
// not older.
bool isNewer(qint64 a, qint64 b) {
  return bothTimed(a, b) && API::panelTimeToMs(a) > API::panelTimeToMs(b);
}
bool isOlder(qint64 a, qint64 b) {
  return bothTimed(a, b) && API::panelTimeToMs(a) < API::panelTimeToMs(b);
}

bool inStatusRange(const API::UserSubscribeItem& item) {
  return item.status >= 0 && item.status <= 3;
}

// An expire_time of 0 or below means no expiry. The end itself is excluded: at exactly that
// millisecond the subscription has expired.
bool unexpiredAt(const API::UserSubscribeItem& item, qint64 nowMs) {
  return item.expire_time <= 0 || nowMs < API::panelTimeToMs(item.expire_time);
}

// A catalogue record of the plan that is off sale and not older than the plan takes it off sale.
void applyCatalogSale(API::StorePlan& plan, const QList<const API::StorePlan*>& records) {
  for (const API::StorePlan* record : records) {
    // Can only take a plan off sale, never put it back. An off-sale record with the same time as
    // the plan, or with no time, is enough; only a provably older one is ignored.
    if (!record->sell && !isOlder(record->updated_at, plan.updated_at)) plan.sell = false;
  }
}

qint64 updatedAtOf(const API::SubscribePlan& record) { return record.updated_at.value_or(0); }

// The subscription record takes the plan off sale unless it is known to be older than the plan.
bool recordBlocksSale(const API::SubscribePlan& record, qint64 planUpdatedAt) {
  // A record that does not mention sell blocks nothing, and neither does one that says true. Only
  // an explicit false goes on to the comparison of times.
  if (!record.sell || *record.sell) return false;
  return !(record.updated_at && isOlder(*record.updated_at, planUpdatedAt));
}

// Lays the subscription's record over base. What is not assigned here, such as speed_limit, keeps
// the value of base, which is the listed plan or, for a plan not in the catalogue, a default one.
API::StorePlan planFromSubscription(API::StorePlan base, const API::SubscribePlan& record,
                                    qint64 updatedAt, bool blocked) {
  base.id = record.id;
  base.name = record.name;
  base.language = record.language;
  base.description = record.description;
  base.unit_price = record.unit_price;
  base.unit_time = record.unit_time;
  base.discount = record.discount;
  base.show = record.show;
  base.sell = record.sell.value_or(false) && !blocked;
  base.updated_at = updatedAt;
  // A value that does not fit 32 bits is skipped, leaving the one from base instead of a wrapped
  // number.
  if (record.replacement >= 0 && record.replacement <= std::numeric_limits<qint32>::max())
    base.replacement = static_cast<qint32>(record.replacement);
  base.traffic = record.traffic;
  base.device_limit = record.device_limit;
  base.reset_cycle = record.reset_cycle;
  base.renewal_reset = record.renewal_reset;
  return base;
}

}  // namespace

namespace StorePlans {

QList<int> planQuantities(const API::StorePlan& plan) {
  return StoreMoney::planQuantities(plan.discount);
}

// Money leaves in whole currency units: 1999 cents become 19.99, the divisor being 100.0 so that
// the cents survive. "quantities" and "price_options" are filled in one loop, so the same index in
// both means the same option.
QVariantMap planToVariantMap(const API::StorePlan& plan) {
  QVariantList quantities;
  QVariantList options;
  for (const StoreMoney::PriceOption& option :
       StoreMoney::priceOptions(plan.unit_price, plan.discount)) {
    quantities.append(option.quantity);
    options.append(QVariantMap{{QStringLiteral("quantity"), option.quantity},
                               {QStringLiteral("original_price"), option.originalCents / 100.0},
                               {QStringLiteral("total_price"), option.totalCents / 100.0}});
  }
  QVariantList tiers;
  tiers.reserve(plan.discount.size());
  for (const API::PlanDiscount& tier : plan.discount) {
    tiers.append(QVariantMap{{QStringLiteral("quantity"), tier.quantity},
                             {QStringLiteral("discount"), tier.discount}});
  }
  return QVariantMap{
      {QStringLiteral("id"), plan.id},
      {QStringLiteral("name"), plan.name},
      {QStringLiteral("description"), plan.description},
      {QStringLiteral("unit_price"), plan.unit_price / 100.0},
      {QStringLiteral("unit_time"), plan.unit_time},
      {QStringLiteral("show"), plan.show},
      {QStringLiteral("sell"), plan.sell},
      {QStringLiteral("quantities"), quantities},
      {QStringLiteral("price_options"), options},
      {QStringLiteral("discount"), tiers},
      {QStringLiteral("replacement"), plan.replacement / 100.0},
      {QStringLiteral("traffic"), qlonglong(plan.traffic)},
      {QStringLiteral("speed_limit"), plan.speed_limit},
      {QStringLiteral("device_limit"), plan.device_limit},
      {QStringLiteral("reset_cycle"), plan.reset_cycle},
      {QStringLiteral("renewal_reset"), plan.renewal_reset},
  };
}

bool isActivePaidSubscriptionAt(const API::UserSubscribeItem& item, qint64 nowMs) {
  return item.subscribe_id >= 1 && subscriptionTierOf(item) == kPaidTier && inStatusRange(item) &&
         unexpiredAt(item, nowMs);
}

QSet<int> activePaidPlanIds(const QList<API::UserSubscribeItem>& items, qint64 nowMs) {
  QSet<int> ids;
  for (const API::UserSubscribeItem& item : items) {
    if (isActivePaidSubscriptionAt(item, nowMs)) ids.insert(item.subscribe_id);
  }
  return ids;
}

// Works in passes: reduce the catalogue to one plan per id, choose one record per plan from the
// subscriptions, merge the two, then apply the sale rules once more. Catalogue plans keep their
// places; plans known only from a subscription follow in order of id.
std::vector<API::StorePlan> mergeListedPlans(const std::vector<API::StorePlan>& catalog,
                                             const QList<API::UserSubscribeItem>& subscriptions,
                                             qint64 nowMs, bool subscriptionsNewerThanCatalog) {
  std::vector<API::StorePlan> result;
  result.reserve(catalog.size());
  QHash<int, qsizetype> positions;
  // Every catalogue record of each id, by reference: the catalogue outlives the merge.
  QHash<int, QList<const API::StorePlan*>> catalogRecords;
  positions.reserve(qsizetype(catalog.size()));

  // Catalogue: first occurrence keeps the place, a newer duplicate its content.
  for (const API::StorePlan& plan : catalog) {
    if (plan.id < 1) continue;
    catalogRecords[plan.id].append(&plan);
    const auto found = positions.constFind(plan.id);
    if (found == positions.constEnd()) {
      positions.insert(plan.id, qsizetype(result.size()));
      result.push_back(plan);
    } else if (isNewer(plan.updated_at, result[size_t(*found)].updated_at)) {
      result[size_t(*found)] = plan;
    }
  }
  for (API::StorePlan& plan : result) applyCatalogSale(plan, catalogRecords.value(plan.id));

  // The plan records of the active paid subscriptions, best one per plan id.
  QHash<int, QList<API::SubscribePlan>> subscriptionRecords;
  QHash<int, API::SubscribePlan> best;
  QList<int> planIds;
  for (const API::UserSubscribeItem& item : subscriptions) {
    if (item.id < 1 || !isActivePaidSubscriptionAt(item, nowMs)) continue;
    // The record must describe the plan the subscription names, or its terms would be filed under
    // another plan's id.
    if (item.subscribe.id != item.subscribe_id) continue;
    const API::SubscribePlan& record = item.subscribe;
    subscriptionRecords[item.subscribe_id].append(record);
    const auto chosen = best.find(item.subscribe_id);
    if (chosen == best.end()) {
      best.insert(item.subscribe_id, record);
      planIds.append(item.subscribe_id);
      continue;
    }
    // Times decide only when both are set and differ. Otherwise a valid record replaces an invalid
    // one, and between equals the first stays. The presence test comes first because the times are
    // dereferenced after it.
    const bool timed = record.updated_at && chosen->updated_at &&
                       bothTimed(*record.updated_at, *chosen->updated_at);
    if (timed && isNewer(*record.updated_at, *chosen->updated_at)) {
      *chosen = record;
    } else if (timed && isOlder(*record.updated_at, *chosen->updated_at)) {
      continue;
    } else if (!chosen->valid && record.valid) {
      *chosen = record;
    }
  }
  // Fixes the order in which plans missing from the catalogue are appended, whatever order the
  // subscriptions came in.
  std::sort(planIds.begin(), planIds.end());

  for (const int planId : std::as_const(planIds)) {
    const API::SubscribePlan& record = best[planId];
    const qint64 stamp = updatedAtOf(record);
    const auto found = positions.constFind(planId);
    const bool listed = found != positions.constEnd();
    if (listed) {
      const API::StorePlan& current = result[size_t(*found)];
      // The flag settles only what the times leave open. With the flag true an older record still
      // loses, and with it false a newer one still wins.
      bool recordWins = subscriptionsNewerThanCatalog;
      if (isNewer(stamp, current.updated_at)) recordWins = true;
      if (isOlder(stamp, current.updated_at)) recordWins = false;
      if (!recordWins) continue;
    }
    // All records held for the plan are asked, not just the best one, so a duplicate that says
    // "not for sale" counts unless it is older.
    bool blocked = false;
    for (const API::SubscribePlan& other : subscriptionRecords.value(planId)) {
      if (recordBlocksSale(other, stamp)) blocked = true;
    }
    // This asks whether sell is present, not whether it is true: a record saying false still
    // supplies the terms and carries the false along. A record that is invalid or silent about
    // sell can only take a listed plan off sale.
    if (record.valid && record.sell) {
      if (listed) {
        result[size_t(*found)] =
            planFromSubscription(result[size_t(*found)], record, stamp, blocked);
      } else {
        positions.insert(planId, qsizetype(result.size()));
        result.push_back(planFromSubscription(API::StorePlan{}, record, stamp, blocked));
      }
    } else if (listed && blocked) {
      result[size_t(*found)].sell = false;
    }
  }

  // Duplicates of either source may still hold a newer "not for sale".
  for (API::StorePlan& plan : result) {
    // The plan may have taken over a subscription record's time in the merge, so duplicates are
    // compared again with the time it ended up with.
    const QList<const API::StorePlan*> records = catalogRecords.value(plan.id);
    if (records.size() > 1) applyCatalogSale(plan, records);
    const QList<API::SubscribePlan> held = subscriptionRecords.value(plan.id);
    if (held.size() > 1) {
      for (const API::SubscribePlan& record : held) {
        if (recordBlocksSale(record, plan.updated_at)) plan.sell = false;
      }
    }
  }
  return result;
}

// Prefers the first unexpired subscription to the plan and falls back on the first expired one.
// With 11 expired and 12 running the result is 12; with both expired it is 11; with no match it is
// 0.
qint64 renewalTarget(const QList<API::UserSubscribeItem>& items, int planId, qint64 nowMs) {
  qint64 target = 0;
  for (const API::UserSubscribeItem& item : items) {
    if (item.subscribe_id != planId || item.id < 1 || subscriptionTierOf(item) != kPaidTier ||
        !inStatusRange(item)) {
      continue;
    }
    if (unexpiredAt(item, nowMs)) return item.id;
    if (target == 0) target = item.id;
  }
  return target;
}

// Without an active paid plan the user may buy what is shown. With one, only the plans held are
// allowed, shown or not, so a hidden plan can still be renewed. A plan off sale is refused in both
// cases.
bool purchaseRuleAllows(const API::StorePlan& plan, const QSet<int>& activePaidIds) {
  if (plan.id < 1 || !plan.sell) return false;
  return activePaidIds.isEmpty() ? plan.show : activePaidIds.contains(plan.id);
}

bool supportsQuantity(const API::StorePlan& plan, int quantity) {
  if (quantity < 1) return false;
  // Tested against the priced options themselves, so a quantity for which no price can be given is
  // refused.
  const QList<StoreMoney::PriceOption> options =
      StoreMoney::priceOptions(plan.unit_price, plan.discount);
  return std::any_of(
      options.cbegin(), options.cend(),
      [quantity](const StoreMoney::PriceOption& o) { return o.quantity == quantity; });
}

// Tells how long to wait until the next active paid subscription runs out. At 1000 with expiries
// at 5000 and 3000 the result is 2000; 0 means that none has an end to wait for.
qint64 nextEligibilityCheckMs(const QList<API::UserSubscribeItem>& items, qint64 nowMs) {
  qint64 earliest = 0;
  for (const API::UserSubscribeItem& item : items) {
    if (item.expire_time < 1 || !isActivePaidSubscriptionAt(item, nowMs)) continue;
    const qint64 expiry = API::panelTimeToMs(item.expire_time);
    if (earliest == 0 || expiry < earliest) earliest = expiry;
  }
  if (earliest <= nowMs) return 0;
  // Capped at 2147483647 ms, about 24.8 days, to fit a 32-bit interval. A later expiry therefore
  // needs another call once that time has passed.
  return std::min<qint64>(earliest - nowMs, std::numeric_limits<qint32>::max());
}

// Drops what does not alter the terms, so a plan that was only renamed, redescribed or hidden
// still compares equal. Whatever stays in the map, including sell and traffic, counts as a change.
// The map is taken by value, so the caller's own keeps its entries.
QVariantMap priceSnapshot(QVariantMap planMap) {
  planMap.remove(QStringLiteral("name"));
  planMap.remove(QStringLiteral("description"));
  planMap.remove(QStringLiteral("show"));
  return planMap;
}

}  // namespace StorePlans
