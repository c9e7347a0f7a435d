/*
 * Builds the store's network requests without sending any of them. Two local builders, one for GET
 * and one for POST, set what the requests of a kind share, withToken adds the session token, and
 * the public functions supply path, query or JSON body. An order body is built apart from its
 * request, so a quote and the purchase after it can send the same bytes. No state is kept between
 * calls, so their order does not matter here.
 */
#include "dariro/storeRequests.h"

#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

#include "dariro/authRequests.h"
#include "network/replyLimits.h"

namespace {

constexpr int kStoreTimeoutMs = 15000;

// Works on its own copy of the request and replaces an "Authorization" already set. An empty token
// still produces the header, with an empty value, so callers check for a session first.
NetworkRequest withToken(NetworkRequest request, const QString& token) {
  request.rawHeaders[QByteArrayLiteral("Authorization")] = token.toUtf8();
  return request;
}

NetworkRequest post(const char* path, const QString& token, const QByteArray& body) {
  NetworkRequest request = postRequest(QUrl(QString::fromLatin1(path)));
  request.body = body;
  request.contentType = QByteArrayLiteral("application/json");
  request.transferTimeoutMs = kStoreTimeoutMs;
  request.attemptTimeoutMs = 0;
  return withToken(request, token);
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
  NetworkRequest request = withToken(get(url), token);
  // Raised for the list alone; the other GET requests built here, apart from the user's
  // subscriptions, keep the default limit.
  request.maxBodyBytes = ReplyLimits::kPanelList;
  return request;
}

NetworkRequest userSubscriptions(const QString& token) {
  NetworkRequest request =
      authorizedGet(QUrl(QStringLiteral("/v1/public/user/subscribe")), token);
  request.maxBodyBytes = ReplyLimits::kPanelList;
  return request;
}

}  // namespace StoreRequests

namespace StoreRequests {

QByteArray buildOrderBody(int subscribeId, int quantity, int paymentId, const QString& coupon) {
  QJsonObject body{{"subscribe_id", subscribeId}, {"quantity", quantity}, {"payment", paymentId}};
  // Without a coupon the key is left out instead of being sent empty.
  if (!coupon.isEmpty()) body.insert(QStringLiteral("coupon"), coupon);
  return AuthRequests::compactJson(body);
}

NetworkRequest orderQuote(const QString& token, const QByteArray& orderBody) {
  return post("/v1/public/order/pre", token, orderBody);
}

NetworkRequest purchase(const QString& token, const QByteArray& orderBody) {
  return post("/v1/public/order/purchase", token, orderBody);
}

// The id is that of the user's own subscription, as StorePlans::renewalTarget finds it, not the
// plan id that buildOrderBody takes. It is 64 bits wide, and a target of 0 calls for a purchase
// instead.
NetworkRequest renewal(const QString& token, qint64 userSubscribeId, int quantity, int paymentId,
                       const QString& coupon) {
  QJsonObject body{
      {"user_subscribe_id", userSubscribeId}, {"quantity", quantity}, {"payment", paymentId}};
  if (!coupon.isEmpty()) body.insert(QStringLiteral("coupon"), coupon);
  return post("/v1/public/order/renewal", token, AuthRequests::compactJson(body));
}

NetworkRequest resetTraffic(const QString& token, qint64 userSubscribeId, int paymentId) {
  return post(
      "/v1/public/order/reset", token,
      AuthRequests::compactJson({{"user_subscribe_id", userSubscribeId}, {"payment", paymentId}}));
}

NetworkRequest checkout(const QString& token, const QString& orderNo, const QString& returnUrl,
                        const QString& device) {
  QJsonObject body{{"orderNo", orderNo}, {"returnUrl", returnUrl}};
  // Trimmed first, so a device text of blanks alone counts as none.
  const QString word = device.trimmed();
  if (!word.isEmpty()) body.insert(QStringLiteral("device"), word);
  return post("/v1/public/portal/order/checkout", token, AuthRequests::compactJson(body));
}

NetworkRequest orderDetail(const QString& token, const QString& orderNo) {
  QUrl url(QStringLiteral("/v1/public/order/detail"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("order_no"), orderNo);
  url.setQuery(query);
  return withToken(get(url), token);
}

QString checkoutReturnUrl(const QString& updateUrl, const QStringList& paymentReturnUrls) {
  const QUrl url(updateUrl.trimmed(), QUrl::TolerantMode);
  // Scheme and host are both required, so a bare word or a relative path falls through to the
  // configured list. In an accepted address a path of "/app//?v=1" is cut to "/app".
  if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty()) {
    QString text = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    while (text.endsWith(u'/')) text.chop(1);
    if (!text.isEmpty()) return text;
  }
  // value(0) yields an empty string for an empty list, where at(0) would be out of range.
  return paymentReturnUrls.value(0);
}

}  // namespace StoreRequests
