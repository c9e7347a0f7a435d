#include "subscription/subscriptionPresentation.h"

SubscriptionPresentation* SubscriptionPresentation::instance() {
  static SubscriptionPresentation* const presentation = new SubscriptionPresentation();
  return presentation;
}

SubscriptionPresentation::SubscriptionPresentation() : QObject(nullptr) {}

void SubscriptionPresentation::ensureLoaded() {}
