// The order side of the store: quotes, plan orders, traffic resets, balance orders, checkout and
// order status. Not served yet: every call refuses without a request.
#include "dariro/storeHandler.h"

bool StoreHandler::preCreateOrder(int, int, int, const QString&) { return false; }

bool StoreHandler::preCreateOrder(int subscribeId, int quantity, int paymentId) {
  return preCreateOrder(subscribeId, quantity, paymentId, QString());
}

bool StoreHandler::createOrder(int, int, int, const QString&) { return false; }

bool StoreHandler::createOrder(int subscribeId, int quantity, int paymentId) {
  return createOrder(subscribeId, quantity, paymentId, QString());
}

bool StoreHandler::createResetTrafficOrder(qlonglong, int) { return false; }

bool StoreHandler::createBalanceOrder(int, int) { return false; }

bool StoreHandler::checkoutOrder(const QString&, const QString&) { return false; }

bool StoreHandler::checkoutOrder(const QString& orderNo) {
  return checkoutOrder(orderNo, QString());
}

bool StoreHandler::fetchOrderStatus(const QString&) { return false; }

void StoreHandler::cancelOrderStatusPolling() {
  m_orderStatusInFlight = false;
  m_pendingStatusOrderNo.clear();
}
