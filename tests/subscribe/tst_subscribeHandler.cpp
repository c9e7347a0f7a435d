// SubscribeHandler without the network: its QML face and meta-object order, the subscription
// record, usability and termination codes, remembered route selections, route choice, the
// publication order and the session reset.
#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include "app/appSettings.h"
#include "config/outboundGroups.h"
#include "dariro/subscribeRules.h"
#include "logger/logRedaction.h"
#include "logger/logging.h"
#include "subscribeTestKit.h"
#include "subscription/subscription.h"
#include "subscription/nodeTags.h"
#include "subscription/routeGroups.h"
#include "subscription/subscriptionPresentation.h"
#include "subscription/tagListMemo.h"

using namespace SubscribeTestKit;

// Declared before the first data table that carries it.
Q_DECLARE_METATYPE(SubscribeTestKit::ItemSpec)

namespace {

// Opens a settings object of its own on each call, so a test sees what was stored under the key
// and not what the handler holds in memory. An absent key gives an invalid QVariant, which is how
// the tests prove that nothing was written.
QVariant settingValue(const QString& key) {
  QSettings settings = appSettings();
  return settings.value(key);
}

}  // namespace

// The handlers under test are process-wide instances that outlive each test, so every test starts
// from the state init() restores and compares running counters with a value read beforehand. Most
// tests install their data through publish(), then ask the handler by index, where the index is
// the position in the published list, or by URL.
class TestSubscribeHandler : public QObject {
  Q_OBJECT

  SubscribeHandler* handler = nullptr;
  // Both pointers are borrowed from instance() in initTestCase(); nothing here deletes them.
  AuthHandler* auth = nullptr;

  // Publishes the items, each with its own tags, as a fetch would.
  void publish(const QList<std::pair<ItemSpec, QStringList>>& entries) {
    // Items and outbounds are built apart because the handler takes them apart: a list in display
    // order, and a map from subscription URL to its tags.
    QList<API::UserSubscribeItem> items;
    QMap<QString, SubscriptionOutbounds> outbounds;
    for (const auto& [spec, tags] : entries) {
      items.append(item(spec));
      // An item without a token has no URL to serve as a key, so its tags are dropped. The trial
      // entry of subscriptionRecordConvertsPanelValues() relies on this and ends with a node count
      // of 0.
      if (!spec.token.isEmpty()) outbounds.insert(urlOf(spec.token), tagsOnly(tags));
    }
    // Usability questions are answered from the validation snapshot, even when nothing is
    // published. Filling it from the same items keeps both views in step; the tests that need them
    // to differ set the two themselves.
    handler->setValidationSnapshotForTesting(items);
    handler->publishForTesting(items, outbounds);
  }

 private slots:
  void initTestCase() {
    // QSettings derives its default location from these two names, so they are set before the
    // first use of the settings path and before the handler instances are fetched.
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    installLogging();
    // Removes what an earlier run left behind before the instances are fetched, so that they can't
    // start from old values.
    QFile::remove(appSettingsFilePath());
    auth = AuthHandler::instance();
    handler = SubscribeHandler::instance();
  }

  void init() {
    // The order matters: sign out first so that the old session's state is dropped, then delete
    // the settings file so that anything written up to that point goes too, and only then sign in
    // as user 42. That id returns in the settings keys, such as Service/Selections/42/7.
    auth->logout();
    QFile::remove(appSettingsFilePath());
    signInLocally(QStringLiteral("42"));
    // These two checks guard the starting point. When one fails in init(), Qt Test skips the test
    // function, so a leftover from the previous test shows up here and not as a puzzling failure
    // later.
    QCOMPARE(handler->userId(), QString("42"));
    QCOMPARE(handler->subscriptionCount(), 0);
  }

  // What the pages and the connection service reach by name; the declaration order is free.
  void qmlInterfaceByName() {
    // Starting at propertyOffset() leaves out what QObject itself declares, so the list holds the
    // handler's own properties only. Each is paired with its notify signal, because a binding to a
    // property with the wrong signal would stop updating without any error.
    const QMetaObject* meta = handler->metaObject();
    QStringList properties;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
      properties << QString::fromLatin1(meta->property(i).name()) + u':' +
                        QString::fromLatin1(meta->property(i).notifySignal().name());
    properties.sort();
    QStringList expectedProperties{"isLoading:isLoadingChanged",
                                   "subscriptionCount:subscriptionsChanged",
                                   "hasFetchedNodes:subscriptionsChanged",
                                   "currentTier:subscriptionsChanged",
                                   "currentTierIsFree:subscriptionsChanged",
                                   "rememberedSelectionRevision:rememberedSelectionChanged",
                                   "listLoadFailed:subscriptionsChanged"};
    expectedProperties.sort();
    QCOMPARE(properties, expectedProperties);

    QStringList methods;
    // One pass covers signals, slots and invokables. A method with a default argument appears once
    // per callable form, which is why connectionUsabilityIssueForSubscription is expected both
    // with and without the qlonglong. Signatures don't include return types, so a changed return
    // type passes unnoticed.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
      methods << QString::fromLatin1(meta->method(i).methodSignature());
    methods.sort();
    QStringList expected{
        // signals
        "isLoadingChanged()", "subscriptionsChanged()", "nodesFetched()",
        "connectionValidationSnapshotUpdated()", "connectionValidationRefreshFailed(QString)",
        "fetchFailed(QString)", "freeSubscriptionClaimed()",
        "freeSubscriptionClaimUnavailable(qlonglong)", "freeSubscriptionClaimFailed(QString)",
        "rememberedSelectionChanged()",
        // slots
        "fetchNodes()", "refreshNodesInBackground()", "ensureNodesLoaded()",
        "claimFreeSubscription()",
        // invokables
        "getSubscription(int)", "subscriptionTier(int)", "subscriptionTierIsFree(int)",
        "routeGroupForTag(QString)", "getNodes(int)", "getNodesForAvailableTags(int,QStringList)",
        "clusterForTag(int,QString)", "randomTagForCluster(int,QString)",
        "randomAvailableTagForCluster(int,QString,QStringList)", "randomTagForSubscription(int)",
        "randomAvailableTagForSubscription(int,QStringList)",
        "hasAvailableRouteForSubscription(int)", "isSubscriptionUsableForConnection(QString)",
        "connectionUsabilityIssueForSubscription(QString,qlonglong)",
        "connectionUsabilityIssueForSubscription(QString)",
        "connectionUsabilityIssueForSubscriptionIdString(QString,QString)",
        "subscriptionIdStringForUrl(QString)", "subscriptionUrlForIdString(QString)",
        "connectionTerminationIssueForSubscription(QString,qlonglong)",
        "connectionTerminationIssueForSubscription(QString)",
        "rememberedAutoForSubscription(QString)", "rememberedClusterForSubscription(QString)",
        "clusterFlagIconPath(QString)", "clusterDisplayName(QString,QString)"};
    expected.sort();
    // Equality of the whole sorted lists means that an added method fails as well as a removed
    // one: a new invokable has to be entered above.
    QCOMPARE(methods, expected);
  }

  void subscriptionRecordConvertsPanelValues() {
    ItemSpec paid;
    paid.id = 7;
    paid.token = "tok-paid";
    // Given in seconds, while the trial below gives the same instant in milliseconds. Both have to
    // come out as 1.7e12 milliseconds.
    paid.expire = 1700000000;
    // The price is counted in hundredths: 1990 becomes 19.9 in the record.
    paid.replacement = 1990;
    paid.traffic = 100;
    paid.download = 70;
    paid.upload = -5;
    paid.createdAt = 1600000000000;
    ItemSpec trial;
    // An id of 0 and an empty token stand for missing values: the record has to show empty strings
    // for the id and the URL, not "0" or an address without a token.
    trial.id = 0;
    trial.token = "";
    trial.plan = "Registration Gift";
    trial.replacement = 1990;
    trial.expire = 1700000000000;
    // The first two tags share the group HK::vip, so four tags make three groups. node_count
    // counts groups, not tags, and includes the free group even though this plan can't use it.
    publish({{paid, {"HK-VIP-02", "HK-VIP-03", "US-01", "US-FREE-1"}}, {trial, {}}});

    const QVariantMap map = handler->getSubscription(0);
    // The number of keys is fixed too, so a field added to the record or lost from it is noticed
    // even when no line below reads it.
    QCOMPARE(map.size(), 21);
    QCOMPARE(map.value("expire_time").toDouble(), 1.7e12);
    // The type is checked besides the value, because a millisecond time doesn't fit into 32 bits
    // and a double is what a JavaScript number holds.
    QCOMPARE(map.value("expire_time").typeId(), int(QMetaType::Double));
    QCOMPARE(map.value("replacement").toDouble(), 19.9);
    // A paid plan with a price above zero can reset its traffic. The trial has the same price of
    // 1990 and still gets false below, so it is the tier that decides.
    QCOMPARE(map.value("can_reset_traffic").toBool(), true);
    QCOMPARE(map.value("has_remaining_traffic").toBool(), true);  // 70 + max(-5, 0) < 100
    QCOMPARE(map.value("created_at").toDouble(), 1.6e12);
    QCOMPARE(map.value("id").typeId(), int(QMetaType::LongLong));
    QCOMPARE(map.value("id_string").toString(), QString("7"));
    QCOMPARE(map.value("subscribe_id_string").toString(), QString("3"));
    QCOMPARE(map.value("tier").toString(), QString("vip"));
    QCOMPARE(map.value("url").toString(), urlOf("tok-paid"));
    QCOMPARE(map.value("node_count").toInt(), 3);  // HK vip, US standard, US free

    const QVariantMap other = handler->getSubscription(1);
    QCOMPARE(other.value("id_string").toString(), QString());
    QCOMPARE(other.value("node_count").toInt(), 0);
    QCOMPARE(other.value("can_reset_traffic").toBool(), false);  // trial tier
    // This value was in milliseconds already and has to pass unchanged; scaling it by 1000 again
    // would put the expiry far in the future.
    QCOMPARE(other.value("expire_time").toDouble(), 1.7e12);
    QCOMPARE(other.value("url").toString(), QString());

    // Two records are published, so -1 and 2 lie just outside the range on either side. Both give
    // an empty map, and the tier of a missing index is an empty string.
    QVERIFY(handler->getSubscription(-1).isEmpty());
    QVERIFY(handler->getSubscription(2).isEmpty());
    QCOMPARE(handler->subscriptionTier(5), QString());
    // The account's tier comes out as vip although a trial is published beside the paid plan.
    QCOMPARE(handler->currentTier(), QString("vip"));
    QCOMPARE(handler->currentTierIsFree(), false);
  }

  void tagAndClusterLookups() {
    // Nothing is published in this test: the group is worked out from the tag's text alone.
    const QVariantMap group = handler->routeGroupForTag("HK-VIP-02");
    QCOMPARE(group.value("clusterKey").toString(), QString("HK::vip"));
    QCOMPARE(group.value("groupId").toString(), QString("vip"));
    QCOMPARE(group.value("section").toString(), QString("vip"));
    QCOMPARE(group.value("groupLabel").toString(), QString("VIP"));
    QCOMPARE(group.value("groupTranslationKey").toString(), QString("vip_premium_route"));
    // A tag with nothing before its dash belongs to no group. The other tests mix "-US" into their
    // lists for this reason, as an entry that has to fall out.
    QVERIFY(handler->routeGroupForTag("-US").isEmpty());

    QCOMPARE(handler->clusterFlagIconPath("JP::vip"), QString("qrc:/flags/jp.png"));
    // The lookup takes a bare country code in lower case as well as a full group key.
    QCOMPARE(handler->clusterFlagIconPath("jp"), QString("qrc:/flags/jp.png"));
    // A key that begins like a built group key but is malformed yields no path, so no icon is
    // requested for a flag that can't exist.
    QCOMPARE(handler->clusterFlagIconPath("[[route-group:bogus"), QString());
    // French gets the English name, whereas the Chinese codes below get a translated one.
    QCOMPARE(handler->clusterDisplayName("JP::vip", "fr"), QString("Japan"));
    QVERIFY(handler->clusterDisplayName("JP::vip", "zh-TW") != QString("Japan"));
    QVERIFY(!handler->clusterDisplayName("JP::vip", "zh-TW").isEmpty());
    // A place that isn't known keeps its own name, with the "::standard" part cut off, so a new
    // location still has a readable label.
    QCOMPARE(handler->clusterDisplayName("Atlantis::standard", "en"), QString("Atlantis"));
    // Each written form of Chinese gets its own characters.
    QCOMPARE(handler->clusterDisplayName("US::vip", "zh"), QString::fromUtf16(u"美国"));
    QCOMPARE(handler->clusterDisplayName("US::vip", "zh-CN"), QString::fromUtf16(u"美国"));
    QCOMPARE(handler->clusterDisplayName("US::vip", "zh-Hant"), QString::fromUtf16(u"美國"));
    QCOMPARE(handler->clusterDisplayName("US::vip", "zh-TW"), QString::fromUtf16(u"美國"));
    QCOMPARE(handler->clusterDisplayName("", "en"), QString());
  }

  // Usability decides whether a connection may start, termination whether a running one has to
  // end. Termination is the narrower test: in these rows it has a code only where usability has
  // one, and then it is the same code.
  void usabilityCodes_data() {
    QTest::addColumn<ItemSpec>("spec");
    QTest::addColumn<QString>("usability");
    QTest::addColumn<QString>("termination");
    // Each row begins with the same subscription, id 5 and token tok-u, and changes only what it
    // is about. usabilityCodes() asks by exactly this id and token, so a row must leave both
    // alone.
    const auto spec = [](auto change) {
      ItemSpec s;
      s.id = 5;
      s.token = "tok-u";
      change(s);
      return s;
    };
    QTest::newRow("usable") << spec([](ItemSpec&) {}) << ""
                            << "";
    // A status other than the normal one prevents a new connection but doesn't cut a running one,
    // hence the empty termination code here and in the next row.
    QTest::newRow("status 3") << spec([](ItemSpec& s) { s.status = 3; })
                              << "subscription_unavailable"
                              << "";
    QTest::newRow("status -1") << spec([](ItemSpec& s) { s.status = -1; })
                               << "subscription_unavailable"
                               << "";
    // 1700000000 seconds and 1700000000000 milliseconds are the same past moment, so this row and
    // the next have to agree. Read as milliseconds, the first would fall in January 1970; read as
    // seconds, the second would never expire.
    QTest::newRow("expired seconds")
        << spec([](ItemSpec& s) { s.expire = 1700000000; }) << "subscription_expired"
        << "subscription_expired";
    QTest::newRow("expired ms") << spec([](ItemSpec& s) { s.expire = 1700000000000; })
                                << "subscription_expired"
                                << "subscription_expired";
    // 60 + 40 is exactly the allowance of 100: reaching the limit already counts as used up.
    QTest::newRow("used up") << spec([](ItemSpec& s) {
      s.traffic = 100;
      s.download = 60;
      s.upload = 40;
    }) << "no_remaining_traffic"
                             << "no_remaining_traffic";
    // A negative counter counts as zero, so 60 of 100 are used and the subscription stays usable.
    QTest::newRow("negative upload") << spec([](ItemSpec& s) {
      s.traffic = 100;
      s.download = 60;
      s.upload = -5;
    }) << ""
                                     << "";
    // Each counter fits into a signed 64-bit number, whose limit is about 9.22e18, but their sum
    // of 1e19 doesn't. A plain addition would overflow and could look like traffic left over, so
    // the comparison must avoid that sum.
    QTest::newRow("counters beyond 64 bits together") << spec([](ItemSpec& s) {
      s.traffic = 100;
      s.download = 5000000000000000000;
      s.upload = 5000000000000000000;
    }) << "no_remaining_traffic"
                                                      << "no_remaining_traffic";
    QTest::newRow("negative upload, used up") << spec([](ItemSpec& s) {
      s.traffic = 100;
      s.download = 110;
      s.upload = -5;
    }) << "no_remaining_traffic"
                                              << "";  // a negative counter never ends a connection
  }

  void usabilityCodes() {
    QFETCH(ItemSpec, spec);
    QFETCH(QString, usability);
    QFETCH(QString, termination);
    // Before anything is known: nothing against an unknown URL.
    QCOMPARE(handler->connectionUsabilityIssueForSubscription(urlOf("tok-u")), QString());
    // With neither a URL nor an id there is nothing to look up, and the answer is a refusal even
    // before any data has loaded.
    QCOMPARE(handler->connectionUsabilityIssueForSubscription(QString(), 0),
             QString("subscription_unavailable"));

    // Only the snapshot is set and nothing is published, which shows that the codes below don't
    // depend on the displayed list.
    handler->setValidationSnapshotForTesting({item(spec)});
    QCOMPARE(handler->connectionUsabilityIssueForSubscription(urlOf("tok-u")), usability);
    // Either key is enough. An id finds the subscription when the URL is empty or unknown, and an
    // id string that isn't a number, such as "abc", is passed over in favour of the URL.
    QCOMPARE(handler->connectionUsabilityIssueForSubscriptionIdString(QString(), "5"), usability);
    QCOMPARE(handler->connectionUsabilityIssueForSubscription(urlOf("other"), 5), usability);
    QCOMPARE(handler->connectionUsabilityIssueForSubscriptionIdString(urlOf("tok-u"), "abc"),
             usability);
    // Before the snapshot was set, an unknown URL gave no code; now that the account's
    // subscriptions are known, a URL missing from them can't be confirmed.
    QCOMPARE(handler->connectionUsabilityIssueForSubscription(urlOf("unknown")),
             QString("subscription_verify_failed"));
    // Usable means exactly that the code is empty, so the two calls can't be allowed to drift
    // apart.
    QCOMPARE(handler->isSubscriptionUsableForConnection(urlOf("tok-u")), usability.isEmpty());
    QCOMPARE(handler->connectionTerminationIssueForSubscription(urlOf("tok-u")), termination);
    QCOMPARE(handler->connectionTerminationIssueForSubscription(QString(), 5), termination);
  }

  void emptySnapshotAndIdConversions() {
    // An empty result is still a result. After this publication an unknown URL can no longer be
    // confirmed, unlike the state before any data, where it has no code.
    handler->publishForTesting({});
    QCOMPARE(handler->connectionUsabilityIssueForSubscription(urlOf("x")),
             QString("subscription_verify_failed"));
    handler->setValidationSnapshotForTesting({});
    QCOMPARE(handler->connectionUsabilityIssueForSubscription(QString(), 5),
             QString("subscription_verify_failed"));

    ItemSpec shown;
    shown.id = 11;
    shown.token = "tok-shown";
    ItemSpec hidden;
    hidden.id = 12;
    hidden.token = "tok-hidden";
    // The second subscription is in the snapshot but not in the published list, as happens to one
    // that isn't displayed. It separates the lookups that read both from those that read only the
    // published list.
    handler->setValidationSnapshotForTesting({item(shown), item(hidden)});
    handler->publishForTesting({item(shown)});
    QCOMPARE(handler->subscriptionIdStringForUrl(urlOf("tok-hidden")), QString("12"));
    QCOMPARE(handler->subscriptionUrlForIdString("12"), QString());  // snapshot is not searched
    QCOMPARE(handler->subscriptionUrlForIdString("11"), urlOf("tok-shown"));
    // A negative id matches nothing, and neither does an address without a token in the next line:
    // both give an empty string.
    QCOMPARE(handler->subscriptionUrlForIdString("-3"), QString());
    QCOMPARE(handler->subscriptionIdStringForUrl("/api/subscribe"), QString());
    // The numeric form returns 0 where the string form returns an empty string, as the tests with
    // old or cleared URLs show.
    QCOMPARE(handler->subscriptionIdForUrl(urlOf("tok-shown")), 11);
  }

  void rememberedSelectionsUseTheUserAndSubscriptionIds() {
    ItemSpec paid;
    paid.id = 7;
    paid.token = "tok-seven";
    publish({{paid, {"HK-VIP-02", "US-01"}}});
    const QString url = urlOf("tok-seven");

    // The spy is created after publish(), so it counts only what remembering a route emits. The
    // revision is compared with its earlier value because the handler, and with it the counter,
    // lives on from test to test.
    QSignalSpy changed(handler, &SubscribeHandler::rememberedSelectionChanged);
    const int before = handler->rememberedSelectionRevision();
    handler->rememberAutoSelection(url);
    QCOMPARE(handler->rememberedSelectionRevision(), before + 1);
    QCOMPARE(changed.count(), 1);
    // The key is made of the user id and the subscription id, not the URL. A subscription that
    // gets a new token therefore keeps its remembered route.
    QCOMPARE(settingValue("Service/Selections/42/7").toString(), QString("[[auto]]"));
    // Reads the raw file to fix the format on disk: INI settings write the slashes inside a key as
    // backslashes, and the value stands without quotes. A change in either would lose selections
    // stored earlier.
    QFile file(appSettingsFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("Selections\\42\\7=[[auto]]"));
    QVERIFY(handler->rememberedAutoForSubscription(url));

    // The tag is stored as its group HK::vip, not as the single node, so the choice survives when
    // a node is renumbered or replaced within the group. It also overwrites the automatic choice,
    // since both share one key.
    handler->rememberClusterSelection(url, "HK-VIP-02");
    QCOMPARE(settingValue("Service/Selections/42/7").toString(), QString("[[cluster]]HK::vip"));
    QCOMPARE(handler->rememberedClusterForSubscription(url), QString("HK::vip"));
    QVERIFY(!handler->rememberedAutoForSubscription(url));
    // Starts as true so that the check below proves the call really wrote false.
    bool automatic = true;
    QCOMPARE(handler->defaultRouteForSubscription(url, {"US-01", "HK-VIP-02"}, &automatic),
             QString("HK-VIP-02"));
    QVERIFY(!automatic);
    // The remembered group has no usable node any more: empty, and the default goes automatic.
    QCOMPARE(handler->defaultRouteForSubscription(url, {"US-01"}, &automatic), QString("US-01"));
    QVERIFY(automatic);
    // Swaps the tag list directly, without a new publication. The remembered group is checked
    // against the current list at every question, so it stops counting as soon as its last node is
    // gone.
    SubscriptionHandler::instance()->setOutbounds(url, tagsOnly({"US-01"}));
    QCOMPARE(handler->rememberedClusterForSubscription(url), QString());

    // A tag without cluster, and an unknown URL, store nothing.
    const int revision = handler->rememberedSelectionRevision();
    // Neither call has what a stored value needs: "-US" gives no group, and the unknown URL gives
    // no subscription id for the key. The revision must stay still, or the window would refresh
    // for nothing.
    handler->rememberClusterSelection(url, "-US");
    handler->rememberAutoSelection(urlOf("nobody"));
    QCOMPARE(handler->rememberedSelectionRevision(), revision);
  }

  void freePlanNeverRemembersAGroup() {
    ItemSpec free;
    free.id = 8;
    free.token = "tok-free";
    free.plan = "Free";
    publish({{free, {"US-FREE-1", "US-01", "HK-VIP-02"}}});
    const QString url = urlOf("tok-free");
    const int revision = handler->rememberedSelectionRevision();
    // US-FREE-1 is a route this plan may use, so the refusal comes from the plan and not from the
    // tag. Nothing is stored, and the answer is automatic without any stored value.
    handler->rememberClusterSelection(url, "US-FREE-1");
    QCOMPARE(handler->rememberedSelectionRevision(), revision);
    QVERIFY(!settingValue("Service/Selections/42/8").isValid());
    QVERIFY(handler->rememberedAutoForSubscription(url));
  }

  void deferredSelectionsWaitForTheUserId() {
    auth->logout();
    signInLocally(QStringLiteral("0"));  // token without a usable user id
    QCOMPARE(handler->userId(), QString());
    ItemSpec paid;
    paid.id = 9;
    paid.token = "tok-nine";
    publish({{paid, {"JP-VIP-1"}}});
    const QString url = urlOf("tok-nine");

    handler->rememberClusterSelection(url, "JP-VIP-1");
    // The choice is already in force for this session, although it can't be written: the settings
    // key needs a user id and there is none yet.
    QCOMPARE(handler->rememberedSelection(url), QString("[[cluster]]JP::vip"));
    QVERIFY(!settingValue("Service/Selections/42/9").isValid());

    // The user id arrives within the same session: written out once, no reset.
    QSignalSpy changed(handler, &SubscribeHandler::rememberedSelectionChanged);
    QSignalSpy reset(handler, &SubscribeHandler::subscriptionsChanged);
    // Going from no user id to 42 completes the same session, whereas 42 to 43 in the next test is
    // a change of account. Only the second may empty the subscriptions.
    API::UserInfo info;
    info.id = 42;
    auth->applyUserInfo(info);
    QCOMPARE(handler->userId(), QString("42"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(reset.count(), 0);
    QCOMPARE(handler->subscriptionCount(), 1);
    QCOMPARE(settingValue("Service/Selections/42/9").toString(), QString("[[cluster]]JP::vip"));
  }

  void anotherKnownUserIdResetsEverything() {
    ItemSpec paid;
    paid.id = 7;
    paid.token = "tok-a";
    publish({{paid, {"HK-VIP-1"}}});
    QSignalSpy changed(handler, &SubscribeHandler::subscriptionsChanged);
    API::UserInfo info;
    info.id = 43;
    // The user id changes from 42 to 43 without a sign-out in between. The first account's data
    // must not show under the second, and one signal has to cover the whole reset.
    auth->applyUserInfo(info);
    QCOMPARE(handler->userId(), QString("43"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(handler->subscriptionCount(), 0);
    // The lookups by URL are emptied along with the list. Had they stayed, the old account's URL
    // would still report a tier and an id.
    QCOMPARE(handler->tierForSubscriptionUrl(urlOf("tok-a")), QString());
    QCOMPARE(handler->subscriptionIdForUrl(urlOf("tok-a")), 0);
  }

  void routeChoiceByTier() {
    ItemSpec free;
    free.id = 1;
    free.token = "tok-free";
    free.plan = "Free";
    ItemSpec paid;
    paid.id = 2;
    paid.token = "tok-paid";
    ItemSpec svip;
    svip.id = 3;
    svip.token = "tok-svip";
    svip.plan = "SVIP 尊享";
    ItemSpec trial;
    trial.id = 4;
    trial.token = "tok-trial";
    trial.plan = "SVIP trial";
    const QStringList freeTags{"US-FREE-1", "US-01", "HK-VIP-02"};
    // Apart from usable routes, the list holds a duplicate HK-VIP-02, the groupless "-US", an SVIP
    // route and a tag with a control character. For the paid plan only HK-VIP-02, once, and
    // JP-VIP-03 remain of it.
    const QStringList paidTags{"US-01", "HK-VIP-02", "JP-VIP-03",   "HK-VIP-02",
                               "-US",   "SG-svip-1", "TW-VIP\x01-1"};
    // The list is published in this order, so the index calls below mean 0 for free, 1 for paid, 2
    // for SVIP and 3 for trial.
    publish({{free, freeTags}, {paid, paidTags}, {svip, paidTags}, {trial, paidTags}});

    QCOMPARE(handler->tierEligibleTags(urlOf("tok-free"), freeTags), QStringList{"US-FREE-1"});
    // The last answer is kept; asked again with the same list, with that answer, or for another
    // tier, the answers stay right.
    const QStringList paidEligible = handler->tierEligibleTags(urlOf("tok-paid"), freeTags);
    QCOMPARE(paidEligible, QStringList({"US-01", "HK-VIP-02"}));
    QCOMPARE(handler->tierEligibleTags(urlOf("tok-paid"), freeTags), paidEligible);
    QCOMPARE(handler->tierEligibleTags(urlOf("tok-paid"), paidEligible), paidEligible);
    // The paid answer contains no free route, so nothing is left of it for the free plan. A kept
    // result that was reused without regard to the tier would fail here.
    QCOMPARE(handler->tierEligibleTags(urlOf("tok-free"), paidEligible), QStringList());
    QCOMPARE(handler->tierEligibleTags(urlOf("tok-free"), freeTags), QStringList{"US-FREE-1"});
    QCOMPARE(handler->routeChoiceForSubscription(urlOf("tok-free"), freeTags),
             QStringList{"US-FREE-1"});
    // VIP routes push out standard ones whenever there are any, which is why US-01 is missing. The
    // next check has no VIP route and falls back to US-01, but never to the free route.
    QCOMPARE(handler->routeChoiceForSubscription(urlOf("tok-paid"), paidTags),
             QStringList({"HK-VIP-02", "JP-VIP-03"}));
    QCOMPARE(handler->routeChoiceForSubscription(urlOf("tok-paid"), {"US-01", "US-FREE-1"}),
             QStringList{"US-01"});
    // An SVIP plan is given its SVIP route alone, even with VIP routes in the list.
    QCOMPARE(handler->routeChoiceForSubscription(urlOf("tok-svip"), paidTags),
             QStringList{"SG-svip-1"});
    // The plan name contains SVIP, but the trial wins: it gets the VIP routes like an ordinary
    // paid plan.
    QCOMPARE(handler->routeChoiceForSubscription(urlOf("tok-trial"), paidTags),
             QStringList({"HK-VIP-02", "JP-VIP-03"}));
    // An unknown URL has no tier and therefore gets no route at all, rather than the unfiltered
    // list.
    QCOMPARE(handler->routeChoiceForSubscription(urlOf("nobody"), paidTags), QStringList());
    QCOMPARE(handler->defaultRouteForSubscription(urlOf("nobody"), paidTags), QString());

    // The free plan sees the paid groups, locked.
    const QVariantList nodes = handler->getNodes(0);
    QCOMPARE(nodes.size(), 2);
    QStringList names;
    for (const QVariant& entry : nodes) {
      QCOMPARE(entry.toMap().value("enabled").toBool(), false);
      names << entry.toMap().value("name").toString();
    }
    QCOMPARE(names, QStringList({"HK::vip", "US::standard"}));
    // The locked groups are for display only, so the available tags make no difference to them.
    // Picking from one gives nothing, while the random pick for the whole subscription still finds
    // the free route.
    QCOMPARE(handler->getNodesForAvailableTags(0, {"JP-VIP-9"}), nodes);
    QCOMPARE(handler->randomTagForCluster(0, "HK::vip"), QString());
    QCOMPARE(handler->randomTagForSubscription(0), QString("US-FREE-1"));
    QVERIFY(handler->hasAvailableRouteForSubscription(0));

    const QVariantList paidNodes = handler->getNodes(1);
    QVERIFY(!paidNodes.isEmpty());
    QCOMPARE(paidNodes.first().toMap().value("enabled").toBool(), true);
    // JP-VIP-7 isn't a published tag, yet its group JP::vip is. Available tags are matched by
    // group, and the pick below returns the available tag rather than the published JP-VIP-03.
    QCOMPARE(handler->getNodesForAvailableTags(1, {"JP-VIP-7"}).size(), 1);
    QCOMPARE(handler->randomTagForCluster(1, "JP::vip"), QString("JP-VIP-03"));
    QCOMPARE(handler->randomAvailableTagForCluster(1, "JP::vip", {"JP-VIP-7"}),
             QString("JP-VIP-7"));
    // US-5 passes the group filter through the published US-01, but the VIP route is preferred, so
    // the result is certain in spite of the random draw.
    QCOMPARE(handler->randomAvailableTagForSubscription(1, {"US-5", "JP-VIP-7"}),
             QString("JP-VIP-7"));
    QCOMPARE(handler->clusterForTag(1, "JP-VIP-03"), QString("JP::vip"));
    // A tag outside the plan's tier has no cluster for it: a free route for the paid plan here, a
    // standard one for the free plan in the next line.
    QCOMPARE(handler->clusterForTag(1, "US-FREE-1"), QString());
    QCOMPARE(handler->clusterForTag(0, "US-01"), QString());
    QVERIFY(handler->getNodes(9).isEmpty());
  }

  // A plan whose routes all lie in named groups has no automatic pool: it goes on its first
  // route in the picker's order (what the route entry shows), unless a saved route still holds.
  void planWithoutAutomaticPoolGoesOnItsFirstRoute_data() {
    QTest::addColumn<QString>("plan");
    QTest::addColumn<QStringList>("tags");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QString>("route");  // route key shown and connected; empty: automatic
    QTest::addColumn<QStringList>("pool");  // the automatic pool, or the only tags of the route

    // None of these tags can enter an automatic pool, because each lies in a named group. The DE
    // entry comes first on purpose: taking the first tag instead of the first route in the
    // picker's order would give the wrong answer.
    const QStringList groupsOnly{"DE-Game-1", "SG-Game-2", "HK-Res-1", "SG-Game-3"};
    const QString sgGame = buildRouteGroupKey("SG", "group:game");
    const QString hkRes = buildRouteGroupKey("HK", "group:res");
    // Within one group the picker lists Asia before Europe: SG is the first route.
    QTest::newRow("group-only plan, nothing saved")
        << "Game Booster" << groupsOnly << "" << sgGame << QStringList{"SG-Game-2", "SG-Game-3"};
    // A saved automatic choice can't be honoured without a pool, so the result equals that of the
    // row with nothing saved.
    QTest::newRow("group-only plan, automatic saved")
        << "Game Booster" << groupsOnly << "[[auto]]" << sgGame
        << QStringList{"SG-Game-2", "SG-Game-3"};
    QTest::newRow("group-only plan, saved route kept")
        << "Game Booster" << groupsOnly << "[[cluster]]" + hkRes << hkRes
        << QStringList{"HK-Res-1"};
    // The list has no tag of JP::vip, so the saved value is treated as absent and the first route
    // applies.
    QTest::newRow("group-only plan, saved route gone")
        << "Game Booster" << groupsOnly << "[[cluster]]JP::vip" << sgGame
        << QStringList{"SG-Game-2", "SG-Game-3"};
    // Here the SVIP route is shown as a named group of its own and stands before the HK game
    // route.
    QTest::newRow("group-only trial plan (SVIP routes are not its pool)")
        << "Registration Gift" << QStringList{"SG-SVIP-1", "HK-Game-1"} << ""
        << buildRouteGroupKey("SG", "group:svip") << QStringList{"SG-SVIP-1"};
    // The two JP VIP routes form the pool. US-01 stays out because VIP routes are preferred, and
    // the game route because it lies in a named group.
    QTest::newRow("plan with an automatic pool stays automatic")
        << "Game Booster" << QStringList{"SG-Game-1", "US-01", "JP-VIP-2", "JP-VIP-3"} << ""
        << "" << QStringList{"JP-VIP-2", "JP-VIP-3"};
    // US-01 alone would be a pool, but a saved route that still has a node goes before automatic.
    QTest::newRow("plan with an automatic pool, saved route kept")
        << "Game Booster" << QStringList{"SG-Game-1", "US-01"} << "[[cluster]]" + sgGame
        << sgGame << QStringList{"SG-Game-1"};
  }

  void planWithoutAutomaticPoolGoesOnItsFirstRoute() {
    QFETCH(QString, plan);
    QFETCH(QStringList, tags);
    QFETCH(QString, remembered);
    QFETCH(QString, route);
    QFETCH(QStringList, pool);
    ItemSpec spec;
    spec.id = 7;
    spec.token = "tok-groups";
    spec.plan = plan;
    publish({{spec, tags}});
    const QString url = urlOf("tok-groups");
    // Passes a complete selection value and not a tag, so that a row can save a group the tag list
    // doesn't contain.
    if (!remembered.isEmpty()) handler->storeRememberedSelection(url, remembered);

    // What the route entry shows.
    QCOMPARE(handler->rememberedAutoForSubscription(url), route.isEmpty());
    QCOMPARE(handler->rememberedClusterForSubscription(url), route);
    // What a connection is built with: the same route, picked as a chosen one.
    const QStringList eligible = handler->tierEligibleTags(url, tags);
    // The tag is drawn at random, so one draw could land in the expected set by luck. Eight draws
    // make a stray tag likelier to show, and the automatic flag has to be right in each of them.
    for (int draw = 0; draw < 8; ++draw) {
      bool automatic = false;
      const QString tag = handler->defaultRouteForSubscription(url, eligible, &automatic);
      QVERIFY2(pool.contains(tag), qPrintable(tag));
      QCOMPARE(automatic, route.isEmpty());
      if (!route.isEmpty()) QCOMPARE(routeGroupKeyForTag(tag), route);
    }
    QVERIFY(handler->hasAvailableRouteForSubscription(0));
    // Without a saved route, that is the first row of the picker's first tab.
    if (remembered.isEmpty() && !route.isEmpty()) {
      QCOMPARE(handler->getNodes(0).first().toMap().value("name").toString(), route);
      // The random pick draws from the automatic pool only. It stays empty here, even though
      // defaultRouteForSubscription() has just given a route.
      QCOMPARE(handler->randomTagForSubscription(0), QString());
    }
  }

  // A free plan always goes automatic: without free routes it has no route at all.
  void freePlanWithoutFreeRoutesHasNoFirstRoute() {
    ItemSpec free;
    free.id = 8;
    free.token = "tok-free-groups";
    free.plan = "Free";
    publish({{free, {"SG-Game-1", "HK-VIP-1"}}});
    const QString url = urlOf("tok-free-groups");
    QVERIFY(handler->rememberedAutoForSubscription(url));
    QCOMPARE(handler->rememberedClusterForSubscription(url), QString());
    // Asked directly, the first-route search refuses as well, so the free plan can't slip onto a
    // paid route through the fallback that helps other plans.
    QCOMPARE(handler->firstRouteWithoutAutomaticPool(url, {"SG-Game-1", "HK-VIP-1"}), QString());
    QCOMPARE(handler->defaultRouteForSubscription(url, {"SG-Game-1", "HK-VIP-1"}), QString());
    QVERIFY(!handler->hasAvailableRouteForSubscription(0));
  }

  // What a fetch works out ahead for a tag list, on its own thread, answers for that list only:
  // a refresh's new list under the same addresses gets its own answers.
  void preparedSelectionFollowsItsList() {
    ItemSpec paid;
    paid.id = 31;
    paid.token = "tok-prepared";
    // Copies of the paid subscription, each with its own id and token: sharing either would let
    // one overwrite the other in the lookups.
    ItemSpec svip = paid;
    svip.id = 32;
    svip.token = "tok-prepared-svip";
    svip.plan = "SVIP 尊享";
    ItemSpec free = paid;
    free.id = 33;
    free.token = "tok-prepared-free";
    free.plan = "Free";
    struct Case {
      QStringList tags, paidEligible, paidChoice, svipChoice, freeChoice;
    };
    // In the first case HK-VIP-02 comes twice. The eligible list keeps both in order, while the
    // route choice holds it once. The second case has no SVIP route, so the SVIP plan falls back
    // to the VIP one.
    const QList<Case> cases{
        {{"US-01", "HK-VIP-02", "US-FREE-1", "SG-svip-1", "HK-VIP-02"},
         {"US-01", "HK-VIP-02", "SG-svip-1", "HK-VIP-02"},
         {"HK-VIP-02"},
         {"SG-svip-1"},
         {"US-FREE-1"}},
        {{"JP-VIP-7", "US-FREE-2", "KR-3"},
         {"JP-VIP-7", "KR-3"},
         {"JP-VIP-7"},
         {"JP-VIP-7"},
         {"US-FREE-2"}},
    };
    for (const Case& c : cases) {
      // Runs on a pool thread as a fetch would, and waits, so the results are complete before this
      // thread asks for them. The second round publishes a new list under the same URLs, where
      // answers left from the first would be wrong.
      QtConcurrent::run(&SubscribeHandler::prepareSelection, c.tags).waitForFinished();
      publish({{paid, c.tags}, {svip, c.tags}, {free, c.tags}});
      const QStringList eligible = handler->tierEligibleTags(urlOf("tok-prepared"), c.tags);
      QCOMPARE(eligible, c.paidEligible);
      QCOMPARE(handler->routeChoiceForSubscription(urlOf("tok-prepared"), eligible), c.paidChoice);
      // The paid plan's eligible list is passed for the SVIP plan too. The two differ only in
      // which of these routes they choose.
      QCOMPARE(handler->routeChoiceForSubscription(urlOf("tok-prepared-svip"), eligible),
               c.svipChoice);
      const QStringList freeEligible =
          handler->tierEligibleTags(urlOf("tok-prepared-free"), c.tags);
      QCOMPARE(handler->routeChoiceForSubscription(urlOf("tok-prepared-free"), freeEligible),
               c.freeChoice);
      // The selector takes over the eligible list as it stands, with the duplicate and in the same
      // order.
      QCOMPARE(createSelector(eligible, "proxy", QString()).value("outbounds").toArray(),
               QJsonArray::fromStringList(c.paidEligible));
    }
  }

  // What the window reads of a tag list is kept for that list: the route-group count, the
  // picker's groups, the cluster filters and picks give what the plain functions give over the
  // same tags, and asking again rebuilds nothing.
  void keptRouteGroupsMatchThePlainFunctions() {
    const QStringList tags{"US-01",     "HK-VIP-02", "US-FREE-1", "SG-svip-1", "HK-VIP-03",
                           "JP-VIP-7",  "-US",       "KR-3",      "HK-VIP-02", "DE-FREE-9"};
    // Covers the awkward cases: nodes that aren't published but whose group is, a group missing
    // from the list (FR), a duplicate, and a tag without a group.
    const QStringList available{"HK-VIP-05", "JP-VIP-7", "FR-VIP-1", "US-02", "US-02", "-X"};
    ItemSpec paid;
    paid.id = 51;
    paid.token = "tok-kept-paid";
    ItemSpec free = paid;
    free.id = 52;
    free.token = "tok-kept-free";
    free.plan = "Free";
    ItemSpec trial = paid;
    trial.id = 53;
    trial.token = "tok-kept-trial";
    trial.tryOut = true;
    // As a fetch leaves it: worked out on another thread for the very list then published.
    const QStringList fetched(tags.cbegin(), tags.cend());
    QtConcurrent::run([fetched] { SubscribeHandler::prepareSelection(fetched); })
        .waitForFinished();
    publish({{paid, fetched}, {free, fetched}, {trial, fetched}});
    const QStringList held = SubscriptionHandler::instance()->outboundsFor(urlOf("tok-kept-paid")).tags;
    // Shared storage proves that publishing didn't make a deep copy on the way: the list now held
    // is the very one that prepareSelection() saw.
    QVERIFY(held.isSharedWith(fetched));

    for (int index = 0; index < handler->subscriptionCount(); ++index) {
      const QString url = handler->subscriptionUrlAt(index);
      const int tier = subscriptionTierOf(handler->subscriptions().at(index));
      const QString name = QStringLiteral("index %1").arg(index);
      // The count is taken over the unfiltered tags for every plan, so it can be larger than the
      // number of groups the picker shows.
      QCOMPARE(handler->getSubscription(index).value("node_count").toInt(),
               int(buildRouteGroupList(tags).size()));
      // Tier 1 is the free plan. Its picker shows the groups a tier 3 plan would get, each
      // switched off, so the expected list is filtered with 3 and then locked below.
      QVariantList nodes = sortRouteGroups(buildRouteGroupList(filterTagsByTier(tags, tier == 1 ? 3 : tier)));
      if (tier == 1) {
        for (QVariant& entry : nodes) {
          QVariantMap map = entry.toMap();
          map.insert("enabled", false);
          entry = map;
        }
      }
      const QVariantList kept = handler->getNodes(index);
      QVERIFY2(kept == nodes, qPrintable(name));
      // Equal content wouldn't show whether the list was built again. Shared storage does: the
      // second call has to hand back the kept list.
      QVERIFY2(handler->getNodes(index).isSharedWith(kept), qPrintable(name));
      // The free plan is left out because its locked list ignores the available tags, as
      // routeChoiceByTier() shows.
      if (tier != 1) {
        QVERIFY2(handler->getNodesForAvailableTags(index, available) ==
                     sortRouteGroups(buildRouteGroupList(
                         filterTagsByTier(filterTagsByRouteGroups(tags, available), tier))),
                 qPrintable(name));
        // The selection's own tier-eligible list, as the service hands it back.
        const QStringList eligible = handler->tierEligibleTags(url, held);
        QVERIFY2(handler->getNodesForAvailableTags(index, eligible) ==
                     sortRouteGroups(buildRouteGroupList(
                         filterTagsByTier(filterTagsByRouteGroups(tags, eligible), tier))),
                 qPrintable(name));
      }
      const QStringList eligible = handler->tierEligibleTags(url, held);
      QCOMPARE(eligible, filterTagsByTier(tags, tier));
      // Filtering an already filtered list has to change nothing, because callers pass the
      // eligible list back in.
      QCOMPARE(handler->tierEligibleTags(url, eligible), eligible);
      // Besides ordinary group keys, this tries a bare country, a country that isn't in the list
      // and a key with no country at all.
      for (const QString& key : {QString("HK::vip"), QString("HK"), QString("US::standard"),
                                 QString("JP::vip"), QString("ZZ::vip"), QString("::vip")}) {
        const QStringList group = tagsInRouteGroup(eligible, key);
        QCOMPARE(TagListMemo::inRouteGroup(eligible, key), group);
        const QString pick = handler->randomTagForCluster(index, key);
        // The free plan gets no pick from a group it sees locked, and an empty group has nothing
        // to give.
        if (tier == 1 || group.isEmpty()) {
          QCOMPARE(pick, QString());
        } else {
          QVERIFY2(group.contains(pick), qPrintable(key + ": " + pick));
          // A VIP route of the group is preferred whenever there is one.
          QCOMPARE(isVipTag(pick), std::any_of(group.cbegin(), group.cend(), isVipTag));
        }
        const QString availablePick = handler->randomAvailableTagForCluster(index, key, available);
        const QStringList availableGroup = tagsInRouteGroup(
            filterTagsByTier(filterTagsByRouteGroups(tags, available), tier), key);
        // Three cases in one expression: the free plan gets nothing, an empty group gives nothing,
        // and otherwise the pick must be one of the group's available tags.
        QVERIFY2(tier == 1 ? availablePick.isEmpty()
                           : availableGroup.isEmpty() ? availablePick.isEmpty()
                                                      : availableGroup.contains(availablePick),
                 qPrintable(key + ": " + availablePick));
      }
      QCOMPARE(TagListMemo::filterByRouteGroups(held, available),
               filterTagsByRouteGroups(tags, available));
      QCOMPARE(TagListMemo::filterByRouteGroups(held, eligible),
               filterTagsByRouteGroups(tags, eligible));
    }
  }

  // Once a fetch has worked out its lists, nothing the window asks works anything out again on
  // the GUI thread, whichever list it asks with: the held lists, the tier-eligible list the
  // service hands back, copies of them (each read of a list property through QML is a new
  // list), or the list of another subscription of the same content (decoded apart).
  void windowQuestionsWorkNothingOut() {
    const QStringList tags{"US-01",    "HK-VIP-02", "US-FREE-1", "SG-svip-1", "HK-VIP-03",
                           "JP-VIP-7", "-US",       "KR-3",      "DE-FREE-9", "JP-svip-2"};
    // An ordinary copy of a QStringList shares its storage. Building from iterators makes a
    // separate list of equal strings, so a result can be found again only by comparing content.
    const auto copyOf = [](const QStringList& list) {
      QStringList copy(list.cbegin(), list.cend());
      return copy;
    };
    QList<std::pair<ItemSpec, QStringList>> entries;
    const QStringList plans{"VIP Monthly", "SVIP 尊享", "Free", "trial"};
    for (int i = 0; i < plans.size(); ++i) {
      ItemSpec spec;
      spec.id = 71 + i;
      spec.token = QStringLiteral("tok-ask-%1").arg(i);
      // The trial is marked by its flag alone and keeps the default plan name, so the name can't
      // be what makes it a trial.
      if (plans.at(i) != u"trial") spec.plan = plans.at(i);
      spec.tryOut = plans.at(i) == u"trial";
      // Each as its own decode leaves it.
      const QStringList fetched = copyOf(tags);
      QtConcurrent::run([fetched] { SubscribeHandler::prepareSelection(fetched); })
          .waitForFinished();
      entries.append({spec, fetched});
    }
    publish(entries);
    // Read after the publication, so whatever the publication works out doesn't count. From here
    // to the last plan the number has to stand still.
    const qsizetype before = TagListMemo::workCount();
    for (int index = 0; index < handler->subscriptionCount(); ++index) {
      const QString url = handler->subscriptionUrlAt(index);
      const QStringList held = SubscriptionHandler::instance()->outboundsFor(url).tags;
      const QStringList eligible = handler->tierEligibleTags(url, held);
      for (const QStringList& available : {eligible, copyOf(eligible)}) {
        // The answers of these calls are thrown away on purpose; only the work counter matters
        // here, and the test before this one compares the values.
        handler->getSubscription(index);
        handler->getNodes(index);
        handler->getNodesForAvailableTags(index, available);
        handler->randomTagForSubscription(index);
        handler->randomAvailableTagForSubscription(index, available);
        handler->hasAvailableRouteForSubscription(index);
        handler->rememberedAutoForSubscription(url);
        handler->rememberedClusterForSubscription(url);
        handler->defaultRouteForSubscription(url, held);
        handler->routeChoiceForSubscription(url, copyOf(held));
        for (const QString& key : {QString("HK::vip"), QString("JP"), QString("US::standard")}) {
          handler->randomTagForCluster(index, key);
          handler->randomAvailableTagForCluster(index, key, available);
        }
      }
      // Checked once per subscription, so a failure names the plan whose questions caused work and
      // how many results it took.
      QVERIFY2(TagListMemo::workCount() == before,
               qPrintable(QStringLiteral("%1: %2 results worked out")
                              .arg(plans.at(index))
                              .arg(TagListMemo::workCount() - before)));
    }
    // A publication of equal lists keeps what was worked out for them.
    QList<std::pair<ItemSpec, QStringList>> again;
    // The lists are equal to the published ones but stored apart, as after a refresh that brought
    // nothing new.
    for (const auto& [spec, list] : entries) again.append({spec, copyOf(list)});
    publish(again);
    handler->getNodes(0);
    handler->randomTagForSubscription(0);
    QCOMPARE(TagListMemo::workCount(), before);
    // A list of the same size but other tags is not taken for a kept one.
    QStringList other = copyOf(tags);
    // Ten tags as before, with only the first one different. A comparison by length alone would
    // return the old result, in which FR::vip is empty.
    other[0] = QStringLiteral("FR-VIP-9");
    QCOMPARE(TagListMemo::inRouteGroup(other, QStringLiteral("FR::vip")), QStringList{"FR-VIP-9"});
    QVERIFY(TagListMemo::workCount() > before);
  }

  // A refresh keeps what was worked out for the lists it publishes only; a session change keeps
  // nothing, not even what a decode still running when it came works out afterwards.
  void keptResultsFollowThePublishedLists() {
    ItemSpec paid;
    paid.id = 61;
    paid.token = "tok-memo";
    const QStringList first{"HK-VIP-1", "US-2", "JP-VIP-3"};
    SubscribeHandler::prepareSelection(first);
    publish({{paid, first}});
    QVERIFY(TagListMemo::entryCount() > 0);
    QVERIFY(handler->getNodes(0).isSharedWith(handler->getNodes(0)));

    const QStringList second{"KR-VIP-4", "SG-5"};
    SubscribeHandler::prepareSelection(second);
    publish({{paid, second}});
    // The first list's results went with the second publication, so kept results can't pile up
    // from refresh to refresh. One entry more after asking for the first list shows that it had to
    // be made anew.
    const qsizetype afterRefresh = TagListMemo::entryCount();
    // The first list's results are gone: asking for them again makes a new entry.
    TagListMemo::routeGroupCount(first, [](const QStringList& tags) { return buildRouteGroupList(tags); });
    QCOMPARE(TagListMemo::entryCount(), afterRefresh + 1);

    // A decode that began before the sign-out prepares its list and its masking afterwards.
    const quint64 memoEpoch = TagListMemo::epoch();
    const quint64 maskingEpoch = preparedSensitiveValuesEpoch();
    auth->logout();
    QCOMPARE(TagListMemo::entryCount(), 0);
    QCOMPARE(preparedSensitiveValueListCount(), 0);
    const QStringList late{"TW-VIP-6", "US-7"};
    // Hands in the epoch of the old session, so the result has to be discarded. Had it been kept,
    // the previous session's node tags would stay in memory after the sign-out.
    SubscribeHandler::prepareSelectionUnder(late, memoEpoch);
    // Each list held, as a decode's result holds it: what a decode prepares lives only as long.
    const QStringList lateSecrets{"late-node-password-4d1f"};
    // The same rule for the log masking: a list of secrets prepared under the old epoch isn't
    // taken into the new session.
    prepareSensitiveValues(lateSecrets, maskingEpoch);
    QCOMPARE(TagListMemo::entryCount(), 0);
    QCOMPARE(preparedSensitiveValueListCount(), 0);
    // Work begun after it is kept as before.
    const QStringList newSecrets{"new-node-password-8c2e"};
    // The epoch is read now, after the sign-out, so the list is accepted. The named variable keeps
    // it alive until it has been counted.
    prepareSensitiveValues(newSecrets, preparedSensitiveValuesEpoch());
    QCOMPARE(preparedSensitiveValueListCount(), 1);
    SubscribeHandler::prepareSelectionUnder(late, TagListMemo::epoch());
    QVERIFY(TagListMemo::entryCount() > 0);
  }

  void routeChoiceFollowsATokenChange() {
    ItemSpec before;
    before.id = 21;
    before.token = "tok-old";
    publish({{before, {"HK-VIP-1"}}});
    // Same id, new token: to the handler this is one subscription whose URL has changed.
    ItemSpec after = before;
    after.token = "tok-new";
    publish({{after, {"JP-VIP-2", "US-3"}}});
    // The old URL still maps to the subscription, whose current outbounds are used.
    QCOMPARE(handler->subscriptionIdForUrl(urlOf("tok-old")), 0);
    QCOMPARE(handler->tierForSubscriptionUrl(urlOf("tok-old")), QString("vip"));
    // The current groups are JP::vip and US::standard. KR-VIP-1 has no group there and falls out,
    // US-4 passes but gives way to a VIP route, and JP-VIP-5 remains.
    QCOMPARE(handler->availableRouteChoiceForSubscription(urlOf("tok-old"),
                                                          {"JP-VIP-5", "KR-VIP-1", "US-4"}),
             QStringList{"JP-VIP-5"});
    // Without outbounds there are no groups to compare with, so the available tags are judged by
    // tier alone. KR-VIP-1 now passes and is preferred to US-4.
    SubscriptionHandler::instance()->clear();
    QCOMPARE(handler->availableRouteChoiceForSubscription(urlOf("tok-old"), {"KR-VIP-1", "US-4"}),
             QStringList{"KR-VIP-1"});
  }

  void unusableSubscriptionHasNoRandomPick() {
    ItemSpec expired;
    expired.id = 31;
    expired.token = "tok-exp";
    // The expiry is the only thing wrong: the tag fits the plan and its group exists, so the empty
    // picks below come from the usability check.
    expired.expire = 1700000000;
    publish({{expired, {"HK-VIP-1"}}});
    QCOMPARE(handler->randomTagForSubscription(0), QString());
    QCOMPARE(handler->randomTagForCluster(0, "HK::vip"), QString());
    QVERIFY(!handler->hasAvailableRouteForSubscription(0));
  }

  void presentationChangeReordersOnlyWhenNeeded() {
    ItemSpec free;
    free.id = 1;
    free.token = "a";
    free.plan = "Free";
    ItemSpec paid;
    paid.id = 2;
    paid.token = "b";
    // publishForTesting() keeps the given order and doesn't sort, which makes it possible to start
    // with the free plan in front.
    publish({{free, {}}, {paid, {}}});  // installed out of order
    QSignalSpy changed(handler, &SubscribeHandler::subscriptionsChanged);
    // Emitted by hand in place of a real change of presentation data. The handler sorts again and
    // brings the paid plan to the front; the second emission finds the order right and must stay
    // silent.
    emit SubscriptionPresentation::instance()->changed();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(handler->subscriptionTier(0), QString("vip"));
    emit SubscriptionPresentation::instance()->changed();
    QCOMPARE(changed.count(), 1);
  }

  void signOutEmptiesEverythingOnce() {
    ItemSpec paid;
    paid.id = 7;
    paid.token = "tok-out";
    publish({{paid, {"HK-VIP-1"}}});
    QCOMPARE(SubscriptionHandler::instance()->subscriptionNames(), QStringList{urlOf("tok-out")});
    QSignalSpy changed(handler, &SubscribeHandler::subscriptionsChanged);
    QSignalSpy loading(handler, &SubscribeHandler::isLoadingChanged);
    auth->logout();
    QCOMPARE(changed.count(), 1);
    // No fetch was running, so the loading state didn't change and the reset has no reason to
    // signal it.
    QCOMPARE(loading.count(), 0);
    QCOMPARE(handler->subscriptionCount(), 0);
    QVERIFY(!handler->hasFetchedNodes());
    QVERIFY(!handler->validationSnapshotLoaded());
    QVERIFY(SubscriptionHandler::instance()->subscriptionNames().isEmpty());
    QCOMPARE(handler->tierForSubscriptionUrl(urlOf("tok-out")), QString());
    // Back to an empty code instead of "subscription_verify_failed": after the sign-out nothing is
    // known, and an unknown URL isn't held against anyone.
    QCOMPARE(handler->connectionUsabilityIssueForSubscription(urlOf("tok-out")), QString());
    // Nothing loaded: a further reset is silent.
    handler->resetForSessionChange();
    QCOMPARE(changed.count(), 1);
  }

  void displayChoiceAndOrder() {
    // The token follows from the id, so each item has a URL of its own. Expiry and other fields
    // keep their defaults unless the row changes them.
    const auto make = [](qint64 id, auto change) {
      ItemSpec s;
      s.id = id;
      s.token = QStringLiteral("t%1").arg(id);
      change(s);
      return item(s);
    };
    const auto ids = [](const QList<API::UserSubscribeItem>& items) {
      QList<qint64> out;
      for (const auto& i : items) out << i.id;
      return out;
    };
    // Displayable ones win; a reset candidate (paid, used up, price > 0) only when none is.
    const auto usable = make(1, [](ItemSpec&) {});
    const auto status3 = make(2, [](ItemSpec& s) { s.status = 3; });
    const auto usedUp = make(3, [](ItemSpec& s) {
      s.traffic = 10;
      s.download = 10;
      s.replacement = 500;
    });
    // Same traffic and price as the item before, but on a trial plan. It has to stay out of the
    // reset candidates for that reason alone.
    const auto usedUpTrial = make(4, [](ItemSpec& s) {
      s.traffic = 10;
      s.download = 10;
      s.replacement = 500;
      s.plan = "Registration Gift";
    });
    const auto expired = make(5, [](ItemSpec& s) { s.expire = 1700000000; });
    QCOMPARE(ids(chooseDisplayedSubscriptions({status3, usedUp, usable, expired})),
             QList<qint64>{1});
    QCOMPARE(ids(chooseDisplayedSubscriptions({status3, usedUp, usedUpTrial, expired})),
             QList<qint64>{3});
    // Neither a bad status nor an expiry can be mended by a traffic reset, so the result may be
    // empty.
    QCOMPARE(ids(chooseDisplayedSubscriptions({status3, expired})), QList<qint64>{});

    // Equal order keys: later expiry (none counts as latest), status 1, an order, newer, larger id.
    QList<API::UserSubscribeItem> list{
        make(10, [](ItemSpec& s) { s.expire = inDays(5); }),
        make(11, [](ItemSpec& s) { s.expire = inDays(9); }),
        make(12, [](ItemSpec& s) { s.expire = 0; }),
        make(13,
             [](ItemSpec& s) {
               s.expire = inDays(5);
               s.status = 2;
             }),
        make(14,
             [](ItemSpec& s) {
               s.expire = inDays(5);
               s.orderId = 0;
             }),
        make(15,
             [](ItemSpec& s) {
               s.expire = inDays(5);
               s.createdAt = 1600000000;
             }),
        make(16,
             [](ItemSpec& s) {
               s.expire = inDays(5);
               s.createdAt = 1500000000000;
             }),
        make(9, [](ItemSpec& s) { s.expire = inDays(5); }),
    };
    // Each inDays(5) is worked out at its own moment and could differ slightly, and expiry is
    // compared first. Copying one value to these items makes a true tie, so that the later keys
    // decide; 11 and 12 keep their own expiry.
    for (auto& i : list)
      if (i.id == 10 || i.id == 9 || i.id >= 13) i.expire_time = list[0].expire_time;
    sortSubscriptionsForDisplay(list);
    // 12 has no expiry and 11 the latest one. Then 15 goes before 16, since 1600000000 seconds is
    // 1.6e12 milliseconds against 1.5e12; compared unconverted, it would look older. 10 precedes 9
    // by its larger id, 14 lacks an order, and 13 comes last for its status.
    QCOMPARE(ids(list), QList<qint64>({12, 11, 15, 16, 10, 9, 14, 13}));
  }

  void selectionValuesAndPlanNames() {
    QCOMPARE(parseRememberedSelection("[[auto]]"), QString("[[auto]]"));
    // A plain tag is accepted too and turned into its group, so a value stored in that form still
    // works.
    QCOMPARE(parseRememberedSelection("HK-VIP-02"), QString("[[cluster]]HK::vip"));
    QCOMPARE(parseRememberedSelection("[[cluster]]JP::standard"),
             QString("[[cluster]]JP::standard"));
    // These three are rejected with an empty result: no group after the prefix, something that
    // looks like an address, and a key of 1100 characters, which is too long.
    QCOMPARE(parseRememberedSelection("[[cluster]]"), QString());
    QCOMPARE(parseRememberedSelection("[[cluster]]http://x::vip"), QString());
    QCOMPARE(parseRememberedSelection("[[cluster]]" + QString(1100, u'A')), QString());
    // The marker is case-sensitive. In capitals it is taken for a tag and lands in a standard
    // group of that name.
    QCOMPARE(parseRememberedSelection("[[AUTO]]"), QString("[[cluster]][[AUTO]]::standard"));
    // The widely published SHA-256 value for "abc"; the comparison also fixes lower-case
    // hexadecimal output.
    QCOMPARE(sha256Hex("abc"),
             QString("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // The name has to begin with SVIP in any case, followed by its end, a space, a hyphen or
    // Chinese characters.
    for (const QString& yes : {"SVIP", "svip 1", "SVIP-plus", "Svip Plan", "svip尊享"})
      QVERIFY2(isSvipPlanName(yes), qPrintable(yes));
    // A Latin letter or digit directly after the word makes it another name, so "svip1" fails here
    // while "svip 1" passes above.
    for (const QString& no : {"svip1", "SVIPX", "vip", "svip2", ""})
      QVERIFY2(!isSvipPlanName(no), qPrintable(no));
  }
};

// Runs on a QCoreApplication, so no display is needed. The class is declared in a source file,
// which is why its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestSubscribeHandler)
#include "tst_subscribeHandler.moc"
