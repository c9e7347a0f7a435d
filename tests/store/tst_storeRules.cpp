// The store's pure rules: exact-cent price options, the plan map, active paid subscriptions, the
// eligibility timer, the merge of the catalogue with the user's subscriptions, the catalogue's
// acceptance, and the payment methods' names, language and logos.
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "dariro/storeCatalog.h"
#include "dariro/storePlans.h"
#include "storeTestKit.h"
#include "utils/textCost.h"

using namespace StoreTestKit;

namespace {

// Prices here are in currency units, while plans carry cents: a unit price of 1999 is expected as
// 19.99.
QVariantMap option(int quantity, double original, double total) {
  return QVariantMap{{"quantity", quantity}, {"original_price", original}, {"total_price", total}};
}

// Takes doubles so that rows can give percentages such as 12.34 or 1e-300. The tiers keep the
// order they are written in.
QJsonArray tiers(std::initializer_list<std::pair<double, double>> list) {
  QJsonArray array;
  for (const auto& [quantity, percent] : list)
    array.append(QJsonObject{{"quantity", quantity}, {"discount", percent}});
  return array;
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Joins id and name, as in "5:Pro", so that one list comparison checks the identity, the name and
// the order of the plans.
QStringList namesOf(const std::vector<API::StorePlan>& plans) {
  QStringList names;
  for (const API::StorePlan& p : plans) names << QString::number(p.id) + u':' + p.name;
  return names;
}

}  // namespace

// Calls the rules of StorePlans and StoreCatalog directly, without a panel, a session or a store.
// Records come from the kit's builders, which fill in whatever a row leaves out, so a row spells
// out just what it is about. Rules with many cases are table-driven: the _data slot builds the
// rows and its namesake fetches and checks them. Where time matters, expiries are set relative to
// the current clock, with wide margins or with the moment passed along.
class TestStoreRules : public QObject {
  Q_OBJECT

 private slots:
  void priceOptionsAreExactCents_data() {
    QTest::addColumn<double>("unitPrice");
    QTest::addColumn<QJsonArray>("discount");
    QTest::addColumn<QVariantList>("options");
    // Quantity 1 is offered at full price even when no tier names it.
    QTest::newRow("no tiers") << 1999.0 << QJsonArray{} << QVariantList{option(1, 19.99, 19.99)};
    // Three months make 5997 cents, and 95 % of that is 5697.15, cut to 56.97. Twelve make 23988,
    // and 80 % is 19190.4, cut to 191.90.
    QTest::newRow("tiers truncate")
        << 1999.0 << tiers({{3, 95}, {12, 80}})
        << QVariantList{option(1, 19.99, 19.99), option(3, 59.97, 56.97),
                        option(12, 239.88, 191.9)};
    // Binary floating point would give 28 and 62 cents here.
    QTest::newRow("29 % of 100") << 100.0 << tiers({{1, 29}}) << QVariantList{option(1, 1, 0.29)};
    QTest::newRow("35 % of 180") << 180.0 << tiers({{1, 35}}) << QVariantList{option(1, 1.8, 0.63)};
    // 12.34 % of 1000 cents is 123.4, cut to 1.23. A tier for quantity 1 replaces the full-price
    // option instead of standing beside it.
    QTest::newRow("hundredths of a percent")
        << 1000.0 << tiers({{1, 12.34}}) << QVariantList{option(1, 10, 1.23)};
    // One invalid tier leaves the whole plan unpriced: even the plain option for quantity 1 is
    // gone.
    QTest::newRow("tier above 100 %") << 1999.0 << tiers({{3, 101}}) << QVariantList{};
    // The valid tier for 3 does not save the plan either.
    QTest::newRow("tier quantity 0") << 1999.0 << tiers({{0, 90}, {3, 95}}) << QVariantList{};
    // Finer percentages are priced too, exactly and cut to the cent as the panel does.
    QTest::newRow("thousandths of a percent")
        << 1999.0 << tiers({{3, 33.333}})
        << QVariantList{option(1, 19.99, 19.99), option(3, 59.97, 19.98)};
    QTest::newRow("33.3 % of 1000")
        << 1000.0 << tiers({{1, 33.3}}) << QVariantList{option(1, 10, 3.33)};
    // 0 % is a valid tier that makes the order free, while the row below shows that anything under
    // it is refused.
    QTest::newRow("tier of 0 %") << 1999.0 << tiers({{3, 0}})
                                 << QVariantList{option(1, 19.99, 19.99), option(3, 59.97, 0)};
    QTest::newRow("tier below 0 %") << 1999.0 << tiers({{3, -0.5}}) << QVariantList{};
    // The tiny percentage is valid, and the product, far below one cent, is cut to 0.
    QTest::newRow("tier of 1e-300 %") << 4503599627370495.0 << tiers({{1, 1e-300}})
                                      << QVariantList{option(1, 45035996273704.95, 0)};
    // The unit price has to be a whole number of cents; 19.5 is refused, not rounded.
    QTest::newRow("fraction of a cent") << 19.5 << QJsonArray{} << QVariantList{};
    QTest::newRow("negative price") << -1.0 << QJsonArray{} << QVariantList{};
    QTest::newRow("2^52 cents") << 4503599627370496.0 << QJsonArray{} << QVariantList{};
    // One cent below the refused price above, quantity 1 still fits. Three times the price passes
    // 2^52, so that option is left out, but unlike an invalid tier it does not take the others
    // with it.
    QTest::newRow("2^52 - 1 cents: quantity 1 only")
        << 4503599627370495.0 << tiers({{3, 90}})
        << QVariantList{option(1, 45035996273704.95, 45035996273704.95)};
  }
  void priceOptionsAreExactCents() {
    QFETCH(double, unitPrice);
    QFETCH(QJsonArray, discount);
    QFETCH(QVariantList, options);
    const API::StorePlan p = plan({.id = 4, .unitPrice = unitPrice, .discount = discount});
    const QVariantMap map = StorePlans::planToVariantMap(p);
    QCOMPARE(map.value("price_options").toList(), options);
    // The expected quantities are derived from the expected options, so both lists in the map must
    // agree in content and order.
    QVariantList quantities;
    for (const QVariant& o : options) quantities << o.toMap().value("quantity");
    QCOMPARE(map.value("quantities").toList(), quantities);
    // The quantity test and the map never disagree.
    for (int q = -1; q <= 13; ++q)
      QCOMPARE(StorePlans::supportsQuantity(p, q), quantities.contains(q));
  }

  void planMapCarriesTheSixteenKeys() {
    // The zero quantity makes the plan unpriced and show is false, yet the map must still carry
    // all its keys.
    const API::StorePlan p = plan({.id = 9,
                                   .name = "Game",
                                   .unitPrice = 999,
                                   .discount = tiers({{0, 90}}),
                                   .show = false,
                                   .speedLimit = 100});
    const QVariantMap map = StorePlans::planToVariantMap(p);
    // QVariantMap returns its keys sorted, so the list is alphabetical, and an added or missing
    // key fails the comparison.
    QCOMPARE(map.keys(),
             QStringList({"description", "device_limit", "discount", "id", "name", "price_options",
                          "quantities", "renewal_reset", "replacement", "reset_cycle", "sell",
                          "show", "speed_limit", "traffic", "unit_price", "unit_time"}));
    QCOMPARE(map.value("unit_price").toDouble(), 9.99);
    QCOMPARE(map.value("replacement").toDouble(), 5.0);
    // A 64-bit type keeps large traffic values from being cut to an int.
    QCOMPARE(map.value("traffic").typeId(), QMetaType::LongLong);
    QCOMPARE(map.value("speed_limit").toInt(), 100);
    QCOMPARE(map.value("show").toBool(), false);
    // The tiers are listed as sent even when one of them leaves the plan unpriced.
    QCOMPARE(map.value("discount").toList(),
             QVariantList{QVariantMap({{"quantity", 0}, {"discount", 90.0}})});
    // Tiers for 12, 3 and 3 again give 1, 3 and 12: sorted, without duplicates, and with quantity
    // 1 added.
    QCOMPARE(StorePlans::planQuantities(plan({.discount = tiers({{12, 80}, {3, 90}, {3, 95}})})),
             QList<int>({1, 3, 12}));
  }

  void activePaidSubscription_data() {
    // One hour ahead, in seconds. The expired row takes off two hours and so lies one hour back;
    // either margin is wide enough for a slow run.
    const qint64 later = QDateTime::currentSecsSinceEpoch() + 3600;
    QTest::addColumn<QJsonObject>("item");
    QTest::addColumn<bool>("active");
    QTest::newRow("paid, expiry in seconds") << itemJson({.expireTime = later}) << true;
    // The same moment as in the row above, so the unit has to be recognised from the size of the
    // number.
    QTest::newRow("paid, expiry in ms") << itemJson({.expireTime = later * 1000}) << true;
    // An expiry of 0 means that the subscription does not run out.
    QTest::newRow("no expiry") << itemJson({.expireTime = 0}) << true;
    QTest::newRow("expired") << itemJson({.expireTime = later - 7200}) << false;
    // 99999999999 is read as seconds (year 5138), 100000000000 as milliseconds (1973).
    QTest::newRow("largest seconds value") << itemJson({.expireTime = 99999999999LL}) << true;
    QTest::newRow("smallest ms value") << itemJson({.expireTime = 100000000000LL}) << false;
    QTest::newRow("status 3") << itemJson({.status = 3}) << true;
    QTest::newRow("status 4") << itemJson({.status = 4}) << false;
    QTest::newRow("status -1") << itemJson({.status = -1}) << false;
    QTest::newRow("no plan id") << itemJson({.planId = 0}) << false;
    // This plan record departs from the kit's defaults in id and name alone; no price is given to
    // tell it apart.
    QTest::newRow("free plan") << itemJson({.plan = planJson({.id = 7, .name = "Free"})}) << false;
    QJsonObject trial = itemJson({});
    // The flag is laid over the kit's default item, so the row is about the flag and nothing else.
    trial.insert("is_try_out", true);
    QTest::newRow("trial") << trial << false;
  }
  void activePaidSubscription() {
    QFETCH(QJsonObject, item);
    QFETCH(bool, active);
    QCOMPARE(
        StorePlans::isActivePaidSubscriptionAt(API::UserSubscribeItem::fromJson(item), nowMs()),
        active);
  }

  void eligibilityTimerWaitsForTheEarliestExpiry_data() {
    // The moment is stored in each row and passed to the rule, which allows exact waits to be
    // compared however long the test takes to start.
    const qint64 now = nowMs();
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QList<qint64>>("expiries");
    QTest::addColumn<qint64>("wait");
    QTest::newRow("10 s, in ms") << now << QList<qint64>{now + 10000} << qint64(10000);
    // The nearer expiry is listed second, so taking the first one would give 50000 and fail.
    QTest::newRow("earliest of two")
        << now << QList<qint64>{now + 50000, now + 20000} << qint64(20000);
    // 40 days are 3456000000 ms, more than a signed 32-bit int holds. The wait is capped at the
    // largest such value, about 24.8 days.
    QTest::newRow("40 days: capped")
        << now << QList<qint64>{now + 40LL * 86400000} << qint64(2147483647);
    // A wait of 0 stands for nothing to wait for, and covers both a missing expiry and one already
    // past.
    QTest::newRow("no expiry") << now << QList<qint64>{0} << qint64(0);
    QTest::newRow("expired") << now << QList<qint64>{now - 1000} << qint64(0);
  }
  void eligibilityTimerWaitsForTheEarliestExpiry() {
    QFETCH(qint64, now);
    QFETCH(QList<qint64>, expiries);
    QFETCH(qint64, wait);
    QList<API::UserSubscribeItem> items;
    for (const qint64 expiry : expiries) items << item({.expireTime = expiry});
    QCOMPARE(StorePlans::nextEligibilityCheckMs(items, now), wait);
  }

  void renewalPrefersARunningSubscription_data() {
    const qint64 later = QDateTime::currentSecsSinceEpoch() + 3600;
    const qint64 earlier = later - 7200;
    QTest::addColumn<QList<QJsonObject>>("items");
    // The id of the subscription to renew, not of its plan; 0 when there is none.
    QTest::addColumn<qint64>("target");
    // The expired one comes first, so 71 can be the answer only if a running subscription is
    // preferred over list order.
    QTest::newRow("expired, then running")
        << QList<QJsonObject>{itemJson({.id = 70, .planId = 5, .expireTime = earlier}),
                              itemJson({.id = 71, .planId = 5, .expireTime = later})}
        << qint64(71);
    // With nothing running, the expired subscription is still a target, so the user can take the
    // plan up again.
    QTest::newRow("only expired") << QList<QJsonObject>{itemJson(
                                         {.id = 70, .planId = 5, .expireTime = earlier})}
                                  << qint64(70);
    QTest::newRow("another plan") << QList<QJsonObject>{itemJson({.id = 72, .planId = 6})}
                                  << qint64(0);
    // Status 4 rules the subscription out even though its plan matches.
    QTest::newRow("closed status")
        << QList<QJsonObject>{itemJson({.id = 73, .planId = 5, .status = 4})} << qint64(0);
    QTest::newRow("free tier")
        << QList<QJsonObject>{itemJson(
               {.id = 74, .planId = 5, .plan = planJson({.id = 5, .name = "Free"})})}
        << qint64(0);
  }
  void renewalPrefersARunningSubscription() {
    QFETCH(QList<QJsonObject>, items);
    QFETCH(qint64, target);
    QList<API::UserSubscribeItem> list;
    for (const QJsonObject& i : items) list << API::UserSubscribeItem::fromJson(i);
    // Each row is asked about plan 5, which is why the item of plan 6 yields 0.
    QCOMPARE(StorePlans::renewalTarget(list, 5, nowMs()), target);
  }

  void mergeListsRenewablePlansAfterTheCatalogue() {
    // Plan 5 stands before plan 2 on purpose: the merged list must keep the catalogue's order and
    // not sort it by id.
    const std::vector<API::StorePlan> catalog{plan({.id = 5, .name = "Pro"}),
                                              plan({.id = 2, .name = "Basic"})};
    const qint64 later = QDateTime::currentSecsSinceEpoch() + 3600;
    // Plan 9 is held before plan 8, but the result below lists 8 first: the added plans follow by
    // plan id, not in the order held.
    const QList<API::UserSubscribeItem> held{
        item({.id = 80,
              .planId = 9,
              .expireTime = later,
              .plan = planJson({.id = 9, .name = "Legacy", .show = false})}),
        item({.id = 81,
              .planId = 8,
              .expireTime = later,
              .plan = planJson({.id = 8, .name = "Old"})}),
        // Not listed: expired, or a plan record that does not name the subscribed plan.
        item({.id = 82, .planId = 11, .expireTime = later - 7200}),
        item({.id = 83, .planId = 12, .expireTime = later, .plan = planJson({.id = 13})}),
    };
    const auto merged = StorePlans::mergeListedPlans(catalog, held, nowMs(), true);
    QCOMPARE(namesOf(merged), QStringList({"5:Pro", "2:Basic", "8:Old", "9:Legacy"}));
    // Plan 9 is hidden from the shop by show, but it is still on sale and so can be renewed by its
    // holder.
    QVERIFY(merged[3].sell);
    // A user with active paid plans may order those and no others: plan 9 is held and allowed,
    // while plan 5, from the catalogue, is refused below.
    QVERIFY(
        StorePlans::purchaseRuleAllows(merged[3], StorePlans::activePaidPlanIds(held, nowMs())));
    QVERIFY(
        !StorePlans::purchaseRuleAllows(merged[0], StorePlans::activePaidPlanIds(held, nowMs())));

    // A plan record without a boolean "sell", or invalid, adds nothing.
    QJsonObject unsold = planJson({.id = 10});
    // The field is taken out, not set to false, to show that a missing value is not read as on
    // sale.
    unsold.remove("sell");
    QJsonObject invalid = planJson({.id = 14});
    invalid.remove("unit_time");
    const auto without =
        StorePlans::mergeListedPlans(catalog,
                                     {item({.id = 84, .planId = 10, .plan = unsold}),
                                      item({.id = 85, .planId = 14, .plan = invalid})},
                                     nowMs(), true);
    // Neither held plan appears, so the list is the catalogue alone.
    QCOMPARE(namesOf(without), QStringList({"5:Pro", "2:Basic"}));
  }

  void mergeKeepsTheNewerRecord_data() {
    QTest::addColumn<QList<QJsonObject>>("catalogPlans");
    QTest::addColumn<QJsonObject>("subscriptionPlan");  // empty: no subscription of plan 5
    // Tells which source was fetched last; the rows show that it matters only when the two update
    // times are equal.
    QTest::addColumn<bool>("subscriptionsNewer");
    QTest::addColumn<double>("unitPrice");  // of plan 5 as listed, in currency units
    QTest::addColumn<bool>("sell");
    const QJsonObject none;
    // The later record wins as a whole: both its price, 20.0, and its being off sale are taken.
    QTest::newRow("catalogue twice, newer off sale")
        << QList<QJsonObject>{planJson({.id = 5, .updatedAt = 100}),
                              planJson(
                                  {.id = 5, .unitPrice = 2000, .sell = false, .updatedAt = 200})}
        << none << true << 20.0 << false;
    // An older record that was off sale does not take the newer one off sale.
    QTest::newRow("catalogue twice, older off sale")
        << QList<QJsonObject>{planJson({.id = 5, .sell = false, .updatedAt = 100}),
                              planJson({.id = 5, .unitPrice = 2000, .updatedAt = 200})}
        << none << true << 20.0 << true;
    // Without an update time the off-sale record cannot be called outdated. The price stays that
    // of the timed record, 10.0, but the plan is off sale.
    QTest::newRow("catalogue twice, untimed off sale")
        << QList<QJsonObject>{planJson({.id = 5, .updatedAt = 200}),
                              planJson({.id = 5, .sell = false, .updatedAt = 0})}
        << none << true << 10.0 << false;
    // The time 200 beats 100 although the flag says that the catalogue is newer.
    QTest::newRow("subscription record newer")
        << QList<QJsonObject>{planJson({.id = 5, .updatedAt = 100})}
        << planJson({.id = 5, .unitPrice = 3000, .updatedAt = 200}) << false << 30.0 << true;
    QTest::newRow("subscription record older")
        << QList<QJsonObject>{planJson({.id = 5, .updatedAt = 200})}
        << planJson({.id = 5, .unitPrice = 3000, .updatedAt = 100}) << true << 10.0 << true;
    // Equal times leave the choice to the flag: this row takes the subscription's 30.0, and the
    // next one, with the flag reversed, the catalogue's 10.0.
    QTest::newRow("tie, subscriptions newer")
        << QList<QJsonObject>{planJson({.id = 5, .updatedAt = 100})}
        << planJson({.id = 5, .unitPrice = 3000, .updatedAt = 100}) << true << 30.0 << true;
    QTest::newRow("tie, catalogue newer")
        << QList<QJsonObject>{planJson({.id = 5, .updatedAt = 100})}
        << planJson({.id = 5, .unitPrice = 3000, .updatedAt = 100}) << false << 10.0 << true;
    // Both records have the same price, so sell is what shows which of them was kept.
    QTest::newRow("newer subscription record off sale")
        << QList<QJsonObject>{planJson({.id = 5, .updatedAt = 100})}
        << planJson({.id = 5, .sell = false, .updatedAt = 200}) << false << 10.0 << false;
  }
  void mergeKeepsTheNewerRecord() {
    QFETCH(QList<QJsonObject>, catalogPlans);
    QFETCH(QJsonObject, subscriptionPlan);
    QFETCH(bool, subscriptionsNewer);
    QFETCH(double, unitPrice);
    QFETCH(bool, sell);
    std::vector<API::StorePlan> catalog;
    for (const QJsonObject& p : catalogPlans) catalog.push_back(API::StorePlan::fromJson(p));
    // A bystander: it must come through the merge unchanged and stay behind plan 5.
    catalog.push_back(plan({.id = 6, .name = "Other", .speedLimit = 7}));
    QList<API::UserSubscribeItem> held;
    if (!subscriptionPlan.isEmpty())
      held << item({.id = 90, .planId = 5, .plan = subscriptionPlan});
    const auto merged = StorePlans::mergeListedPlans(catalog, held, nowMs(), subscriptionsNewer);
    // Two entries even when plan 5 came in twice, so its records were folded into one.
    QCOMPARE(merged.size(), size_t(2));
    QCOMPARE(merged[0].id, 5);
    // The record holds cents and the row currency units, so 2000 is compared as 20.0.
    QCOMPARE(merged[0].unit_price / 100, unitPrice);
    QCOMPARE(merged[0].sell, sell);
    QCOMPARE(merged[1].speed_limit, 7);
  }

  void completeCataloguesAreRead() {
    // An empty catalogue is a valid answer and differs from a failed read, which would leave the
    // optional without a value.
    const auto empty = StoreCatalog::readCompleteCatalog(catalogReply({}));
    QVERIFY(empty && empty->empty());
    const auto two = StoreCatalog::readCompleteCatalog(
        catalogReply({planJson({.id = 3, .name = "B"}), planJson({.id = 1, .name = "A"})}));
    QVERIFY(two);
    // The plans stay in the order the panel sent them, 3 before 1.
    QCOMPARE(namesOf(*two), QStringList({"3:B", "1:A"}));
  }

  void paymentLanguageFollowsTheTextCatalogue_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("key");
    // A saved choice outranks the system's language.
    QTest::newRow("saved en on a Chinese system") << "en" << true << "zh_CN"
                                                  << "en-US";
    // The same "en" when not saved counts as no choice, so the Chinese system decides.
    QTest::newRow("unsaved en follows the system") << "en" << false << "zh_CN"
                                                   << "zh-CN";
    // Unlike "en", this value stands even when unsaved. Traditional Chinese shares the zh-CN key,
    // as the Taiwan row shows for the system's language too.
    QTest::newRow("unsaved zh-Hant is a choice") << "zh-Hant" << false << "en_US"
                                                 << "zh-CN";
    QTest::newRow("saved zh") << "zh" << true << "en_GB"
                              << "zh-CN";
    QTest::newRow("nothing, Taiwan") << "" << false << "zh_TW"
                                     << "zh-CN";
    // A system language other than Chinese falls back to English.
    QTest::newRow("nothing, German") << "" << false << "de_DE"
                                     << "en-US";
    QTest::newRow("unknown language") << "fr" << true << "C"
                                      << "en-US";
  }
  void paymentLanguageFollowsTheTextCatalogue() {
    QFETCH(QString, language);
    QFETCH(bool, saved);
    QFETCH(QString, locale);
    QFETCH(QString, key);
    QCOMPARE(StoreCatalog::paymentMethodLanguageKey(language, saved, locale), key);
  }

  void paymentMethodNamesAndLogos() {
    const QString both = QStringLiteral(R"({"zh-CN":"支付宝","en-US":"Alipay"})");
    QCOMPARE(StoreCatalog::paymentMethodDisplayName(both, "zh-CN"), QString("支付宝"));
    QCOMPARE(StoreCatalog::paymentMethodDisplayName(both, "en-US"), QString("Alipay"));
    // Neither the asked language nor English is there, so the first key in sorted order is used:
    // "de" comes before "ru", although "ru" is written first.
    QCOMPARE(StoreCatalog::paymentMethodDisplayName(R"({"ru":"b","de":"a"})", "zh-CN"),
             QString("a"));
    // An entry that is present but not a string gives an empty name, not the number as text.
    QCOMPARE(StoreCatalog::paymentMethodDisplayName(R"({"en-US":5})", "en-US"), QString());
    // An object without entries has no name to pick, so the text itself is shown, as for the plain
    // name below.
    QCOMPARE(StoreCatalog::paymentMethodDisplayName("{}", "en-US"), QString("{}"));
    QCOMPARE(StoreCatalog::paymentMethodDisplayName("USDT", "zh-CN"), QString("USDT"));
    // Plain or by language, a name too costly to show whole is shown as a name.
    const QString costly = "Pay " + QString::fromUtf8("\U0001F600").repeated(4000);
    // Each emoji takes two UTF-16 units, so this name is 4 + 8000 = 8004 units long.
    QCOMPARE(StoreCatalog::paymentMethodDisplayName(costly, "en-US"), boundedName(costly));
    // The JSON is built by QJsonDocument, and the bound must apply to the name taken out of it,
    // not to the raw text.
    QCOMPARE(StoreCatalog::paymentMethodDisplayName(
                 QString::fromUtf8(QJsonDocument(QJsonObject{{"en-US", costly}}).toJson()), "en-US"),
             boundedName(costly));
    QVERIFY(boundedName(costly).size() <= kNameBound.characters);

    // Just the file name counts: the blanks, the host, the folders and the query are dropped, and
    // the result points to a logo bundled as a resource.
    QCOMPARE(StoreCatalog::paymentMethodIconUrl(" https://cdn.test/static/payment/alipay.png?v=2 "),
             QString("qrc:/payment/alipay.png"));
    QCOMPARE(StoreCatalog::paymentMethodIconUrl("wechat_pay.png"),
             QString("qrc:/payment/wechat_pay.png"));
    // It has the same form as the names above but no logo to match, so the result is empty and not
    // a broken resource address.
    QCOMPARE(StoreCatalog::paymentMethodIconUrl("/static/payment/paypal.png"), QString());
    QCOMPARE(StoreCatalog::paymentMethodIconUrl("/static/payment/"), QString());
    // The last part of the path is not a logo's name either, so it must not end up in a resource
    // path.
    QCOMPARE(StoreCatalog::paymentMethodIconUrl("/static/.."), QString());
  }
};

QTEST_GUILESS_MAIN(TestStoreRules)
#include "tst_storeRules.moc"
