/*
 * Keeps the shop's data for the pages: currency, plans, payment methods and what the signed-in
 * account may buy. Replies and subscription snapshots go into member fields,
 * applyPurchaseEligibility() merges plans and subscriptions into the views, and signals announce
 * the result. Blocking fetches and the asynchronous parts of a refresh fill the same fields. A
 * network wait or an emitted signal can let a sign-out or another load run in the middle of a
 * method, so the session generation, and for a refresh the request serial too, is compared again
 * before going on. resetSessionState() raises that serial and empties what belongs to a session.
 */
#include "dariro/storeHandler.h"

#include <QDateTime>
#include <QLocale>
#include <QSettings>

#include "app/appSettings.h"
#include "app/storedBoolean.h"
#include "dariro/apiReplies.h"
#include "dariro/authHandler.h"
#include "dariro/sessionRequest.h"
#include "dariro/storeCatalog.h"
#include "dariro/storePlans.h"
#include "dariro/storeRequests.h"
#include "dariro/storeShared.h"
#include "dariro/subscribeHandler.h"
#include "network/apiClient.h"
#include "network/networkError.h"
#include "utils/textCost.h"

namespace {

// The freshness tests compare with <=, so data is fetched again once a full 1800000 ms (30
// minutes) or 600000 ms (10 minutes) have passed.
constexpr qint64 kSiteConfigFreshMs = 1799999;
constexpr qint64 kCatalogFreshMs = 599999;
constexpr qint64 kPaymentMethodsFreshMs = 599999;
// The pages' order poll: one status check every 3000 ms.
constexpr int kOrderFollowIntervalMs = 3000;

const QString kSiteConfigFailed = QStringLiteral("Failed to fetch site config");
const QString kPaymentMethodsFailed = QStringLiteral("Failed to fetch payment methods");

using StoreShared::messageOf;
using StoreShared::nowMs;

// The text of a refused payment-method reply.
QString paymentMethodsFailure(const QJsonObject& reply) {
  if (isAuthError(reply)) return kVerificationUnavailableText;
  const QString msg = messageOf(reply);
  // A refused reply may still carry "success" as its message, which would make no sense as an
  // error text, so the fixed text replaces it.
  return msg.isEmpty() || msg == u"success" ? kPaymentMethodsFailed : msg;
}

// Shown beside every price: bounded as a name.
QString currencySymbolOf(const QJsonObject& reply) {
  return boundedName(API::SiteConfig::fromJson(reply.value(QLatin1String("data")).toObject())
                         .currency.currency_symbol);
}

}  // namespace

// Created at the first call and not deleted afterwards, so its connections and timers stay valid
// until the process ends.
StoreHandler* StoreHandler::instance() {
  static StoreHandler* const handler = new StoreHandler();
  return handler;
}

// A change of login state and a change of session both lead to a full reset. The closing call
// picks up a subscription snapshot that was loaded before this object existed, for which no signal
// would arrive any more.
StoreHandler::StoreHandler() : QObject(nullptr) {
  AuthHandler* auth = AuthHandler::instance();
  connect(auth, &AuthHandler::isLoggedInChanged, this, &StoreHandler::resetSessionState);
  connect(auth, &AuthHandler::sessionGenerationChanged, this, &StoreHandler::resetSessionState);
  connect(SubscribeHandler::instance(), &SubscribeHandler::connectionValidationSnapshotUpdated,
          this, &StoreHandler::adoptSubscriptionSnapshot);
  m_eligibilityTimer.setSingleShot(true);
  m_eligibilityTimer.setTimerType(Qt::PreciseTimer);
  // Runs when a subscription is due to change the purchase rules by time alone. Passing false
  // leaves it to the comparison of the plan maps whether the pages hear of a changed list.
  connect(&m_eligibilityTimer, &QTimer::timeout, this, [this] { applyPurchaseEligibility(false); });
  m_followTimer.setInterval(kOrderFollowIntervalMs);
  connect(&m_followTimer, &QTimer::timeout, this, &StoreHandler::checkFollowedOrders);
  adoptSubscriptionSnapshot();
}

// ---- Shared rules -----------------------------------------------------------------------------

bool StoreHandler::isAuthSessionCurrent(quint64 generation) const {
  return AuthHandler::instance()->isSessionCurrent(generation);
}

// The serial catches a reset or newer request within the same session, the generation a change of
// session whose reset has not run yet.
bool StoreHandler::isRequestCurrent(int serial, quint64 generation) const {
  return m_requestSerial == serial && isAuthSessionCurrent(generation);
}

// Knowledge gained under an earlier generation counts as unknown at once, even if the fields have
// not been cleared yet.
bool StoreHandler::isEligibilityCurrent() const {
  return m_eligibilityKnown && isAuthSessionCurrent(m_eligibilitySessionGeneration);
}

void StoreHandler::setLoading(bool loading) {
  if (m_isLoading == loading) return;
  m_isLoading = loading;
  emit isLoadingChanged();
}

void StoreHandler::reportRequestError(const NetworkError& error) {
  const bool refused = error.httpStatus == 401 || error.httpStatus == 403;
  // A 401 or 403 is worded as a verification problem while someone is signed in; without a sign-in
  // it gets the ordinary text for the error.
  emit operationFailed(refused && AuthHandler::instance()->isLoggedIn()
                           ? kVerificationUnavailableText
                           : userErrorMessage(error));
}

// Tries to renew the session after failedToken was refused, then calls either retry or fail, or
// neither once isWanted() says no. The callbacks may run before this returns or later from a
// signal, so they must hold what they need by value.
void StoreHandler::recoverThenRetry(QObject* context, const QString& failedToken, IsWanted isWanted,
                                    Retry retry, Fail fail) {
  AuthHandler* auth = AuthHandler::instance();
  const bool recovered = auth->recoverFromAuthFailure(failedToken);
  // The renewal may have ended the session or let another request take over, so the caller's
  // interest is asked for again before anything is reported.
  if (!isWanted()) return;
  auto finish = [isWanted, retry, fail](bool ok) {
    if (!isWanted()) return;
    AuthHandler* current = AuthHandler::instance();
    // A successful recovery is not enough by itself: the account may have been signed out between
    // its end and this call.
    if (ok && current->isLoggedIn()) {
      retry();
      return;
    }
    const QString error = current->authRecoveryError();
    fail(error.isEmpty() ? kVerificationUnavailableText : error);
  };
  if (auth->isRecoveringSession()) {
    // A re-sign-in further up the stack is still waiting; go on when it ends.
    connect(auth, &AuthHandler::authRecoveryFinished, context, finish, Qt::SingleShotConnection);
    return;
  }
  finish(recovered);
}

// Network failures arrive as a thrown NetworkError, so callers need a try block around it; a
// refusal inside the reply body is returned like any other document.
QJsonDocument StoreHandler::sendAuthorizedGet(const QUrl& path, const QString& token) {
  return SessionRequest::sendBlocking(StoreRequests::authorizedGet(path, token)).json();
}

// The pointer leads into m_listedPlans and dangles as soon as the list is rebuilt or cleared, so
// it must not be kept across a signal or a wait. Null means the id is not listed.
const API::StorePlan* StoreHandler::firstListedPlan(int id) const {
  for (const API::StorePlan& plan : m_listedPlans) {
    if (plan.id == id) return &plan;
  }
  return nullptr;
}

qint64 StoreHandler::catalogBackoffRemainingMsForTesting() const {
  return m_catalogBackoff.remainingTime();
}

void StoreHandler::setCatalogBackoffForTesting(qint64 ms) {
  m_catalogBackoff = QDeadlineTimer(ms, Qt::CoarseTimer);
}

// ---- Plan views and eligibility ---------------------------------------------------------------

QStringList StoreHandler::subscriptionNames() const {
  QStringList names;
  names.reserve(qsizetype(m_listedPlans.size()));
  for (const API::StorePlan& plan : m_listedPlans) names.append(plan.name);
  return names;
}

// Tells whether all three parts have been loaded, not whether they are still fresh. After a
// session reset it is false until plans and payment methods have arrived again.
bool StoreHandler::hasStoreData() const {
  return m_siteConfigFetchedAtMs > 0 && m_catalogFetchedAtMs > 0 && m_paymentMethodsFetchedAtMs > 0;
}

bool StoreHandler::hasPurchaseEligibility() const { return isEligibilityCurrent(); }

// Subscriptions are tested against the clock at each call, so one that has just run out stops
// counting without waiting for the timer. False also covers the case where eligibility is unknown.
bool StoreHandler::hasActivePaidSubscription() const {
  if (!isEligibilityCurrent()) return false;
  const qint64 now = nowMs();
  for (const API::UserSubscribeItem& item : m_userSubscriptions) {
    if (StorePlans::isActivePaidSubscriptionAt(item, now)) return true;
  }
  return false;
}

// Takes over the subscriptions together with the generation they belong to; isEligibilityCurrent()
// depends on the two being set as a pair. Signed out or without a loaded snapshot, eligibility
// becomes unknown, which refuses purchases instead of guessing. Either way the views are rebuilt.
void StoreHandler::adoptSubscriptionSnapshot() {
  AuthHandler* auth = AuthHandler::instance();
  const SubscribeHandler* subscriptions = SubscribeHandler::instance();
  if (auth->isLoggedIn() && subscriptions->validationSnapshotLoaded()) {
    m_userSubscriptions = subscriptions->validationSnapshot();
    m_subscriptionsNewerThanCatalog = true;
    m_eligibilityKnown = true;
    m_eligibilitySessionGeneration = auth->sessionGeneration();
  } else {
    m_eligibilityKnown = false;
    m_userSubscriptions.clear();
  }
  applyPurchaseEligibility(false);
}

// Rebuilds the plan views from the catalogue and the subscriptions. Without current eligibility
// the bare catalogue is listed, so plans can be seen but not bought. Pass true for changed to
// announce the list even when the comparison below finds no difference.
void StoreHandler::applyPurchaseEligibility(bool changed) {
  const qint64 now = nowMs();
  const bool current = isEligibilityCurrent();
  std::vector<API::StorePlan> list =
      current ? StorePlans::mergeListedPlans(m_catalogPlans, m_userSubscriptions, now,
                                             m_subscriptionsNewerThanCatalog)
              : m_catalogPlans;
  // Entry i of m_planMaps describes entry i of m_listedPlans. purchasablePlans() and
  // planPriceSnapshot() use an index from one in the other, so both have to be replaced together.
  QVariantList maps;
  maps.reserve(qsizetype(list.size()));
  for (const API::StorePlan& plan : list) maps.append(StorePlans::planToVariantMap(plan));
  m_listedPlans = std::move(list);
  if (maps != m_planMaps) {
    m_planMaps = std::move(maps);
    changed = true;
  }

  // A timer set for earlier subscriptions must not fire for these. It starts again only for a
  // positive wait, so a result of zero or less means no timed check.
  m_eligibilityTimer.stop();
  if (current) {
    const qint64 wait = StorePlans::nextEligibilityCheckMs(m_userSubscriptions, now);
    if (wait > 0) m_eligibilityTimer.start(int(wait));
  }

  // If this run gets revision 7 and a handler of the first signal causes another run, the revision
  // is 8 when control returns, and the second signal is left out here.
  const int revision = ++m_purchaseEligibilityRevision;
  const quint64 generation = AuthHandler::instance()->sessionGeneration();
  emit purchaseEligibilityChanged();
  // A handler may have rebuilt the views again; then its run has announced them.
  if (changed && m_purchaseEligibilityRevision == revision &&
      AuthHandler::instance()->sessionGeneration() == generation) {
    emit subscriptionsChanged();
  }
}

QVariantMap StoreHandler::getSubscription(int index) const {
  if (index < 0 || index >= m_planMaps.size()) return {};
  return m_planMaps.at(index).toMap();
}

QVariantList StoreHandler::purchasablePlans() const {
  QVariantList plans;
  if (!isEligibilityCurrent()) return plans;
  // Worked out once, so all plans of this call are judged at the same moment.
  const QSet<int> active = StorePlans::activePaidPlanIds(m_userSubscriptions, nowMs());
  for (qsizetype i = 0; i < qsizetype(m_listedPlans.size()); ++i) {
    // The merged list holds each plan id once, so every entry is the first of its id.
    if (!StorePlans::purchaseRuleAllows(m_listedPlans[size_t(i)], active)) continue;
    QVariantMap map = m_planMaps.at(i).toMap();
    // The row in the full list, as getSubscription() takes it: if only the third of three plans
    // may be bought, the single result carries 2 although its own position is 0.
    map.insert(QStringLiteral("catalog_index"), int(i));
    plans.append(map);
  }
  return plans;
}

bool StoreHandler::canPurchasePlan(int id) const {
  if (!isEligibilityCurrent()) return false;
  const API::StorePlan* plan = firstListedPlan(id);
  return plan != nullptr && StorePlans::purchaseRuleAllows(
                                *plan, StorePlans::activePaidPlanIds(m_userSubscriptions, nowMs()));
}

bool StoreHandler::supportsPlanQuantity(int id, int quantity) const {
  if (!canPurchasePlan(id)) return false;
  // canPurchasePlan() has just found this id in the list, so the pointer cannot be null here.
  return StorePlans::supportsQuantity(*firstListedPlan(id), quantity);
}

QVariantMap StoreHandler::planPriceSnapshot(int planId) const {
  const API::StorePlan* plan = firstListedPlan(planId);
  if (plan == nullptr) return {};
  // The distance from the start of the list is the plan's index, which holds for the maps as well.
  return StorePlans::priceSnapshot(m_planMaps.at(plan - m_listedPlans.data()).toMap());
}

// Reports the first reason that applies, from general to specific. With plan 3 active, asking for
// plan 5 gives "store_plan_restricted"; asking for plan 3 in a quantity it does not offer gives
// "store_plan_unavailable", as does a plan that is not listed when nothing is active.
bool StoreHandler::verifyPlanPurchasable(int planId, int quantity) {
  if (!isEligibilityCurrent()) {
    emit operationFailed(QStringLiteral("store_plan_verification_required"));
    return false;
  }
  // While a paid plan runs, only that plan can be bought: say so rather than "unavailable".
  const QSet<int> active = StorePlans::activePaidPlanIds(m_userSubscriptions, nowMs());
  if (!active.isEmpty() && !active.contains(planId)) {
    emit operationFailed(QStringLiteral("store_plan_restricted"));
    return false;
  }
  if (!supportsPlanQuantity(planId, quantity)) {
    emit operationFailed(QStringLiteral("store_plan_unavailable"));
    return false;
  }
  return true;
}

// Clears all session-bound state first and emits afterwards, so a handler that reads this object
// sees the emptied state and not a mix of two sessions. The flags at the top remember what was
// held, as that can no longer be told after the clearing.
void StoreHandler::resetSessionState() {
  const bool quoteHeld = m_quotePrice != 0 || m_quoteAmount != 0 || m_quoteCouponDiscount != 0;
  const bool wasLoading = m_isLoading;
  const bool methodsHeld = !m_paymentMethods.isEmpty();
  // From here on isRequestCurrent() refuses replies to requests sent under the old serial, and a
  // handler that causes another reset becomes visible to the checks below.
  const int serial = ++m_requestSerial;
  AuthHandler* auth = AuthHandler::instance();
  const quint64 generation = auth->sessionGeneration();

  m_isLoading = false;
  m_refreshInFlight = false;
  // The site configuration's time is left alone: it does not depend on the account and stays
  // usable for the next session.
  m_catalogFetchedAtMs = 0;
  m_paymentMethodsFetchedAtMs = 0;
  m_catalogUserEmail.clear();
  m_paymentMethodsUserEmail.clear();
  m_catalogPlans.clear();
  m_listedPlans.clear();
  m_planMaps.clear();
  m_subscriptionsNewerThanCatalog = false;
  m_paymentMethods.clear();
  m_balancePaymentMethodId = 0;
  m_quotePrice = m_quoteAmount = m_quoteDiscount = m_quoteCouponDiscount = m_quoteFeeAmount = 0;
  m_quoteCoupon.clear();
  m_eligibilityKnown = false;
  m_userSubscriptions.clear();
  m_eligibilityTimer.stop();
  m_orderStatusInFlight = false;
  m_pendingStatusOrderNo.clear();
  // An order is followed for the session that placed it only.
  m_followedOrders.clear();
  m_followTimer.stop();
  // A back-off belongs to the session it was asked of: a new session may load at once.
  m_catalogBackoff = QDeadlineTimer(0, Qt::CoarseTimer);
  m_catalogError = QString();

  // Each step only while no handler of an earlier one started a load or reset of its own.
  const auto unchanged = [&] { return m_requestSerial == serial; };
  const auto sameSession = [&] { return auth->sessionGeneration() == generation; };
  // A changed serial ends this run, since whoever raised it has taken over. A changed generation
  // alone just suppresses the signal.
  if (methodsHeld) {
    if (!unchanged()) return;
    if (sameSession()) emit paymentMethodsChanged();
  }
  if (quoteHeld) {
    if (!unchanged()) return;
    if (sameSession()) emit preOrderChanged();
  }
  if (wasLoading) {
    if (!unchanged()) return;
    if (sameSession()) emit isLoadingChanged();
  }
  if (!unchanged()) return;
  // The plan maps were emptied above, so an empty rebuilt list would compare equal to them; true
  // makes sure the pages still hear that the plans are gone.
  if (sameSession()) applyPurchaseEligibility(true);
  if (!unchanged()) return;
  if (sameSession()) emit storeDataChanged();
}

// ---- Site configuration and payment methods ---------------------------------------------------

bool StoreHandler::isSiteConfigFresh(qint64 now) const {
  return m_siteConfigFetchedAtMs > 0 && now - m_siteConfigFetchedAtMs <= kSiteConfigFreshMs;
}

bool StoreHandler::isCatalogFresh(qint64 now) const {
  // A time of 0 stands for not loaded. The e-mail must match as well, so plans fetched for one
  // account do not count as fresh for another.
  return m_catalogFetchedAtMs > 0 && now - m_catalogFetchedAtMs <= kCatalogFreshMs &&
         m_catalogUserEmail == AuthHandler::instance()->userEmail();
}

bool StoreHandler::arePaymentMethodsFresh(qint64 now) const {
  return m_paymentMethodsFetchedAtMs > 0 &&
         now - m_paymentMethodsFetchedAtMs <= kPaymentMethodsFreshMs &&
         m_paymentMethodsUserEmail == AuthHandler::instance()->userEmail();
}

// Returns true when a usable configuration is held, and for a fresh one does so without a request
// or a signal. It blocks otherwise, and reports a failure through operationFailed unless the
// session changed meanwhile.
bool StoreHandler::fetchSiteConfig() {
  if (isSiteConfigFresh(nowMs())) return true;
  // It needs no session, yet its wait ends at a sign-in or sign-out like every other: the next
  // session's flags and messages are not the old call's to change.
  const AuthHandler* auth = AuthHandler::instance();
  const quint64 generation = auth->sessionGeneration();
  setLoading(true);
  QJsonObject reply;
  try {
    reply = SessionRequest::sendBlocking(StoreRequests::siteConfig()).json().object();
  } catch (const NetworkError& error) {
    // The loading flag is not touched here: the reset that came with the new session has already
    // lowered it, and it may since have been raised for another call.
    if (auth->sessionGeneration() != generation) return false;
    setLoading(false);
    reportRequestError(error);
    return false;
  }
  if (auth->sessionGeneration() != generation) return false;
  // "msg" alone decides: some panels answer a good configuration with another "code".
  const QString msg = messageOf(reply);
  if (msg == u"success") {
    m_currencySymbol = currencySymbolOf(reply);
    m_siteConfigFetchedAtMs = nowMs();
    setLoading(false);
    emit siteConfigChanged();
    emit storeDataChanged();
    return true;
  }
  setLoading(false);
  emit operationFailed(msg.isEmpty() ? kSiteConfigFailed : msg);
  return false;
}

bool StoreHandler::ensureSiteConfig() { return fetchSiteConfig(); }

// Emits nothing, so that callers can lower the loading flag or check the session before announcing
// the new list.
void StoreHandler::installPaymentMethods(const QList<API::PaymentMethod>& methods) {
  m_paymentMethods.clear();
  m_balancePaymentMethodId = 0;
  for (const API::PaymentMethod& method : methods) {
    if (method.platform.compare(u"balance", Qt::CaseInsensitive) == 0) {
      // The account balance is kept as an id beside the list, so it does not show up among the
      // selectable methods. An id of 0 means the reply had none; if there are several, the last
      // one counts.
      m_balancePaymentMethodId = method.id;
    } else {
      m_paymentMethods.append(method);
    }
  }
  // Time and account are stored together, because arePaymentMethodsFresh() accepts the list only
  // when both fit.
  m_paymentMethodsFetchedAtMs = nowMs();
  m_paymentMethodsUserEmail = AuthHandler::instance()->userEmail();
}

// Returns true when the methods are held for the session that asked, fetching them if they are
// stale. A refused token is renewed once and the request repeated; a change of session ends the
// call with false and no message.
bool StoreHandler::fetchPaymentMethods() {
  AuthHandler* auth = AuthHandler::instance();
  if (!auth->isLoggedIn()) {
    emit operationFailed(StoreShared::kNotLoggedIn);
    return false;
  }
  if (arePaymentMethodsFresh(nowMs())) return true;
  const quint64 generation = auth->sessionGeneration();
  setLoading(true);
  // Raising the flag emits a signal whose handler may sign out, in which case no request should go
  // out any more.
  if (!isAuthSessionCurrent(generation)) return false;
  const QUrl path(QStringLiteral("/v1/public/portal/payment-method"));
  try {
    const QString token = auth->token();
    QJsonObject reply;
    // A token refused by HTTP status is repaired like one refused in the reply, as the refresh
    // does; a second refusal after the re-sign-in is final.
    bool refusedByStatus = false;
    try {
      reply = sendAuthorizedGet(path, token).object();
    } catch (const NetworkError& error) {
      // Other failures go on to the outer handler; a refusal is just noted, so that renewing the
      // token happens in one place for both kinds.
      if (error.httpStatus != 401 && error.httpStatus != 403) throw;
      refusedByStatus = true;
    }
    if (!isAuthSessionCurrent(generation)) return false;
    // Success is tested first, so an accepted reply is not taken for a refused token on account of
    // its other fields.
    if (refusedByStatus || (!isBackendSuccess(reply) && isAuthError(reply))) {
      const bool recovered = auth->recoverFromAuthFailure(token);
      if (!isAuthSessionCurrent(generation)) return false;
      if (!recovered) {
        setLoading(false);
        // Lowering the flag emitted a signal too, so the session is checked once more before an
        // error is shown.
        if (isAuthSessionCurrent(generation)) {
          const QString error = auth->authRecoveryError();
          emit operationFailed(error.isEmpty() ? kVerificationUnavailableText : error);
        }
        return false;
      }
      const QString renewed = auth->token();
      // Without a new token the refused reply stays in place and is judged below like any other
      // answer. If this second request fails, the outer handler reports it.
      if (!renewed.isEmpty()) reply = sendAuthorizedGet(path, renewed).object();
    }
    if (!isAuthSessionCurrent(generation)) return false;
    if (isBackendSuccess(reply)) {
      installPaymentMethods(API::PaymentMethodListResponse::fromJson(reply).list);
      setLoading(false);
      if (isAuthSessionCurrent(generation)) emit paymentMethodsChanged();
      if (isAuthSessionCurrent(generation)) emit storeDataChanged();
      // A handler of the two signals may have ended the session, and the reset has then thrown the
      // list away; true would promise methods that are gone.
      return isAuthSessionCurrent(generation);
    }
    setLoading(false);
    if (isAuthSessionCurrent(generation)) emit operationFailed(paymentMethodsFailure(reply));
    return false;
  } catch (const NetworkError& error) {
    // A wait cut short by a sign-out or another sign-in also lands here, and is dropped without a
    // message since its session is over.
    if (isAuthSessionCurrent(generation)) {
      setLoading(false);
      if (isAuthSessionCurrent(generation)) reportRequestError(error);
    }
    return false;
  }
}

// Read from the settings at each call, and the methods keep their raw names, so a change of
// language takes effect at the next read without fetching again.
QString StoreHandler::paymentMethodLanguageKey() const {
  QSettings settings = appSettings();
  settings.beginGroup(QStringLiteral("Language"));
  const QString language = settings.value(QStringLiteral("language")).toString();
  // The same rule as the text catalogue's, so both agree on the choice.
  const bool saved = readStoredBoolean(settings, QStringLiteral("languagePreferenceSaved"), false);
  return StoreCatalog::paymentMethodLanguageKey(language, saved, QLocale::system().name());
}

// Names come in the order of m_paymentMethods, so a position in this list is also the index that
// getPaymentMethod() takes.
QStringList StoreHandler::paymentMethodNames() const {
  const QString key = paymentMethodLanguageKey();
  QStringList names;
  names.reserve(m_paymentMethods.size());
  for (const API::PaymentMethod& method : m_paymentMethods)
    names.append(StoreCatalog::paymentMethodDisplayName(method.name, key));
  return names;
}

QVariantMap StoreHandler::getPaymentMethod(int index) const {
  if (index < 0 || index >= m_paymentMethods.size()) return {};
  return StoreCatalog::paymentMethodToVariantMap(m_paymentMethods.at(index));
}

// The callbacks hold their own copy of run, so the reply is measured against the serial and
// generation it was sent under, not the current ones.
void StoreHandler::startSiteConfigPart(const RefreshRun& run) {
  ApiClient::send(
      StoreRequests::siteConfig(), this,
      [this, run](const NetworkResult& result) { acceptSiteConfigReply(run, result); },
      [this, run] { return isRequestCurrent(run.serial, run.generation); });
}

// Unlike fetchSiteConfig(), this leaves the loading flag alone and shows no error itself: the
// outcome goes to completeRefreshPart(). A reply to an outdated run is dropped without completing
// anything.
void StoreHandler::acceptSiteConfigReply(const RefreshRun& run, const NetworkResult& result) {
  if (!isRequestCurrent(run.serial, run.generation)) return;
  QString text;
  if (result.error) {
    text = userErrorMessage(*result.error);
  } else {
    const QJsonObject reply = result.json().object();
    const QString msg = messageOf(reply);
    if (msg == u"success") {
      m_currencySymbol = currencySymbolOf(reply);
      m_siteConfigFetchedAtMs = nowMs();
      emit siteConfigChanged();
      completeRefreshPart(run, true, QString());
      return;
    }
    text = msg.isEmpty() ? kSiteConfigFailed : msg;
  }
  completeRefreshPart(run, false, text);
}

// allowRecovery says whether a refused token may still be renewed. The repeat after a renewal
// passes false, which keeps a token that is refused again from causing an endless loop.
void StoreHandler::requestPaymentMethods(const RefreshRun& run, const QString& token,
                                         bool allowRecovery) {
  if (!isRequestCurrent(run.serial, run.generation) || !run.outstanding) return;
  ApiClient::send(
      StoreRequests::paymentMethods(token), this,
      [this, run, token, allowRecovery](const NetworkResult& result) {
        acceptPaymentMethodsReply(run, token, allowRecovery, result);
      },
      [this, run] { return isRequestCurrent(run.serial, run.generation); });
}

void StoreHandler::acceptPaymentMethodsReply(const RefreshRun& run, const QString& token,
                                             bool allowRecovery, const NetworkResult& result) {
  if (!isRequestCurrent(run.serial, run.generation)) return;
  // Hands the refusal to recoverThenRetry(). The part stays open meanwhile: it is completed by the
  // repeated request or, if the renewal fails, with the error from there.
  const auto recover = [this, run, token] {
    recoverThenRetry(
        this, token, [this, run] { return isRequestCurrent(run.serial, run.generation); },
        [this, run] { requestPaymentMethods(run, AuthHandler::instance()->token(), false); },
        [this, run](const QString& error) { completeRefreshPart(run, false, error); });
  };
  QString text;
  if (result.error) {
    const int status = result.error->httpStatus;
    if (status == 401 || status == 403) {
      if (allowRecovery) return recover();
      // Reached when the repeated request is refused as well: a first 401 leads to the renewal, a
      // second one ends the part with this text.
      text = kVerificationUnavailableText;
    } else {
      text = userErrorMessage(*result.error);
    }
  } else {
    const QJsonObject reply = result.json().object();
    if (isBackendSuccess(reply)) {
      installPaymentMethods(API::PaymentMethodListResponse::fromJson(reply).list);
      emit paymentMethodsChanged();
      completeRefreshPart(run, true, QString());
      return;
    }
    // Some refusals come inside a normally delivered reply. They get the same single renewal, and
    // paymentMethodsFailure() words the one that remains.
    if (isAuthError(reply) && allowRecovery) return recover();
    text = paymentMethodsFailure(reply);
  }
  completeRefreshPart(run, false, text);
}
