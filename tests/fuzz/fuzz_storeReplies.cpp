// The store's replies as the store reads them: a catalogue is taken whole or not at all, every
// price it offers is exact and never above the undiscounted one, a quote is judged by its cents,
// the payment methods' logos come from the reply or the built-in set only, and their names and
// the reply's message are shown by the rules of shownText.h.
#include <QJsonArray>
#include <QJsonDocument>

#include "dariro/storeCatalog.h"
#include "dariro/storeMoney.h"
#include "dariro/storeOrderReplies.h"
#include "dariro/storePlans.h"
#include "dariro/storeShared.h"
#include "fuzzSupport.h"
#include "shownText.h"

namespace {

void checkPrices(const API::StorePlan& plan) {
  const QList<StoreMoney::PriceOption> options =
      StoreMoney::priceOptions(plan.unit_price, plan.discount);
  int previous = 0;
  for (const StoreMoney::PriceOption& option : options) {
    FUZZ_CHECK(option.quantity > previous);
    previous = option.quantity;
    FUZZ_CHECK(option.totalCents >= 0 && option.totalCents <= option.originalCents);
    FUZZ_CHECK(option.originalCents <= StoreMoney::kMaxExactCents);
    FUZZ_CHECK(StorePlans::supportsQuantity(plan, option.quantity));
  }
  FUZZ_CHECK(!StorePlans::supportsQuantity(plan, 0));
  const QList<int> quantities = StorePlans::planQuantities(plan);
  FUZZ_CHECK(quantities.value(0) == 1 && std::is_sorted(quantities.cbegin(), quantities.cend()));
  FUZZ_CHECK(StorePlans::planToVariantMap(plan).size() == 16);
}

void checkCatalog(const QJsonObject& reply) {
  const auto catalog = StoreCatalog::readCompleteCatalog(reply);
  if (!catalog) return;
  const QJsonObject data = reply.value(QStringLiteral("data")).toObject();
  FUZZ_CHECK(qsizetype(catalog->size()) == data.value(QStringLiteral("list")).toArray().size());
  QSet<int> ids;
  for (const API::StorePlan& plan : *catalog) {
    FUZZ_CHECK(plan.id >= 1 && !ids.contains(plan.id) && !plan.name.trimmed().isEmpty());
    ids.insert(plan.id);
    checkPrices(plan);
  }
}

void checkOrderReplies(const QJsonObject& data) {
  const StoreOrderReplies::Quote quote = StoreOrderReplies::readQuote(data);
  if (quote.invalidMember.isEmpty()) {
    for (const char* name : {"price", "amount", "coupon_discount"}) {
      const auto cents = StoreOrderReplies::quoteCents(data.value(QLatin1String(name)));
      FUZZ_CHECK(cents && *cents >= 0 && *cents <= StoreMoney::kMaxExactCents);
    }
    FUZZ_CHECK(quote.price == data.value(QStringLiteral("price")).toDouble());
  }
  const StoreOrderReplies::CheckoutLinks links = StoreOrderReplies::readCheckout(data);
  FUZZ_CHECK(links.hasAny() ==
             !(links.checkoutUrl + links.payUrl + links.qrCode + links.urlScheme).isEmpty());
  const QJsonValue status = data.value(QStringLiteral("status"));
  const int read = StoreOrderReplies::readOrderStatus(data).status;
  FUZZ_CHECK(read == 0 || (status.isDouble() && double(read) == status.toDouble()));
}

void checkPaymentMethods(const QJsonObject& reply) {
  for (const API::PaymentMethod& method : API::PaymentMethodListResponse::fromJson(reply).list) {
    const QString icon = StoreCatalog::paymentMethodIconUrl(method.icon);
    const QString file = icon.mid(qsizetype(sizeof("qrc:/payment/")) - 1);
    FUZZ_CHECK(icon.isEmpty() ||
               (icon.startsWith(QLatin1String("qrc:/payment/")) && !file.isEmpty() &&
                !file.contains(u'/') && file != QLatin1String("..")));
    const bool named = QJsonDocument::fromJson(method.name.toUtf8()).isObject();
    for (const char* language : {"zh-CN", "en-US"}) {
      const QString shown =
          StoreCatalog::paymentMethodDisplayName(method.name, QLatin1String(language));
      // A name given per language is one of the reply's texts, any other the reply's own.
      if (named) {
        checkShownName(shown);
      } else {
        checkShownName(method.name, shown);
      }
    }
    StoreCatalog::paymentMethodToVariantMap(method);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QJsonObject reply = QJsonDocument::fromJson(fuzzBytes(data, size)).object();
  const QJsonValue msg = reply.value(QStringLiteral("msg"));
  checkShownText(msg.isString() ? msg.toString() : QString(), StoreShared::messageOf(reply),
                 kMessageBound);
  checkCatalog(reply);
  checkOrderReplies(reply.value(QStringLiteral("data")).toObject());
  checkPaymentMethods(reply);
  return 0;
}
