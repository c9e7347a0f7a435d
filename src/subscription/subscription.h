#pragma once

#include <QObject>

// Outbounds per subscription, from which the service builds the core configuration. This is its
// start-up face: the accessor the entry publishes as "subscription".
class SubscriptionHandler : public QObject {
  Q_OBJECT

 public:
  static SubscriptionHandler* instance();

 private:
  SubscriptionHandler();
};
