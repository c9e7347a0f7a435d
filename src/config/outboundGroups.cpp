#include "config/outboundGroups.h"

#include <QHash>

#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "subscription/shareLinks.h"

QJsonObject createSelector(const QStringList& tags, const QString& selectorTag,
                           const QString& defaultTag) {
  if (tags.isEmpty()) {
    Logger() << "Cannot create selector without outbound tags";
    return QJsonObject();
  }
  const QString chosen = defaultTag.isEmpty() ? tags.first() : defaultTag;
  if (!chosen.isEmpty() && !tags.contains(chosen)) {
    Logger() << "Selector default is not present in outbound tags:" << chosen;
    return QJsonObject();
  }
  QJsonObject selector{{QStringLiteral("type"), QStringLiteral("selector")},
                       {QStringLiteral("tag"), selectorTag},
                       {QStringLiteral("outbounds"), QJsonArray::fromStringList(tags)}};
  if (!chosen.isEmpty()) {
    selector.insert(QStringLiteral("default"), chosen);
  }
  return selector;
}

QJsonArray createOutbounds(const QJsonArray& outbounds, const QStringList& tags,
                           const QString& selectorTag, const QString& defaultTag) {
  QJsonArray working = outbounds;
  const QJsonObject selector = createSelector(tags, selectorTag, defaultTag);
  if (selector.isEmpty()) {
    return QJsonArray();
  }
  working.append(selector);
  working.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("direct")},
                             {QStringLiteral("tag"), QStringLiteral("direct")}});

  // The secrets of the document last built stay masked in every later record; one batch, and
  // the next document's replace them.
  replaceSensitiveValues(QStringLiteral("core document"), working);

  QJsonArray result;
  QHash<QString, qsizetype> positionOfTag;
  for (const QJsonValue& element : working) {
    QJsonObject outbound = element.toObject();
    const QJsonValue tls = outbound.value(QStringLiteral("tls"));
    if (tls.isObject()) {
      QJsonObject block = tls.toObject();
      ensureRealityFingerprint(block);
      outbound.insert(QStringLiteral("tls"), block);
    }
    outbound.remove(QStringLiteral("tcp_fast_open"));
    const QString tag = outbound.value(QStringLiteral("tag")).toString();
    // The last outbound with a tag wins and keeps the position of the first.
    const auto known = positionOfTag.constFind(tag);
    if (known != positionOfTag.constEnd()) {
      result.replace(*known, outbound);
    } else {
      positionOfTag.insert(tag, result.size());
      result.append(outbound);
    }
  }
  return result;
}
