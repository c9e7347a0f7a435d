/*
 * Counts node tags into route groups and answers lookups of cluster codes, names and region ranks.
 * buildRouteGroupList parses each tag, finds or opens the group for its cluster and tier, and at
 * the end turns the groups into maps sorted by their "groupOrder". The two comparators read those
 * maps back, so the field names written there and read here must stay the same. Name lookups go
 * through hash tables that are built from one constant table on first use and are read-only
 * afterwards. Region ranks accept a code or a Simplified Chinese name, because they normalise
 * their input through the same tables.
 */
#include "subscription/routeGroups.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "subscription/nodeTags.h"
#include "utils/backgroundWork.h"
#include "utils/textCost.h"

namespace {

// Codes must be upper case: the name lookups upper-case their input before searching, so a row
// with a lower-case code would not be found by them.
struct ClusterRow {
  const char* code;
  const char* english;
  const char16_t* chinese;      // Simplified: what tags are written in and read back from
  const char16_t* traditional;  // shown to a reader of Traditional Chinese
};

// Common short names; table order matters only for knownClusterCodes().
constexpr std::array<ClusterRow, 56> kClusterRows{{
    {"US", "United States", u"美国", u"美國"},
    {"CA", "Canada", u"加拿大", u"加拿大"},
    {"MX", "Mexico", u"墨西哥", u"墨西哥"},
    {"BR", "Brazil", u"巴西", u"巴西"},
    {"AR", "Argentina", u"阿根廷", u"阿根廷"},
    {"CL", "Chile", u"智利", u"智利"},
    {"GB", "United Kingdom", u"英国", u"英國"},
    {"DE", "Germany", u"德国", u"德國"},
    {"FR", "France", u"法国", u"法國"},
    {"IT", "Italy", u"意大利", u"意大利"},
    {"ES", "Spain", u"西班牙", u"西班牙"},
    {"PT", "Portugal", u"葡萄牙", u"葡萄牙"},
    {"NL", "Netherlands", u"荷兰", u"荷蘭"},
    {"BE", "Belgium", u"比利时", u"比利時"},
    {"CH", "Switzerland", u"瑞士", u"瑞士"},
    {"AT", "Austria", u"奥地利", u"奧地利"},
    {"SE", "Sweden", u"瑞典", u"瑞典"},
    {"NO", "Norway", u"挪威", u"挪威"},
    {"DK", "Denmark", u"丹麦", u"丹麥"},
    {"FI", "Finland", u"芬兰", u"芬蘭"},
    {"IS", "Iceland", u"冰岛", u"冰島"},
    {"IE", "Ireland", u"爱尔兰", u"愛爾蘭"},
    {"PL", "Poland", u"波兰", u"波蘭"},
    {"CZ", "Czechia", u"捷克", u"捷克"},
    {"HU", "Hungary", u"匈牙利", u"匈牙利"},
    {"GR", "Greece", u"希腊", u"希臘"},
    {"RO", "Romania", u"罗马尼亚", u"羅馬尼亞"},
    {"UA", "Ukraine", u"乌克兰", u"烏克蘭"},
    {"RU", "Russia", u"俄罗斯", u"俄羅斯"},
    {"TR", "Turkey", u"土耳其", u"土耳其"},
    {"IL", "Israel", u"以色列", u"以色列"},
    {"AE", "UAE", u"阿联酋", u"阿聯酋"},
    {"SA", "Saudi Arabia", u"沙特阿拉伯", u"沙特阿拉伯"},
    {"ZA", "South Africa", u"南非", u"南非"},
    {"EG", "Egypt", u"埃及", u"埃及"},
    {"JP", "Japan", u"日本", u"日本"},
    {"KR", "South Korea", u"韩国", u"韓國"},
    {"KP", "North Korea", u"朝鲜", u"朝鮮"},
    {"CN", "China", u"中国", u"中國"},
    {"HK", "Hong Kong", u"香港", u"香港"},
    {"MO", "Macao", u"澳门", u"澳門"},
    {"TW", "Taiwan", u"台湾", u"台灣"},
    {"SG", "Singapore", u"新加坡", u"新加坡"},
    {"MY", "Malaysia", u"马来西亚", u"馬來西亞"},
    {"TH", "Thailand", u"泰国", u"泰國"},
    {"VN", "Vietnam", u"越南", u"越南"},
    {"ID", "Indonesia", u"印度尼西亚", u"印度尼西亞"},
    {"PH", "Philippines", u"菲律宾", u"菲律賓"},
    {"KH", "Cambodia", u"柬埔寨", u"柬埔寨"},
    {"LA", "Laos", u"老挝", u"老撾"},
    {"MM", "Myanmar", u"缅甸", u"緬甸"},
    {"IN", "India", u"印度", u"印度"},
    {"PK", "Pakistan", u"巴基斯坦", u"巴基斯坦"},
    {"BD", "Bangladesh", u"孟加拉国", u"孟加拉國"},
    {"AU", "Australia", u"澳大利亚", u"澳大利亞"},
    {"NZ", "New Zealand", u"新西兰", u"新西蘭"},
}};

// Code → the name that `nameOf` takes from each row.
QHash<QString, QString> namesByCode(QString (*nameOf)(const ClusterRow&)) {
  // The callers' lambdas capture nothing, which is what lets them convert to this plain function
  // pointer. If two rows had the same code, the later one would replace the earlier.
  QHash<QString, QString> names;
  for (const ClusterRow& row : kClusterRows) names.insert(QString::fromLatin1(row.code), nameOf(row));
  return names;
}

const QHash<QString, QString>& englishNames() {
  // Built once, on the first call, and C++ guarantees that simultaneous first calls wait for the
  // one initialisation. Callers get a reference to the shared table, not a copy.
  static const QHash<QString, QString> table =
      namesByCode([](const ClusterRow& row) { return QString::fromLatin1(row.english); });
  return table;
}

const QHash<QString, QString>& chineseNames() {
  static const QHash<QString, QString> table =
      namesByCode([](const ClusterRow& row) { return QString::fromUtf16(row.chinese); });
  return table;
}

const QHash<QString, QString>& traditionalChineseNames() {
  static const QHash<QString, QString> table =
      namesByCode([](const ClusterRow& row) { return QString::fromUtf16(row.traditional); });
  return table;
}

// Keyed by the Simplified column alone: "美国" gives "US" but "美國" gives nothing. Names spelled
// alike in both scripts, such as "日本", are found either way.
const QHash<QString, QString>& reverseChineseNames() {
  static const QHash<QString, QString> table = [] {
    QHash<QString, QString> codes;
    for (const ClusterRow& row : kClusterRows) {
      codes.insert(QString::fromUtf16(row.chinese), QString::fromLatin1(row.code));
    }
    // Short forms added beside the full names of the table, so "沙特" and "沙特阿拉伯" both give "SA".
    // They work in this direction only: chineseClusterName("SA") still returns the long name.
    codes.insert(QStringLiteral("沙特"), QStringLiteral("SA"));
    codes.insert(QStringLiteral("印尼"), QStringLiteral("ID"));
    return codes;
  }();
  return table;
}

// A missing or non-numeric "groupOrder" counts as 0, the same place that the "vip" tier has.
int groupOrderOf(const QVariantMap& map) {
  bool ok = false;
  const int order = map.value(QStringLiteral("groupOrder")).toInt(&ok);
  return ok ? order : 0;
}

// QChar::isLetter would not do here: it accepts Chinese characters, so a two-character name such
// as "美国" would pass for a two-letter code in normalizeClusterCode.
bool isAsciiLetter(QChar c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

QVariantList buildRouteGroupList(const QStringList& tags) {
  // Two tiers have fixed places, "vip" first and "standard" last; the rest are numbered from 1 as
  // they first appear. Tiers met in the order standard, a, vip, b get the maximum int, 1, 0 and 2.
  QHash<QString, int> tierOrder{{QStringLiteral("vip"), 0},
                                {QStringLiteral("standard"), std::numeric_limits<int>::max()}};
  int nextOrder = 1;
  QHash<QString, QString> tierLabels;
  // Each group's fields as its first tag gave them, and what its later tags add; the maps are
  // built once at the end (a map copied and written back per tag costs more than the parse).
  struct Group {
    QString key;
    NodeTag first;
    int count = 0;
    bool hasVip = false;
  };
  // Holds positions in `found`, not pointers, because the vector moves its elements when it grows.
  QHash<QString, qsizetype> indexOfKey;
  std::vector<Group> found;

  PassStop stop;
  for (const QString& tag : tags) {
    // A background job asked to stop ends here; what it leaves is not kept.
    if (stop.requested()) break;
    NodeTag parsed = parseNodeTag(tag);
    // A tag without a cluster is skipped before the tier tables are touched, so it neither counts
    // anywhere nor uses up an order number.
    if (parsed.cluster.isEmpty()) {
      continue;
    }
    if (!tierOrder.contains(parsed.routeTier)) {
      tierOrder.insert(parsed.routeTier, nextOrder++);
    }
    // The first tag of a tier sets the label for all groups of that tier, whatever their cluster.
    if (!tierLabels.contains(parsed.routeTier)) {
      tierLabels.insert(parsed.routeTier, boundedName(parsed.routeLabel));
    }
    QString key = buildRouteGroupKey(parsed.cluster, parsed.routeTier);
    const auto existing = indexOfKey.constFind(key);
    Group* group = nullptr;
    if (existing != indexOfKey.constEnd()) {
      group = &found[size_t(*existing)];
    } else {
      // The size before the append is the new group's index. The key has to be copied into the
      // hash before the next line moves it away, and `parsed` must not be read after that line.
      indexOfKey.insert(key, qsizetype(found.size()));
      group = &found.emplace_back(Group{std::move(key), std::move(parsed)});
    }
    // The pointer holds for this iteration only, since the next emplace_back may move the groups.
    ++group->count;
    // Asked of the raw tag, not the tier, so one matching tag is enough to mark the whole group.
    group->hasVip = group->hasVip || isVipTag(tag);
  }
  QVariantList groups;
  groups.reserve(qsizetype(found.size()));
  for (const Group& group : found) {
    const NodeTag& parsed = group.first;
    // "name" holds the group key rather than a display name; compareRouteGroups gets the cluster
    // back from it with routeGroupNameOfKey.
    groups.append(QVariantMap{
        {QStringLiteral("name"), group.key},
        {QStringLiteral("cluster"), parsed.cluster},
        {QStringLiteral("routeTier"), parsed.routeTier},
        {QStringLiteral("section"), parsed.routeTier},
        {QStringLiteral("groupId"), parsed.routeTier},
        {QStringLiteral("groupLabel"), tierLabels.value(parsed.routeTier)},
        {QStringLiteral("groupTranslationKey"), parsed.routeLabelKey},
        {QStringLiteral("count"), group.count},
        {QStringLiteral("hasVip"), group.hasVip},
        {QStringLiteral("enabled"), true},
        {QStringLiteral("groupOrder"), tierOrder.value(parsed.routeTier)},
    });
  }
  // Stable, so groups of the same tier stay in the order in which their first tags came.
  std::stable_sort(groups.begin(), groups.end(), routeGroupOrderLess);
  return groups;
}

bool routeGroupOrderLess(const QVariant& a, const QVariant& b) {
  return groupOrderOf(a.toMap()) < groupOrderOf(b.toMap());
}

// Tier order decides first, and the region rank breaks ties: within one tier US (0) comes before
// JP (1) and JP before DE (2). Two clusters of one region compare equal, so their mutual order is
// up to the sort used.
bool compareRouteGroups(const QVariantMap& a, const QVariantMap& b) {
  const int orderA = groupOrderOf(a);
  const int orderB = groupOrderOf(b);
  if (orderA != orderB) {
    return orderA < orderB;
  }
  const int rankA = clusterRegionOrder(routeGroupNameOfKey(a.value(QStringLiteral("name")).toString()));
  const int rankB = clusterRegionOrder(routeGroupNameOfKey(b.value(QStringLiteral("name")).toString()));
  return rankA < rankB;
}

// Returns lower case, or an empty string when nothing matches. Two ASCII letters pass without a
// look at the table, so "XX" gives "xx"; other text must be a known Chinese name. " US " gives
// "us", "香港" gives "hk", and "Hong Kong" gives an empty string.
QString normalizeClusterCode(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.size() == 2 && isAsciiLetter(trimmed.at(0)) && isAsciiLetter(trimmed.at(1))) {
    return trimmed.toLower();
  }
  return clusterCodeForChineseName(trimmed).toLower();
}

QString clusterCodeForChineseName(const QString& text) {
  return reverseChineseNames().value(text.trimmed());
}

// Case and outer spaces don't matter: " jp " is looked up as "JP" and gives "Japan". An unknown
// code gives an empty string, as in the two Chinese lookups below.
QString englishClusterName(const QString& code) {
  return englishNames().value(code.trimmed().toUpper());
}

QString chineseClusterName(const QString& code) {
  return chineseNames().value(code.trimmed().toUpper());
}

QString traditionalChineseClusterName(const QString& code) {
  return traditionalChineseNames().value(code.trimmed().toUpper());
}

int clusterRegionOrder(const QString& text) {
  static const QSet<QString> northAmerica{QStringLiteral("US"), QStringLiteral("CA"),
                                          QStringLiteral("MX")};
  static const QSet<QString> asia = [] {
    QSet<QString> codes;
    for (const char* code : {"CN", "HK", "MO", "TW", "JP", "KR", "KP", "SG", "MY", "TH", "VN", "ID",
                             "PH", "KH", "LA", "MM", "IN", "PK", "BD", "IL", "AE", "SA", "TR"}) {
      codes.insert(QString::fromLatin1(code));
    }
    return codes;
  }();
  static const QSet<QString> europe = [] {
    QSet<QString> codes;
    for (const char* code : {"GB", "DE", "FR", "IT", "ES", "PT", "NL", "BE", "CH", "AT", "SE", "NO",
                             "DK", "FI", "IS", "IE", "PL", "CZ", "HU", "GR", "RO", "UA", "RU"}) {
      codes.insert(QString::fromLatin1(code));
    }
    return codes;
  }();
  // The sets hold upper-case codes while normalizeClusterCode returns lower case, hence the
  // conversion. Unknown text becomes an empty code, matches no set and falls through to 3, as do
  // table codes such as BR, ZA and AU.
  const QString code = normalizeClusterCode(text).toUpper();
  if (northAmerica.contains(code)) {
    return 0;
  }
  if (asia.contains(code)) {
    return 1;
  }
  if (europe.contains(code)) {
    return 2;
  }
  return 3;
}

QStringList knownClusterCodes() {
  QStringList codes;
  for (const ClusterRow& row : kClusterRows) {
    codes.append(QString::fromLatin1(row.code));
  }
  return codes;
}
