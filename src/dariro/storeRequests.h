#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "network/networkRequest.h"

// The store's panel requests, one function per endpoint: relative paths on the API endpoint,
// the session token as "Authorization" exactly as stored (no scheme word), compact JSON bodies,
// 15000 ms transfer time-out.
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

}  // namespace StoreRequests
