#pragma once

#include <QList>
#include <QtGlobal>
#include <optional>

#include "dariro/apiRecords.h"

// Plan prices in whole cents. The panel sends money as integer cents in JSON numbers (doubles);
// a price is offered only where the unit price is an exact cent count, and a discounted total is
// worked out in exact decimal arithmetic before it is cut to the cent.
namespace StoreMoney {

// The largest count of cents a double still holds exactly with room for one more (2^52 - 1).
inline constexpr qint64 kMaxExactCents = 4503599627370495LL;

// The value as whole cents from 0 to kMaxExactCents; nothing for fractions, negatives, NaN.
std::optional<qint64> exactCents(double value);

// A tier percentage as the decimal the panel wrote: digits / 10^scale (33.333 is 33333 / 10^3).
struct DecimalPercent {
  qint64 digits = 0;
  int scale = 0;
};

// The percentage of a tier: from 0 to 100 and finite, else nothing (such a tier is invalid). The
// decimal is the shortest one that reads back as the same double, which is the text the panel
// sent for any percentage written with up to 15 significant digits.
std::optional<DecimalPercent> decimalPercent(double percent);

// What is paid of fullCents at the percentage: fullCents * percent / 100, exact, cut towards
// zero to a whole cent (as the panel cuts its own totals). Never above fullCents.
qint64 discountedCents(qint64 fullCents, const DecimalPercent& percent);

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
// left out when any tier is invalid (quantity below 1, percentage outside 0-100 or not finite).
// The total pays the smallest percentage among the tiers whose quantity the order reaches.
QList<PriceOption> priceOptions(double unitPrice, const QList<API::PlanDiscount>& tiers);

}  // namespace StoreMoney
