// SubscribeHandler: the routes a subscription offers, the remembered choice per subscription and
// the route picked for a connection.

#include <QSettings>

#include "app/appSettings.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "dariro/subscribeRules.h"
#include "subscription/nodeTags.h"
#include "subscription/routeGroups.h"
#include "subscription/subscription.h"
#include "subscription/subscriptionPresentation.h"
#include "subscription/tagListMemo.h"
#include "utils/backgroundWork.h"

namespace {
using Item = API::UserSubscribeItem;
}  // namespace

// ---- Remembered selections --------------------------------------------------------------------

QString SubscribeHandler::selectionSettingsKey(const QString& url) const {
  // An empty key means there is no place on disk for a choice now: nobody is signed in, this
  // handler's session generation is behind the auth handler's, or the user id is not known yet.
  // storeRememberedSelection and rememberedSelection then turn to the deferred map.
  AuthHandler* auth = AuthHandler::instance();
  if (auth->token().isEmpty() || m_sessionGeneration != auth->sessionGeneration() ||
      m_userId.isEmpty())
    return QString();
  const qint64 id = knownSubscriptionIdForUrl(url);
  // An id below 1 stands for an unknown subscription. The auth handler's id must also still equal
  // m_userId, or one user's choice would be filed under another's key.
  if (id < 1 || normalizedUserId(auth->userId()) != m_userId) return QString();
  // User "42" and subscription 7 give the prefix followed by "42/7". The URL stays out of the key,
  // so a new token finds the same choice.
  return QLatin1StringView(SelectionKeys::kSelectionsPrefix) + m_userId + u'/' +
         QString::number(id);
}

// True only while the session is current and neither this handler nor the auth handler has a user
// id. It excludes a non-empty selectionSettingsKey, which needs m_userId, so a choice goes either
// to the settings or to the deferred map.
bool SubscribeHandler::canDeferSelection() const {
  AuthHandler* auth = AuthHandler::instance();
  return !auth->token().isEmpty() && m_sessionGeneration == auth->sessionGeneration() &&
         m_userId.isEmpty() && normalizedUserId(auth->userId()).isEmpty();
}

void SubscribeHandler::storeRememberedSelection(const QString& url, const QString& value) {
  const QString key = selectionSettingsKey(url);
  // The inner block ends the QSettings object, after its sync, before the signal goes out: a
  // listener that reads the choice back through its own settings object finds the new value.
  if (!key.isEmpty()) {
    {
      QSettings settings = appSettingsForWriting();
      settings.setValue(key, value);
      settings.sync();
    }
    // Raised before the signal, since a binding on rememberedSelectionRevision reads the number
    // again as soon as it is notified.
    ++m_rememberedSelectionRevision;
    emit rememberedSelectionChanged();
    return;
  }
  // Without a key the choice waits in memory under its panel id. Ids below 1 are refused, because
  // all unknown subscriptions would share one entry. When deferring is not possible either,
  // nothing is stored and no signal is sent.
  const qint64 id = knownSubscriptionIdForUrl(url);
  if (canDeferSelection() && id >= 1) {
    m_deferredSelections[id] = value;
    ++m_rememberedSelectionRevision;
    emit rememberedSelectionChanged();
  }
}

void SubscribeHandler::rememberAutoSelection(const QString& url) {
  storeRememberedSelection(url, QLatin1StringView(SelectionKeys::kAutoValue));
}

// Stores the route group of the tag, not the tag itself, so a later connection may take another
// node of that group. A free plan stores nothing here.
void SubscribeHandler::rememberClusterSelection(const QString& url, const QString& tag) {
  if (tierForSubscriptionUrl(url) == u"free") return;
  // The tier filter works on lists, so a single tag is tested as a list of one: it comes back only
  // when the plan may use it.
  if (!tierEligibleTags(url, QStringList{tag}).contains(tag)) return;
  const QString key = routeGroupKeyForTag(tag);
  // A tag without a group would otherwise be stored as the bare prefix, which names no route.
  if (key.isEmpty()) return;
  storeRememberedSelection(url, QLatin1StringView(SelectionKeys::kClusterPrefix) + key);
}

// Reads from the place storeRememberedSelection would write to now. An unknown id looks up an
// entry that method does not create, so the answer is empty, the same as no choice made.
QString SubscribeHandler::rememberedSelection(const QString& url) const {
  const QString key = selectionSettingsKey(url);
  if (!key.isEmpty()) {
    QSettings settings = appSettings();
    return settings.value(key).toString();
  }
  if (canDeferSelection()) return m_deferredSelections.value(knownSubscriptionIdForUrl(url));
  return QString();
}

// A plan without an automatic pool is never shown "automatic": it connects on its first route
// (defaultRouteForSubscription), so that is the route it shows.
bool SubscribeHandler::rememberedAutoForSubscription(const QString& subscriptionUrl) const {
  // A free plan counts as automatic whatever was stored for it, as defaultRouteForSubscription
  // ignores the stored value for it too.
  if (tierForSubscriptionUrl(subscriptionUrl) == u"free") return true;
  const QString value = rememberedSelection(subscriptionUrl);
  // An empty value and the automatic value mean the same here; a stored route of either form ends
  // the question.
  if (!value.isEmpty() && value != QLatin1StringView(SelectionKeys::kAutoValue)) return false;
  return firstRouteWithoutAutomaticPool(
             subscriptionUrl, SubscriptionHandler::instance()->outboundsFor(subscriptionUrl).tags)
      .isEmpty();
}

// Turns the stored value into the route key to show. An empty result means that no single route
// stands for the plan, as with an automatic pool in use.
QString SubscribeHandler::rememberedClusterForSubscription(const QString& subscriptionUrl) const {
  if (tierForSubscriptionUrl(subscriptionUrl) == u"free") return QString();
  const QStringList tags = SubscriptionHandler::instance()->outboundsFor(subscriptionUrl).tags;
  const QString value = rememberedSelection(subscriptionUrl);
  const QLatin1StringView prefix(SelectionKeys::kClusterPrefix);
  if (value.isEmpty() || value == QLatin1StringView(SelectionKeys::kAutoValue)) {
    // Nothing to resolve.
  } else if (value.startsWith(prefix)) {
    // "[[cluster]]x" leaves the key "x". It counts only while the plan still has an eligible tag
    // in that group; otherwise control drops to the last line.
    const QString key = value.mid(prefix.size());
    if (!TagListMemo::inRouteGroup(tierEligibleTags(subscriptionUrl, tags), key).isEmpty())
      return key;
  } else if (tierEligibleTags(subscriptionUrl, QStringList{value}).contains(value)) {
    // A value without the prefix is a plain node tag; it is shown as the group it belongs to.
    return routeGroupKeyForTag(value);
  }
  // Reached with no choice, with the automatic one and with a choice the plan no longer offers.
  // defaultRouteForSubscription falls back the same way, so the route shown and the route
  // connected agree.
  return firstRouteWithoutAutomaticPool(subscriptionUrl, tags);
}

// ---- Route choice -----------------------------------------------------------------------------

bool SubscribeHandler::svipForUrl(const QString& url) const {
  // A recorded flag decides even when it is false. Only a URL without a record is looked up in the
  // published list, where tier 3 and the plan name must both say so.
  const auto it = m_svipByUrl.constFind(url);
  if (it != m_svipByUrl.cend()) return it.value();
  for (const Item& item : m_subscriptions)
    if (subscriptionContentUrl(item) == url)
      return subscriptionTierOf(item) == 3 && isSvipPlanName(item.subscribe.name);
  return false;
}

// Translates the tier text into the mode of routeChoiceOf: "free" takes free nodes, "vip" and
// "vip_trial" take paid ones, and an unknown tier or an empty URL gets no choice at all.
QStringList SubscribeHandler::routeChoiceForSubscription(const QString& url,
                                                         const QStringList& tags) const {
  if (url.isEmpty()) return QStringList();
  const QString tier = tierForSubscriptionUrl(url);
  const bool freeMode = tier == u"free";
  bool svip = false;
  if (tier == u"vip") {
    // Asked for "vip" alone. A trial keeps false, so nodes marked SVIP stay out of its automatic
    // pool.
    svip = svipForUrl(url);
  } else if (!freeMode && tier != u"vip_trial") {
    return QStringList();
  }
  // A choice draws on its tier's tags only, so it is asked of that list: the one a fetch worked
  // it out for, whatever list the caller holds.
  return keptRouteChoiceOf(tierTagsOf(tags, freeMode ? 1 : 3), freeMode, svip);
}

QStringList SubscribeHandler::tierTagsOf(const QStringList& tags, int tier, quint64 epoch) {
  // Tiers 2 and 3 are kept under the same kind, so whichever is asked first fills the result for
  // both. filterTagsByTier must therefore treat them alike; if they ever differ, they need kinds
  // of their own.
  if (tier < 1 || tier > 3) return QStringList();
  return TagListMemo::list(
      tags, tier == 1 ? TagListMemo::Kind::FreeTags : TagListMemo::Kind::PaidTags,
      [tier](const QStringList& all) { return filterTagsByTier(all, tier); }, epoch);
}

QStringList SubscribeHandler::keptRouteChoiceOf(const QStringList& tags, bool freeMode, bool svip,
                                                quint64 epoch) {
  // The same tags give a different choice in each mode, so each mode has its own kind. The kind
  // and the flags captured below must match, or one mode would be served another's kept list. In
  // free mode svip has no effect.
  const TagListMemo::Kind kind = freeMode ? TagListMemo::Kind::FreeChoice
                                 : svip   ? TagListMemo::Kind::SvipChoice
                                          : TagListMemo::Kind::PaidChoice;
  return TagListMemo::list(
      tags, kind,
      [freeMode, svip](const QStringList& eligible) {
        return routeChoiceOf(eligible, freeMode, svip);
      },
      epoch);
}

QVariantList SubscribeHandler::routeGroupsOf(const QStringList& tags, bool locked,
                                             quint64 epoch) {
  // The builder makes the same sorted groups either way; `locked` goes to the memo alone.
  return TagListMemo::routeGroups(
      tags, locked,
      [](const QStringList& shown) { return sortRouteGroups(buildRouteGroupList(shown)); },
      epoch);
}

void SubscribeHandler::prepareSelection(const QStringList& tags) {
  prepareSelectionUnder(tags, 0);
}

// Fills the memo by calling the same helpers, with the same lists and flags, as the later readers
// do. A helper that gains a new argument or kind must be prepared here too, or its first reader
// does the work itself.
void SubscribeHandler::prepareSelectionUnder(const QStringList& tags, quint64 epoch) {
  if (tags.isEmpty()) return;
  // The card's route count, and the cluster filter of the core's tags against this list.
  TagListMemo::routeGroupCount(
      tags, [](const QStringList& all) { return buildRouteGroupList(all); }, epoch);
  TagListMemo::prepareIndex(tags, epoch);
  // Tier 3 stands for tier 2 as well, since both read the paid list.
  for (const int tier : {1, 3}) {
    if (backgroundStopRequested()) return;
    const QStringList eligible = tierTagsOf(tags, tier, epoch);
    if (eligible.isEmpty()) continue;
    prepareTierList(eligible, tier, true, epoch);
    if (backgroundStopRequested()) return;
    // While connected the window asks with the core's tags (this list, as the service holds it):
    // the cluster filter of the subscription's tags against them, and its tier's part of that.
    const QStringList shown =
        tierTagsOf(TagListMemo::filterByRouteGroups(tags, eligible, epoch), tier, epoch);
    // When the filter hands back the very data of `eligible`, everything is already prepared. A
    // list of its own gets the smaller preparation, without the selector array and the locked
    // groups.
    if (!shown.isEmpty() && !shown.isSharedWith(eligible)) prepareTierList(shown, tier, false, epoch);
  }
}

void SubscribeHandler::prepareTierList(const QStringList& tags, int tier, bool selection,
                                       quint64 epoch) {
  const bool freeMode = tier == 1;
  // Each a pass over the list: a background job asked to stop ends between two.
  keptRouteChoiceOf(tags, freeMode, false, epoch);
  // The tags do not tell whether a plan is SVIP, so a paid list gets both paid choices. A free
  // list needs no groups, because a free plan is shown the paid list's groups.
  if (!freeMode) {
    if (backgroundStopRequested()) return;
    keptRouteChoiceOf(tags, false, true, epoch);
    if (backgroundStopRequested()) return;
    routeGroupsOf(tags, false, epoch);
    // The free plan sees the paid groups locked.
    if (selection && !backgroundStopRequested()) routeGroupsOf(tags, true, epoch);
  }
  if (backgroundStopRequested()) return;
  // The selector's outbounds.
  if (selection) TagListMemo::array(tags, epoch);
  if (backgroundStopRequested()) return;
  TagListMemo::prepareIndex(tags, epoch);
}

// Returns one bucket whole and never mixes them: SVIP when allowed, else VIP, else unmarked nodes.
// With one node of each, svip gives the SVIP node and a plain paid plan the VIP node. Nodes with
// other words enter no bucket, so a paid list of only those has an empty choice, the case
// firstRouteWithoutAutomaticPool handles.
QStringList SubscribeHandler::routeChoiceOf(const QStringList& tags, bool freeMode, bool svip) {
  QStringList freeBucket, svipBucket, vipBucket, standardBucket;
  QSet<QString> taken;
  // A background job asked to stop leaves freeing these to an undivided step.
  const FreeUndividedIfStopped freeIfStopped(freeBucket, svipBucket, vipBucket, standardBucket,
                                             taken);
  taken.reserve(tags.size());
  PassStop stop;
  for (const QString& tag : tags) {
    // A background job asked to stop ends here; what it leaves is not kept.
    if (stop.requested()) return {};
    // A repeated tag is taken once, so it gets no double weight in a random pick; the first place
    // in the list is kept.
    if (taken.contains(tag)) continue;
    const NodeTagParts parsed = nodeTagParts(tag);
    if (parsed.cluster.isEmpty() || !hasNoControlCharacters(tag)) continue;
    taken.insert(tag);
    // A free node ends here in both modes, so a paid plan's automatic pool holds none.
    if (parsed.free) {
      if (freeMode) freeBucket.append(tag);
      continue;
    }
    if (freeMode) continue;
    if (parsed.words.isEmpty()) {
      standardBucket.append(tag);
    } else if (parsed.words.compare(u"VIP", Qt::CaseInsensitive) == 0) {
      vipBucket.append(tag);
    } else if (svip && parsed.words.toString().toCaseFolded() == u"svip") {
      svipBucket.append(tag);
    }
  }
  if (backgroundStopRequested()) return {};
  if (freeMode) return freeBucket;
  if (!svipBucket.isEmpty()) return svipBucket;
  if (!vipBucket.isEmpty()) return vipBucket;
  return standardBucket;
}

QStringList SubscribeHandler::availableRouteChoiceForSubscription(
    const QString& url, const QStringList& available) const {
  // The URL may carry an older token. Its panel id leads to the subscription's present URL, whose
  // outbounds are preferred, then those of the URL as given.
  const qint64 id = knownSubscriptionIdForUrl(url);
  const QString current = id >= 1 ? subscriptionUrlForIdString(QString::number(id)) : QString();
  SubscriptionHandler* outbounds = SubscriptionHandler::instance();
  QString source;
  if (!current.isEmpty() && outbounds->subscriptionNames().contains(current))
    source = current;
  else if (outbounds->subscriptionNames().contains(url))
    source = url;
  const QStringList tags =
      source.isEmpty()
          ? available
          : TagListMemo::filterByRouteGroups(outbounds->outboundsFor(source).tags, available);
  // With outbounds under neither URL, the available tags come here without the group filter; the
  // tier filter inside this call still applies to them.
  return routeChoiceForSubscription(current.isEmpty() ? url : current, tags);
}

QString SubscribeHandler::defaultRouteForSubscription(const QString& url, const QStringList& tags,
                                                      bool* automatic) const {
  bool dummy = false;
  bool& isAutomatic = automatic ? *automatic : dummy;
  // Set before the first return, so a caller reads false, not its own old value, when no tag is
  // eligible.
  isAutomatic = false;
  const QStringList eligible = tierEligibleTags(url, tags);
  const QStringList choice = routeChoiceForSubscription(url, tags);
  if (eligible.isEmpty()) return QString();
  // An automatic pick; without an automatic pool, a node of the plan's first route instead.
  const auto automaticPick = [&]() {
    // An empty pool does not yet mean failure: a node of the first route is picked and `automatic`
    // stays false, since a fixed route is in use.
    if (choice.isEmpty()) {
      const QString first = firstRouteWithoutAutomaticPool(url, tags);
      if (!first.isEmpty()) return pickRandomTag(TagListMemo::inRouteGroup(eligible, first, true));
    }
    isAutomatic = true;
    return pickRandomTag(choice);
  };
  const QString remembered = rememberedSelection(url);
  const QLatin1StringView prefix(SelectionKeys::kClusterPrefix);
  if (tierForSubscriptionUrl(url) == u"free" || remembered.isEmpty() ||
      remembered == QLatin1StringView(SelectionKeys::kAutoValue)) {
    return automaticPick();
  }
  if (remembered.startsWith(prefix)) {
    const QStringList group =
        TagListMemo::inRouteGroup(eligible, remembered.mid(prefix.size()), true);
    // A remembered group that lost its eligible nodes falls back to the automatic pick instead of
    // leaving the plan without a route.
    if (!group.isEmpty()) return pickRandomTag(group);
    return automaticPick();
  }
  // A value without the prefix names one node, which is returned as it is, with no random pick,
  // while the plan may still use it.
  if (eligible.contains(remembered)) return remembered;
  return automaticPick();
}

namespace {
// The place of a route group's tab in the route picker: the presentation's order of the group,
// else VIP 20, standard last and any other group 1000000 (the picker's own rule).
qint64 pickerGroupOrder(const QString& section) {
  const QVariantMap presentation = SubscriptionPresentation::instance()->group(section, QString());
  const auto order = presentation.constFind(QStringLiteral("order"));
  // An order from the presentation wins over the fixed ones below, also for "vip" and "standard".
  // A value that is not a number reads as 0 and so sorts before 20.
  if (order != presentation.cend()) return order->toLongLong();
  if (section == u"vip") return 20;
  if (section == u"standard") return 2147483647;
  return 1000000;
}
}  // namespace

QString SubscribeHandler::firstRouteWithoutAutomaticPool(const QString& url,
                                                         const QStringList& tags) const {
  const QString tier = tierForSubscriptionUrl(url);
  if (tier != u"vip" && tier != u"vip_trial") return QString();
  // A plan with a pool goes automatic, so it has no first route to name. This call must not lead
  // back to defaultRouteForSubscription, which relies on this method.
  if (!routeChoiceForSubscription(url, tags).isEmpty()) return QString();
  const QStringList eligible = tierEligibleTags(url, tags);
  if (eligible.isEmpty()) return QString();
  // The picker's list of these routes (what getNodes gives): its tabs go by group order, ties in
  // list order, and a tab's first row is the first entry of its group.
  QString first;
  qint64 firstOrder = 0;
  // Keeps the order of each section, so the presentation is asked once per section and not once
  // per group.
  QHash<QString, qint64> orders;
  for (const QVariant& entry : routeGroupsOf(eligible, false)) {
    const QVariantMap group = entry.toMap();
    const QString section = group.value(QStringLiteral("section")).toString();
    auto order = orders.constFind(section);
    if (order == orders.cend()) order = orders.insert(section, pickerGroupOrder(section));
    // The strict comparison keeps the earlier entry on a tie. With standard, vip A and vip B and
    // the default orders, standard is taken first, A replaces it with 20 against 2147483647, and
    // B, also 20, does not replace A.
    if (first.isEmpty() || *order < firstOrder) {
      first = group.value(QStringLiteral("name")).toString();
      firstOrder = *order;
    }
  }
  return first;
}

QVariantList SubscribeHandler::getNodes(int subscriptionIndex) const {
  const QString url = subscriptionUrlAt(subscriptionIndex);
  // Also the range check for the at() below: subscriptionUrlAt is empty for an index outside the
  // list.
  if (url.isEmpty()) return QVariantList();
  const QStringList tags = SubscriptionHandler::instance()->outboundsFor(url).tags;
  const int tier = subscriptionTierOf(m_subscriptions.at(subscriptionIndex));
  // A free plan is shown the paid groups, locked.
  return routeGroupsOf(tierTagsOf(tags, tier == 1 ? 3 : tier), tier == 1);
}

QVariantList SubscribeHandler::getNodesForAvailableTags(int subscriptionIndex,
                                                        const QStringList& availableTags) const {
  const QString url = subscriptionUrlAt(subscriptionIndex);
  if (url.isEmpty()) return QVariantList();
  const int tier = subscriptionTierOf(m_subscriptions.at(subscriptionIndex));
  // A free plan's groups are locked, so what is available now does not change them.
  if (tier == 1) return getNodes(subscriptionIndex);
  const QStringList tags = SubscriptionHandler::instance()->outboundsFor(url).tags;
  return routeGroupsOf(tierTagsOf(TagListMemo::filterByRouteGroups(tags, availableTags), tier),
                       false);
}

QString SubscribeHandler::clusterForTag(int subscriptionIndex, const QString& tag) const {
  const QString url = subscriptionUrlAt(subscriptionIndex);
  if (tag.isEmpty() || url.isEmpty()) return QString();
  // The tag must be one of this subscription's own outbounds and also pass its tier; a tag from
  // another subscription gives an empty answer.
  if (!SubscriptionHandler::instance()->outboundsFor(url).tags.contains(tag)) return QString();
  if (!tierEligibleTags(url, QStringList{tag}).contains(tag)) return QString();
  return routeGroupKeyForTag(tag);
}

namespace {
// The URL of a published item that may carry traffic now, else empty.
QString usableUrlAt(const SubscribeHandler& handler, int index) {
  // The range check must come before at(). The random picks and hasAvailableRouteForSubscription
  // start from this method, so a plan not usable now yields no route there, while getNodes still
  // lists its groups.
  if (index < 0 || index >= handler.subscriptionCount()) return QString();
  if (!isSubscriptionUsableNow(handler.subscriptions().at(index))) return QString();
  return handler.subscriptionUrlAt(index);
}
}  // namespace

QString SubscribeHandler::randomTagForCluster(int subscriptionIndex, const QString& cluster) const {
  const QString url = usableUrlAt(*this, subscriptionIndex);
  // A free plan cannot pick by route; its nodes come through randomTagForSubscription.
  if (url.isEmpty() || tierForSubscriptionUrl(url) == u"free") return QString();
  const QStringList tags = SubscriptionHandler::instance()->outboundsFor(url).tags;
  return pickRandomTag(TagListMemo::inRouteGroup(tierEligibleTags(url, tags), cluster, true));
}

QString SubscribeHandler::randomAvailableTagForCluster(int subscriptionIndex,
                                                       const QString& cluster,
                                                       const QStringList& availableTags) const {
  const QString url = usableUrlAt(*this, subscriptionIndex);
  if (url.isEmpty() || tierForSubscriptionUrl(url) == u"free") return QString();
  // Narrowed to the route groups of the available tags first, then to the tier and the asked
  // group; each step may leave nothing.
  const QStringList tags = TagListMemo::filterByRouteGroups(
      SubscriptionHandler::instance()->outboundsFor(url).tags, availableTags);
  return pickRandomTag(TagListMemo::inRouteGroup(tierEligibleTags(url, tags), cluster, true));
}

QString SubscribeHandler::randomTagForSubscription(int subscriptionIndex) const {
  const QString url = usableUrlAt(*this, subscriptionIndex);
  if (url.isEmpty()) return QString();
  // Draws on the automatic pool alone: neither the remembered choice nor the first-route fallback
  // of defaultRouteForSubscription is looked at.
  return pickRandomTag(
      routeChoiceForSubscription(url, SubscriptionHandler::instance()->outboundsFor(url).tags));
}

QString SubscribeHandler::randomAvailableTagForSubscription(
    int subscriptionIndex, const QStringList& availableTags) const {
  const QString url = usableUrlAt(*this, subscriptionIndex);
  if (url.isEmpty()) return QString();
  return pickRandomTag(availableRouteChoiceForSubscription(url, availableTags));
}

bool SubscribeHandler::hasAvailableRouteForSubscription(int subscriptionIndex) const {
  const QString url = usableUrlAt(*this, subscriptionIndex);
  if (url.isEmpty()) return false;
  // Runs the real pick and drops the tag, so the answer follows the same fallbacks as a
  // connection. A plan with an empty pool but a first route thus counts as having a route.
  return !defaultRouteForSubscription(url, SubscriptionHandler::instance()->outboundsFor(url).tags)
              .isEmpty();
}
