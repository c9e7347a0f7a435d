#include "network/networkLog.h"

#include <QDebug>
#include <QJsonDocument>

namespace NetworkLog {
namespace {
std::function<void(const QString&)>& observer() {
  static std::function<void(const QString&)> instance;
  return instance;
}
}  // namespace

QString compactJson(const QJsonObject& object) {
  // QJsonObject keeps its members sorted by key, so the compact form is already ordered.
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void writePlain(const char* site, const QString& text) {
  Q_UNUSED(site);
  qInfo().noquote() << text;
  if (observer()) {
    observer()(text);
  }
}

void write(const char* site, const QString& topic, const QString& text) {
  writePlain(site, QStringLiteral("[Network][%1]: ").arg(topic) + text);
}

void writeJson(const char* site, const QString& topic, const QJsonObject& object) {
  write(site, topic, compactJson(object));
}

void setObserverForTesting(std::function<void(const QString&)> fn) { observer() = std::move(fn); }

}  // namespace NetworkLog
