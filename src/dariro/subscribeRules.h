#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantList>

#include "dariro/apiRecords.h"

// Stateless rules of SubscribeHandler: panel times, the displayed-subscription choice and order,
// SVIP plan names, remembered-selection values and the refresh diagnostic line.

// Settings keys of the remembered route selections.
namespace SelectionKeys {
inline constexpr char kSelectionsPrefix[] = "Service/Selections/";
inline constexpr char kMigrationGroup[] = "Service/SelectionMigration";
inline constexpr char kLastSelectionGroup[] = "Service/LastSelection";
inline constexpr char kSubscriptionTier[] = "Service/SubscriptionTier";
inline constexpr char kAutoValue[] = "[[auto]]";
inline constexpr char kClusterPrefix[] = "[[cluster]]";
}  // namespace SelectionKeys

// t * 1000 for 1 <= t <= 99999999999 (seconds), otherwise t unchanged (milliseconds, 0, negative).
qint64 panelTimeMs(qint64 panelTime);
// The decimal text of a base-10 user id >= 1 ("007" gives "7"), else empty.
QString normalizedUserId(const QString& text);
// A base-10 id >= 1, else 0.
qint64 parsePositiveId(const QString& text);

// The content URL that names a subscription ("/api/subscribe?token=…"), empty without a token.
QString subscriptionContentUrl(const API::UserSubscribeItem& item);

bool isSubscriptionExpiredAt(const API::UserSubscribeItem& item, qint64 nowMs);
bool isSubscriptionExhausted(const API::UserSubscribeItem& item);
// Paid tier and a traffic-reset price above 0.
bool canResetTraffic(const API::UserSubscribeItem& item);

// The displayable items (token, status 0-2, traffic and time left), else the reset candidates.
QList<API::UserSubscribeItem> chooseDisplayedSubscriptions(
    const QList<API::UserSubscribeItem>& items);
// The publication order: given both order keys, true when a comes before b.
bool subscriptionDisplayLess(const API::UserSubscribeItem& a, int orderKeyA,
                             const API::UserSubscribeItem& b, int orderKeyB);
// Stable sort of the list by the presentation order key and the tie-breaks.
void sortSubscriptionsForDisplay(QList<API::UserSubscribeItem>& items);

// "svip", or "svip" followed by white space, punctuation or a Han character (after trim and fold).
bool isSvipPlanName(const QString& name);

// Any stored selection text to "[[auto]]", "[[cluster]]" + key, or empty.
QString parseRememberedSelection(const QString& text);
// 64 lower-case hex digits of SHA-256 over the UTF-8 text.
QString sha256Hex(const QString& text);

// Stable sort of route-group maps by compareRouteGroups.
QVariantList sortRouteGroups(QVariantList groups);

// One "[Subscribe][RefreshDiagnostic]: " line with event, generation, background and reason.
void logSubscriptionRefresh(int generation, bool background, const QString& event,
                            const QString& reason, QJsonObject details);
