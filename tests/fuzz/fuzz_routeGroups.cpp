// Route groups and clusters from node tags, one per input line: every tag with a cluster is
// counted in exactly one group, the groups come in tier order and, for the connect page, in
// region order within a tier; cluster codes and names read back; a remembered route read from
// the text is a route or nothing; group labels are shown by the rules of shownText.h.
#include "dariro/subscribeRules.h"
#include "fuzzSupport.h"
#include "shownText.h"
#include "subscription/nodeTags.h"
#include "subscription/routeGroups.h"

namespace {

void checkCluster(const QString& text) {
  const QString code = normalizeClusterCode(text);
  FUZZ_CHECK(normalizeClusterCode(code) == code);
  const int region = clusterRegionOrder(text);
  FUZZ_CHECK(region >= 0 && region <= 3 && region == clusterRegionOrder(code));
  const QString name = chineseClusterName(code);
  FUZZ_CHECK(name.isEmpty() == englishClusterName(code).isEmpty());
  if (!name.isEmpty()) FUZZ_CHECK(clusterCodeForChineseName(name) == code.toUpper());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QStringList tags = fuzzText(data, size).split(u'\n');
  int clustered = 0;
  for (const QString& tag : tags) {
    const NodeTag parsed = parseNodeTag(tag);
    if (!parsed.cluster.isEmpty()) ++clustered;
    checkCluster(tag);
    checkCluster(parsed.cluster);
    const QString route = parseRememberedSelection(tag);
    FUZZ_CHECK(route.isEmpty() || route == QLatin1String(SelectionKeys::kAutoValue) ||
               route.startsWith(QLatin1String(SelectionKeys::kClusterPrefix)));
  }

  const QVariantList groups = buildRouteGroupList(tags);
  int counted = 0;
  QSet<QString> names;
  for (qsizetype i = 0; i < groups.size(); ++i) {
    const QVariantMap group = groups.at(i).toMap();
    counted += group.value(QStringLiteral("count")).toInt();
    const QString name = group.value(QStringLiteral("name")).toString();
    FUZZ_CHECK(!names.contains(name));
    names.insert(name);
    FUZZ_CHECK(!routeGroupOrderLess(group, group));
    checkShownName(group.value(QStringLiteral("groupLabel")).toString());
    if (i > 0) FUZZ_CHECK(!routeGroupOrderLess(groups.at(i), groups.at(i - 1)));
  }
  FUZZ_CHECK(counted == clustered);

  const QVariantList sorted = sortRouteGroups(groups);
  FUZZ_CHECK(sorted.size() == groups.size());
  for (qsizetype i = 0; i < sorted.size(); ++i) {
    const QVariantMap group = sorted.at(i).toMap();
    FUZZ_CHECK(!compareRouteGroups(group, group));
    if (i > 0) FUZZ_CHECK(!compareRouteGroups(group, sorted.at(i - 1).toMap()));
  }
  return 0;
}
