#pragma once

#include <QString>
#include <QStringList>

namespace API {
struct UserSubscribeItem;
}

// The vocabulary the subscription code, the service and the store agree on: subscription tiers,
// the node-tag grammar and route-group keys. Stateless free functions that never fail.

// 1 free plan, 2 trial/gift/registration bonus, 3 paid plan.
int subscriptionTierOf(const API::UserSubscribeItem& item);
int subscriptionTierFor(bool isTryOut, const QString& planName);
// "free", "vip_trial", "vip", or empty for any other number.
QString subscriptionTierWord(int tier);

struct NodeTag {
  QString cluster;
  QString routeTier;
  QString routeLabel;
  QString routeLabelKey;
};

struct RouteGroupKey {
  QString name;
  QString tier;
  bool anyTier = false;
  bool valid = false;
};

namespace RouteGroupMarkers {
inline constexpr char kVersionedPrefix[] = "[[route-group:v1]]";
inline constexpr char kKeyPrefix[] = "[[route-group:";
inline constexpr char kVipSuffix[] = "::vip";
inline constexpr char kStandardSuffix[] = "::standard";
inline constexpr char kGroupTierPrefix[] = "group:";
}  // namespace RouteGroupMarkers

NodeTag parseNodeTag(const QString& tag);
// What parseNodeTag reads of a tag, as views into it: the cluster (empty: not a node tag),
// whether it is a free route, and the route words (without a trailing number; empty: standard).
// For scans over every tag of a subscription, which need no labels.
struct NodeTagParts {
  QStringView cluster;
  bool free = false;
  QStringView words;
};
NodeTagParts nodeTagParts(QStringView tag);
bool isVipTag(const QString& tag);
bool hasNoControlCharacters(const QString& text);
QString buildRouteGroupKey(const QString& name, const QString& routeTier);
RouteGroupKey parseRouteGroupKey(const QString& key);
QString routeGroupKeyForTag(const QString& tag);
QString routeGroupNameOfKey(const QString& key);
QStringList filterTagsByTier(const QStringList& tags, int tier);
QStringList filterTagsByRouteGroups(const QStringList& sourceTags, const QStringList& candidates);
QStringList tagsInRouteGroup(const QStringList& tags, const QString& key);
QString pickRandomTag(const QStringList& items);
QString pickPreferredRandomTag(const QStringList& tags);
// Uniform draw in [0, size) from the process-wide, system-seeded generator, without modulo bias.
qsizetype boundedRandomIndex(qsizetype size);
