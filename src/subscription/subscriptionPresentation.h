#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace API {
struct UserSubscribeItem;
}
class SubscriptionPresentation;

// "subscriptionPresentation/" + hex SHA-256 over "/tavlo.json", a line feed and the sorted URLs.
QString presentationCacheKey(const QStringList& urls);
// Ascending sort key of a subscription: its plan group's order, else the default of its tier.
int subscriptionOrderKey(const SubscriptionPresentation& presentation, const API::UserSubscribeItem& item);
QString localizedPresentationText(const QJsonObject& texts, const QString& locale);

// The plan-group presentation document fetched from the subscription-plan URLs of the remote
// configuration: labels, colours, emoji and order of each group, and which plans belong to it.
// Kept in memory only; replaced only by a valid document that differs from what is shown.
class SubscriptionPresentation : public QObject {
  Q_OBJECT
  Q_PROPERTY(int revision READ revision NOTIFY changed)

 public:
  static SubscriptionPresentation* instance();

  Q_INVOKABLE QVariantMap group(const QString& groupId, const QString& locale) const;
  Q_INVOKABLE QVariantMap plan(const QString& name, const QString& catalogId, const QString& tier,
                               const QString& locale) const;
  Q_INVOKABLE QString storePlanName(const QString& backendName, const QString& locale) const;
  Q_INVOKABLE QVariantMap storeGroup(const QString& backendName, const QString& catalogId,
                                     const QString& locale) const;
  Q_INVOKABLE void ensureLoaded();

  int revision() const { return revision_; }
  void resetIfSourcesChanged();

 signals:
  void changed();

 private:
  SubscriptionPresentation();
  QVariantMap groupEntry(const QString& id, const QString& locale, const QString& labelMember) const;
  void onFetchFinished(quint64 generation, const QString& key, const struct NetworkResult& result);

  QJsonObject groups;
  QHash<QString, QString> nameOwners;
  QHash<QString, QString> planNameGroups;
  QHash<QString, QJsonObject> planNameTexts;
  QHash<QString, QString> planIdGroups;
  QString cacheKey;
  QElapsedTimer fetchClock;
  quint64 fetchGeneration = 0;
  int revision_ = 0;
  bool fetchInFlight = false;
  bool waitingForRemoteConfig = false;
  bool fetchSucceeded = false;
};
