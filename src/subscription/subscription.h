#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "subscription/subscriptionContent.h"

// The proxy outbounds of each displayed subscription, keyed by its content URL text, from which
// the service builds the core configuration. Published as "subscription"; no page reads it.
class SubscriptionHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList subscriptionNames READ subscriptionNames NOTIFY subscriptionNamesChanged)

 public:
  static SubscriptionHandler* instance();

  QStringList subscriptionNames() const { return names; }
  // A copy of the stored record, or an empty one; the key must match exactly.
  SubscriptionOutbounds outboundsFor(const QString& url) const;
  void setOutbounds(const QString& url, const SubscriptionOutbounds& outbounds);
  // Replaces every entry (also when nothing changed, which still announces the list).
  void replaceAll(const QMap<QString, SubscriptionOutbounds>& all);
  // Empties the cache; announces only when something was removed.
  void clear();

 signals:
  void subscriptionNamesChanged();

 private:
  SubscriptionHandler();
  void publishNames();
  void registerHeldSecrets() const;

  QStringList names;
  QMap<QString, SubscriptionOutbounds> entries;
};
