#include "subscription/routeGroups.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <limits>

#include "subscription/nodeTags.h"
#include "utils/textCost.h"

namespace {

struct ClusterRow {
  const char* code;
  const char* english;
  const char16_t* chinese;
};

// Common short names; table order matters only for knownClusterCodes().
constexpr std::array<ClusterRow, 56> kClusterRows{{
    {"US", "United States", u"美国"},    {"CA", "Canada", u"加拿大"},
    {"MX", "Mexico", u"墨西哥"},         {"BR", "Brazil", u"巴西"},
    {"AR", "Argentina", u"阿根廷"},      {"CL", "Chile", u"智利"},
    {"GB", "United Kingdom", u"英国"},   {"DE", "Germany", u"德国"},
    {"FR", "France", u"法国"},           {"IT", "Italy", u"意大利"},
    {"ES", "Spain", u"西班牙"},          {"PT", "Portugal", u"葡萄牙"},
    {"NL", "Netherlands", u"荷兰"},      {"BE", "Belgium", u"比利时"},
    {"CH", "Switzerland", u"瑞士"},      {"AT", "Austria", u"奥地利"},
    {"SE", "Sweden", u"瑞典"},           {"NO", "Norway", u"挪威"},
    {"DK", "Denmark", u"丹麦"},          {"FI", "Finland", u"芬兰"},
    {"IS", "Iceland", u"冰岛"},          {"IE", "Ireland", u"爱尔兰"},
    {"PL", "Poland", u"波兰"},           {"CZ", "Czechia", u"捷克"},
    {"HU", "Hungary", u"匈牙利"},        {"GR", "Greece", u"希腊"},
    {"RO", "Romania", u"罗马尼亚"},      {"UA", "Ukraine", u"乌克兰"},
    {"RU", "Russia", u"俄罗斯"},         {"TR", "Turkey", u"土耳其"},
    {"IL", "Israel", u"以色列"},         {"AE", "UAE", u"阿联酋"},
    {"SA", "Saudi Arabia", u"沙特阿拉伯"}, {"ZA", "South Africa", u"南非"},
    {"EG", "Egypt", u"埃及"},            {"JP", "Japan", u"日本"},
    {"KR", "South Korea", u"韩国"},      {"KP", "North Korea", u"朝鲜"},
    {"CN", "China", u"中国"},            {"HK", "Hong Kong", u"香港"},
    {"MO", "Macao", u"澳门"},            {"TW", "Taiwan", u"台湾"},
    {"SG", "Singapore", u"新加坡"},      {"MY", "Malaysia", u"马来西亚"},
    {"TH", "Thailand", u"泰国"},         {"VN", "Vietnam", u"越南"},
    {"ID", "Indonesia", u"印度尼西亚"},  {"PH", "Philippines", u"菲律宾"},
    {"KH", "Cambodia", u"柬埔寨"},       {"LA", "Laos", u"老挝"},
    {"MM", "Myanmar", u"缅甸"},          {"IN", "India", u"印度"},
    {"PK", "Pakistan", u"巴基斯坦"},     {"BD", "Bangladesh", u"孟加拉国"},
    {"AU", "Australia", u"澳大利亚"},    {"NZ", "New Zealand", u"新西兰"},
}};

const QHash<QString, QString>& englishNames() {
  static const QHash<QString, QString> table = [] {
    QHash<QString, QString> names;
    for (const ClusterRow& row : kClusterRows) {
      names.insert(QString::fromLatin1(row.code), QString::fromLatin1(row.english));
    }
    return names;
  }();
  return table;
}

const QHash<QString, QString>& chineseNames() {
  static const QHash<QString, QString> table = [] {
    QHash<QString, QString> names;
    for (const ClusterRow& row : kClusterRows) {
      names.insert(QString::fromLatin1(row.code), QString::fromUtf16(row.chinese));
    }
    return names;
  }();
  return table;
}

const QHash<QString, QString>& reverseChineseNames() {
  static const QHash<QString, QString> table = [] {
    QHash<QString, QString> codes;
    for (const ClusterRow& row : kClusterRows) {
      codes.insert(QString::fromUtf16(row.chinese), QString::fromLatin1(row.code));
    }
    codes.insert(QStringLiteral("沙特"), QStringLiteral("SA"));
    codes.insert(QStringLiteral("印尼"), QStringLiteral("ID"));
    return codes;
  }();
  return table;
}

int groupOrderOf(const QVariantMap& map) {
  bool ok = false;
  const int order = map.value(QStringLiteral("groupOrder")).toInt(&ok);
  return ok ? order : 0;
}

bool isAsciiLetter(QChar c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

QVariantList buildRouteGroupList(const QStringList& tags) {
  QHash<QString, int> tierOrder{{QStringLiteral("vip"), 0},
                                {QStringLiteral("standard"), std::numeric_limits<int>::max()}};
  int nextOrder = 1;
  QHash<QString, QString> tierLabels;
  QHash<QString, qsizetype> indexOfKey;
  QVariantList groups;

  for (const QString& tag : tags) {
    const NodeTag parsed = parseNodeTag(tag);
    if (parsed.cluster.isEmpty()) {
      continue;
    }
    if (!tierOrder.contains(parsed.routeTier)) {
      tierOrder.insert(parsed.routeTier, nextOrder++);
    }
    if (!tierLabels.contains(parsed.routeTier)) {
      tierLabels.insert(parsed.routeTier, boundedName(parsed.routeLabel));
    }
    const QString key = buildRouteGroupKey(parsed.cluster, parsed.routeTier);
    const bool vip = isVipTag(tag);
    const auto existing = indexOfKey.constFind(key);
    if (existing != indexOfKey.constEnd()) {
      QVariantMap group = groups.at(*existing).toMap();
      group.insert(QStringLiteral("count"), group.value(QStringLiteral("count")).toInt() + 1);
      if (vip) {
        group.insert(QStringLiteral("hasVip"), true);
      }
      groups[*existing] = group;
      continue;
    }
    indexOfKey.insert(key, groups.size());
    groups.append(QVariantMap{
        {QStringLiteral("name"), key},
        {QStringLiteral("cluster"), parsed.cluster},
        {QStringLiteral("routeTier"), parsed.routeTier},
        {QStringLiteral("section"), parsed.routeTier},
        {QStringLiteral("groupId"), parsed.routeTier},
        {QStringLiteral("groupLabel"), tierLabels.value(parsed.routeTier)},
        {QStringLiteral("groupTranslationKey"), parsed.routeLabelKey},
        {QStringLiteral("count"), 1},
        {QStringLiteral("hasVip"), vip},
        {QStringLiteral("enabled"), true},
        {QStringLiteral("groupOrder"), tierOrder.value(parsed.routeTier)},
    });
  }
  std::stable_sort(groups.begin(), groups.end(), routeGroupOrderLess);
  return groups;
}

bool routeGroupOrderLess(const QVariant& a, const QVariant& b) {
  return groupOrderOf(a.toMap()) < groupOrderOf(b.toMap());
}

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

QString englishClusterName(const QString& code) {
  return englishNames().value(code.trimmed().toUpper());
}

QString chineseClusterName(const QString& code) {
  return chineseNames().value(code.trimmed().toUpper());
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
