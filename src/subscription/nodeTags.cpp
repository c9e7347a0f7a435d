/*
 * Derives subscription tiers from plan names, splits node tags into a cluster and a route tier,
 * and turns that pair into a route-group key and back. nodeTagParts does the splitting on views,
 * parseNodeTag adds tier and labels, and routeGroupKeyForTag hands the result to
 * buildRouteGroupKey, whose output parseRouteGroupKey must be able to read. The filters compare
 * tags by their FREE marker or by these keys, and the pickers draw one tag at random. A change to
 * the tag grammar or to a tier spelling therefore reaches the keys and the group filters too.
 */
#include "subscription/nodeTags.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator64>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "dariro/apiRecords.h"
#include "utils/backgroundWork.h"

namespace {

bool containsFree(const QString& text) { return text.contains(u"FREE", Qt::CaseInsensitive); }

// Where a trailing number and the dashes, underscores and blanks before it begin in `words`
// ("[-_\\s]*[0-9]+$" with ASCII blanks), or -1 when the words do not end in a digit. Scanned by
// hand: a subscription's tags are parsed many times over, a pattern per tag is slow.
qsizetype trailingNumberStart(QStringView words) {
  if (!words.isValidUtf16()) return -1;  // as the pattern, which matches no broken text
  qsizetype at = words.size();
  while (at > 0 && words.at(at - 1) >= u'0' && words.at(at - 1) <= u'9') --at;
  // -1 (no number) differs from 0 (nothing but a number). "Premium-02" gives 7, the place of the
  // dash, while "02" gives 0.
  if (at == words.size()) return -1;
  const auto separator = [](QChar c) {
    return c == u'-' || c == u'_' || c == u' ' || (c >= u'\t' && c <= u'\r');
  };
  while (at > 0 && separator(words.at(at - 1))) --at;
  return at;
}

// The unpadded URL alphabet leaves only letters, digits, '-' and '_', which is what
// parseRouteGroupKey demands of a payload.
QByteArray base64UrlNoPad(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// JSON quoting keeps the two texts apart whatever characters they hold. The compact form matters,
// as parseRouteGroupKey compares the bytes with it.
QByteArray compactPair(const QString& name, const QString& tier) {
  return QJsonDocument(QJsonArray{name, tier}).toJson(QJsonDocument::Compact);
}

bool hasOuterWhiteSpace(const QString& text) { return text != text.trimmed(); }

// Takes the three fixed words in lower case, or the group prefix with a case-folded label, as
// parseNodeTag writes it: "group:premium" passes, "group:Premium" and a bare "group:" do not.
bool isValidVersionedTier(const QString& tier) {
  if (tier == u"vip" || tier == u"standard" || tier == u"free") {
    return true;
  }
  const QLatin1StringView prefix(RouteGroupMarkers::kGroupTierPrefix);
  if (!tier.startsWith(prefix)) {
    return false;
  }
  const QString rest = tier.mid(prefix.size());
  return !rest.isEmpty() && !hasOuterWhiteSpace(rest) && rest == rest.toCaseFolded();
}

}  // namespace

int subscriptionTierOf(const API::UserSubscribeItem& item) {
  return subscriptionTierFor(item.is_try_out, item.subscribe.name);
}

// The flag outranks the name, and the free words outrank the trial words: "Free Trial" is tier 1
// without the flag and 2 with it. A name that matches nothing, even an empty one, counts as paid.
int subscriptionTierFor(bool isTryOut, const QString& planName) {
  if (isTryOut) {
    return 2;
  }
  const QString name = planName.trimmed();
  const QString lower = name.toLower();
  if (lower.contains(u"free") || name.contains(u"免费") || name.contains(u"免費")) {
    return 1;
  }
  if (lower.contains(u"gift") || lower.contains(u"trial") || name.contains(u"试用") ||
      name.contains(u"試用") || name.contains(u"注册") || name.contains(u"註冊")) {
    return 2;
  }
  return 3;
}

QString subscriptionTierWord(int tier) {
  switch (tier) {
    case 1:
      return QStringLiteral("free");
    case 2:
      return QStringLiteral("vip_trial");
    case 3:
      return QStringLiteral("vip");
    default:
      return QString();
  }
}

// The cluster ends at the first dash and the rest loses its trailing number: "HK-Premium-02" gives
// "HK" and "Premium". The views point into the caller's text, which must outlive them.
NodeTagParts nodeTagParts(QStringView tag) {
  NodeTagParts parts;
  const qsizetype dash = tag.indexOf(u'-');
  parts.cluster = (dash < 0 ? tag : tag.left(dash)).trimmed();
  // A tag such as "-FREE-01" has no cluster and returns here with `free` still false, so callers
  // must look at the cluster first.
  if (parts.cluster.isEmpty()) return parts;
  // The whole tag is searched, cluster included, just as containsFree does; the tier filter and
  // the parser must agree on what is free.
  parts.free = tag.contains(u"FREE", Qt::CaseInsensitive);
  if (parts.free) return parts;
  QStringView words = dash < 0 ? QStringView() : tag.mid(dash + 1).trimmed();
  const qsizetype number = trailingNumberStart(words);
  // For "HK-01" the number starts at 0, so the words become empty and the route is standard.
  if (number >= 0) words = words.left(number).trimmed();
  parts.words = words;
  return parts;
}

NodeTag parseNodeTag(const QString& tag) {
  const NodeTagParts parts = nodeTagParts(tag);
  if (parts.cluster.isEmpty()) {
    return NodeTag{};
  }
  NodeTag result;
  result.cluster = parts.cluster.toString();
  if (parts.free) {
    result.routeTier = QStringLiteral("free");
    result.routeLabel = QStringLiteral("Free Route");
    result.routeLabelKey = QStringLiteral("auto_free_route");
    return result;
  }
  if (parts.words.isEmpty()) {
    result.routeTier = QStringLiteral("standard");
    result.routeLabel = QStringLiteral("Standard");
    result.routeLabelKey = QStringLiteral("vip_standard_route");
  } else if (parts.words.compare(u"VIP", Qt::CaseInsensitive) == 0) {
    result.routeTier = QStringLiteral("vip");
    result.routeLabel = QStringLiteral("VIP");
    result.routeLabelKey = QStringLiteral("vip_premium_route");
  } else {
    // The label keeps its spelling while the tier is case-folded, so "HK-Premium-01" and
    // "HK-PREMIUM-02" fall into one group, "group:premium". Such a route has no label key.
    result.routeLabel = parts.words.toString();
    result.routeTier =
        QLatin1StringView(RouteGroupMarkers::kGroupTierPrefix) + result.routeLabel.toCaseFolded();
  }
  return result;
}

// Looser than the "vip" tier of parseNodeTag, which needs the words to be exactly VIP: "HK-VIP
// Plus" is true here but has the tier "group:vip plus".
bool isVipTag(const QString& tag) {
  return tag.contains(u"VIP", Qt::CaseInsensitive) && !containsFree(tag);
}

// Empty text gives false as well, so callers need no separate test for it.
bool hasNoControlCharacters(const QString& text) {
  if (text.isEmpty()) {
    return false;
  }
  return std::none_of(text.cbegin(), text.cend(),
                      [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// Only vip and standard get the readable form, such as "HK::vip". Other tiers, "free" among them,
// go into the encoded form.
QString buildRouteGroupKey(const QString& name, const QString& routeTier) {
  if (name.isEmpty()) {
    return QString();
  }
  if (routeTier == u"vip") {
    return name + QLatin1StringView(RouteGroupMarkers::kVipSuffix);
  }
  if (routeTier == u"standard") {
    return name + QLatin1StringView(RouteGroupMarkers::kStandardSuffix);
  }
  return QLatin1StringView(RouteGroupMarkers::kVersionedPrefix) +
         QString::fromLatin1(base64UrlNoPad(compactPair(name, routeTier)));
}

RouteGroupKey parseRouteGroupKey(const QString& key) {
  RouteGroupKey result;
  // Tested before the suffixes, so a key with another version marker is refused and not taken for
  // a plain cluster name.
  if (key.startsWith(QLatin1StringView(RouteGroupMarkers::kKeyPrefix))) {
    const QLatin1StringView versioned(RouteGroupMarkers::kVersionedPrefix);
    if (!key.startsWith(versioned)) {
      return result;
    }
    const QString payload = key.mid(versioned.size());
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (!alphabet.match(payload).hasMatch()) {
      return result;
    }
    const QByteArray encoded = payload.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again must give the same text, which leaves one spelling per payload. "QQ" and "QR"
    // both stand for the letter A and differ in unused bits; only "QQ" survives. Keys are compared
    // as strings, so a second spelling would count as another group.
    if (!decoded || decoded.decoded.isEmpty() || base64UrlNoPad(decoded.decoded) != encoded) {
      return result;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(decoded.decoded, &error);
    // The same rule for the JSON: a pair with a blank after the comma parses well but is refused,
    // as its bytes differ from the compact form.
    if (error.error != QJsonParseError::NoError || !document.isArray() ||
        document.toJson(QJsonDocument::Compact) != decoded.decoded) {
      return result;
    }
    const QJsonArray pair = document.array();
    if (pair.size() != 2 || !pair.at(0).isString() || !pair.at(1).isString()) {
      return result;
    }
    result.name = pair.at(0).toString();
    result.tier = pair.at(1).toString();
    // Name and tier stay filled when this comes out false, so callers must test `valid` before
    // using them.
    result.valid = !result.name.isEmpty() && !hasOuterWhiteSpace(result.name) &&
                   isValidVersionedTier(result.tier);
    return result;
  }
  const QLatin1StringView vip(RouteGroupMarkers::kVipSuffix);
  const QLatin1StringView standard(RouteGroupMarkers::kStandardSuffix);
  if (key.endsWith(vip)) {
    result.name = key.chopped(vip.size());
    result.tier = QStringLiteral("vip");
  } else if (key.endsWith(standard)) {
    result.name = key.chopped(standard.size());
    result.tier = QStringLiteral("standard");
  } else {
    // A key without a suffix stands for the cluster in every tier; `tier` stays empty and must not
    // be compared.
    result.name = key;
    result.anyTier = true;
  }
  result.valid = !result.name.trimmed().isEmpty();
  return result;
}

QString routeGroupKeyForTag(const QString& tag) {
  const NodeTag parsed = parseNodeTag(tag);
  return parsed.cluster.isEmpty() ? QString() : buildRouteGroupKey(parsed.cluster, parsed.routeTier);
}

QString routeGroupNameOfKey(const QString& key) {
  const RouteGroupKey parsed = parseRouteGroupKey(key);
  return parsed.valid ? parsed.name : QString();
}

QStringList filterTagsByTier(const QStringList& tags, int tier) {
  QStringList result;
  // Tiers 2 and 3 give the same result, every tag without FREE; a number out of range gives an
  // empty list.
  if (tier < 1 || tier > 3) {
    return result;
  }
  const bool wantFree = tier == 1;
  // A subscription mostly holds routes of one kind: when every tag stays, the list itself (shared)
  // is the answer, and nothing is copied.
  // A background job asked to stop ends between two stretches of tags, with a part.
  constexpr qsizetype kStretch = 4096;
  qsizetype kept = 0;
  for (; kept < tags.size() && containsFree(tags.at(kept)) == wantFree; ++kept) {
    if (kept % kStretch == kStretch - 1 && backgroundStopRequested()) return result;
  }
  if (kept == tags.size()) return tags;
  result = tags.first(kept);
  // The tag at `kept` ended the first loop by failing the test, so the scan resumes one after it.
  for (qsizetype i = kept + 1; i < tags.size(); ++i) {
    if (i % kStretch == 0 && backgroundStopRequested()) break;
    if (containsFree(tags.at(i)) == wantFree) {
      result.append(tags.at(i));
    }
  }
  return result;
}

// The result follows the order of `candidates` and drops repeats. Tags without a cluster never
// match, because their empty key is kept out of `keys`.
QStringList filterTagsByRouteGroups(const QStringList& sourceTags, const QStringList& candidates) {
  QSet<QString> keys;
  for (const QString& tag : sourceTags) {
    const QString key = routeGroupKeyForTag(tag);
    if (!key.isEmpty()) {
      keys.insert(key);
    }
  }
  QStringList result;
  QSet<QString> taken;
  for (const QString& candidate : candidates) {
    if (taken.contains(candidate)) {
      continue;
    }
    if (keys.contains(routeGroupKeyForTag(candidate))) {
      taken.insert(candidate);
      result.append(candidate);
    }
  }
  return result;
}

QStringList tagsInRouteGroup(const QStringList& tags, const QString& key) {
  QStringList result;
  for (const QString& tag : tags) {
    const RouteGroupKey group = parseRouteGroupKey(key);
    if (!group.valid) {
      return QStringList();
    }
    const NodeTag parsed = parseNodeTag(tag);
    // The cluster is compared with case, while the tier in the tag has already been folded by
    // parseNodeTag.
    if (parsed.cluster == group.name && (group.anyTier || parsed.routeTier == group.tier)) {
      result.append(tag);
    }
  }
  return result;
}

qsizetype boundedRandomIndex(qsizetype size) {
  if (size <= 0) {
    return -1;
  }
  const quint64 limit = quint64(size);
  const quint64 highest = limit - 1;
  quint64 mask = highest;
  // Copies the highest set bit into all lower ones, giving the smallest mask of ones that covers
  // `highest`. For size 5, highest is 4 and the mask 7; draws of 5 to 7 are thrown away and
  // repeated. More than half of the masked values are in range, so the loop is short.
  for (int shift = 1; shift < 64; shift <<= 1) {
    mask |= mask >> shift;
  }
  quint64 draw = 0;
  do {
    draw = QRandomGenerator64::system()->generate64() & mask;
  } while (draw >= limit);
  return qsizetype(draw);
}

QString pickRandomTag(const QStringList& items) {
  if (items.isEmpty()) {
    return QString();
  }
  // The test for an empty list above is needed, as boundedRandomIndex would return -1, which is no
  // index.
  return items.at(boundedRandomIndex(items.size()));
}

QString pickPreferredRandomTag(const QStringList& tags) {
  QStringList premium;
  QStringList ordinary;
  for (const QString& tag : tags) {
    (isVipTag(tag) ? premium : ordinary).append(tag);
  }
  // Ordinary tags get a chance only when there is no VIP tag at all; with no tags the result is
  // empty.
  return pickRandomTag(premium.isEmpty() ? ordinary : premium);
}
