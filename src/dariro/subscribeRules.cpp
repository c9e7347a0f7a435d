/*
 * Free functions that decide which of the panel's subscriptions are shown and in what order, and
 * that reduce stored or typed text to one canonical form. The choice rests on the expiry,
 * exhaustion and reset checks; the order rests on a presentation key followed by a chain of
 * tie-breaks. Time stamps pass through panelTimeMs before they are compared, so records in seconds
 * and in milliseconds can share a list. The parsers signal rejection with 0 or an empty string
 * rather than an error.
 */
#include "dariro/subscribeRules.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <algorithm>
#include <limits>

#include "logger/diagnostics.h"
#include "logger/logger.h"
#include "subscription/nodeTags.h"
#include "subscription/routeGroups.h"
#include "subscription/subscriptionContent.h"
#include "subscription/subscriptionPresentation.h"

namespace {

// Read as seconds this limit lies beyond the year 5000, while read as milliseconds it falls in
// 1973, so present-day stamps of either unit land on the right side of it.
constexpr qint64 kLargestSecondsValue = 99999999999LL;
constexpr qsizetype kLongestSelectionText = 1024;

qint64 expiryOrderValue(const API::UserSubscribeItem& item) {
  // No expiry sorts as the latest possible one.
  return item.expire_time > 0 ? panelTimeMs(item.expire_time) : std::numeric_limits<qint64>::max();
}

}  // namespace

// For example, 1700000000 becomes 1700000000000, and 1700000000000 is above the limit and stays as
// it is. The largest product is far below the qint64 maximum.
qint64 panelTimeMs(qint64 panelTime) {
  if (panelTime >= 1 && panelTime <= kLargestSecondsValue) return panelTime * 1000;
  return panelTime;
}

QString normalizedUserId(const QString& text) {
  const qint64 id = parsePositiveId(text);
  return id >= 1 ? QString::number(id) : QString();
}

// A number too large for qint64 clears ok just as letters do, so both give 0, which is therefore
// free to mean "no id".
qint64 parsePositiveId(const QString& text) {
  bool ok = false;
  const qint64 value = text.toLongLong(&ok, 10);
  return ok && value >= 1 ? value : 0;
}

// The boundary counts as expired: an item ending exactly at nowMs is over. A zero or negative
// expire_time means no expiry.
bool isSubscriptionExpiredAt(const API::UserSubscribeItem& item, qint64 nowMs) {
  return item.expire_time > 0 && panelTimeMs(item.expire_time) <= nowMs;
}

// With traffic 100, download 60 and upload 40 the test is 60 >= 60, so the item is exhausted; with
// upload 39 it is 60 >= 61, so it is not. Negative counters count as 0.
bool isSubscriptionExhausted(const API::UserSubscribeItem& item) {
  if (item.traffic <= 0) return false;
  // download + upload >= traffic, without overflowing on absurd counters from the panel.
  return std::max<qint64>(item.download, 0) >= item.traffic - std::max<qint64>(item.upload, 0);
}

bool canResetTraffic(const API::UserSubscribeItem& item) {
  return subscriptionTierOf(item) == 3 && item.subscribe.replacement > 0;
}

QList<API::UserSubscribeItem> chooseDisplayedSubscriptions(
    const QList<API::UserSubscribeItem>& items) {
  QList<API::UserSubscribeItem> displayable;
  QList<API::UserSubscribeItem> resetCandidates;
  for (const API::UserSubscribeItem& item : items) {
    const bool expired = isSubscriptionExpiredAt(item, QDateTime::currentMSecsSinceEpoch());
    const bool exhausted = isSubscriptionExhausted(item);
    // The cast turns a negative status into a huge number, so one comparison checks both ends of
    // the range: -1 becomes 4294967295 and fails.
    const bool statusOk = static_cast<quint32>(item.status) <= 2;
    if (!item.token.isEmpty() && statusOk && !exhausted && !expired) {
      displayable.append(item);
    } else if (!expired && exhausted && canResetTraffic(item)) {
      // Neither token nor status is checked on this path; an exhausted, unexpired item needs only
      // to be resettable.
      resetCandidates.append(item);
    }
  }
  // The two lists are never mixed: one displayable item is enough to leave out the reset
  // candidates.
  return displayable.isEmpty() ? resetCandidates : displayable;
}

bool subscriptionDisplayLess(const API::UserSubscribeItem& a, int orderKeyA,
                             const API::UserSubscribeItem& b, int orderKeyB) {
  if (orderKeyA != orderKeyB) return orderKeyA < orderKeyB;
  const qint64 expiryA = expiryOrderValue(a);
  const qint64 expiryB = expiryOrderValue(b);
  if (expiryA != expiryB) return expiryA > expiryB;
  // Each yes/no tie-break decides only when the two sides differ. Returning early when both match
  // would make a and b each come before the other, which std::stable_sort does not allow.
  if ((a.status == 1) != (b.status == 1)) return a.status == 1;
  if ((a.order_id > 0) != (b.order_id > 0)) return a.order_id > 0;
  const qint64 createdA = panelTimeMs(a.created_at);
  const qint64 createdB = panelTimeMs(b.created_at);
  if (createdA != createdB) return createdA > createdB;
  return a.id > b.id;
}

void sortSubscriptionsForDisplay(QList<API::UserSubscribeItem>& items) {
  const SubscriptionPresentation& presentation = *SubscriptionPresentation::instance();
  // The order key is computed once per item and carried beside it, instead of again in each
  // comparison.
  QList<std::pair<int, API::UserSubscribeItem>> keyed;
  keyed.reserve(items.size());
  for (const API::UserSubscribeItem& item : items)
    keyed.append({subscriptionOrderKey(presentation, item), item});
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return subscriptionDisplayLess(a.second, a.first, b.second, b.first);
  });
  for (qsizetype i = 0; i < keyed.size(); ++i) items[i] = keyed[i].second;
}

// After folding, "SVIP", "SVIP Gold" and "svip-1" match, while "svip2" and "svipper" do not.
bool isSvipPlanName(const QString& name) {
  const QString folded = name.trimmed().toCaseFolded();
  if (!folded.startsWith(u"svip")) return false;
  if (folded.size() == 4) return true;
  char32_t fifth = folded.at(4).unicode();
  // A Han character outside the basic plane takes two UTF-16 units; its script can be told only
  // once both halves are joined.
  if (folded.at(4).isHighSurrogate() && folded.size() > 5 && folded.at(5).isLowSurrogate())
    fifth = QChar::surrogateToUcs4(folded.at(4), folded.at(5));
  return QChar::isSpace(fifth) || QChar::isPunct(fifth) ||
         QChar::script(fifth) == QChar::Script_Han;
}

QString parseRememberedSelection(const QString& text) {
  const QLatin1StringView autoValue(SelectionKeys::kAutoValue);
  if (text == autoValue) return autoValue;
  const QLatin1StringView clusterPrefix(SelectionKeys::kClusterPrefix);
  // Text without the cluster prefix is taken as a tag and mapped to its group's key, while
  // prefixed text that passes the checks below comes back unchanged.
  const QString rest =
      text.startsWith(clusterPrefix) ? text.mid(clusterPrefix.size()) : routeGroupKeyForTag(text);
  const QString name = routeGroupNameOfKey(rest);
  if (rest.isEmpty() || name.isEmpty() || name.contains(u"://") || name.contains(u'\n') ||
      text.size() > kLongestSelectionText) {
    return QString();
  }
  return clusterPrefix + rest;
}

QString sha256Hex(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QVariantList sortRouteGroups(QVariantList groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const QVariant& a, const QVariant& b) {
    return compareRouteGroups(a.toMap(), b.toMap());
  });
  return groups;
}

// The details object is a copy, so the caller's stays as it was; entries in it named generation or
// background are overwritten.
void logSubscriptionRefresh(int generation, bool background, const QString& event,
                            const QString& reason, QJsonObject details) {
  details.insert(QStringLiteral("generation"), generation);
  details.insert(QStringLiteral("background"), background);
  if (!reason.isEmpty()) details.insert(QStringLiteral("reason"), reason);
  Logger() << diagnosticLine(u"Subscribe", u"RefreshDiagnostic", event, details);
}

QString subscriptionContentUrl(const API::UserSubscribeItem& item) {
  if (item.token.isEmpty()) return QString();
  return subscriptionConfigUrl(QLatin1StringView(kSubscriptionContentPath), item.token).toString();
}
