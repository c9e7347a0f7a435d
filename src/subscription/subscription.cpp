#include "subscription/subscription.h"

SubscriptionHandler* SubscriptionHandler::instance() {
  static SubscriptionHandler* const handler = new SubscriptionHandler();
  return handler;
}

SubscriptionHandler::SubscriptionHandler() : QObject(nullptr) {}
