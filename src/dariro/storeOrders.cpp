// The order side of the store: quotes, plan orders (purchase or renewal), traffic resets,
// balance orders, checkout, order status and the orders followed after the pages let them go.
// Every call but the status requests blocks in the nested loop of the blocking send; a sign-out
// or another sign-in meanwhile ends it silently.
#include <QUrl>
#include <algorithm>

#include "dariro/apiReplies.h"
#include "dariro/authHandler.h"
#include "dariro/sessionRequest.h"
#include "dariro/storeHandler.h"
#include "dariro/storeOrderReplies.h"
#include "dariro/storePlans.h"
#include "dariro/storeRequests.h"
#include "dariro/storeShared.h"
#include "logger/diagnostics.h"
#include "logger/logger.h"
#include "network/apiClient.h"
#include "network/networkError.h"
#include "network/remoteConfig.h"
#include "version/versionChecker.h"

namespace {

const QString kQuoteFailed = QStringLiteral("Failed to calculate order");
const QString kOrderFailed = QStringLiteral("Failed to create order");
const QString kCheckoutFailed = QStringLiteral("Failed to checkout");
const QString kNoCheckoutUrl = QStringLiteral("No checkout URL in response");
const QString kMissingOrderNumber = QStringLiteral("Missing order number");
const QString kPlanUnavailable = QStringLiteral("store_plan_unavailable");
const QString kPlanRestricted = QStringLiteral("store_plan_restricted");

using StoreShared::kNotLoggedIn;
using StoreShared::messageOf;

// Holds a re-entry flag for the length of one call, whichever way it ends.
class CallGuard {
 public:
  // Sets the flag without testing it, so the caller must return first when it is already set. A
  // second guard on the same flag would clear it while the outer call is still running.
  explicit CallGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~CallGuard() { flag_ = false; }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  bool& flag_;
};

// The panel's text of a refused reply, else the operation's own.
QString refusalText(const QJsonObject& reply, const QString& fallback) {
  const QString msg = messageOf(reply);
  return msg.isEmpty() ? fallback : msg;
}

// Order and quote replies are judged by "msg" alone.
bool isSuccessReply(const QJsonObject& reply) { return isSuccessMessage(messageOf(reply)); }

// A reply whose "data" is missing or is no object gives an empty object, so the readers find each
// member absent rather than fail.
QJsonObject dataOf(const QJsonObject& reply) {
  return reply.value(QLatin1String("data")).toObject();
}

// The panel's order states the pages act on: paid (2, or 5 once applied), closed (3), failed (4).
bool isPaidStatus(int status) { return status == 2 || status == 5; }
bool isClosedStatus(int status) { return status == 3 || status == 4; }

}  // namespace

// Returns the reply body, or nothing after a network error, which is reported here if the session
// is still the caller's. The caller must compare the generation again even when a reply came back,
// since a sign-out may have happened during the wait. A body that is no JSON object comes back
// empty and is left to the caller's success test.
std::optional<QJsonObject> StoreHandler::sendOrderRequest(const NetworkRequest& request,
                                                          quint64 generation) {
  try {
    return SessionRequest::sendBlocking(request).json().object();
  } catch (const NetworkError& error) {
    if (isAuthSessionCurrent(generation)) {
      setLoading(false);
      // Tested a second time because a listener reacting to the busy flag may itself end the
      // session.
      if (isAuthSessionCurrent(generation)) reportRequestError(error);
    }
    return std::nullopt;
  }
}

// The opening shared by quotes and plan orders. The price terms and the session generation are
// taken before the busy flag rises and before any request waits, so isPlanStillOffered can later
// compare against the state the call started from. With an empty result the caller only has to
// return false.
std::optional<StoreHandler::PlanCall> StoreHandler::beginPlanCall(int planId, int quantity) {
  AuthHandler* auth = AuthHandler::instance();
  if (!auth->isLoggedIn()) {
    emit operationFailed(kNotLoggedIn);
    return std::nullopt;
  }
  if (!verifyPlanPurchasable(planId, quantity)) return std::nullopt;
  const PlanCall call{planPriceSnapshot(planId), auth->sessionGeneration()};
  setLoading(true);
  if (!isAuthSessionCurrent(call.generation)) return std::nullopt;
  return call;
}

// Run after a wait and before its outcome is used. It compares the plan's present price terms with
// those kept by beginPlanCall, then repeats the purchase test. On false the call has already been
// ended here, with the busy flag lowered if the session still stands, so callers just return.
bool StoreHandler::isPlanStillOffered(const PlanCall& call, int planId, int quantity) {
  // The catalogue or the user's subscriptions may have changed while the call waited.
  if (planPriceSnapshot(planId) != call.priceTerms) {
    failOperation(call.generation, kPlanUnavailable);
    return false;
  }
  if (!verifyPlanPurchasable(planId, quantity) || !isAuthSessionCurrent(call.generation)) {
    if (isAuthSessionCurrent(call.generation)) setLoading(false);
    return false;
  }
  return true;
}

// Sends the order and returns its number, or an empty string for every way it can fail. By then
// the failure has been handled or the session has ended, so callers return without a message of
// their own. The busy flag must be up on entry and is down again before a number is returned.
QString StoreHandler::placeOrder(const NetworkRequest& request, quint64 generation) {
  const std::optional<QJsonObject> reply = sendOrderRequest(request, generation);
  if (!reply || !isAuthSessionCurrent(generation)) return QString();
  if (!isSuccessReply(*reply)) {
    failOperation(generation, refusalText(*reply, kOrderFailed));
    return QString();
  }
  // Without a number the order can be neither paid nor followed.
  const QString orderNo = API::OrderNumberResponse::fromJson(*reply).order_no;
  if (orderNo.isEmpty()) {
    failOperation(generation, kOrderFailed);
    return QString();
  }
  setLoading(false);
  // The order exists by now, but its number must not reach another session if this one ended while
  // the busy flag dropped.
  return isAuthSessionCurrent(generation) ? orderNo : QString();
}

// The busy flag drops before the message goes out, so a page reacting to operationFailed finds the
// store idle. The session is tested between the two, so one that ended in that moment gets no
// message.
void StoreHandler::failOperation(quint64 generation, const QString& text) {
  setLoading(false);
  if (isAuthSessionCurrent(generation)) emit operationFailed(text);
}

// Asks the panel to price an order and publishes the answer through the m_quote members and
// preOrderChanged. The members are written only after every check has passed, so a network error,
// a refusal or a bad amount leaves the previous quote as it was.
bool StoreHandler::preCreateOrder(int subscribeId, int quantity, int paymentId,
                                  const QString& coupon) {
  // The blocking send below runs a nested event loop, so a page can call this again before the
  // first quote is back. The second call is turned away without a signal and leaves the first
  // undisturbed.
  if (m_quoteInProgress) return false;
  const CallGuard guard(m_quoteInProgress);
  const std::optional<PlanCall> call = beginPlanCall(subscribeId, quantity);
  if (!call) return false;
  const quint64 generation = call->generation;
  AuthHandler* auth = AuthHandler::instance();

  const NetworkRequest request = StoreRequests::orderQuote(
      auth->token(), StoreRequests::buildOrderBody(subscribeId, quantity, paymentId, coupon));
  const std::optional<QJsonObject> sent = sendOrderRequest(request, generation);
  if (!sent) return false;
  const QJsonObject& reply = *sent;
  if (!isAuthSessionCurrent(generation)) return false;
  // Comes before the reply is judged: when the terms changed during the wait, the user hears that
  // the plan is unavailable, even if the panel refused the quote as well.
  if (!isPlanStillOffered(*call, subscribeId, quantity)) return false;
  if (!isSuccessReply(reply)) {
    failOperation(generation, refusalText(reply, kQuoteFailed));
    return false;
  }
  const StoreOrderReplies::Quote quote = StoreOrderReplies::readQuote(dataOf(reply));
  // One bad amount rejects the whole quote. With price 1000 and amount 999.5 the price passes,
  // "amount" is named as the invalid member, and nothing is stored.
  if (!quote.invalidMember.isEmpty()) {
    Logger() << logPrefix(u"Store", u"Checkout") << "rejected invalid quote field"
             << quote.invalidMember;
    failOperation(generation, kQuoteFailed);
    return false;
  }
  m_quotePrice = quote.price;
  m_quoteAmount = quote.amount;
  m_quoteDiscount = quote.discount;
  m_quoteCoupon = quote.coupon;
  m_quoteCouponDiscount = quote.couponDiscount;
  m_quoteFeeAmount = quote.feeAmount;
  if (!isAuthSessionCurrent(generation)) return false;
  setLoading(false);
  if (!isAuthSessionCurrent(generation)) return false;
  emit preOrderChanged();
  return true;
}

bool StoreHandler::preCreateOrder(int subscribeId, int quantity, int paymentId) {
  return preCreateOrder(subscribeId, quantity, paymentId, QString());
}

// Places a purchase or a renewal in three stages: fetch the subscriptions anew, decide from them
// whether the plan is allowed and which subscription it extends, then send the order and announce
// it. The flag is shared with createResetTrafficOrder, so neither can start while the other waits
// in its nested loop.
bool StoreHandler::createOrder(int subscribeId, int quantity, int paymentId,
                               const QString& coupon) {
  if (m_orderInProgress) return false;
  const CallGuard guard(m_orderInProgress);
  const std::optional<PlanCall> call = beginPlanCall(subscribeId, quantity);
  if (!call) return false;
  const quint64 generation = call->generation;
  AuthHandler* auth = AuthHandler::instance();

  // The order is placed against the user's subscriptions as they are now, not as last fetched.
  // Its failures are announced before the busy flag drops.
  QJsonDocument listDocument;
  try {
    listDocument =
        SessionRequest::sendBlocking(StoreRequests::userSubscriptions(auth->token())).json();
  } catch (const NetworkError& error) {
    if (isAuthSessionCurrent(generation)) reportRequestError(error);
    if (isAuthSessionCurrent(generation)) setLoading(false);
    return false;
  }
  if (!isAuthSessionCurrent(generation)) return false;
  const QJsonObject listReply = listDocument.object();
  // The list must pass all three tests before it is used: a paid subscription absent from it would
  // make renewalTarget return 0 and turn a renewal into a new purchase.
  if (!listDocument.isObject() || !isBackendSuccess(listReply) ||
      !isCompleteUserSubscribeList(listReply)) {
    emit operationFailed(QStringLiteral("store_plan_verification_required"));
    if (isAuthSessionCurrent(generation)) setLoading(false);
    return false;
  }
  const QList<API::UserSubscribeItem> list =
      API::UserSubscribeListResponse::fromJson(listReply).list;
  // The fresh list replaces the store's own instead of serving this order alone. Its marks, newer
  // than the catalogue and known for this session, are set before applyPurchaseEligibility so that
  // it runs on a consistent state.
  m_userSubscriptions = list;
  m_subscriptionsNewerThanCatalog = true;
  m_eligibilityKnown = true;
  m_eligibilitySessionGeneration = auth->sessionGeneration();
  applyPurchaseEligibility(false);
  if (!isAuthSessionCurrent(generation)) return false;

  // One instant serves both lookups below, so a subscription that expires between them cannot
  // count as running in one and expired in the other.
  const qint64 now = StoreShared::nowMs();
  const QSet<int> active = StorePlans::activePaidPlanIds(list, now);
  // A user with active paid plans can order only those: holding plan 3, an order for 3 passes and
  // one for 5 is refused. With none active the set is empty and any positive id passes here.
  if (subscribeId <= 0 || (!active.isEmpty() && !active.contains(subscribeId))) {
    emit operationFailed(kPlanRestricted);
    if (isAuthSessionCurrent(generation)) setLoading(false);
    return false;
  }
  // A value above 0 is the id of one of the user's subscriptions, not of a plan, and it may be an
  // expired one. 0 means there is nothing to extend, so the order below becomes a purchase.
  const qint64 renewed = StorePlans::renewalTarget(list, subscribeId, now);
  if (!isAuthSessionCurrent(generation)) return false;
  // Fetching the list was a wait of its own and replaced the subscriptions, so the terms are
  // compared once more just before the order is sent.
  if (!isPlanStillOffered(*call, subscribeId, quantity)) return false;

  const QString token = auth->token();
  const NetworkRequest request =
      renewed > 0 ? StoreRequests::renewal(token, renewed, quantity, paymentId, coupon)
                  : StoreRequests::purchase(token, StoreRequests::buildOrderBody(
                                                       subscribeId, quantity, paymentId, coupon));
  const QString orderNo = placeOrder(request, generation);
  if (orderNo.isEmpty()) return false;
  // The order changes what the catalogue and the payment methods offer this user.
  m_catalogFetchedAtMs = 0;
  m_paymentMethodsFetchedAtMs = 0;
  emit storeDataChanged();
  // A listener of storeDataChanged may end the session, and orderCreated must not then reach the
  // next one.
  if (!isAuthSessionCurrent(generation)) return false;
  emit orderCreated(orderNo);
  return true;
}

bool StoreHandler::createOrder(int subscribeId, int quantity, int paymentId) {
  return createOrder(subscribeId, quantity, paymentId, QString());
}

// Works on one of the user's subscriptions rather than on a plan, so it goes without the price
// snapshot and plan checks of createOrder. Ids of 0 or below are refused before the busy flag
// rises and before anything is sent.
bool StoreHandler::createResetTrafficOrder(qlonglong userSubscribeId, int paymentId) {
  if (m_orderInProgress) return false;
  const CallGuard guard(m_orderInProgress);
  AuthHandler* auth = AuthHandler::instance();
  if (!auth->isLoggedIn()) {
    emit operationFailed(kNotLoggedIn);
    return false;
  }
  if (userSubscribeId <= 0 || paymentId <= 0) {
    emit operationFailed(kOrderFailed);
    return false;
  }
  const quint64 generation = auth->sessionGeneration();
  setLoading(true);
  if (!isAuthSessionCurrent(generation)) return false;
  const QString orderNo = placeOrder(
      StoreRequests::resetTraffic(auth->token(), userSubscribeId, paymentId), generation);
  if (orderNo.isEmpty()) return false;
  emit orderCreated(orderNo);
  return true;
}

bool StoreHandler::createBalanceOrder(int subscribeId, int quantity) {
  const quint64 generation = AuthHandler::instance()->sessionGeneration();
  // 0 stands for a method id that is not known, and only then are the payment methods fetched. It
  // can still be 0 after a successful fetch, which is the case reported below. The fetch may
  // outlast the session, hence the generation taken before it.
  if (m_balancePaymentMethodId == 0 && !fetchPaymentMethods()) return false;
  if (!isAuthSessionCurrent(generation)) return false;
  if (m_balancePaymentMethodId == 0) {
    emit operationFailed(QStringLiteral("Balance payment method is unavailable"));
    return false;
  }
  return createOrder(subscribeId, quantity, m_balancePaymentMethodId, QString());
}

// Starts the payment of an order that already exists. A successful reply ends in one of three
// ways: a link to open gives checkoutReady, no link but the type "balance" gives
// balanceCheckoutCompleted, and anything else is a failure.
bool StoreHandler::checkoutOrder(const QString& orderNo, const QString& device) {
  AuthHandler* auth = AuthHandler::instance();
  if (!auth->isLoggedIn()) {
    emit operationFailed(kNotLoggedIn);
    return false;
  }
  // No order has a blank number (an order reply without one is refused above), so asking the
  // panel to check one out could only fail later and less clearly.
  if (orderNo.trimmed().isEmpty()) {
    emit operationFailed(kMissingOrderNumber);
    return false;
  }
  const quint64 generation = auth->sessionGeneration();
  setLoading(true);
  if (!isAuthSessionCurrent(generation)) return false;
  const QString returnUrl = StoreRequests::checkoutReturnUrl(
      VersionChecker::instance()->updateUrl(), RemoteConfig::instance()->paymentReturnUrls());
  const std::optional<QJsonObject> sent = sendOrderRequest(
      StoreRequests::checkout(auth->token(), orderNo, returnUrl, device), generation);
  if (!sent) return false;
  const QJsonObject& reply = *sent;
  if (!isAuthSessionCurrent(generation)) return false;
  if (!isSuccessReply(reply)) {
    failOperation(generation, refusalText(reply, kCheckoutFailed));
    return false;
  }
  setLoading(false);
  if (!isAuthSessionCurrent(generation)) return false;
  const StoreOrderReplies::CheckoutLinks links = StoreOrderReplies::readCheckout(dataOf(reply));
  // Links are looked at before the type, so a "balance" reply that also carries a link is handed
  // over for payment and not taken as already paid.
  if (links.hasAny()) {
    emit checkoutReady(links.checkoutUrl, links.type, links.payUrl, links.qrCode, links.urlScheme);
    return true;
  }
  if (links.type == u"balance") {
    emit balanceCheckoutCompleted(orderNo);
    return true;
  }
  // Nothing to open and nothing paid: the page must not wait for a payment that cannot come.
  emit operationFailed(kNoCheckoutUrl);
  return false;
}

bool StoreHandler::checkoutOrder(const QString& orderNo) {
  return checkoutOrder(orderNo, QString());
}

// Asks without blocking. True means a request is under way, either this one or an earlier one for
// the same order; its answer arrives as orderStatusUpdated or orderStatusFailed unless it is
// retired or the session ends first. False means orderStatusFailed has already been emitted.
bool StoreHandler::fetchOrderStatus(const QString& orderNo) {
  AuthHandler* auth = AuthHandler::instance();
  if (!auth->isLoggedIn()) {
    emit orderStatusFailed(orderNo, kNotLoggedIn);
    return false;
  }
  if (orderNo.isEmpty()) {
    emit orderStatusFailed(orderNo, kMissingOrderNumber);
    return false;
  }
  // One request at a time per order; a request for another order retires the older one.
  if (m_orderStatusInFlight && m_pendingStatusOrderNo == orderNo) return true;
  m_orderStatusInFlight = true;
  m_pendingStatusOrderNo = orderNo;
  // The generation and the order number travel with the callback, because the members may describe
  // another order or session by the time the reply arrives.
  const quint64 generation = auth->sessionGeneration();
  ApiClient::send(StoreRequests::orderDetail(auth->token(), orderNo), this,
                  [this, generation, orderNo](const NetworkResult& result) {
                    completeOrderStatus(generation, orderNo, result);
                  });
  return true;
}

// Accepts only the answer still being waited for. If order A is asked and then order B, the reply
// for A finds B pending and is dropped without clearing anything, so the reply for B is still
// accepted.
void StoreHandler::completeOrderStatus(quint64 generation, const QString& orderNo,
                                       const NetworkResult& result) {
  if (!isAuthSessionCurrent(generation) || !m_orderStatusInFlight ||
      m_pendingStatusOrderNo != orderNo) {
    return;
  }
  // Freed before any signal goes out, so a listener can ask for the same order again at once.
  // Otherwise fetchOrderStatus would take the finished request for one still under way and send
  // nothing.
  m_orderStatusInFlight = false;
  m_pendingStatusOrderNo.clear();
  if (result.error) {
    emit orderStatusFailed(orderNo, userErrorMessage(*result.error));
    return;
  }
  const QJsonObject reply = result.json().object();
  if (!isSuccessReply(reply)) {
    emit orderStatusFailed(orderNo,
                           refusalText(reply, QStringLiteral("Failed to fetch order status")));
    return;
  }
  const StoreOrderReplies::OrderStatus status = StoreOrderReplies::readOrderStatus(dataOf(reply));
  // A reply without a number is reported under the one that was asked for, so listeners can still
  // tell which order it concerns.
  emit orderStatusUpdated(status.orderNo.isEmpty() ? orderNo : status.orderNo, status.status);
}

void StoreHandler::cancelOrderStatusPolling() {
  // The request is left to finish; its completion no longer matches and is dropped.
  m_orderStatusInFlight = false;
  m_pendingStatusOrderNo.clear();
}

// ---- Followed orders --------------------------------------------------------------------------

void StoreHandler::followOrder(const QString& orderNo, int checks) {
  AuthHandler* auth = AuthHandler::instance();
  if (!auth->isLoggedIn() || orderNo.trimmed().isEmpty() || checks <= 0) return;
  // The session reset empties the list, so every order in it belongs to this session.
  m_followGeneration = auth->sessionGeneration();
  // Following a known order again renews it without a second entry: with 3 checks left and checks
  // at 60 it has 60, not 63. Its request in flight and its quiet time are kept.
  const auto known = followedOrder(orderNo);
  if (known != m_followedOrders.end()) {
    known->checksLeft = checks;
  } else {
    m_followedOrders.push_back({orderNo, checks});
    Logger() << logPrefix(u"Store", u"Order") << "following a pending order;"
             << m_followedOrders.size() << "followed";
  }
  // All followed orders share this timer; restarting it while it runs would put off the next check
  // of the others.
  if (!m_followTimer.isActive()) m_followTimer.start();
}

QStringList StoreHandler::followedOrdersForTesting() const {
  QStringList numbers;
  for (const FollowedOrder& order : m_followedOrders) numbers.append(order.orderNo);
  return numbers;
}

// The iterator points into a vector and is good only until the next insertion or removal, so
// completions look the order up again by number instead of keeping it across a request.
std::vector<StoreHandler::FollowedOrder>::iterator StoreHandler::followedOrder(
    const QString& orderNo) {
  return std::find_if(m_followedOrders.begin(), m_followedOrders.end(),
                      [&orderNo](const FollowedOrder& order) { return order.orderNo == orderNo; });
}

void StoreHandler::checkFollowedOrders() {
  AuthHandler* auth = AuthHandler::instance();
  // The orders belong to a session that has ended, so they are dropped before a request for them
  // could go out with another user's token.
  if (!isAuthSessionCurrent(m_followGeneration)) {
    m_followedOrders.clear();
    m_followTimer.stop();
    return;
  }
  // Every tick spends a check, sent or not (one still in flight, a Retry-After), as the pages'
  // poll counts its attempts: a follow ends when that poll would have given up.
  QStringList due;
  // Each pass moves on either by erase or by the increment at its end. An order with 1 check left
  // is asked about on this tick, drops to 0 and is removed on the next, which leaves its last
  // answer one interval to arrive.
  for (auto it = m_followedOrders.begin(); it != m_followedOrders.end();) {
    if (it->checksLeft <= 0) {
      Logger() << logPrefix(u"Store", u"Order") << "stopped following an order still pending";
      it = m_followedOrders.erase(it);
      continue;
    }
    --it->checksLeft;
    if (!it->inFlight && it->quietUntil.hasExpired()) {
      it->inFlight = true;
      due.append(it->orderNo);
    }
    ++it;
  }
  if (m_followedOrders.empty()) m_followTimer.stop();
  const quint64 generation = m_followGeneration;
  // Sent after the loop and from copied numbers: a completion may remove entries from
  // m_followedOrders, which would invalidate an iterator still walking it.
  for (const QString& orderNo : std::as_const(due)) {
    ApiClient::send(StoreRequests::orderDetail(auth->token(), orderNo), this,
                    [this, generation, orderNo](const NetworkResult& result) {
                      completeFollowCheck(generation, orderNo, result);
                    });
  }
}

// The order may have been dropped or its session may have ended while the request was out; the
// answer is then ignored. Otherwise the order becomes free to be asked about again, whatever the
// answer says.
void StoreHandler::completeFollowCheck(quint64 generation, const QString& orderNo,
                                       const NetworkResult& result) {
  if (!isAuthSessionCurrent(generation) || generation != m_followGeneration) return;
  const auto order = followedOrder(orderNo);
  if (order == m_followedOrders.end()) return;
  order->inFlight = false;
  // A failure leaves the outcome open: the next tick asks again, not before a Retry-After ends.
  if (result.error) {
    // A wait of 30 seconds becomes a deadline of 30000 ms for this order alone, with the product
    // computed in 64 bits. Without a wait the next tick may ask again.
    if (result.error->retryAfterSeconds > 0)
      order->quietUntil = QDeadlineTimer(qint64(result.error->retryAfterSeconds) * 1000);
    return;
  }
  const QJsonObject reply = result.json().object();
  // A refused reply, like a status that is neither paid nor closed, keeps the order in the list
  // for the next tick.
  if (!isSuccessReply(reply)) return;
  const int status = StoreOrderReplies::readOrderStatus(dataOf(reply)).status;
  if (isPaidStatus(status)) {
    // This erases the entry, so the iterator found above must not be used afterwards. The order
    // leaves the list before the signal, so a later answer for it cannot announce the payment
    // twice.
    stopFollowing(orderNo, "paid");
    emit followedOrderPaid(orderNo);
  } else if (isClosedStatus(status)) {
    stopFollowing(orderNo, "closed");
  }
}

// The outcome serves the log only; telling the pages is left to the caller. The timer stops with
// the last order, and followOrder starts it again.
void StoreHandler::stopFollowing(const QString& orderNo, const char* outcome) {
  const auto order = followedOrder(orderNo);
  if (order == m_followedOrders.end()) return;
  m_followedOrders.erase(order);
  if (m_followedOrders.empty()) m_followTimer.stop();
  Logger() << logPrefix(u"Store", u"Order") << "followed order" << outcome;
}
