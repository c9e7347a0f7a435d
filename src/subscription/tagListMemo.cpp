#include "subscription/tagListMemo.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "subscription/nodeTags.h"
#include "utils/backgroundWork.h"

namespace TagListMemo {
namespace {

// Enough for the lists of a few subscriptions and what their filters give; publication lets go
// of an earlier refresh's lists long before this.
constexpr qsizetype kEntryLimit = 64;
// Candidate lists whose cluster filter is kept per list (the service's tags, the core's).
constexpr qsizetype kFilterLimit = 4;
// Copies of a kept list met since (each read of a list property from QML gives a new one).
constexpr qsizetype kAliasLimit = 4;

// A list's tags by route group: each group's tags in list order, and those of them a pick
// prefers (the VIP ones); the set of the list's route-group keys.
struct GroupIndex {
  QSet<QString> keys;
  QHash<QString, QStringList> members;
  QHash<QString, QStringList> preferred;
};

struct Entry {
  QStringList tags;  // kept, so its identity stays its own
  QList<QStringList> aliases;  // equal lists found by content, kept for the same reason
  QStringList root;  // the subscription's list it was worked out of (itself for such a list)
  QHash<int, QStringList> lists;
  std::optional<QJsonArray> array;
  std::optional<QVariantList> groups;
  std::optional<QVariantList> lockedGroups;
  int groupCount = -1;
  std::shared_ptr<const GroupIndex> index;
  QList<QPair<QStringList, QStringList>> filtered;  // candidates, result
};
using EntryPtr = std::shared_ptr<Entry>;

struct Kept {
  QMutex mutex;
  QList<EntryPtr> entries;
  quint64 epoch = 1;
  std::atomic<qsizetype> worked{0};  // results worked out, kept or not
};

Kept& kept() {
  static auto* memo = new Kept;  // lives until exit, as the threads that may ask
  return *memo;
}

void noteWork() { ++kept().worked; }

// Under the lock.
// Also false in a background job asked to stop: what it worked out may be cut short.
bool isCurrent(const Kept& memo, quint64 epoch) {
  return (epoch == 0 || epoch == memo.epoch) && !backgroundStopRequested();
}

EntryPtr find(const Kept& memo, const QStringList& tags) {
  for (const EntryPtr& entry : memo.entries)
    if (entry->tags.isSharedWith(tags)) return entry;
  return nullptr;
}

// The kept list equal to `tags`, else `tags`: results depend on a list's tags only, and a copy
// of a kept list (through QML, or another subscription of the same content) must not work
// everything out again on the GUI thread. A copy met once is then found by its identity.
// Under the lock.
QStringList canonicalLocked(Kept& memo, const QStringList& tags) {
  if (tags.isEmpty()) return tags;
  for (const EntryPtr& entry : memo.entries) {
    // A copy only this memo holds will not be asked for again; kept, it would keep its strings.
    entry->aliases.removeIf([](const QStringList& alias) { return alias.isDetached(); });
    if (entry->tags.isSharedWith(tags)) return tags;
    for (const QStringList& alias : std::as_const(entry->aliases))
      if (alias.isSharedWith(tags)) return entry->tags;
  }
  for (const EntryPtr& entry : memo.entries) {
    if (entry->tags.size() != tags.size() || entry->tags != tags) continue;
    entry->aliases.append(tags);
    while (entry->aliases.size() > kAliasLimit) entry->aliases.removeFirst();
    return entry->tags;
  }
  return tags;
}

QStringList canonical(const QStringList& tags) {
  if (tags.isEmpty()) return tags;
  Kept& memo = kept();
  QMutexLocker locker(&memo.mutex);
  return canonicalLocked(memo, tags);
}

// The list's entry, made for it (as part of `root`, or on its own) when there is none.
EntryPtr ensure(Kept& memo, const QStringList& tags, const QStringList& root = QStringList()) {
  if (EntryPtr entry = find(memo, tags)) return entry;
  auto entry = std::make_shared<Entry>();
  entry->tags = tags;
  entry->root = root.isEmpty() ? tags : root;
  memo.entries.append(entry);
  while (memo.entries.size() > kEntryLimit) memo.entries.removeFirst();
  return entry;
}

QString anyTierKey(const QString& cluster) { return QChar(u'\x02') + cluster; }
QString tierKey(const QString& cluster, const QString& tier) {
  return QChar(u'\x03') + cluster + QChar(u'\x01') + tier;
}

std::shared_ptr<const GroupIndex> indexOf(const QStringList& tags) {
  auto index = std::make_shared<GroupIndex>();
  PassStop stop;
  for (const QString& tag : tags) {
    if (stop.requested()) break;
    const NodeTag parsed = parseNodeTag(tag);
    if (parsed.cluster.isEmpty()) continue;
    index->keys.insert(buildRouteGroupKey(parsed.cluster, parsed.routeTier));
    const bool vip = isVipTag(tag);
    for (const QString& key : {anyTierKey(parsed.cluster), tierKey(parsed.cluster, parsed.routeTier)}) {
      index->members[key].append(tag);
      if (vip) index->preferred[key].append(tag);
    }
  }
  return index;
}

std::shared_ptr<const GroupIndex> keptIndex(const QStringList& tags, quint64 epoch) {
  Kept& memo = kept();
  {
    QMutexLocker locker(&memo.mutex);
    if (EntryPtr entry = find(memo, tags); entry && entry->index) return entry->index;
  }
  noteWork();
  std::shared_ptr<const GroupIndex> index = indexOf(tags);
  {
    QMutexLocker locker(&memo.mutex);
    if (isCurrent(memo, epoch)) {
      ensure(memo, tags)->index = index;
      return index;
    }
  }
  // A job asked to stop leaves freeing it (every tag it reached, in two lists) to an undivided
  // step, and finds no group.
  if (backgroundStopRequested()) {
    freeUndivided(index);
    return std::make_shared<const GroupIndex>();
  }
  return index;
}

// The tags that name a route group, each once (filterTagsByRouteGroups of a list against
// itself); the list itself when that is all of it.
QStringList groupedOf(const QStringList& tags) {
  QStringList result;
  QSet<QString> taken;
  // A job asked to stop leaves freeing these to an undivided step, and returns nothing.
  const FreeUndividedIfStopped freeIfStopped(result, taken);
  taken.reserve(tags.size());
  PassStop stop;
  for (const QString& tag : tags) {
    if (stop.requested()) return {};
    if (taken.contains(tag) || parseNodeTag(tag).cluster.isEmpty()) continue;
    taken.insert(tag);
    result.append(tag);
  }
  if (backgroundStopRequested()) return {};
  return result.size() == tags.size() ? tags : result;
}

}  // namespace

QStringList shared(const QStringList& tags) {
  if (tags.isEmpty()) return tags;
  Kept& memo = kept();
  QMutexLocker locker(&memo.mutex);
  for (const EntryPtr& entry : memo.entries)
    if (entry->tags.isSharedWith(tags)) return tags;
  for (const EntryPtr& entry : memo.entries)
    if (entry->tags.size() == tags.size() && entry->tags == tags) return entry->tags;
  return tags;
}

quint64 epoch() {
  Kept& memo = kept();
  QMutexLocker locker(&memo.mutex);
  return memo.epoch;
}

QStringList list(const QStringList& given, Kind kind, const ListWork& work, quint64 epoch) {
  if (given.isEmpty()) return work(given);  // empty lists all share one identity
  const QStringList tags = canonical(given);
  Kept& memo = kept();
  const int key = static_cast<int>(kind);
  {
    QMutexLocker locker(&memo.mutex);
    if (EntryPtr entry = find(memo, tags)) {
      const auto it = entry->lists.constFind(key);
      if (it != entry->lists.cend()) return it.value();
    }
  }
  // Worked out outside the lock: other lists need not wait; two threads at once cost twice.
  noteWork();
  QStringList result = work(tags);
  QMutexLocker locker(&memo.mutex);
  if (!isCurrent(memo, epoch)) return result;
  result = canonicalLocked(memo, result);
  EntryPtr entry = ensure(memo, tags);
  entry->lists.insert(key, result);
  // A filter's result is a list of the same subscription, and filtering it again gives itself:
  // asked of it, the same filters answer at once.
  const bool filter = kind == Kind::FreeTags || kind == Kind::PaidTags || kind == Kind::Grouped;
  if (filter && !result.isEmpty() && !result.isSharedWith(tags)) {
    EntryPtr derived = ensure(memo, result, entry->root);
    derived->lists.insert(key, result);
    if (kind == Kind::FreeTags) derived->lists.insert(int(Kind::PaidTags), QStringList());
    if (kind == Kind::PaidTags) derived->lists.insert(int(Kind::FreeTags), QStringList());
  }
  return result;
}

QJsonArray array(const QStringList& given, quint64 epoch) {
  if (given.isEmpty()) return QJsonArray();
  const QStringList tags = canonical(given);
  Kept& memo = kept();
  {
    QMutexLocker locker(&memo.mutex);
    if (EntryPtr entry = find(memo, tags); entry && entry->array) return *entry->array;
  }
  noteWork();
  // One call over the whole list, on values this call holds.
  QJsonArray result = undividedStep([&tags] { return QJsonArray::fromStringList(tags); });
  QMutexLocker locker(&memo.mutex);
  if (isCurrent(memo, epoch)) ensure(memo, tags)->array = result;
  return result;
}

QVariantList routeGroups(const QStringList& given, bool locked, const GroupsWork& work,
                         quint64 epoch) {
  const QStringList tags = canonical(given);
  Kept& memo = kept();
  std::optional<QVariantList> unlocked;
  if (!tags.isEmpty()) {
    QMutexLocker locker(&memo.mutex);
    if (EntryPtr entry = find(memo, tags)) {
      if (locked && entry->lockedGroups) return *entry->lockedGroups;
      if (entry->groups) {
        if (!locked) return *entry->groups;
        unlocked = entry->groups;
      }
    }
  }
  if (!unlocked) {
    noteWork();
    unlocked = work(tags);
  }
  QVariantList result = *unlocked;
  if (locked) {
    for (QVariant& group : result) {
      QVariantMap map = group.toMap();
      map.insert(QStringLiteral("enabled"), false);
      group = map;
    }
  }
  if (tags.isEmpty()) return result;
  QMutexLocker locker(&memo.mutex);
  if (isCurrent(memo, epoch)) {
    EntryPtr entry = ensure(memo, tags);
    entry->groups = *unlocked;
    if (locked) entry->lockedGroups = result;
  }
  return result;
}

int routeGroupCount(const QStringList& given, const GroupsWork& work, quint64 epoch) {
  if (given.isEmpty()) return static_cast<int>(work(given).size());
  const QStringList tags = canonical(given);
  Kept& memo = kept();
  {
    QMutexLocker locker(&memo.mutex);
    if (EntryPtr entry = find(memo, tags); entry && entry->groupCount >= 0)
      return entry->groupCount;
  }
  noteWork();
  const int count = static_cast<int>(work(tags).size());
  QMutexLocker locker(&memo.mutex);
  if (isCurrent(memo, epoch)) ensure(memo, tags)->groupCount = count;
  return count;
}

QStringList filterByRouteGroups(const QStringList& givenSource,
                                const QStringList& givenCandidates, quint64 epoch) {
  if (givenSource.isEmpty() || givenCandidates.isEmpty()) return QStringList();
  const QStringList source = canonical(givenSource);
  const QStringList candidates = canonical(givenCandidates);
  Kept& memo = kept();
  QStringList root;
  {
    QMutexLocker locker(&memo.mutex);
    const EntryPtr sourceEntry = find(memo, source);
    const EntryPtr candidateEntry = find(memo, candidates);
    if (sourceEntry) {
      root = sourceEntry->root;
      for (const auto& [held, result] : std::as_const(sourceEntry->filtered))
        if (held.isSharedWith(candidates)) return result;
    }
    // Candidates worked out of the source's own list all name groups of it: what is left is
    // the list's grouped tags.
    const bool derived = sourceEntry && candidateEntry && root.isSharedWith(source) &&
                         candidateEntry->root.isSharedWith(source);
    if (derived) {
      locker.unlock();
      return list(candidates, Kind::Grouped, groupedOf, epoch);
    }
  }
  const std::shared_ptr<const GroupIndex> index = keptIndex(source, epoch);
  noteWork();
  QStringList result;
  QSet<QString> taken;
  // A job asked to stop leaves freeing these to an undivided step, and returns nothing.
  const FreeUndividedIfStopped freeIfStopped(result, taken);
  PassStop stop;
  for (const QString& candidate : candidates) {
    if (stop.requested()) return {};
    if (taken.contains(candidate)) continue;
    if (index->keys.contains(routeGroupKeyForTag(candidate))) {
      taken.insert(candidate);
      result.append(candidate);
    }
  }
  QMutexLocker locker(&memo.mutex);
  if (!isCurrent(memo, epoch)) {
    if (backgroundStopRequested()) return {};
    return result;
  }
  result = canonicalLocked(memo, result);
  EntryPtr entry = ensure(memo, source);
  entry->filtered.append({candidates, result});
  while (entry->filtered.size() > kFilterLimit) entry->filtered.removeFirst();
  if (!result.isEmpty()) ensure(memo, result, entry->root);
  return result;
}

QStringList inRouteGroup(const QStringList& given, const QString& key, bool preferred,
                         quint64 epoch) {
  if (given.isEmpty()) return QStringList();
  const QStringList tags = canonical(given);
  const RouteGroupKey group = parseRouteGroupKey(key);
  if (!group.valid) return QStringList();
  const std::shared_ptr<const GroupIndex> index = keptIndex(tags, epoch);
  const QString at = group.anyTier ? anyTierKey(group.name) : tierKey(group.name, group.tier);
  if (preferred) {
    const QStringList premium = index->preferred.value(at);
    if (!premium.isEmpty()) return premium;
  }
  return index->members.value(at);
}

void prepareIndex(const QStringList& tags, quint64 epoch) {
  if (!tags.isEmpty()) keptIndex(canonical(tags), epoch);
}

void keepOnly(const QList<QStringList>& given) {
  Kept& memo = kept();
  QMutexLocker locker(&memo.mutex);
  // A held list equal to a kept one keeps that one's results.
  QList<QStringList> held = given;
  for (const QStringList& tags : given) held.append(canonicalLocked(memo, tags));
  memo.entries.removeIf([&held](const EntryPtr& entry) {
    return std::none_of(held.cbegin(), held.cend(),
                        [&entry](const QStringList& tags) { return entry->root.isSharedWith(tags); });
  });
}

void clear() {
  Kept& memo = kept();
  QList<EntryPtr> dropped;
  {
    QMutexLocker locker(&memo.mutex);
    dropped.swap(memo.entries);
    ++memo.epoch;
  }
}

qsizetype entryCount() {
  Kept& memo = kept();
  QMutexLocker locker(&memo.mutex);
  return memo.entries.size();
}

qsizetype workCount() { return kept().worked.load(); }

}  // namespace TagListMemo
