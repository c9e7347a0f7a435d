// The store's work after a catalogue reply: accepting a 2000-plan catalogue (four discount tiers
// each) and rebuilding the plan views against three active paid subscriptions, then one
// purchasablePlans() call, as the pages make after every revision. Baselines measured in the same
// run: reading the same plans into records without any check, and copying the 2000 plan maps.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "benchGoals.h"
#include "dariro/authHandler.h"
#include "dariro/storeHandler.h"
#include "dariro/subscribeHandler.h"
#include "logger/logging.h"
#include "loopbackSockets.h"

namespace {

constexpr int kPlans = 2000;
constexpr int kTrials = 21;

// Builds both the catalogue's entries and the plan inside each held subscription, so equal ids
// give identical plan data on both sides.
QJsonObject planObject(int id) {
  QJsonArray tiers;
  const int quantities[] = {3, 6, 12, 24};
  const double percents[] = {95, 90, 85.5, 80};
  // Pairs the two arrays by index, so both need four entries: i = 2 gives quantity 12 with
  // discount 85.5. The summary line in main prints the tier count as fixed text and has to change
  // with it.
  for (int i = 0; i < 4; ++i)
    tiers.append(QJsonObject{{"quantity", quantities[i]}, {"discount", percents[i]}});
  return QJsonObject{{"id", id},
                     {"name", QStringLiteral("Plan %1").arg(id)},
                     {"language", ""},
                     {"description", QStringLiteral("Routes for plan %1").arg(id)},
                     {"unit_price", 999 + id},
                     {"unit_time", "Month"},
                     {"discount", tiers},
                     {"replacement", 500},
                     {"traffic", 107374182400LL},
                     {"speed_limit", 0},
                     {"device_limit", 3},
                     {"show", true},
                     {"sell", true},
                     {"reset_cycle", 1},
                     {"renewal_reset", false},
                     {"updated_at", 1760000000}};
}

// Divides nanoseconds as a double to keep fractions of a millisecond: 1500000 ns gives 1.5.
double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char* argv[]) {
  // Declared before the application object, so it is destroyed after it and the directory outlives
  // everything in main that may use it. The variables below are set before any handler is created.
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  installLogging();

  QJsonArray list;
  for (int id = 1; id <= kPlans; ++id) list.append(planObject(id));
  const QJsonObject reply{
      {"code", 200}, {"msg", "success"}, {"data", QJsonObject{{"list", list}, {"total", kPlans}}}};

  // A signed-in user holding three active paid plans from the catalogue.
  AuthHandler::instance()->setAuthToken(QStringLiteral("bench-session-token"));
  StoreHandler* store = StoreHandler::instance();
  // 30 * 86400 is 2592000 seconds ahead, so the plans cannot run out during the trials.
  const qint64 expiry = QDateTime::currentSecsSinceEpoch() + 30 * 86400;
  QList<API::UserSubscribeItem> held;
  // Each id must lie within 1 to kPlans to match a catalogue entry. The subscriptions get ids of
  // their own: 70010, 70500 and 71500.
  for (const int planId : {10, 500, 1500}) {
    held.append(API::UserSubscribeItem::fromJson(QJsonObject{{"id", 70000 + planId},
                                                             {"subscribe_id", planId},
                                                             {"order_id", 1},
                                                             {"status", 1},
                                                             {"expire_time", expiry},
                                                             {"token", "bench"},
                                                             {"subscribe", planObject(planId)}}));
  }
  SubscribeHandler::instance()->setValidationSnapshotForTesting(held);
  // Checked once the token and the held plans are in place; without eligibility the run ends with
  // status 1 before anything is timed.
  if (!store->hasPurchaseEligibility()) return 1;

  std::vector<double> baseline, accept, baselineMaps, purchasable;
  qsizetype offered = 0;
  // Every trial takes all four timings in turn, so a change in the machine's load falls on figures
  // and baselines alike.
  for (int trial = 0; trial < kTrials; ++trial) {
    QElapsedTimer timer;
    timer.start();
    std::vector<API::StorePlan> records;
    for (const QJsonValue& entry : list)
      records.push_back(API::StorePlan::fromJson(entry.toObject()));
    baseline.push_back(msSince(timer));

    timer.restart();
    if (!store->acceptCatalog(reply)) return 1;
    // Timed together with the acceptance above, since the figure covers both steps.
    store->applyPurchaseEligibility(true);
    accept.push_back(msSince(timer));

    timer.restart();
    QVariantList copies;
    // Reads from the store, so it must follow the acceptance in the same trial. The argument runs
    // from 0 to 1999, while plan ids run from 1 to 2000.
    for (int i = 0; i < kPlans; ++i) copies.append(store->getSubscription(i));
    baselineMaps.push_back(msSince(timer));

    timer.restart();
    // Only the size outlives the statement, so the returned temporary is also destroyed within the
    // timed span.
    offered = store->purchasablePlans().size();
    purchasable.push_back(msSince(timer));
  }

  const double acceptMs = BenchSockets::median(accept);
  const double baselineMs = BenchSockets::median(baseline);
  const double purchasableMs = BenchSockets::median(purchasable);
  const double mapsMs = BenchSockets::median(baselineMaps);
  std::printf("plans: %d, tiers each: 4, active paid subscriptions: 3, trials: %d\n", kPlans,
              kTrials);
  // The figure goes before its anchor, and an id absent from the goal table aborts the process.
  BenchGoals::judge("store.catalogue", acceptMs, baselineMs);
  BenchGoals::judge("store.plans", purchasableMs, mapsMs,
                    std::to_string(offered) + " of " + std::to_string(kPlans) + " offered");
  // Zero means the benchmark ran to its end; a goal that was not met shows only in the printed
  // verdict.
  return 0;
}
