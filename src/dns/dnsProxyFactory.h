#pragma once

#include <QNetworkProxy>
#include <QNetworkProxyFactory>

// Sends every request through the local SOCKS5 proxy except those for loopback names and address
// literals, which connect directly.
class DnsProxyFactory : public QNetworkProxyFactory {
 public:
  explicit DnsProxyFactory(const QNetworkProxy& proxy);
  ~DnsProxyFactory() override;

  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

  // True when `host` is reached without the proxy.
  static bool connectsDirectly(const QString& host);

 private:
  QNetworkProxy proxy;
};
