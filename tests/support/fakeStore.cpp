/*
 * Acts out the store for page tests: setters take the plans, payment methods and eligibility, and
 * the const getters derive the plan views from them. The request slots record the call first, then
 * play a scripted outcome, which a failure text under the slot's name turns into operationFailed.
 * Quotes, orders and checkouts finish inside the call through runBlocking, whereas load() finishes
 * later from the event loop. Both kinds share m_isLoading; quotes and orders each have a running
 * flag that turns away nested calls.
 */
#include "fakeStore.h"

#include <QTimer>

QStringList FakeStore::subscriptionNames() const {
  QStringList names;
  for (const QVariant& plan : m_plans)
    names.append(plan.toMap().value(QStringLiteral("name")).toString());
  return names;
}

QStringList FakeStore::paymentMethodNames() const {
  QStringList names;
  for (const QVariant& method : m_paymentMethods)
    names.append(method.toMap().value(QStringLiteral("name")).toString());
  return names;
}

// The revision grows on every call, so a binding that reads it is evaluated again even when
// hasPurchaseEligibility keeps its value.
void FakeStore::bumpEligibility() {
  ++m_revision;
  emit purchaseEligibilityChanged();
}

void FakeStore::setHasPurchaseEligibility(bool known) {
  if (m_hasPurchaseEligibility == known) return;
  m_hasPurchaseEligibility = known;
  bumpEligibility();
}

void FakeStore::setPlans(const QVariantList& plans) {
  m_plans = plans;
  // Set before the signal, which is also this flag's notifier. An empty list counts as loaded too.
  m_hasStoreSubscriptions = true;
  emit subscriptionsChanged();
  bumpEligibility();
}

void FakeStore::setPaymentMethods(const QVariantList& methods) {
  m_paymentMethods = methods;
  m_hasPaymentMethods = true;
  emit paymentMethodsChanged();
}

void FakeStore::setActivePaidPlanIds(const QVariantList& ids) {
  m_activePaidPlanIds = ids;
  bumpEligibility();
}

void FakeStore::setLoading(bool loading) {
  if (m_isLoading == loading) return;
  m_isLoading = loading;
  emit isLoadingChanged();
}

QVariantMap FakeStore::planById(int id) const {
  for (const QVariant& plan : m_plans) {
    const QVariantMap map = plan.toMap();
    // The first match wins, and a plan without an "id" reads as 0.
    if (map.value(QStringLiteral("id")).toInt() == id) return map;
  }
  return {};
}

QVariantMap FakeStore::getSubscription(int index) const {
  // Counted before the range check, so calls with a bad index count too.
  ++m_getSubscriptionCount;
  return index >= 0 && index < m_plans.size() ? m_plans.at(index).toMap() : QVariantMap();
}

bool FakeStore::canPurchasePlan(int id) const {
  // Refusing ids below 1 also keeps id 0 from matching a plan that has no "id".
  if (!m_hasPurchaseEligibility || id < 1) return false;
  const QVariantMap plan = planById(id);
  if (plan.isEmpty() || !plan.value(QStringLiteral("sell")).toBool()) return false;
  // "show" matters only while no paid plan runs. With active ids {2}, plan 2 on sale but hidden
  // can be bought, and plan 3 cannot.
  if (m_activePaidPlanIds.isEmpty()) return plan.value(QStringLiteral("show")).toBool();
  for (const QVariant& active : m_activePaidPlanIds) {
    if (active.toInt() == id) return true;
  }
  return false;
}

bool FakeStore::supportsPlanQuantity(int id, int quantity) const {
  if (!canPurchasePlan(id) || quantity < 1) return false;
  // A plan without "quantities" gives an empty list here and so supports no quantity.
  return planById(id).value(QStringLiteral("quantities")).toList().contains(QVariant(quantity));
}

QVariantList FakeStore::purchasablePlans() const {
  QVariantList offered;
  for (qsizetype i = 0; i < m_plans.size(); ++i) {
    QVariantMap plan = m_plans.at(i).toMap();
    if (!canPurchasePlan(plan.value(QStringLiteral("id")).toInt())) continue;
    // The position in m_plans, not in the result: if plans 0 and 2 are offered, the second carries
    // 2, the index getSubscription takes.
    plan.insert(QStringLiteral("catalog_index"), int(i));
    offered.append(plan);
  }
  return offered;
}

QVariantMap FakeStore::getPaymentMethod(int index) const {
  return index >= 0 && index < m_paymentMethods.size() ? m_paymentMethods.at(index).toMap()
                                                       : QVariantMap();
}

bool FakeStore::simpleCall(const QString& method, const QVariantList& arguments) {
  const bool result = record(method, arguments, true).toBool();
  // Looked up after recording, so a failing call is still recorded, and the failure text overrides
  // any recorded result.
  const QString failure = failureOf(method);
  if (!failure.isEmpty()) {
    emit operationFailed(failure);
    return false;
  }
  return result;
}

bool FakeStore::load(const QString& method) {
  record(method);
  const QString failure = failureOf(method);
  if (!failure.isEmpty()) {
    emit operationFailed(failure);
    return false;
  }
  setLoading(true);
  // A load ends from the event loop, after the call has returned.
  QTimer::singleShot(0, this, [this] {
    // isLoadingChanged goes out before the flags are set, so its handlers still read the old ones;
    // storeDataChanged follows once all four are true.
    setLoading(false);
    m_hasSiteConfig = m_hasStoreSubscriptions = m_hasPaymentMethods = m_hasStoreData = true;
    emit storeDataChanged();
  });
  return true;
}

bool FakeStore::preCreateOrder(int subscribeId, int quantity, int paymentId,
                               const QString& coupon) {
  const QVariantList arguments{subscribeId, quantity, paymentId, coupon};
  record(QStringLiteral("preCreateOrder"), arguments);
  // The nested event loop can deliver another request while this one waits. That one is recorded
  // above but gets false without a signal.
  if (m_quoteRunning) return false;
  m_quoteRunning = true;
  bool result = false;
  setLoading(true);
  // The callback writes to the local result by reference, which relies on it running before
  // runBlocking returns.
  runBlocking(QStringLiteral("preCreateOrder"), arguments, [this, &result] {
    setLoading(false);
    const QString failure = failureOf(QStringLiteral("preCreateOrder"));
    if (!failure.isEmpty()) {
      emit operationFailed(failure);
      return;
    }
    // Keys missing from the quote read as 0. All five values are stored before the one signal, so
    // handlers never see a mix of two quotes.
    m_calculatedPrice = m_quote.value(QStringLiteral("price")).toDouble();
    m_calculatedAmount = m_quote.value(QStringLiteral("amount")).toDouble();
    m_couponDiscount = m_quote.value(QStringLiteral("coupon_discount")).toDouble();
    m_planDiscount = m_quote.value(QStringLiteral("discount")).toDouble();
    m_feeAmount = m_quote.value(QStringLiteral("fee_amount")).toDouble();
    emit preOrderChanged();
    result = true;
  });
  m_quoteRunning = false;
  return result;
}

bool FakeStore::placeOrder(const QString& method, const QVariantList& arguments, bool planOrder) {
  record(method, arguments);
  // One flag covers plan, balance and traffic reset orders, so any of them waiting refuses the
  // others; a quote does not block them.
  if (m_orderRunning) return false;
  m_orderRunning = true;
  bool result = false;
  setLoading(true);
  runBlocking(method, arguments, [this, &result, &method, planOrder] {
    setLoading(false);
    const QString failure = failureOf(method);
    if (!failure.isEmpty()) {
      emit operationFailed(failure);
      return;
    }
    if (planOrder) {
      // A plan order leaves the catalogue and the payment methods to be loaded again.
      m_hasStoreData = false;
      emit storeDataChanged();
    }
    emit orderCreated(m_orderNumber);
    result = true;
  });
  m_orderRunning = false;
  return result;
}

bool FakeStore::createBalanceOrder(int subscribeId, int quantity) {
  // Refused before placeOrder, so neither loading nor the event loop starts. The call is recorded
  // here because placeOrder would otherwise do it.
  if (!m_hasBalancePaymentMethod) {
    record(QStringLiteral("createBalanceOrder"), {subscribeId, quantity});
    emit operationFailed(QStringLiteral("Balance payment method is unavailable"));
    return false;
  }
  return placeOrder(QStringLiteral("createBalanceOrder"), {subscribeId, quantity}, true);
}

bool FakeStore::checkoutOrder(const QString& orderNo, const QString& device) {
  const QVariantList arguments{orderNo, device};
  // A result set with setResult ends the call with it and without any signal, as a checkout
  // dropped on a change of sign-in does.
  const QVariant scripted = record(QStringLiteral("checkoutOrder"), arguments);
  // isValid() rather than the value decides, so a scripted false also ends the call here.
  if (scripted.isValid()) {
    runBlocking(QStringLiteral("checkoutOrder"), arguments);
    return scripted.toBool();
  }
  bool result = false;
  setLoading(true);
  runBlocking(QStringLiteral("checkoutOrder"), arguments, [this, &result, &orderNo] {
    setLoading(false);
    const QString failure = failureOf(QStringLiteral("checkoutOrder"));
    if (!failure.isEmpty()) {
      emit operationFailed(failure);
      return;
    }
    const auto link = [this](const char* key) {
      return m_checkout.value(QString::fromLatin1(key)).toString();
    };
    const QString type = link("type");
    // Any one link is enough and outranks the type: "balance" with a "payurl" emits checkoutReady,
    // and an empty checkout map ends in the last branch.
    if (!link("checkout_url").isEmpty() || !link("payurl").isEmpty() || !link("qrcode").isEmpty() ||
        !link("urlscheme").isEmpty()) {
      emit checkoutReady(link("checkout_url"), type, link("payurl"), link("qrcode"),
                         link("urlscheme"));
      result = true;
    } else if (type == QLatin1String("balance")) {
      emit balanceCheckoutCompleted(orderNo);
      result = true;
    } else {
      emit operationFailed(QStringLiteral("No checkout URL in response"));
    }
  });
  return result;
}
