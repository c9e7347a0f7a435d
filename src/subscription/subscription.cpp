#include "subscription/subscription.h"

#include "logger/logRedaction.h"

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
  registerHeldSecrets();
  emit subscriptionNamesChanged();
}

void SubscriptionHandler::publishNames() {
  names = entries.keys();
  registerHeldSecrets();
  emit subscriptionNamesChanged();
}

void SubscriptionHandler::registerHeldSecrets() const {
  // The node secrets masked in the logs are those of the subscriptions held now: a refresh or a
  // sign-out replaces them in one batch instead of adding to them.
  // Decoded entries noted theirs as they were written, so their text is not read for them. Each
  // list is kept as it is, not joined, so the redaction can tell it is the one a subscription's
  // document and running core register too.
  QList<QStringList> held;
  for (const SubscriptionOutbounds& entry : entries) held.append(entry.sensitiveValues());
  replaceSensitiveValues(QStringLiteral("held subscriptions"), std::move(held));
}
