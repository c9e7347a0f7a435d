#pragma once

#include <QSet>

#include "qmlFakes.h"

// `store`: the store's face for the pages, in the real object's shape (a test compares the two
// meta-objects). Properties and signals carry the real names and types; the slots record their
// calls and answer from the test inputs below, as the real store would:
//
// - plans (plan maps as getSubscription gives them), paymentMethods (maps as getPaymentMethod
//   gives them, "name" being the display name) and activePaidPlanIds decide the plan views and
//   the purchase rule: while a paid plan runs only that plan can be bought, otherwise every plan
//   that is shown and on sale; nothing while hasPurchaseEligibility is false.
// - quote ({"price", "amount", "coupon_discount", "discount", "fee_amount"} in currency units),
//   orderNumber and checkout
//   ({"type", "checkout_url", "payurl", "qrcode", "urlscheme"}) are the panel's answers;
//   failures maps a slot name to the operationFailed text it ends with instead.
//
// The blocking slots (quote, orders, checkout) spin a real nested event loop for the time given
// with setBlockingMs and emit their outcome inside the call: isLoadingChanged off, then
// preOrderChanged, storeDataChanged and orderCreated, checkoutReady, balanceCheckoutCompleted or
// operationFailed, before they return. A quote or an order entered again while one waits returns
// false at once. checkoutOrder with a result set through setResult returns it without a signal. The refresh slots announce storeDataChanged from the event loop, as a load does.
class FakeStore : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoading MEMBER m_isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(QStringList subscriptionNames READ subscriptionNames NOTIFY subscriptionsChanged)
  Q_PROPERTY(QStringList paymentMethodNames READ paymentMethodNames NOTIFY paymentMethodsChanged)
  Q_PROPERTY(bool hasSiteConfig MEMBER m_hasSiteConfig NOTIFY siteConfigChanged)
  Q_PROPERTY(bool hasStoreSubscriptions MEMBER m_hasStoreSubscriptions NOTIFY subscriptionsChanged)
  Q_PROPERTY(bool hasPaymentMethods MEMBER m_hasPaymentMethods NOTIFY paymentMethodsChanged)
  Q_PROPERTY(bool hasStoreData MEMBER m_hasStoreData NOTIFY storeDataChanged)
  Q_PROPERTY(
      bool hasBalancePaymentMethod MEMBER m_hasBalancePaymentMethod NOTIFY paymentMethodsChanged)
  Q_PROPERTY(double calculatedAmount MEMBER m_calculatedAmount NOTIFY preOrderChanged)
  Q_PROPERTY(double calculatedPrice MEMBER m_calculatedPrice NOTIFY preOrderChanged)
  Q_PROPERTY(double couponDiscount MEMBER m_couponDiscount NOTIFY preOrderChanged)
  Q_PROPERTY(QString currencySymbol MEMBER m_currencySymbol NOTIFY siteConfigChanged)
  Q_PROPERTY(int purchaseEligibilityRevision READ purchaseEligibilityRevision NOTIFY
                 purchaseEligibilityChanged)
  Q_PROPERTY(bool hasPurchaseEligibility READ hasPurchaseEligibility WRITE setHasPurchaseEligibility
                 NOTIFY purchaseEligibilityChanged)
  Q_PROPERTY(bool hasActivePaidSubscription READ hasActivePaidSubscription NOTIFY
                 purchaseEligibilityChanged)
  Q_PROPERTY(double planDiscount MEMBER m_planDiscount NOTIFY preOrderChanged)
  Q_PROPERTY(double feeAmount MEMBER m_feeAmount NOTIFY preOrderChanged)
  // Test inputs.
  Q_PROPERTY(QVariantList plans READ plans WRITE setPlans NOTIFY subscriptionsChanged)
  Q_PROPERTY(QVariantList paymentMethods READ paymentMethods WRITE setPaymentMethods NOTIFY
                 paymentMethodsChanged)
  Q_PROPERTY(QVariantList activePaidPlanIds READ activePaidPlanIds WRITE setActivePaidPlanIds NOTIFY
                 purchaseEligibilityChanged)
  Q_PROPERTY(QVariantMap quote MEMBER m_quote NOTIFY testInputsChanged)
  Q_PROPERTY(QString orderNumber MEMBER m_orderNumber NOTIFY testInputsChanged)
  Q_PROPERTY(QVariantMap checkout MEMBER m_checkout NOTIFY testInputsChanged)
  Q_PROPERTY(QVariantMap failures MEMBER m_failures NOTIFY testInputsChanged)
  // Test output: how often getSubscription() was called (calls(), which records the slots, leaves
  // out this getter, which the pages call per plan); writable so a test can reset it.
  Q_PROPERTY(int getSubscriptionCount MEMBER m_getSubscriptionCount NOTIFY testInputsChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  QStringList subscriptionNames() const;
  QStringList paymentMethodNames() const;
  int purchaseEligibilityRevision() const { return m_revision; }
  bool hasPurchaseEligibility() const { return m_hasPurchaseEligibility; }
  void setHasPurchaseEligibility(bool known);
  bool hasActivePaidSubscription() const {
    return m_hasPurchaseEligibility && !m_activePaidPlanIds.isEmpty();
  }
  QVariantList plans() const { return m_plans; }
  void setPlans(const QVariantList& plans);
  QVariantList paymentMethods() const { return m_paymentMethods; }
  void setPaymentMethods(const QVariantList& methods);
  QVariantList activePaidPlanIds() const { return m_activePaidPlanIds; }
  void setActivePaidPlanIds(const QVariantList& ids);

 signals:
  void isLoadingChanged();
  void siteConfigChanged();
  void subscriptionsChanged();
  void paymentMethodsChanged();
  void storeDataChanged();
  void preOrderChanged();
  void purchaseEligibilityChanged();
  void orderCreated(const QString& orderNo);
  void checkoutReady(const QString& checkoutUrl, const QString& checkoutType, const QString& payUrl,
                     const QString& qrCode, const QString& urlScheme);
  void balanceCheckoutCompleted(const QString& orderNo);
  void orderStatusUpdated(const QString& orderNo, int status);
  void orderStatusFailed(const QString& orderNo, const QString& error);
  void operationFailed(const QString& error);
  void followedOrderPaid(const QString& orderNo);
  void testInputsChanged();

 public slots:
  bool fetchSiteConfig() { return simpleCall(QStringLiteral("fetchSiteConfig"), {}); }
  bool fetchSubscriptions() { return simpleCall(QStringLiteral("fetchSubscriptions"), {}); }
  bool fetchPaymentMethods() { return simpleCall(QStringLiteral("fetchPaymentMethods"), {}); }
  bool ensureSiteConfig() { return simpleCall(QStringLiteral("ensureSiteConfig"), {}); }
  bool ensureStoreData() { return load(QStringLiteral("ensureStoreData")); }
  bool refreshStoreData() { return load(QStringLiteral("refreshStoreData")); }
  bool preCreateOrder(int subscribeId, int quantity, int paymentId, const QString& coupon);
  bool preCreateOrder(int subscribeId, int quantity, int paymentId) {
    return preCreateOrder(subscribeId, quantity, paymentId, QString());
  }
  bool createOrder(int subscribeId, int quantity, int paymentId, const QString& coupon) {
    return placeOrder(QStringLiteral("createOrder"), {subscribeId, quantity, paymentId, coupon},
                      true);
  }
  bool createOrder(int subscribeId, int quantity, int paymentId) {
    return createOrder(subscribeId, quantity, paymentId, QString());
  }
  bool createResetTrafficOrder(qlonglong userSubscribeId, int paymentId) {
    return placeOrder(QStringLiteral("createResetTrafficOrder"), {userSubscribeId, paymentId},
                      false);
  }
  bool createBalanceOrder(int subscribeId, int quantity);
  bool checkoutOrder(const QString& orderNo, const QString& device);
  bool checkoutOrder(const QString& orderNo) { return checkoutOrder(orderNo, QString()); }
  bool fetchOrderStatus(const QString& orderNo) {
    return record(QStringLiteral("fetchOrderStatus"), {orderNo}, true).toBool();
  }
  void cancelOrderStatusPolling() { record(QStringLiteral("cancelOrderStatusPolling")); }
  QVariantMap getSubscription(int index) const;
  QVariantList purchasablePlans() const;
  bool canPurchasePlan(int id) const;
  bool supportsPlanQuantity(int id, int quantity) const;
  QVariantMap getPaymentMethod(int index) const;
  void followOrder(const QString& orderNo, int checks) {
    record(QStringLiteral("followOrder"), {orderNo, checks});
  }

 private:
  QVariantMap planById(int id) const;
  void setLoading(bool loading);
  // The scripted failure text of a slot, or empty.
  QString failureOf(const QString& method) const { return m_failures.value(method).toString(); }
  bool simpleCall(const QString& method, const QVariantList& arguments);
  bool load(const QString& method);
  bool placeOrder(const QString& method, const QVariantList& arguments, bool planOrder);
  void bumpEligibility();

  bool m_isLoading = false;
  bool m_hasSiteConfig = false;
  bool m_hasStoreSubscriptions = false;
  bool m_hasPaymentMethods = false;
  bool m_hasStoreData = false;
  bool m_hasBalancePaymentMethod = false;
  double m_calculatedAmount = 0;
  double m_calculatedPrice = 0;
  double m_couponDiscount = 0;
  double m_planDiscount = 0;
  double m_feeAmount = 0;
  QString m_currencySymbol = QStringLiteral("$");
  int m_revision = 0;
  bool m_hasPurchaseEligibility = false;
  QVariantList m_plans;
  QVariantList m_paymentMethods;
  QVariantList m_activePaidPlanIds;
  QVariantMap m_quote;
  QString m_orderNumber = QStringLiteral("202601010000000001");
  QVariantMap m_checkout;
  QVariantMap m_failures;
  mutable int m_getSubscriptionCount = 0;
  bool m_quoteRunning = false;
  bool m_orderRunning = false;
};
