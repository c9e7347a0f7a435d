#pragma once

#include <QList>
#include <QtGlobal>
#include <optional>

#include "dariro/apiRecords.h"

// Plan prices in whole cents. The panel sends money as integer cents in JSON numbers (doubles);
// a price is offered only where every figure is exact, so nothing here rounds.
namespace StoreMoney {

// The largest count of cents a double still holds exactly with room for one more (2^52 - 1).
inline constexpr qint64 kMaxExactCents = 4503599627370495LL;
// A percentage in hundredths of a percent: 100 % is 10000.
inline constexpr qint64 kFullPercentHundredths = 10000;

// The value as whole cents from 0 to kMaxExactCents; nothing for fractions, negatives, NaN.
std::optional<qint64> exactCents(double value);

// A tier percentage from 0 to 100 as whole hundredths of a percent (29 gives 2900, 12.34 gives
// 1234). Nothing when it lies outside 0-100, is not finite or is no whole number of hundredths
// (12.345): such a tier cannot be priced exactly.
std::optional<qint64> percentHundredths(double percent);

// fullCents * hundredths / 10000 truncated towards zero, without overflow for any full price up
// to kMaxExactCents.
qint64 discountedCents(qint64 fullCents, qint64 hundredths);

// One priced quantity of a plan.
struct PriceOption {
  int quantity = 0;
  qint64 originalCents = 0;
  qint64 totalCents = 0;
};

// The quantities a plan is sold in: 1 and every tier quantity >= 1, ascending, without repeats.
QList<int> planQuantities(const QList<API::PlanDiscount>& tiers);

// The priced quantities of a plan, ascending. A quantity is left out when the unit price is no
// exact cent count or its product with the quantity passes kMaxExactCents; every quantity is
// left out when any tier is invalid (quantity below 1, percentage not exact in 0-100). The total
// pays the smallest percentage among the tiers whose quantity the order reaches.
QList<PriceOption> priceOptions(double unitPrice, const QList<API::PlanDiscount>& tiers);

}  // namespace StoreMoney
