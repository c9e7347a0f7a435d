// Panel replies: the envelope tests and every record reader, on any JSON the panel might send,
// then the rules that read the records (display order, plan maps, store eligibility); the texts
// shown from them follow the rules of shownText.h.
#include <QJsonArray>
#include <QJsonDocument>

#include "dariro/apiReplies.h"
#include "dariro/storeCatalog.h"
#include "dariro/storeOrderReplies.h"
#include "dariro/storePlans.h"
#include "dariro/subscribeRules.h"
#include "fuzzSupport.h"
#include "shownText.h"
#include "subscription/nodeTags.h"

namespace {

constexpr qint64 kNowMs = 1767225600000;  // 2026-01-01, a fixed clock keeps runs repeatable

// Runs the plan rules on whatever the list holds. The validity result is dropped on purpose of
// coverage: an element that is no object becomes an empty one and is still read, so the merge and
// the rules below also meet incomplete plans.
void readStorePlans(const QJsonValue& list, const QList<API::UserSubscribeItem>& subscriptions) {
  std::vector<API::StorePlan> plans;
  for (const QJsonValue& value : list.toArray()) {
    isValidPlanObject(value.toObject());
    plans.push_back(API::StorePlan::fromJson(value.toObject()));
  }
  const QSet<int> active = StorePlans::activePaidPlanIds(subscriptions, kNowMs);
  for (const API::StorePlan& plan :
       StorePlans::mergeListedPlans(plans, subscriptions, kNowMs, true)) {
    StorePlans::priceSnapshot(StorePlans::planToVariantMap(plan));
    StorePlans::purchaseRuleAllows(plan, active);
    StorePlans::renewalTarget(subscriptions, plan.id, kNowMs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Malformed input gives a null document, whose object is empty, so the readers below then run on
  // an empty reply. A "data" member that is absent or no object likewise gives an empty body.
  const QJsonDocument document = QJsonDocument::fromJson(fuzzBytes(data, size));
  const QJsonObject reply = document.object();
  const QJsonObject body = reply.value(QStringLiteral("data")).toObject();

  backendCode(reply);
  const QJsonValue msg = reply.value(QStringLiteral("msg"));
  // A msg that is not a string counts as empty source text: for {"msg": 5} the shown message is
  // checked against "".
  checkShownText(msg.isString() ? msg.toString() : QString(), backendMessage(reply), kMessageBound);
  // A reply may be neither a success nor an authentication error, but not both.
  FUZZ_CHECK(!(isBackendSuccess(reply) && isAuthError(reply)));
  API::SendCodeResponse::fromJson(reply);
  API::LoginResponse::fromJson(reply);
  API::OrderNumberResponse::fromJson(reply);
  API::SiteConfig::fromJson(body);
  API::UserInfo::fromJson(body);
  StoreOrderReplies::readQuote(body);
  StoreOrderReplies::readCheckout(body);
  StoreOrderReplies::readOrderStatus(body);

  for (const API::PaymentMethod& method : API::PaymentMethodListResponse::fromJson(reply).list) {
    StoreCatalog::paymentMethodToVariantMap(method);
    const QString shown =
        StoreCatalog::paymentMethodDisplayName(method.name, QStringLiteral("zh-CN"));
    // A name such as {"a":"b"} parses as an object, so its shown form is checked alone; other
    // names, a JSON array included, are checked together with the raw name.
    if (QJsonDocument::fromJson(method.name.toUtf8()).isObject()) {
      checkShownName(shown);
    } else {
      checkShownName(method.name, shown);
    }
  }

  isCompleteUserSubscribeList(reply);
  QList<API::UserSubscribeItem> subscriptions =
      API::UserSubscribeListResponse::fromJson(reply).list;
  for (const API::UserSubscribeItem& item : std::as_const(subscriptions)) {
    isSubscriptionUsableAt(item, kNowMs);
    isSubscriptionExpiredAt(item, kNowMs);
    canResetTraffic(item);
    subscriptionTierOf(item);
  }
  chooseDisplayedSubscriptions(subscriptions);
  sortSubscriptionsForDisplay(subscriptions);
  StorePlans::nextEligibilityCheckMs(subscriptions, kNowMs);

  // Refusing a catalog is no finding; an accepted one may not hold an id below 1 or a blank name.
  if (const auto catalog = StoreCatalog::readCompleteCatalog(reply)) {
    for (const API::StorePlan& plan : *catalog)
      FUZZ_CHECK(plan.id >= 1 && !plan.name.trimmed().isEmpty());
  }
  // Read even when the catalog above was refused.
  readStorePlans(body.value(QStringLiteral("list")), subscriptions);
  return 0;
}
