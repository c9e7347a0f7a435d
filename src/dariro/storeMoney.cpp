#include "dariro/storeMoney.h"

#include <algorithm>
#include <cmath>

namespace StoreMoney {

std::optional<qint64> exactCents(double value) {
  if (!std::isfinite(value) || value < 0 || value > double(kMaxExactCents)) return std::nullopt;
  if (std::trunc(value) != value) return std::nullopt;
  return static_cast<qint64>(value);
}

std::optional<qint64> percentHundredths(double percent) {
  if (!std::isfinite(percent) || percent < 0 || percent > 100) return std::nullopt;
  const double scaled = percent * 100;
  const double whole = std::round(scaled);
  // 12.34 * 100 is 1233.9999999999998 in binary; anything farther off is a finer fraction.
  if (std::fabs(scaled - whole) > 1e-9) return std::nullopt;
  return static_cast<qint64>(whole);
}

qint64 discountedCents(qint64 fullCents, qint64 hundredths) {
  const __int128 product = static_cast<__int128>(fullCents) * hundredths;
  return static_cast<qint64>(product / kFullPercentHundredths);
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
  QList<qint64> tierHundredths;
  tierHundredths.reserve(tiers.size());
  for (const API::PlanDiscount& tier : tiers) {
    const std::optional<qint64> hundredths = percentHundredths(tier.discount);
    if (tier.quantity < 1 || !hundredths) return options;
    tierHundredths.append(*hundredths);
  }
  for (const int quantity : planQuantities(tiers)) {
    if (*unitCents > kMaxExactCents / quantity) continue;
    qint64 paid = kFullPercentHundredths;
    for (qsizetype i = 0; i < tiers.size(); ++i) {
      if (quantity >= tiers.at(i).quantity) paid = std::min(paid, tierHundredths.at(i));
    }
    const qint64 full = *unitCents * quantity;
    options.append({quantity, full, discountedCents(full, paid)});
  }
  return options;
}

}  // namespace StoreMoney
