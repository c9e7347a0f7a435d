#include <QIcon>
#include <QSettings>
#include <QUrl>
#include <QtTest>

#include "app/appConfig.h"
#include "app/rootContext.h"
#include "app/trayHandler.h"
#include "service/service.h"
#include "version/appUpdater.h"

class RootContextTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  }

  void backendObjectsArePublishedInOrder() {
    auto* connectionService = new service(qApp);
    TrayHandler tray(QIcon(), qApp);
    QList<QPair<QString, QObject*>> published;
    AppUpdater* updater = publishBackendObjects(
        [&](const QString& name, const QVariant& value) {
          published.append({name, value.value<QObject*>()});
        },
        connectionService, &tray, qApp);

    const QStringList expectedNames = {
        "auth",         "appConfig",      "service",          "subscription",
        "subscribeHandler", "store",      "announcement",     "versionChecker",
        "subscriptionPresentation",       "appUpdater",       "qrCode",
        "trayHandler",  "richTextSanitizer"};
    const QStringList expectedClasses = {
        "AuthHandler",  "AppConfig",      "service",          "SubscriptionHandler",
        "SubscribeHandler", "StoreHandler", "AnnouncementHandler", "VersionChecker",
        "SubscriptionPresentation",       "AppUpdater",       "QrCodeHandler",
        "TrayHandler",  "RichTextSanitizer"};
    QStringList names;
    QStringList classes;
    for (const auto& [name, object] : published) {
      QVERIFY2(object != nullptr, qPrintable(name));
      QVERIFY2(object->parent() == nullptr || object->parent() == qApp, qPrintable(name));
      names << name;
      classes << QString::fromLatin1(object->metaObject()->className());
    }
    QCOMPARE(names, expectedNames);
    QCOMPARE(classes, expectedClasses);
    QCOMPARE(published.at(1).second, AppConfig::instance());
    QCOMPARE(published.at(2).second, connectionService);
    QCOMPARE(published.at(9).second, updater);
    QCOMPARE(updater->parent(), qApp);
    QCOMPARE(published.at(11).second, &tray);
  }

  void appInfoHasItsSevenKeys() {
    QSettings settings = appSettings();
    const QVariantMap info = buildAppInfo(settings);
    QCOMPARE(info.size(), 7);
    QCOMPARE(info.value("name").toString(), QStringLiteral("Tavlo VPN"));
    QCOMPARE(info.value("version").toString(), QStringLiteral("1.6.2"));
    QCOMPARE(info.value("versionCode").typeId(), QMetaType::Int);
    QCOMPARE(info.value("versionCode").toInt(), 900);
    QCOMPARE(info.value("organization").toString(), QStringLiteral("tavlo"));
    QCOMPARE(info.value("package").toString(), QStringLiteral("com.tavlo.app"));
    const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/tavlo/tavlo.ini");
    QCOMPARE(info.value("settingsFilePath").toString(), path);
    QCOMPARE(info.value("settingsFileUrl").toUrl(), QUrl::fromLocalFile(path));
  }
};

QTEST_MAIN(RootContextTest)
#include "tst_rootContext.moc"
