#include "dariro/storeRequests.h"

#include <QUrl>
#include <QUrlQuery>

#include "dariro/authRequests.h"

namespace {

constexpr int kStoreTimeoutMs = 15000;

NetworkRequest withToken(NetworkRequest request, const QString& token) {
  request.rawHeaders[QByteArrayLiteral("Authorization")] = token.toUtf8();
  return request;
}

NetworkRequest get(const QUrl& url) {
  NetworkRequest request;
  request.method = QByteArrayLiteral("GET");
  request.url = url;
  request.transferTimeoutMs = kStoreTimeoutMs;
  request.attemptTimeoutMs = 0;
  return request;
}

}  // namespace

namespace StoreRequests {

NetworkRequest siteConfig() { return AuthRequests::siteConfig(); }

NetworkRequest authorizedGet(const QUrl& path, const QString& token) {
  return withToken(get(path), token);
}

NetworkRequest paymentMethods(const QString& token) {
  return authorizedGet(QUrl(QStringLiteral("/v1/public/portal/payment-method")), token);
}

NetworkRequest catalog(const QString& token) {
  QUrl url(QStringLiteral("/v1/public/subscribe/list"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("language"), QStringLiteral("zh-CN"));
  url.setQuery(query);
  return withToken(get(url), token);
}

NetworkRequest userSubscriptions(const QString& token) {
  return authorizedGet(QUrl(QStringLiteral("/v1/public/user/subscribe")), token);
}

}  // namespace StoreRequests
