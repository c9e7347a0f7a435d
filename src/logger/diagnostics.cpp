/*
 * Builds diagnostic text from a bracketed prefix and compact JSON, which diagnosticLine joins into
 * one line.
 */
#include "logger/diagnostics.h"

#include <QJsonDocument>

QString logPrefix(QStringView area, QStringView topic, QStringView subTopic) {
  QString prefix;
  // The 8 covers three bracket pairs and the closing ": ".
  prefix.reserve(area.size() + topic.size() + subTopic.size() + 8);
  prefix += u'[';
  prefix += area;
  prefix += u"][";
  prefix += topic;
  prefix += u']';
  if (!subTopic.isEmpty()) {
    prefix += u'[';
    prefix += subTopic;
    prefix += u']';
  }
  prefix += u": ";
  return prefix;
}

QString diagnosticJson(const QJsonObject& object) {
  // QJsonObject keeps its members sorted by key, so the compact form is already ordered.
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString diagnosticLine(QStringView area, QStringView topic, const QString& event,
                       QJsonObject fields) {
  // insert replaces an "event" the caller already set; fields is a by-value copy, so the caller's
  // object stays unchanged.
  fields.insert(QStringLiteral("event"), event);
  return logPrefix(area, topic) + diagnosticJson(fields);
}
