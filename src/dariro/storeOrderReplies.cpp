/*
 * Turns the data object of a quote, checkout or order-detail reply into a plain struct, reading
 * the members by name through the API::Read converters. A quote also has three of its money
 * members checked; the first that is no exact cent count is reported by name inside the result, so
 * the caller must look at invalidMember before using the numbers.
 */
#include "dariro/storeOrderReplies.h"

#include "dariro/apiRecords.h"
#include "dariro/storeMoney.h"

namespace {

QJsonValue member(const QJsonObject& data, const char* key) {
  return data.value(QLatin1String(key));
}

// A link member: missing, null or not a string reads as empty.
QString linkOf(const QJsonObject& data, const char* key) {
  return API::Read::text(member(data, key));
}

}  // namespace

namespace StoreOrderReplies {

std::optional<qint64> quoteCents(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  return StoreMoney::exactCents(value.toDouble());
}

Quote readQuote(const QJsonObject& data) {
  Quote quote;
  quote.price = API::Read::real(member(data, "price"));
  quote.amount = API::Read::real(member(data, "amount"));
  quote.discount = API::Read::real(member(data, "discount"));
  quote.coupon = API::Read::text(member(data, "coupon"));
  quote.couponDiscount = API::Read::real(member(data, "coupon_discount"));
  quote.feeAmount = API::Read::real(member(data, "fee_amount"));
  // The raw JSON is checked, not the doubles read above, so the string "100" is refused whatever
  // number was read from it.
  for (const char* name : {"price", "amount", "coupon_discount"}) {
    if (!quoteCents(member(data, name))) {
      quote.invalidMember = QString::fromLatin1(name);
      break;
    }
  }
  return quote;
}

CheckoutLinks readCheckout(const QJsonObject& data) {
  CheckoutLinks links;
  links.type = API::Read::text(member(data, "type"));
  links.checkoutUrl = linkOf(data, "checkout_url");
  links.payUrl = linkOf(data, "payurl");
  if (links.payUrl.isEmpty()) links.payUrl = linkOf(data, "pay_url");
  links.qrCode = linkOf(data, "qrcode");
  links.urlScheme = linkOf(data, "urlscheme");
  return links;
}

OrderStatus readOrderStatus(const QJsonObject& data) {
  return {API::Read::text(member(data, "order_no")), API::Read::int32(member(data, "status"))};
}

}  // namespace StoreOrderReplies
