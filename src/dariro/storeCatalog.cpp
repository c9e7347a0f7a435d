/*
 * Turns panel replies and the language choice into what the store shows, without keeping state of
 * its own. A catalogue reply is checked in full before the first plan is converted, so a caller
 * gets the whole list or nullopt. For a payment method, the language key is worked out first and
 * then picks the name to show, while the icon's path is reduced to a file name and looked up among
 * the built-in logos.
 */
#include "dariro/storeCatalog.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUrl>
#include <cmath>

#include "utils/textCost.h"

namespace {

// A JSON number holding a whole value inside [low, high].
bool isWholeIn(const QJsonValue& value, double low, double high) {
  if (!value.isDouble()) return false;
  const double number = value.toDouble();
  return std::isfinite(number) && std::trunc(number) == number && number >= low && number <= high;
}

// Adds the entry's id to seenIds as it goes, which is how a later entry with the same id is
// refused. An id stays recorded even when a later check fails; that does no harm, because the
// caller gives up on the whole reply at the first false.
bool isCompletePlanEntry(const QJsonValue& entry, QSet<qint64>& seenIds) {
  if (!entry.isObject()) return false;
  const QJsonObject plan = entry.toObject();
  const QJsonValue id = plan.value(QLatin1String("id"));
  if (!isWholeIn(id, 1, 2147483647.0)) return false;
  const qint64 idValue = static_cast<qint64>(id.toDouble());
  if (seenIds.contains(idValue)) return false;
  seenIds.insert(idValue);
  const QJsonValue name = plan.value(QLatin1String("name"));
  if (!name.isString() || name.toString().trimmed().isEmpty()) return false;
  if (!plan.value(QLatin1String("show")).isBool() || !plan.value(QLatin1String("sell")).isBool())
    return false;
  return isValidPlanObject(plan);
}

}  // namespace

namespace StoreCatalog {

std::optional<std::vector<API::StorePlan>> readCompleteCatalog(const QJsonObject& reply) {
  const QJsonValue data = reply.value(QLatin1String("data"));
  if (!data.isObject()) return std::nullopt;
  const QJsonValue listValue = data.toObject().value(QLatin1String("list"));
  if (!listValue.isArray()) return std::nullopt;
  const QJsonArray list = listValue.toArray();
  const QJsonValue total = data.toObject().value(QLatin1String("total"));
  // With the list size as both bounds, only the exact count passes: three entries with a total of
  // 4 give nullopt, while an empty list with a total of 0 is a complete catalogue without plans.
  if (!isWholeIn(total, double(list.size()), double(list.size()))) return std::nullopt;

  QSet<qint64> seenIds;
  seenIds.reserve(list.size());
  for (const QJsonValue& entry : list) {
    if (!isCompletePlanEntry(entry, seenIds)) return std::nullopt;
  }
  std::vector<API::StorePlan> plans;
  plans.reserve(size_t(list.size()));
  for (const QJsonValue& entry : list) plans.push_back(API::StorePlan::fromJson(entry.toObject()));
  return plans;
}

QString paymentMethodLanguageKey(const QString& language, bool saved,
                                 const QString& systemLocaleName) {
  QString chosen;
  if (language == u"zh" || language == u"zh-Hant" || language == u"en") chosen = language;
  // An "en" nobody picked explicitly is the catalogue's default, not a choice.
  if (chosen.isEmpty() || (!saved && chosen == u"en")) {
    // Lower case and one separator let a single set of tests cover both spellings: an unsaved "en"
    // on a "zh_TW" system becomes "zh-tw", so the choice is "zh-Hant" and the result "zh-CN".
    const QString system = QString(systemLocaleName).replace(u'_', u'-').toLower();
    if (system.startsWith(u"zh")) {
      const bool traditional = system.contains(u"tw") || system.contains(u"hk") ||
                               system.contains(u"mo") || system.contains(u"hant");
      chosen = traditional ? QStringLiteral("zh-Hant") : QStringLiteral("zh");
    } else {
      chosen = QStringLiteral("en");
    }
  }
  // Both Chinese variants end in the same key, since method names are looked up under "zh-CN" or
  // "en-US".
  return chosen.startsWith(u"zh") ? QStringLiteral("zh-CN") : QStringLiteral("en-US");
}

QString paymentMethodDisplayName(const QString& name, const QString& languageKey) {
  const QJsonDocument parsed = QJsonDocument::fromJson(name.toUtf8());
  // A plain name such as "Card" does not parse as a JSON object, and neither does a bare number or
  // array, so the text itself is shown.
  if (!parsed.isObject()) return boundedName(name);
  const QJsonObject names = parsed.object();
  const auto textOf = [](const QJsonValue& value) { return boundedName(API::Read::text(value)); };
  if (names.contains(languageKey)) return textOf(names.value(languageKey));
  if (names.contains(QLatin1String("en-US"))) return textOf(names.value(QLatin1String("en-US")));
  // QJsonObject keeps its keys sorted, so the first entry is the same whatever order the reply
  // used.
  if (!names.isEmpty()) return textOf(*names.constBegin());
  return boundedName(name);
}

QString paymentMethodIconUrl(const QString& icon) {
  const QUrl url(icon.trimmed(), QUrl::TolerantMode);
  // The path leaves out query and fragment, so "/static/pay.png?v=2" comes down to "pay.png". A
  // path ending in a slash leaves an empty name and no logo.
  const QString path = url.path(QUrl::FullyDecoded);
  const QString fileName = path.mid(path.lastIndexOf(u'/') + 1);
  if (fileName.isEmpty()) return QString();
  // A file, not a folder: "..", for one, would name the resource root.
  if (!QFileInfo(QStringLiteral(":/payment/") + fileName).isFile()) return QString();
  return QStringLiteral("qrc:/payment/") + fileName;
}

QVariantMap paymentMethodToVariantMap(const API::PaymentMethod& method) {
  return QVariantMap{{QStringLiteral("id"), method.id},
                     {QStringLiteral("name"), method.name},
                     {QStringLiteral("platform"), method.platform},
                     {QStringLiteral("icon"), method.icon},
                     {QStringLiteral("icon_url"), paymentMethodIconUrl(method.icon)},
                     {QStringLiteral("fee_percent"), method.fee_percent},
                     {QStringLiteral("fee_amount"), method.fee_amount}};
}

}  // namespace StoreCatalog
