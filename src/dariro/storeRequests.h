#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "network/networkRequest.h"

// The store's panel requests, one function per endpoint: relative paths on the API endpoint,
// the session token as "Authorization" exactly as stored (no scheme word), compact JSON bodies,
// 15000 ms transfer time-out. The two lists (catalogue, user subscriptions) may be as long as
// ReplyLimits::kPanelList; every other reply is bounded by the panel front's default.
namespace StoreRequests {

// GET "/v1/common/site/config": no header at all, it needs no session.
NetworkRequest siteConfig();
// GET "/v1/public/portal/payment-method".
NetworkRequest paymentMethods(const QString& token);
// GET "/v1/public/subscribe/list?language=zh-CN", whatever the interface language.
NetworkRequest catalog(const QString& token);
// GET "/v1/public/user/subscribe".
NetworkRequest userSubscriptions(const QString& token);

// GET with the token, for the blocking reads.
NetworkRequest authorizedGet(const QUrl& path, const QString& token);

// The body a quote and a purchase share: "subscribe_id", "quantity", "payment", and "coupon"
// exactly as given when it is not empty.
QByteArray buildOrderBody(int subscribeId, int quantity, int paymentId, const QString& coupon);
// POST "/v1/public/order/pre" with an order body.
NetworkRequest orderQuote(const QString& token, const QByteArray& orderBody);
// POST "/v1/public/order/purchase" with an order body.
NetworkRequest purchase(const QString& token, const QByteArray& orderBody);
// POST "/v1/public/order/renewal": the user subscription renewed, quantity, payment, coupon.
NetworkRequest renewal(const QString& token, qint64 userSubscribeId, int quantity, int paymentId,
                       const QString& coupon);
// POST "/v1/public/order/reset": a traffic reset of the user subscription.
NetworkRequest resetTraffic(const QString& token, qint64 userSubscribeId, int paymentId);
// POST "/v1/public/portal/order/checkout": "orderNo" as given, "returnUrl" always, "device"
// trimmed and only when something is left.
NetworkRequest checkout(const QString& token, const QString& orderNo, const QString& returnUrl,
                        const QString& device);
// GET "/v1/public/order/detail?order_no=...".
NetworkRequest orderDetail(const QString& token, const QString& orderNo);

// Where the payment page sends the user back: the update address without query, fragment and
// trailing "/", else the first payment-return address of the remote configuration, else "".
QString checkoutReturnUrl(const QString& updateUrl, const QStringList& paymentReturnUrls);

}  // namespace StoreRequests
