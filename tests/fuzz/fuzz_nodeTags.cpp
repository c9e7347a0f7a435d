// Node tags and route-group keys, one per input line: every tag's group key reads back as the
// tag's own group and finds the tag again; every valid key is rebuilt by the writer.
#include "fuzzSupport.h"
#include "subscription/nodeTags.h"

namespace {

// The suffix forms cannot carry a name that begins like a versioned key: the reader takes such a
// text for an unknown key version and refuses it, as it must for keys of later versions.
bool suffixFormCannotHold(const QString& name, const QString& tier) {
  return (tier == u"vip" || tier == u"standard") &&
         name.startsWith(QLatin1StringView(RouteGroupMarkers::kKeyPrefix));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QStringList lines = fuzzText(data, size).split(u'\n');
  QStringList grouped;
  for (const QString& line : lines) {
    const NodeTag tag = parseNodeTag(line);
    isVipTag(line);
    hasNoControlCharacters(line);
    const QString key = routeGroupKeyForTag(line);
    FUZZ_CHECK(key.isEmpty() == tag.cluster.isEmpty());
    if (!key.isEmpty()) grouped.append(line);
    if (!key.isEmpty() && !suffixFormCannotHold(tag.cluster, tag.routeTier)) {
      const RouteGroupKey group = parseRouteGroupKey(key);
      FUZZ_CHECK(group.valid && !group.anyTier);
      FUZZ_CHECK(group.name == tag.cluster && group.tier == tag.routeTier);
      FUZZ_CHECK(tagsInRouteGroup({line}, key) == QStringList{line});
    }

    // The line read as a key.
    const RouteGroupKey group = parseRouteGroupKey(line);
    if (group.valid && !group.anyTier && !suffixFormCannotHold(group.name, group.tier)) {
      const RouteGroupKey again = parseRouteGroupKey(buildRouteGroupKey(group.name, group.tier));
      FUZZ_CHECK(again.valid && again.name == group.name && again.tier == group.tier);
    }
  }
  tagsInRouteGroup(lines, lines.first());
  const QStringList sameGroups = filterTagsByRouteGroups(lines, lines);
  for (const QString& tag : grouped) FUZZ_CHECK(sameGroups.contains(tag));
  filterTagsByTier(lines, 1);
  FUZZ_CHECK(lines.contains(pickPreferredRandomTag(lines)));
  return 0;
}
