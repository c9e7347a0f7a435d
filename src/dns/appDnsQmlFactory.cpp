#include "dns/appDnsQmlFactory.h"

#include <QNetworkAccessManager>

AppDnsQmlFactory::AppDnsQmlFactory(NetworkManagerConfigurer configurer)
    : configurer(std::move(configurer)) {}

AppDnsQmlFactory::~AppDnsQmlFactory() = default;

QNetworkAccessManager* AppDnsQmlFactory::create(QObject* parent) {
  auto* manager = new QNetworkAccessManager(parent);
  // An empty configurer is a programming error and throws std::bad_function_call.
  configurer(manager);
  return manager;
}
