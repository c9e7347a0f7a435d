#include "subscription/subscription.h"

SubscriptionHandler* SubscriptionHandler::instance() {
  static SubscriptionHandler* const handler = new SubscriptionHandler();
  return handler;
}

SubscriptionHandler::SubscriptionHandler() : QObject(nullptr) {}

SubscriptionOutbounds SubscriptionHandler::outboundsFor(const QString& url) const {
  return entries.value(url);
}

void SubscriptionHandler::setOutbounds(const QString& url, const SubscriptionOutbounds& outbounds) {
  entries.insert(url, outbounds);
  publishNames();
}

void SubscriptionHandler::replaceAll(const QMap<QString, SubscriptionOutbounds>& all) {
  entries = all;
  publishNames();
}

void SubscriptionHandler::clear() {
  if (entries.isEmpty()) {
    return;
  }
  entries.clear();
  names.clear();
  emit subscriptionNamesChanged();
}

void SubscriptionHandler::publishNames() {
  names = entries.keys();
  emit subscriptionNamesChanged();
}
