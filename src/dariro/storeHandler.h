#pragma once

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "dariro/apiRecords.h"

class NetworkError;
struct NetworkRequest;
struct NetworkResult;

// The store: site configuration, plan catalogue, payment methods, purchase eligibility, order
// quotes, orders, checkout and order status. One object on the GUI thread for the whole run,
// published to the QML as "store".
//
// Most slots block in a nested event loop until the panel answers and return whether they
// succeeded; results reach the pages through the properties, failures as operationFailed with
// an English sentence, the panel's own message or a text key. The store-data refresh and the
// order-status request are asynchronous. Every result is checked against the session generation
// (and, for a refresh, the request serial) it was started under, and dropped when either moved.
// An order the pages stopped waiting for is still followed here (followOrder) until it is decided.
//
// The meta-object order below is the interface the pages rely on: 17 properties, 14 signals,
// 22 slots.
class StoreHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(QStringList subscriptionNames READ subscriptionNames NOTIFY subscriptionsChanged)
  Q_PROPERTY(QStringList paymentMethodNames READ paymentMethodNames NOTIFY paymentMethodsChanged)
  Q_PROPERTY(bool hasSiteConfig READ hasSiteConfig NOTIFY siteConfigChanged)
  Q_PROPERTY(bool hasStoreSubscriptions READ hasStoreSubscriptions NOTIFY subscriptionsChanged)
  Q_PROPERTY(bool hasPaymentMethods READ hasPaymentMethods NOTIFY paymentMethodsChanged)
  Q_PROPERTY(bool hasStoreData READ hasStoreData NOTIFY storeDataChanged)
  Q_PROPERTY(bool hasBalancePaymentMethod READ hasBalancePaymentMethod NOTIFY paymentMethodsChanged)
  Q_PROPERTY(double calculatedAmount READ calculatedAmount NOTIFY preOrderChanged)
  Q_PROPERTY(double calculatedPrice READ calculatedPrice NOTIFY preOrderChanged)
  Q_PROPERTY(double couponDiscount READ couponDiscount NOTIFY preOrderChanged)
  Q_PROPERTY(QString currencySymbol READ currencySymbol NOTIFY siteConfigChanged)
  Q_PROPERTY(int purchaseEligibilityRevision READ purchaseEligibilityRevision NOTIFY
                 purchaseEligibilityChanged)
  Q_PROPERTY(
      bool hasPurchaseEligibility READ hasPurchaseEligibility NOTIFY purchaseEligibilityChanged)
  Q_PROPERTY(bool hasActivePaidSubscription READ hasActivePaidSubscription NOTIFY
                 purchaseEligibilityChanged)
  // The quote's other lines, so that a breakdown adds up to calculatedAmount.
  Q_PROPERTY(double planDiscount READ planDiscount NOTIFY preOrderChanged)
  Q_PROPERTY(double feeAmount READ feeAmount NOTIFY preOrderChanged)

 public:
  static StoreHandler* instance();

  // Property reads.
  bool isLoading() const { return m_isLoading; }
  QStringList subscriptionNames() const;
  QStringList paymentMethodNames() const;
  bool hasSiteConfig() const { return m_siteConfigFetchedAtMs > 0; }
  bool hasStoreSubscriptions() const { return m_catalogFetchedAtMs > 0; }
  bool hasPaymentMethods() const { return m_paymentMethodsFetchedAtMs > 0; }
  bool hasStoreData() const;
  bool hasBalancePaymentMethod() const { return m_balancePaymentMethodId != 0; }
  double calculatedAmount() const { return m_quoteAmount / 100.0; }
  double calculatedPrice() const { return m_quotePrice / 100.0; }
  double couponDiscount() const { return m_quoteCouponDiscount / 100.0; }
  double planDiscount() const { return m_quoteDiscount / 100.0; }
  double feeAmount() const { return m_quoteFeeAmount / 100.0; }
  QString currencySymbol() const { return m_currencySymbol; }
  int purchaseEligibilityRevision() const { return m_purchaseEligibilityRevision; }
  bool hasPurchaseEligibility() const;
  bool hasActivePaidSubscription() const;

  // Operations shared by the store's parts (not for the pages).
  void adoptSubscriptionSnapshot();
  void applyPurchaseEligibility(bool changed);
  // Replaces the catalogue when the reply holds a complete one; false leaves everything as it is.
  bool acceptCatalog(const QJsonObject& reply);
  // The gate before every quote and plan order; on refusal operationFailed has been emitted.
  bool verifyPlanPurchasable(int planId, int quantity);
  // Price terms of the first listed plan with the id; empty when none.
  QVariantMap planPriceSnapshot(int planId) const;
  void resetSessionState();
  // "zh-CN" or "en-US": the user's language as the text catalogue resolves it, read afresh.
  QString paymentMethodLanguageKey() const;

  // Test hooks: the time left before the next catalogue request may be sent.
  qint64 catalogBackoffRemainingMsForTesting() const;
  void setCatalogBackoffForTesting(qint64 ms);
  // Test hooks: the follow's tick (the product keeps the order poll's 3000 ms) and the orders
  // followed now.
  void setOrderFollowIntervalForTesting(int ms) { m_followTimer.setInterval(ms); }
  QStringList followedOrdersForTesting() const;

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
  // A followed order (followOrder) has been paid.
  void followedOrderPaid(const QString& orderNo);

 public slots:
  bool fetchSiteConfig();
  bool fetchSubscriptions();
  bool fetchPaymentMethods();
  bool ensureSiteConfig();
  bool ensureStoreData();
  bool refreshStoreData();
  bool preCreateOrder(int subscribeId, int quantity, int paymentId, const QString& coupon);
  bool preCreateOrder(int subscribeId, int quantity, int paymentId);
  bool createOrder(int subscribeId, int quantity, int paymentId, const QString& coupon);
  bool createOrder(int subscribeId, int quantity, int paymentId);
  bool createResetTrafficOrder(qlonglong userSubscribeId, int paymentId);
  bool createBalanceOrder(int subscribeId, int quantity);
  bool checkoutOrder(const QString& orderNo, const QString& device);
  bool checkoutOrder(const QString& orderNo);
  bool fetchOrderStatus(const QString& orderNo);
  void cancelOrderStatusPolling();
  QVariantMap getSubscription(int index) const;
  QVariantList purchasablePlans() const;
  bool canPurchasePlan(int id) const;
  bool supportsPlanQuantity(int id, int quantity) const;
  QVariantMap getPaymentMethod(int index) const;
  // Goes on asking after a pending order the pages no longer wait for, on the order poll's
  // schedule, for at most `checks` more ticks: until the panel reports it paid
  // (followedOrderPaid), closed or failed, or the session ends. Several orders may be followed.
  void followOrder(const QString& orderNo, int checks);

 private:
  StoreHandler();

  using IsWanted = std::function<bool()>;
  using Retry = std::function<void()>;
  using Fail = std::function<void(const QString&)>;
  using CatalogDone = std::function<void(bool ok, const QString& error)>;
  // One loadStoreData run: what its parts capture.
  struct RefreshRun {
    int serial = 0;
    quint64 generation = 0;
    std::shared_ptr<int> outstanding;
  };
  struct CatalogFetch;

  // Shared rules.
  bool isAuthSessionCurrent(quint64 generation) const;
  bool isRequestCurrent(int serial, quint64 generation) const;
  bool isEligibilityCurrent() const;
  void setLoading(bool loading);
  void reportRequestError(const NetworkError& error);
  void recoverThenRetry(QObject* context, const QString& failedToken, IsWanted isWanted,
                        Retry retry, Fail fail);
  QJsonDocument sendAuthorizedGet(const QUrl& path, const QString& token);
  const API::StorePlan* firstListedPlan(int id) const;

  // Site configuration and payment methods.
  // Fresh data is not fetched again; the catalogue and the payment methods only for their user.
  bool isSiteConfigFresh(qint64 nowMs) const;
  bool isCatalogFresh(qint64 nowMs) const;
  bool arePaymentMethodsFresh(qint64 nowMs) const;
  void installPaymentMethods(const QList<API::PaymentMethod>& methods);
  void startSiteConfigPart(const RefreshRun& run);
  void acceptSiteConfigReply(const RefreshRun& run, const NetworkResult& result);
  void requestPaymentMethods(const RefreshRun& run, const QString& token, bool allowRecovery);
  void acceptPaymentMethodsReply(const RefreshRun& run, const QString& token, bool allowRecovery,
                                 const NetworkResult& result);

  // Catalogue and the store-data refresh.
  bool loadStoreData(bool force);
  void completeRefreshPart(const RefreshRun& run, bool ok, const QString& error);
  void fetchCatalog(int serial, quint64 generation, CatalogDone done);
  void handleCatalogReply(const std::shared_ptr<CatalogFetch>& fetch, bool allowRecovery,
                          const QString& token, const NetworkResult& result);
  void reportCatalogFailure(const std::shared_ptr<CatalogFetch>& fetch, const QString& text,
                            QJsonObject diagnostic, int retryAfterSeconds);

  // Orders.
  // A quote or plan order under way: the plan's price terms when it started, and its session.
  struct PlanCall {
    QVariantMap priceTerms;
    quint64 generation = 0;
  };
  // The start both share: signed in, the gate passed, busy. Nothing when the call ends here.
  std::optional<PlanCall> beginPlanCall(int planId, int quantity);
  // After a wait: the same price terms and still purchasable, else the call ends (reported).
  bool isPlanStillOffered(const PlanCall& call, int planId, int quantity);
  // Sends one blocking order request. Nothing when it failed: then the busy flag is off and the
  // failure reported, each only while the session holds.
  std::optional<QJsonObject> sendOrderRequest(const NetworkRequest& request, quint64 generation);
  // Sends an order request: the order number, or empty when the order failed (then reported, the
  // busy flag off) or the session moved (its reset clears the flag).
  QString placeOrder(const NetworkRequest& request, quint64 generation);
  // A refused reply: busy flag off, then the text while the session holds.
  void failOperation(quint64 generation, const QString& text);
  void completeOrderStatus(quint64 generation, const QString& orderNo, const NetworkResult& result);

  // Followed orders.
  struct FollowedOrder {
    QString orderNo;
    int checksLeft = 0;
    bool inFlight = false;
    // A Retry-After of the panel: no check is sent before it passes.
    QDeadlineTimer quietUntil{0, Qt::CoarseTimer};
  };
  std::vector<FollowedOrder>::iterator followedOrder(const QString& orderNo);
  void checkFollowedOrders();
  void completeFollowCheck(quint64 generation, const QString& orderNo, const NetworkResult& result);
  void stopFollowing(const QString& orderNo, const char* outcome);

  // State, in the order the store's description gives it.
  bool m_isLoading = false;
  bool m_quoteInProgress = false;
  bool m_orderInProgress = false;
  QString m_currencySymbol = QStringLiteral("$");
  std::vector<API::StorePlan> m_catalogPlans;
  bool m_subscriptionsNewerThanCatalog = false;
  std::vector<API::StorePlan> m_listedPlans;
  QVariantList m_planMaps;
  QList<API::PaymentMethod> m_paymentMethods;
  int m_balancePaymentMethodId = 0;
  double m_quotePrice = 0;
  double m_quoteAmount = 0;
  double m_quoteDiscount = 0;
  QString m_quoteCoupon;
  double m_quoteCouponDiscount = 0;
  double m_quoteFeeAmount = 0;
  bool m_orderStatusInFlight = false;
  QString m_pendingStatusOrderNo;
  int m_requestSerial = 0;
  bool m_refreshInFlight = false;
  QDeadlineTimer m_catalogBackoff{0, Qt::CoarseTimer};
  QString m_catalogError;
  qint64 m_siteConfigFetchedAtMs = 0;
  qint64 m_catalogFetchedAtMs = 0;
  qint64 m_paymentMethodsFetchedAtMs = 0;
  QString m_catalogUserEmail;
  QString m_paymentMethodsUserEmail;
  bool m_eligibilityKnown = false;
  quint64 m_eligibilitySessionGeneration = 0;
  int m_purchaseEligibilityRevision = 0;
  QList<API::UserSubscribeItem> m_userSubscriptions;
  QTimer m_eligibilityTimer;
  std::vector<FollowedOrder> m_followedOrders;
  quint64 m_followGeneration = 0;
  QTimer m_followTimer;
};
