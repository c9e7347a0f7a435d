#include <QFile>
#include <QtTest>

#include "dariro/apiRecords.h"
#include "subscription/nodeTags.h"
#include "subscription/routeGroups.h"

namespace {

QString versionedKey(const QByteArray& json) {
  return QStringLiteral("[[route-group:v1]]") +
         QString::fromLatin1(
             json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace

class RouteGroupsTest : public QObject {
  Q_OBJECT

 private slots:
  void tierOfPlanName_data() {
    QTest::addColumn<bool>("tryOut");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("tier");
    QTest::newRow("try-out wins over free") << true << "Free" << 2;
    QTest::newRow("free before trial") << false << "Free Trial" << 1;
    QTest::newRow("trial") << false << "Trial Pack" << 2;
    QTest::newRow("paid") << false << "VIP Monthly" << 3;
    QTest::newRow("traditional free") << false << "免費" << 1;
    QTest::newRow("registration bonus") << false << " 註冊禮包 " << 2;
    QTest::newRow("gift any case") << false << "GIFT card" << 2;
  }
  void tierOfPlanName() {
    QFETCH(bool, tryOut);
    QFETCH(QString, name);
    QFETCH(int, tier);
    QCOMPARE(subscriptionTierFor(tryOut, name), tier);
    API::UserSubscribeItem item;
    item.is_try_out = tryOut;
    item.subscribe.name = name;
    QCOMPARE(subscriptionTierOf(item), tier);
  }

  void nodeTagGrammar_data() {
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("cluster");
    QTest::addColumn<QString>("tier");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("labelKey");
    QTest::newRow("numbered standard") << "US-01" << "US" << "standard" << "Standard"
                                       << "vip_standard_route";
    QTest::newRow("bare cluster") << "US" << "US" << "standard" << "Standard"
                                  << "vip_standard_route";
    QTest::newRow("vip") << "HK-VIP-02" << "HK" << "vip" << "VIP" << "vip_premium_route";
    QTest::newRow("vip lower case, blank number") << "HK-vip 3" << "HK" << "vip" << "VIP"
                                                  << "vip_premium_route";
    QTest::newRow("free wins over vip") << "HK-VIP-FREE" << "HK" << "free" << "Free Route"
                                        << "auto_free_route";
    QTest::newRow("free in cluster") << "FREE JP" << "FREE JP" << "free" << "Free Route"
                                     << "auto_free_route";
    QTest::newRow("named group") << "SG-Game_07" << "SG" << "group:game" << "Game" << "";
    QTest::newRow("digits only stripped at end") << "HK-VIP2" << "HK" << "vip" << "VIP"
                                                 << "vip_premium_route";
    QTest::newRow("leading digits stay") << "HK-2VIP" << "HK" << "group:2vip" << "2VIP" << "";
    QTest::newRow("generated link tag") << "vless-12" << "vless" << "standard" << "Standard"
                                        << "vip_standard_route";
    QTest::newRow("no cluster") << "-US" << "" << "" << "" << "";
  }
  void nodeTagGrammar() {
    QFETCH(QString, tag);
    const NodeTag parsed = parseNodeTag(tag);
    QTEST(parsed.cluster, "cluster");
    QTEST(parsed.routeTier, "tier");
    QTEST(parsed.routeLabel, "label");
    QTEST(parsed.routeLabelKey, "labelKey");
  }

  void vipTagsAndControlCharacters() {
    QVERIFY(isVipTag(QStringLiteral("jp-vip-1")));
    QVERIFY(!isVipTag(QStringLiteral("HK-VIP-FREE")));
    QVERIFY(!hasNoControlCharacters(QString()));
    QVERIFY(!hasNoControlCharacters(QStringLiteral("a\tb")));
    QVERIFY(!hasNoControlCharacters(QStringLiteral("a\x7f")));
    QVERIFY(hasNoControlCharacters(QStringLiteral("香港 VIP")));
  }

  void invalidRouteGroupKeys_data() {
    QTest::addColumn<QString>("key");
    QTest::newRow("payload with padding") << versionedKey("[\"SG\",\"free\"]") + "=";
    QTest::newRow("json with spaces") << versionedKey("[\"SG\", \"free\"]");
    QTest::newRow("one element") << versionedKey("[\"SG\"]");
    QTest::newRow("three elements") << versionedKey("[\"SG\",\"free\",\"x\"]");
    QTest::newRow("number not string") << versionedKey("[\"SG\",1]");
    QTest::newRow("trailing blank in name") << versionedKey("[\"SG \",\"free\"]");
    QTest::newRow("tier not case-folded") << versionedKey("[\"SG\",\"group:Game\"]");
    QTest::newRow("empty tier") << buildRouteGroupKey(QStringLiteral("SG"), QString());
    QTest::newRow("other version with suffix") << "[[route-group:v2]]X::vip";
    QTest::newRow("empty name suffix") << "::vip";
    QTest::newRow("blank name suffix") << "  ::standard";
    QTest::newRow("not the alphabet") << "[[route-group:v1]]ab+c";
    // "WyJTRyIsImZyZWUiXQ" is canonical; a different final character decodes to the same bytes.
    QTest::newRow("non-canonical tail") << "[[route-group:v1]]WyJTRyIsImZyZWUiXR";
  }
  void invalidRouteGroupKeys() {
    QFETCH(QString, key);
    QVERIFY2(!parseRouteGroupKey(key).valid, qPrintable(key));
    QVERIFY(routeGroupNameOfKey(key).isEmpty());
  }

  void validKeysRoundTrip_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tier");
    QTest::newRow("vip") << "HK" << "vip";
    QTest::newRow("standard") << "US" << "standard";
    QTest::newRow("free") << "US" << "free";
    QTest::newRow("named") << "SG" << "group:game";
    QTest::newRow("unicode name") << "香港" << "group:游戏";
  }
  void validKeysRoundTrip() {
    QFETCH(QString, name);
    QFETCH(QString, tier);
    const QString key = buildRouteGroupKey(name, tier);
    const RouteGroupKey parsed = parseRouteGroupKey(key);
    QVERIFY(parsed.valid);
    QCOMPARE(parsed.name, name);
    QCOMPARE(parsed.tier, tier);
    QVERIFY(!parsed.anyTier);
    QCOMPARE(buildRouteGroupKey(parsed.name, parsed.tier), key);
  }

  void bareNamesMatchEveryTier() {
    const RouteGroupKey bare = parseRouteGroupKey(QStringLiteral("US"));
    QVERIFY(bare.valid && bare.anyTier);
    QCOMPARE(routeGroupNameOfKey(QStringLiteral("US::standard")), QStringLiteral("US"));
    const QStringList tags{"US-01", "US-VIP-1", "US-FREE-1", "HK-01", "US-01"};
    QCOMPARE(tagsInRouteGroup(tags, QStringLiteral("US")),
             (QStringList{"US-01", "US-VIP-1", "US-FREE-1", "US-01"}));
    QCOMPARE(tagsInRouteGroup(tags, QStringLiteral("US::standard")), (QStringList{"US-01", "US-01"}));
    QVERIFY(tagsInRouteGroup(tags, QStringLiteral("::vip")).isEmpty());
  }

  void tierAndGroupFilters() {
    const QStringList tags{"US-FREE-1", "US-01", "HK-VIP-02", "free-jp"};
    QCOMPARE(filterTagsByTier(tags, 1), (QStringList{"US-FREE-1", "free-jp"}));
    QCOMPARE(filterTagsByTier(tags, 3), (QStringList{"US-01", "HK-VIP-02"}));
    QCOMPARE(filterTagsByTier({"US-01", "HK-VIP-02"}, 3), (QStringList{"US-01", "HK-VIP-02"}));
    QCOMPARE(filterTagsByTier({"US-01", "HK-VIP-02"}, 1), QStringList());
    QVERIFY(filterTagsByTier(tags, 0).isEmpty());
    QVERIFY(filterTagsByTier(tags, 4).isEmpty());
    // HK is a known cluster but only in the vip tier; the repeated candidate is listed once.
    QCOMPARE(filterTagsByRouteGroups({"HK-VIP-01", "US-02"},
                                     {"HK-03", "HK-VIP-09", "US-05", "HK-VIP-09", "JP-01"}),
             (QStringList{"HK-VIP-09", "US-05"}));
  }

  void randomPicks() {
    QVERIFY(pickRandomTag({}).isEmpty());
    QVERIFY(pickPreferredRandomTag({}).isEmpty());
    for (int i = 0; i < 50; ++i) {
      QCOMPARE(pickPreferredRandomTag({"US-01", "HK-VIP-1", "JP-VIP-FREE"}), QStringLiteral("HK-VIP-1"));
    }
    // Every index of a 3-element list is reachable and nothing else is drawn.
    QSet<qsizetype> seen;
    for (int i = 0; i < 500; ++i) {
      const qsizetype index = boundedRandomIndex(3);
      QVERIFY(index >= 0 && index < 3);
      seen.insert(index);
    }
    QCOMPARE(seen.size(), 3);
  }

  void routeGroupListOrderAndCounts() {
    const QVariantList groups = buildRouteGroupList(
        {"HK-01", "JP-VIP-1", "HK-VIP-2", "SG-Game-1", "US-FREE-1", "HK-02"});
    QStringList names;
    for (const QVariant& group : groups) {
      names.append(group.toMap().value("name").toString());
    }
    QCOMPARE(names, (QStringList{"JP::vip", "HK::vip",
                                 buildRouteGroupKey("SG", "group:game"),
                                 buildRouteGroupKey("US", "free"), "HK::standard"}));
    const QVariantMap game = groups.at(2).toMap();
    QCOMPARE(game.value("groupOrder").toInt(), 1);
    QCOMPARE(game.value("groupLabel").toString(), QStringLiteral("Game"));
    QCOMPARE(game.value("groupTranslationKey").toString(), QString());
    QCOMPARE(groups.at(3).toMap().value("groupOrder").toInt(), 2);
    const QVariantMap standard = groups.at(4).toMap();
    QCOMPARE(standard.value("count").toInt(), 2);
    QCOMPARE(standard.value("groupOrder").toInt(), std::numeric_limits<int>::max());
    QCOMPARE(standard.value("section").toString(), QStringLiteral("standard"));
    QCOMPARE(standard.value("enabled").toBool(), true);
    QVERIFY(groups.at(0).toMap().value("hasVip").toBool());
    QVERIFY(!groups.at(3).toMap().value("hasVip").toBool());
    QVERIFY(buildRouteGroupList({"-x", ""}).isEmpty());
  }

  void namedGroupsShareTierAndFirstLabel() {
    const QVariantList groups = buildRouteGroupList({"SG-Game-1", "JP-GAME-2", "SG-Game-3"});
    QCOMPARE(groups.size(), 2);
    QCOMPARE(groups.at(1).toMap().value("routeTier").toString(), QStringLiteral("group:game"));
    QCOMPARE(groups.at(1).toMap().value("groupLabel").toString(), QStringLiteral("Game"));
    QCOMPARE(groups.at(0).toMap().value("count").toInt(), 2);
  }

  void regionOrderSorting() {
    QVariantList groups = buildRouteGroupList({"US-VIP-1", "DE-VIP-1", "JP-VIP-1"});
    std::stable_sort(groups.begin(), groups.end(), [](const QVariant& a, const QVariant& b) {
      return compareRouteGroups(a.toMap(), b.toMap());
    });
    QStringList clusters;
    for (const QVariant& group : groups) {
      clusters.append(group.toMap().value("cluster").toString());
    }
    QCOMPARE(clusters, (QStringList{"US", "JP", "DE"}));
    QVERIFY(routeGroupOrderLess(QVariantMap{}, QVariantMap{{"groupOrder", 1}}));
  }

  void clusterTables_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("rank");
    QTest::newRow("trimmed code") << " us " << "us" << 0;
    QTest::newRow("chinese name") << "美国" << "us" << 0;
    QTest::newRow("short form") << "印尼" << "id" << 1;
    QTest::newRow("uk has a flag but no region") << "UK" << "uk" << 3;
    QTest::newRow("english names are not read") << "Japan" << "" << 3;
    QTest::newRow("not letters") << "U1" << "" << 3;
    QTest::newRow("taiwan") << "台湾" << "tw" << 1;
    QTest::newRow("brazil") << "BR" << "br" << 3;
    QTest::newRow("europe") << "de" << "de" << 2;
    QTest::newRow("empty") << "" << "" << 3;
  }
  void clusterTables() {
    QFETCH(QString, input);
    QTEST(normalizeClusterCode(input), "code");
    QTEST(clusterRegionOrder(input), "rank");
  }

  void clusterNames() {
    QCOMPARE(englishClusterName(QStringLiteral("hk")), QStringLiteral("Hong Kong"));
    QCOMPARE(chineseClusterName(QStringLiteral("HK")), QStringLiteral("香港"));
    QVERIFY(englishClusterName(QStringLiteral("UK")).isEmpty());
    QVERIFY(chineseClusterName(QStringLiteral("UK")).isEmpty());
    QCOMPARE(clusterCodeForChineseName(QStringLiteral("沙特")), QStringLiteral("SA"));
    QCOMPARE(knownClusterCodes().size(), 56);
  }

  void everyClusterHasAFlag() {
    QStringList codes = knownClusterCodes();
    codes.append(QStringLiteral("UK"));
    for (const QString& code : codes) {
      const QString path = QStringLiteral(":/flags/%1.png").arg(code.toLower());
      QVERIFY2(QFile::exists(path), qPrintable(path));
    }
  }
};

QTEST_GUILESS_MAIN(RouteGroupsTest)
#include "tst_routeGroups.moc"
