#pragma once

#include <QObject>

// The remote presentation document of route groups. This is its start-up face: the accessor the
// entry publishes as "subscriptionPresentation" and the load it starts.
class SubscriptionPresentation : public QObject {
  Q_OBJECT

 public:
  static SubscriptionPresentation* instance();

 public slots:
  // Starts loading the presentation document and returns at once.
  void ensureLoaded();

 private:
  SubscriptionPresentation();
};
