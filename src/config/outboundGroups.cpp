#include "config/outboundGroups.h"

#include <QHash>

#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "subscription/shareLinks.h"
#include "subscription/tagListMemo.h"

namespace {

// The node as the document holds it: REALITY's uTLS block completed, "tcp_fast_open" dropped.
// A node that needs neither (every parsed link) is handed on as it is, sharing its data.
QJsonObject normalisedOutbound(const QJsonValue& element) {
  QJsonObject outbound = element.toObject();
  const QJsonValue tls = outbound.value(QLatin1String("tls"));
  if (tls.isObject()) {
    QJsonObject block = tls.toObject();
    if (lacksRealityFingerprint(block)) {
      ensureRealityFingerprint(block);
      outbound.insert(QLatin1String("tls"), block);
    }
  }
  if (outbound.contains(QLatin1String("tcp_fast_open"))) {
    outbound.remove(QLatin1String("tcp_fast_open"));
  }
  return outbound;
}

QJsonObject directOutbound() {
  return QJsonObject{{QStringLiteral("type"), QStringLiteral("direct")},
                     {QStringLiteral("tag"), QStringLiteral("direct")}};
}

// The selector's default over the tags; false (logged) when there is none to build it with.
bool selectorDefault(const QStringList& tags, const QString& defaultTag, QString* chosen) {
  if (tags.isEmpty()) {
    Logger() << "Cannot create selector without outbound tags";
    return false;
  }
  *chosen = defaultTag.isEmpty() ? tags.first() : defaultTag;
  if (!chosen->isEmpty() && !tags.contains(*chosen)) {
    Logger() << "Selector default is not present in outbound tags:" << *chosen;
    return false;
  }
  return true;
}

}  // namespace

QJsonObject createSelector(const QStringList& tags, const QString& selectorTag,
                           const QString& defaultTag) {
  QString chosen;
  if (!selectorDefault(tags, defaultTag, &chosen)) {
    return QJsonObject();
  }
  // A large subscription's selector lists tens of thousands of tags, and the connect builds the
  // selection's document again for its new ports: the same tags (the same shared list) give the
  // same selector.
  struct LastSelector {
    QStringList tags;
    QString selectorTag;
    QString chosen;
    QJsonObject selector;
  };
  thread_local LastSelector last;
  if (last.tags.isSharedWith(tags) && last.selectorTag == selectorTag && last.chosen == chosen) {
    return last.selector;
  }
  QJsonObject selector{{QStringLiteral("type"), QStringLiteral("selector")},
                       {QStringLiteral("tag"), selectorTag},
                       {QStringLiteral("outbounds"), TagListMemo::array(tags)}};
  if (!chosen.isEmpty()) {
    selector.insert(QStringLiteral("default"), chosen);
  }
  last = LastSelector{tags, selectorTag, chosen, selector};
  return selector;
}

QJsonArray createOutbounds(const QJsonArray& outbounds, const QStringList& tags,
                           const QString& selectorTag, const QString& defaultTag) {
  const QJsonObject selector = createSelector(tags, selectorTag, defaultTag);
  if (selector.isEmpty()) {
    return QJsonArray();
  }
  const QJsonObject direct = directOutbound();

  // The secrets of the document last built stay masked in every later record; one batch, and
  // the next document's replace them. The selector and the direct outbound hold none.
  replaceSensitiveValues(QStringLiteral("core document"), outbounds);

  // The last outbound with a tag wins and keeps the position of the first.
  QJsonArray result;
  QHash<QString, qsizetype> positionOfTag;
  positionOfTag.reserve(outbounds.size() + 2);
  const auto place = [&result, &positionOfTag](const QJsonObject& outbound) {
    const QString tag = outbound.value(QLatin1String("tag")).toString();
    const auto known = positionOfTag.constFind(tag);
    if (known != positionOfTag.constEnd()) {
      result.replace(*known, outbound);
    } else {
      positionOfTag.insert(tag, result.size());
      result.append(outbound);
    }
  };
  for (const QJsonValue& element : outbounds) {
    place(normalisedOutbound(element));
  }
  place(normalisedOutbound(selector));
  place(normalisedOutbound(direct));
  return result;
}

QJsonArray createOutbounds(const DocumentNodes& nodes, const QString& selectorTag,
                           const QString& defaultTag) {
  const QJsonObject selector = createSelector(nodes.tags, selectorTag, defaultTag);
  if (selector.isEmpty()) {
    return QJsonArray();
  }
  replaceSensitiveValues(QStringLiteral("core document"), nodes.sensitiveValues);
  QJsonArray result = nodes.outbounds;
  result.append(selector);
  result.append(directOutbound());
  return result;
}

bool noteDocumentOutbounds(const DocumentNodes& nodes, const QString& defaultTag) {
  QString chosen;
  if (!selectorDefault(nodes.tags, defaultTag, &chosen)) {
    return false;
  }
  replaceSensitiveValues(QStringLiteral("core document"), nodes.sensitiveValues);
  return true;
}
