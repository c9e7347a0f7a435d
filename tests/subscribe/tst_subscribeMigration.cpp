// Route selections written by earlier versions: read once at construction into the migration
// store, and moved under the signed-in user's key by the first complete list.
#include <QFile>
#include <QSettings>
#include <QTest>

#include "app/appSettings.h"
#include "dariro/subscribeRules.h"
#include "logger/logging.h"
#include "subscribeTestKit.h"

using namespace SubscribeTestKit;

namespace {

// The URL-safe alphabet matters because QSettings treats "/" as a group separator, so a standard
// base64 "/" would split one URL into nested groups.
QString legacyKeyFor(const QString& url) {
  return QString::fromLatin1(
      url.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Reads through a fresh QSettings object. Only direct keys of the group are returned, and a group
// that does not exist gives an empty map, which the emptiness checks below rely on.
QMap<QString, QString> group(const QString& name) {
  QSettings settings = appSettings();
  settings.beginGroup(name);
  QMap<QString, QString> values;
  for (const QString& key : settings.childKeys())
    values.insert(key, settings.value(key).toString());
  return values;
}

}  // namespace

// Qt Test runs the slots in declaration order and they share one settings file and one handler:
// seeding must precede the first instance() call, and the second test consumes the migration store
// the first one leaves behind.
class TestSubscribeMigration : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    installLogging();
    QFile::remove(appSettingsFilePath());
    const QString kept = sha256Hex("tok-kept");
    QSettings settings = appSettings();
    settings.setValue("Service/LastSelection/" + legacyKeyFor(urlOf("tok-legacy")), "HK-VIP-02");
    settings.setValue("Service/LastSelection/" + legacyKeyFor(urlOf("tok-stored")), "JP-VIP-1");
    // "*" lies outside the base64 alphabet, so this key yields no URL and must vanish without an
    // entry in the migration store.
    settings.setValue("Service/LastSelection/not*base64", "US-01");
    // Of the entries already in the store only this one is well formed. The upper-case hash, the
    // 63-character hash and the "[[cluster]]" value with nothing after its tag must all be
    // dropped.
    settings.setValue("Service/SelectionMigration/" + kept, "[[auto]]");
    settings.setValue("Service/SelectionMigration/" + kept.toUpper(), "[[auto]]");
    settings.setValue("Service/SelectionMigration/" + kept.left(63), "[[auto]]");
    settings.setValue("Service/SelectionMigration/" + sha256Hex("tok-bad"), "[[cluster]]");
    settings.setValue("Service/SubscriptionTier", "vip");
    // A choice made since under the current key is never overwritten by a migrated one.
    settings.setValue("Service/Selections/42/8", "[[auto]]");
    settings.sync();
  }

  void constructionMovesLegacyKeysIntoTheMigrationStore() {
    // Called only for its side effect: the first call constructs the handler, which performs the
    // migration.
    SubscribeHandler::instance();
    const QMap<QString, QString> migration = group("Service/SelectionMigration");
    // Node names become cluster selections: "HK-VIP-02" loses its number and its middle part is
    // lower-cased, giving "[[cluster]]HK::vip". Keys change from the encoded URL to the token's
    // hash.
    QCOMPARE(migration, (QMap<QString, QString>{{sha256Hex("tok-legacy"), "[[cluster]]HK::vip"},
                                                {sha256Hex("tok-stored"), "[[cluster]]JP::vip"},
                                                {sha256Hex("tok-kept"), "[[auto]]"}}));
    QVERIFY(group("Service/LastSelection").isEmpty());
    QSettings settings = appSettings();
    QVERIFY(!settings.contains("Service/SubscriptionTier"));
  }

  void firstCompleteListWritesThemUnderTheUser() {
    SubscribeHandler* handler = SubscribeHandler::instance();
    // The leading zero is dropped, so the selections land under "42", the same group the seeded
    // choice for item 8 uses.
    signInLocally(QStringLiteral("042"));
    QCOMPARE(handler->userId(), QString("42"));
    ItemSpec legacy;
    legacy.id = 7;
    legacy.token = "tok-legacy";
    ItemSpec stored;
    stored.id = 8;
    stored.token = "tok-stored";
    // The snapshot links each token to an item id: the entry for "tok-legacy" is found by its hash
    // and written under id 7.
    handler->setValidationSnapshotForTesting({item(legacy), item(stored)});

    QSettings settings = appSettings();
    QCOMPARE(settings.value("Service/Selections/42/7").toString(), QString("[[cluster]]HK::vip"));
    QCOMPARE(settings.value("Service/Selections/42/8").toString(), QString("[[auto]]"));
    // "tok-kept" matches neither item, yet its entry is gone too: a complete list clears leftovers
    // as well as moved entries.
    QVERIFY(group("Service/SelectionMigration").isEmpty());
    QVERIFY(!settings.childGroups().contains("Service/SelectionMigration"));
  }
};

QTEST_GUILESS_MAIN(TestSubscribeMigration)
#include "tst_subscribeMigration.moc"
