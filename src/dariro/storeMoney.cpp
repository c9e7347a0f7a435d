#include "dariro/storeMoney.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace StoreMoney {

namespace {

// 10^exponent for 0 <= exponent <= 38.
__int128 powerOfTen(int exponent) {
  __int128 value = 1;
  for (int i = 0; i < exponent; ++i) value *= 10;
  return value;
}

}  // namespace

std::optional<qint64> exactCents(double value) {
  if (!std::isfinite(value) || value < 0 || value > double(kMaxExactCents)) return std::nullopt;
  if (std::trunc(value) != value) return std::nullopt;
  return static_cast<qint64>(value);
}

std::optional<DecimalPercent> decimalPercent(double percent) {
  if (!std::isfinite(percent) || percent < 0 || percent > 100) return std::nullopt;
  if (percent == 0) return DecimalPercent{};  // -0 as well, which would print a sign
  // Shortest scientific form, "d.ddde±xx": at most 17 significant digits.
  char text[40];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, percent, std::chars_format::scientific);
  if (written.ec != std::errc()) return std::nullopt;
  const char* const end = written.ptr;
  const char* const e = std::find(static_cast<const char*>(text), end, 'e');
  if (e == end) return std::nullopt;
  DecimalPercent result;
  int significant = 0;
  for (const char* c = text; c != e; ++c) {
    if (*c == '.') continue;
    result.digits = result.digits * 10 + (*c - '0');
    ++significant;
  }
  int exponent = 0;
  const char* sign = e + 1;
  if (sign != end && *sign == '+') ++sign;  // from_chars takes a minus sign only
  if (std::from_chars(sign, end, exponent).ec != std::errc()) return std::nullopt;
  result.scale = (significant - 1) - exponent;
  // A whole percentage (at most 100) written with fewer digits than its size: scale it up.
  while (result.scale < 0) {
    result.digits *= 10;
    ++result.scale;
  }
  return result;
}

// The rounding rule of every discounted total: full cents times the percentage as written,
// divided by 100, in exact integer arithmetic, then cut towards zero to a whole cent. So 95 % of
// 5997 is 5697.15 -> 5697, 29 % of 100 is 29 (not 28, as binary doubles would give) and 33.333 %
// of 5997 is 1998.98001 -> 1998.
qint64 discountedCents(qint64 fullCents, const DecimalPercent& percent) {
  // fullCents < 2^52 and digits < 10^17, so the product stays below 10^33; a divisor of 10^33 or
  // more leaves nothing.
  const int divisorExponent = percent.scale + 2;
  if (divisorExponent >= 33) return 0;
  const __int128 product = static_cast<__int128>(fullCents) * percent.digits;
  return static_cast<qint64>(product / powerOfTen(divisorExponent));
}

QList<int> planQuantities(const QList<API::PlanDiscount>& tiers) {
  QList<int> quantities{1};
  for (const API::PlanDiscount& tier : tiers) {
    if (tier.quantity >= 1 && !quantities.contains(tier.quantity)) quantities.append(tier.quantity);
  }
  std::sort(quantities.begin(), quantities.end());
  return quantities;
}

QList<PriceOption> priceOptions(double unitPrice, const QList<API::PlanDiscount>& tiers) {
  QList<PriceOption> options;
  const std::optional<qint64> unitCents = exactCents(unitPrice);
  if (!unitCents) return options;
  // One bad tier leaves the plan without any price: no quantity could be priced with certainty.
  for (const API::PlanDiscount& tier : tiers) {
    if (tier.quantity < 1 || !decimalPercent(tier.discount)) return options;
  }
  for (const int quantity : planQuantities(tiers)) {
    if (*unitCents > kMaxExactCents / quantity) continue;
    double paid = 100;
    for (const API::PlanDiscount& tier : tiers) {
      if (quantity >= tier.quantity) paid = std::min(paid, tier.discount);
    }
    const qint64 full = *unitCents * quantity;
    options.append({quantity, full, discountedCents(full, *decimalPercent(paid))});
  }
  return options;
}

}  // namespace StoreMoney
