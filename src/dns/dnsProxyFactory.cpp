/*
 * Picks the proxy by peer host name alone: queryProxy returns a one-entry list, so a failed proxy
 * has no second choice behind it.
 */
#include "dns/dnsProxyFactory.h"

#include <QHostAddress>

DnsProxyFactory::DnsProxyFactory(const QNetworkProxy& proxy) : proxy(proxy) {}

DnsProxyFactory::~DnsProxyFactory() = default;

bool DnsProxyFactory::connectsDirectly(const QString& rawHost) {
  const QString host = rawHost.toLower();
  if (host.isEmpty() || host == QLatin1String("localhost") ||
      host.endsWith(QLatin1String(".localhost"))) {
    return true;
  }
  // setAddress only parses text, so no name lookup happens here.
  QHostAddress literal;
  return literal.setAddress(host);
}

QList<QNetworkProxy> DnsProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
  if (connectsDirectly(query.peerHostName())) {
    return {QNetworkProxy(QNetworkProxy::NoProxy)};
  }
  return {proxy};
}
