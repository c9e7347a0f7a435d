/*
 * Checks what the program hands to its QML shell: the back-end objects and their order, the
 * appInfo map, and the modes of the settings files the shell writes. A callback that records names
 * and objects stands in for a QML context, so the list can be compared without loading the shell.
 * The settings test does run QML, a small component with two Settings objects, while ModeWatch
 * notes which names appear or change mode. The organization and application names must be set
 * before any of this, since Qt builds its default settings paths from them.
 */
#include <QDir>
#include <QIcon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSettings>
#include <QUrl>
#include <QtTest>

#include "app/appConfig.h"
#include "app/rootContext.h"
#include "app/trayHandler.h"
#include "modeWatch.h"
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
          // A variant that holds no QObject pointer converts to null here, and the loop below then
          // fails with the published name.
          published.append({name, value.value<QObject*>()});
        },
        connectionService, &tray, qApp);

    const QStringList expectedNames = {
        "auth",         "appConfig",      "service",          "subscription",
        "subscribeHandler", "store",      "announcement",     "versionChecker",
        "subscriptionPresentation",       "appUpdater",       "qrCode",
        "trayHandler",  "richTextSanitizer", "urlOpener"};
    // Same positions as the names above. The class comes from the object's own meta-object, so two
    // objects swapped under correct names still fail.
    const QStringList expectedClasses = {
        "AuthHandler",  "AppConfig",      "service",          "SubscriptionHandler",
        "SubscribeHandler", "StoreHandler", "AnnouncementHandler", "VersionChecker",
        "SubscriptionPresentation",       "AppUpdater",       "QrCodeHandler",
        "TrayHandler",  "RichTextSanitizer", "UrlOpener"};
    QStringList names;
    QStringList classes;
    for (const auto& [name, object] : published) {
      QVERIFY2(object != nullptr, qPrintable(name));
      // An object owned by anything other than the application could be destroyed with that owner
      // while QML still refers to it.
      QVERIFY2(object->parent() == nullptr || object->parent() == qApp, qPrintable(name));
      names << name;
      classes << QString::fromLatin1(object->metaObject()->className());
    }
    QCOMPARE(names, expectedNames);
    QCOMPARE(classes, expectedClasses);
    // The positions are those in expectedNames, for example 9 for appUpdater. The list comparisons
    // above return on a mismatch, so these indexes are in range.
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
    // The type is checked apart from the value because toInt() would also accept the text "900".
    QCOMPARE(info.value("versionCode").typeId(), QMetaType::Int);
    QCOMPARE(info.value("versionCode").toInt(), 900);
    QCOMPARE(info.value("organization").toString(), QStringLiteral("tavlo"));
    QCOMPARE(info.value("package").toString(), QStringLiteral("com.tavlo.app"));
    const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/tavlo/tavlo.ini");
    QCOMPARE(info.value("settingsFilePath").toString(), path);
    QCOMPARE(info.value("settingsFileUrl").toUrl(), QUrl::fromLocalFile(path));
  }

  // The shell's Settings write the appInfo file and Qt's default file: both exist user-only
  // before the shell can write a byte, and their modes never change after.
  void qmlSettingsFilesArePrivateBeforeTheShellWrites() {
    const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString folder = home + QStringLiteral("/tavlo");
    // Starting without the folder lets the watch see it being created. Removing a folder that does
    // not exist also counts as success.
    QVERIFY(QDir(folder).removeRecursively());
    QStringList appeared;
    QStringList changed;
    QString path;
    {
      // The parent is watched because the folder does not exist yet. Seeing it appear with no
      // later mode change shows that it was 0700 from the start, not tightened afterwards.
      ModeWatch configHome(home);
      QVERIFY(configHome.isWatching());
      prepareShellSettingsFiles();
      QSettings settings = appSettings();
      path = buildAppInfo(settings).value("settingsFilePath").toString();
      configHome.collect(&appeared, &changed);
    }
    QVERIFY(appeared.contains(QStringLiteral("tavlo")));
    QVERIFY(!changed.contains(QStringLiteral("tavlo")));
    QCOMPARE(ModeWatch::modeOf(folder), 0700);
    const QStringList files{QStringLiteral("tavlo.ini"), QStringLiteral("tavlo.conf")};
    for (const QString& file : files) QCOMPARE(ModeWatch::modeOf(folder + u'/' + file), 0600);

    ModeWatch settingsFolder(folder);
    QVERIFY(settingsFolder.isWatching());
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The first Settings names the INI file and the second falls back to Qt's default store, so
    // both files get written. The sync() calls force the writes during create(); otherwise they
    // could come after collect() has looked.
    component.setData(
        QStringLiteral("import QtQml\nimport Qt.labs.settings\nQtObject {\n"
                       "  property Settings language: Settings { category: 'Language'; "
                       "fileName: '%1' }\n"
                       "  property Settings theme: Settings { category: 'Theme' }\n"
                       "  Component.onCompleted: { language.setValue('language', 'en'); "
                       "language.sync(); theme.setValue('darkMode', true); theme.sync() }\n}")
            .arg(path)
            .toUtf8(),
        QUrl());
    // The caller owns the created object. Declared after the engine, it is destroyed before it.
    std::unique_ptr<QObject> shell(component.create());
    QVERIFY2(shell, qPrintable(component.errorString()));
    settingsFolder.collect(&appeared, &changed);
    for (const QString& file : files) {
      // Both files existed before this watch, yet they must appear again: QSettings saves to a
      // temporary file and renames it over the old one. The replacement therefore has to carry the
      // private mode too.
      QVERIFY2(appeared.contains(file), qPrintable(appeared.join(u' ')));
      QVERIFY2(!changed.contains(file), qPrintable(changed.join(u' ')));
      QCOMPARE(ModeWatch::modeOf(folder + u'/' + file), 0600);
    }
    QCOMPARE(QSettings(path, QSettings::IniFormat).value("Language/language").toString(),
             QStringLiteral("en"));
    QCOMPARE(QSettings().value("Theme/darkMode").toBool(), true);
  }
};

QTEST_MAIN(RootContextTest)
#include "tst_rootContext.moc"
