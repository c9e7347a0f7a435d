#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// Readers of the "data" object of the order replies: the quote, the checkout and the order
// detail. Pure functions, never throw.
namespace StoreOrderReplies {

// A quote's money: whole cents from 0 to 2^52 - 1 in a JSON number; nothing for anything else.
std::optional<qint64> quoteCents(const QJsonValue& value);

struct Quote {
  double price = 0;
  double amount = 0;
  double discount = 0;
  QString coupon;
  double couponDiscount = 0;
  double feeAmount = 0;
  // The first of "price", "amount" and "coupon_discount" that is no exact cent count; empty
  // when all three are.
  QString invalidMember;
};
Quote readQuote(const QJsonObject& data);

// The payment entry points of a checkout. A member that is missing or null counts as absent.
struct CheckoutLinks {
  QString type;
  QString checkoutUrl;
  QString payUrl;  // "payurl" when it is set, else "pay_url"
  QString qrCode;
  QString urlScheme;

  bool hasAny() const {
    return !checkoutUrl.isEmpty() || !payUrl.isEmpty() || !qrCode.isEmpty() || !urlScheme.isEmpty();
  }
};
CheckoutLinks readCheckout(const QJsonObject& data);

// What an order detail tells: its number (may be empty) and status (0 unless a whole number in
// the 32-bit range).
struct OrderStatus {
  QString orderNo;
  int status = 0;
};
OrderStatus readOrderStatus(const QJsonObject& data);

}  // namespace StoreOrderReplies
