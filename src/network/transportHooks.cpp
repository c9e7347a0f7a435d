/*
 * Passes the dispatcher's hooks on to the app's DNS code, flushing only when its proxy handle is
 * set.
 */
#include "network/transportHooks.h"

#include <QNetworkAccessManager>

#include "dns/appDnsProxy.h"

namespace TransportHooks {

void configureManager(QNetworkAccessManager* manager) { configureNetworkAccessManager(manager); }

void flushDnsCache() {
  if (appDnsProxyHandle) {
    flushAppDnsCache();
  }
}

}  // namespace TransportHooks
