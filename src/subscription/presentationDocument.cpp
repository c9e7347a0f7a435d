/*
 * Reads a JSON body of display groups into a PresentationDocument, which is accepted as a whole or
 * refused as a whole. For each group parsePresentationDocument lets buildEntry check the order,
 * texts, colours and emoji, then readMembership add the plan names, ids and translations to the
 * same entry. readMembership also fills lookup tables shared by all groups, where
 * claimPresentationKey keeps two groups from owning one key. Names and ids are normalised before
 * they are stored or compared, so a lookup must normalise its key in the same way.
 */
#include "subscription/presentationDocument.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <cmath>
#include <limits>

namespace {

constexpr int kMaxGroups = 256;
constexpr int kMaxMembers = 256;
constexpr int kMaxLocales = 64;
constexpr int kGroupIdLength = 96;
constexpr int kNameLength = 120;
constexpr int kDescriptionLength = 600;
// The length limits count UTF-16 units, as QString::size does: an emoji beyond U+FFFF takes two,
// and a joined sequence takes several more.
constexpr int kEmojiLength = 32;

const QRegularExpression& colourPattern() {
  // \A and \z bind to the very ends of the text, whereas $ would also accept a line break after
  // the sixth digit.
  static const QRegularExpression pattern(QStringLiteral("\\A#[0-9a-fA-F]{6}\\z"));
  return pattern;
}

const QRegularExpression& localePattern() {
  static const QRegularExpression pattern(QStringLiteral("^[a-z]{2,8}(-[a-z0-9]{1,8})*$"));
  return pattern;
}

// Stores upper case, so "#a1b2c3" and "#A1B2C3" become one value. On failure `out` is not touched.
bool readColour(const QJsonValue& value, QString* out) {
  if (!value.isString() || !colourPattern().match(value.toString()).hasMatch()) {
    return false;
  }
  *out = value.toString().toUpper();
  return true;
}

bool isValidEmoji(const QString& emoji) {
  if (!isSafePresentationText(emoji, kEmojiLength)) {
    return false;
  }
  // Letters, colons and angle brackets rule out words, short codes such as ":smile:" and markup.
  // Digits, '#' and '*' stay allowed because keycap emoji begin with them.
  static const QRegularExpression excluded(QStringLiteral("[A-Za-z<>:/\\\\ \\t\\n\\v\\f\\r]"));
  if (excluded.match(emoji).hasMatch()) {
    return false;
  }
  for (const char32_t codePoint : emoji.toUcs4()) {
    // U+20E3, the enclosing keycap, is a combining mark and not in Symbol_Other, so it needs its
    // own test. At least one such code point must be present: plain "12" is refused.
    if (codePoint == 0x20E3 || QChar::category(codePoint) == QChar::Symbol_Other) {
      return true;
    }
  }
  return false;
}

// Builds the display part of a group entry; false refuses the document.
bool buildEntry(const QJsonObject& group, QJsonObject& entry) {
  if (group.contains(QStringLiteral("order"))) {
    const QJsonValue order = group.value(QStringLiteral("order"));
    if (!order.isDouble()) return false;
    const double number = order.toDouble();
    // The range is checked before the cast, since converting a double outside the range of int is
    // undefined. 2.0 passes as 2, while 2.5 is refused.
    if (!std::isfinite(number) || std::trunc(number) != number ||
        number < double(std::numeric_limits<int>::min()) || number > double(std::numeric_limits<int>::max())) {
      return false;
    }
    entry.insert(QStringLiteral("order"), int(number));
  }
  const std::pair<const char*, int> textMembers[] = {
      {"name", kNameLength}, {"badge_name", kNameLength}, {"description", kDescriptionLength}};
  for (const auto& [key, maxLength] : textMembers) {
    const QString name = QString::fromLatin1(key);
    if (group.contains(name)) {
      const LocalizedTexts texts = parseLocalizedTexts(group.value(name), maxLength);
      if (!texts.ok) return false;
      entry.insert(name, texts.texts);
    }
  }

  // The string form sets both, the separate keys override it, the object form overrides those.
  QJsonObject colour;
  const QJsonValue colourValue = group.value(QStringLiteral("color"));
  if (colourValue.isString()) {
    QString both;
    if (!readColour(colourValue, &both)) return false;
    colour.insert(QStringLiteral("light"), both);
    colour.insert(QStringLiteral("dark"), both);
  } else if (!colourValue.isUndefined() && !colourValue.isObject()) {
    // A JSON null ends up here too: only a missing key counts as undefined.
    return false;
  }
  for (const char* mode : {"light", "dark"}) {
    const QString key = QStringLiteral("color_") + QString::fromLatin1(mode);
    if (group.contains(key)) {
      QString value;
      if (!readColour(group.value(key), &value)) return false;
      colour.insert(QString::fromLatin1(mode), value);
    }
  }
  // With color {"light": "#aaaaaa"}, color_light "#bbbbbb" and color_dark "#cccccc", the result is
  // light #AAAAAA and dark #CCCCCC: the object replaces only the modes it names.
  if (colourValue.isObject()) {
    const QJsonObject object = colourValue.toObject();
    if (!object.contains(QStringLiteral("light")) && !object.contains(QStringLiteral("dark"))) return false;
    for (const char* mode : {"light", "dark"}) {
      const QString key = QString::fromLatin1(mode);
      if (object.contains(key)) {
        QString value;
        if (!readColour(object.value(key), &value)) return false;
        colour.insert(key, value);
      }
    }
  }
  // The object may hold one mode only, for instance when color_dark stands alone, so readers must
  // cope with the other missing.
  if (!colour.isEmpty()) {
    entry.insert(QStringLiteral("color"), colour);
  }

  if (group.contains(QStringLiteral("emoji"))) {
    const QJsonValue emoji = group.value(QStringLiteral("emoji"));
    if (!emoji.isString() || !isValidEmoji(emoji.toString())) return false;
    entry.insert(QStringLiteral("emoji"), emoji.toString());
  }
  return true;
}

// Reads plan_names, plan_ids and plan_name_translations of one group; false refuses the document.
bool readMembership(const QString& id, const QJsonObject& group, QJsonObject& entry, PresentationDocument& doc) {
  // Collects the normalised names of this group alone; the translations further down may refer
  // only to these, so plan_names has to be read first.
  QSet<QString> planNames;
  const QJsonValue names = group.value(QStringLiteral("plan_names"));
  if (names.isArray()) {
    const QJsonArray array = names.toArray();
    if (array.size() > kMaxMembers) return false;
    for (const QJsonValue& element : array) {
      if (!element.isString()) return false;
      const QString key = normalizePresentationKey(element.toString().trimmed());
      // nameOwners holds group ids as well as plan names, so a plan name may equal its own group's
      // id but not that of another group. A name repeated within the array passes, as the owner is
      // the same.
      if (!isSafePresentationText(key, kNameLength) || !claimPresentationKey(doc.nameOwners, key, id)) {
        return false;
      }
      doc.planNameGroups.insert(key, id);
      planNames.insert(key);
    }
    // The array is kept as written, while the lookup table holds normalised keys; the object form
    // below is stored normalised.
    entry.insert(QStringLiteral("plan_names"), array);
  } else if (names.isObject()) {
    const QJsonObject object = names.toObject();
    if (object.size() > kMaxMembers) return false;
    QJsonObject normalised;
    for (auto it = object.begin(); it != object.end(); ++it) {
      const QString key = normalizePresentationKey(it.key());
      // Here a repeat is refused: "Pro" and "pro" would become one key with two sets of texts.
      if (!isSafePresentationText(key, kNameLength) || normalised.contains(key)) return false;
      const LocalizedTexts texts = parseLocalizedTexts(it.value(), kNameLength);
      if (!texts.ok || !claimPresentationKey(doc.nameOwners, key, id)) return false;
      normalised.insert(key, texts.texts);
      doc.planNameTexts.insert(key, texts.texts);
      doc.planNameGroups.insert(key, id);
      planNames.insert(key);
    }
    entry.insert(QStringLiteral("plan_names"), normalised);
  } else if (!names.isUndefined()) {
    return false;
  }

  if (group.contains(QStringLiteral("plan_ids"))) {
    const QJsonValue ids = group.value(QStringLiteral("plan_ids"));
    if (!ids.isArray() || ids.toArray().size() > kMaxMembers) return false;
    for (const QJsonValue& element : ids.toArray()) {
      if (!element.isString()) return false;
      const QString planId = canonicalPlanId(element.toString().trimmed());
      // Plan ids have a table of their own, so the id "12" does not collide with a plan named
      // "12".
      if (planId.isEmpty() || !claimPresentationKey(doc.planIdGroups, planId, id)) return false;
    }
    entry.insert(QStringLiteral("plan_ids"), ids);
  }

  if (group.contains(QStringLiteral("plan_name_translations"))) {
    const QJsonValue translations = group.value(QStringLiteral("plan_name_translations"));
    if (!translations.isObject() || translations.toObject().size() > kMaxMembers) return false;
    const QJsonObject object = translations.toObject();
    QJsonObject normalised;
    for (auto it = object.begin(); it != object.end(); ++it) {
      const QString key = normalizePresentationKey(it.key());
      if (!planNames.contains(key) || normalised.contains(key)) return false;
      const LocalizedTexts texts = parseLocalizedTexts(it.value(), kNameLength);
      if (!texts.ok) return false;
      const auto known = doc.planNameTexts.constFind(key);
      // Texts may already be there from the object form of plan_names. Repeating the same ones is
      // accepted; differing ones refuse the document, so the order of reading never decides which
      // text wins.
      if (known != doc.planNameTexts.constEnd() && *known != texts.texts) return false;
      normalised.insert(key, texts.texts);
      doc.planNameTexts.insert(key, texts.texts);
    }
    entry.insert(QStringLiteral("plan_name_translations"), normalised);
  }
  return true;
}

}  // namespace

QString normalizePresentationKey(const QString& text) { return text.trimmed().toCaseFolded(); }

// For example "zh_Hans_CN" becomes "zh-hans-cn", the form localePattern expects.
QString normalizePresentationLocale(const QString& text) {
  QString locale = text.trimmed();
  locale.replace(u'_', u'-');
  return locale.toLower();
}

// The limit is inclusive and nothing is trimmed here; callers do that first. Line breaks and tabs
// count as control characters, so descriptions are single-line too.
bool isSafePresentationText(const QString& text, int maxLength) {
  if (text.isEmpty() || text.size() > maxLength) {
    return false;
  }
  static const QRegularExpression control(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}]"));
  return !control.match(text).hasMatch();
}

QString canonicalPlanId(const QString& text) {
  static const QRegularExpression digits(QStringLiteral("^[1-9][0-9]{0,18}$"));
  bool ok = false;
  const qint64 value = text.toLongLong(&ok);
  // Both tests are needed: toLongLong accepts "+5" and "007", which the pattern refuses, and the
  // pattern accepts 19-digit numbers above the qint64 maximum, which toLongLong refuses.
  if (!ok || value <= 0 || !digits.match(text).hasMatch()) {
    return QString();
  }
  return QString::number(value);
}

// A repeated claim by the same owner succeeds, and a refused one leaves the table unchanged.
bool claimPresentationKey(QHash<QString, QString>& table, const QString& key, const QString& owner) {
  if (key.isEmpty()) {
    return false;
  }
  const auto existing = table.constFind(key);
  if (existing != table.constEnd() && *existing != owner) {
    return false;
  }
  table.insert(key, owner);
  return true;
}

// When a later member is refused, `texts` still holds the earlier ones, so callers must test `ok`
// first. An empty object is refused too.
LocalizedTexts parseLocalizedTexts(const QJsonValue& value, int maxLength) {
  LocalizedTexts result;
  if (!value.isObject()) return result;
  const QJsonObject object = value.toObject();
  if (object.isEmpty() || object.size() > kMaxLocales) return result;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const QString locale = normalizePresentationLocale(it.key());
    // Two spellings of one locale, such as "zh_CN" and "zh-cn", meet here after normalising and
    // refuse the value.
    if (!localePattern().match(locale).hasMatch() || result.texts.contains(locale)) return result;
    if (!it.value().isString()) return result;
    const QString text = it.value().toString().trimmed();
    if (!isSafePresentationText(text, maxLength)) return result;
    result.texts.insert(locale, text);
  }
  result.ok = true;
  return result;
}

PresentationDocument parsePresentationDocument(const QByteArray& body) {
  PresentationDocument refused;
  if (body.isEmpty() || body.size() > kPresentationMaxBodyBytes) {
    return refused;
  }
  QJsonParseError error{};
  const QJsonDocument json = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !json.isObject()) {
    return refused;
  }
  const QJsonValue groupsValue = json.object().value(QStringLiteral("groups"));
  if (!groupsValue.isObject()) return refused;
  const QJsonObject groups = groupsValue.toObject();
  if (groups.isEmpty() || groups.size() > kMaxGroups) return refused;

  PresentationDocument doc;
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    const QString id = normalizePresentationKey(it.key());
    // The prefix "group:" is the one nodeTags.h gives to tiers made from route words, so no group
    // id can look like such a tier. Ids that differ only in case count as duplicates.
    if (!isSafePresentationText(id, kGroupIdLength) || id.startsWith(u"group:") || doc.groups.contains(id) ||
        !it.value().isObject()) {
      return refused;
    }
    const QJsonObject group = it.value().toObject();
    QJsonObject entry;
    // The entry must hold something to display before membership is added, so a group with nothing
    // but plan_names is refused. Claiming the id as a name catches an earlier group that already
    // uses it as a plan name.
    if (!buildEntry(group, entry) || entry.isEmpty() || !claimPresentationKey(doc.nameOwners, id, id)) {
      return refused;
    }
    if (!readMembership(id, group, entry, doc)) {
      return refused;
    }
    doc.groups.insert(id, entry);
  }
  // Set only after every group has passed; the early returns hand back `refused`, which is never
  // filled, so no half-read tables get out.
  doc.ok = true;
  return doc;
}
