#pragma once

#include <QQmlNetworkAccessManagerFactory>

#include "dns/appDnsProxy.h"

// The QML engine's manager factory: each new manager gets the configurer fixed at construction.
// Must outlive the engine it is installed on.
class AppDnsQmlFactory : public QQmlNetworkAccessManagerFactory {
 public:
  explicit AppDnsQmlFactory(NetworkManagerConfigurer configurer);
  ~AppDnsQmlFactory() override;

  QNetworkAccessManager* create(QObject* parent) override;

 private:
  NetworkManagerConfigurer configurer;
};
