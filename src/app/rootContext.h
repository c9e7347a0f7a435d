#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>

class AppUpdater;
class QObject;
class QSettings;
class TrayHandler;
class service;

// Sets one root-context property of the QML engine (the entry passes
// QQmlContext::setContextProperty; tests record the calls).
using ContextPropertySetter = std::function<void(const QString& name, const QVariant& value)>;

// Creates the files the QML shell writes through Settings objects of its own (the settings file
// and Qt's default settings file, for the theme) user-only when missing, so they are private
// before the shell can write a byte. publishBackendObjects calls it first.
void prepareShellSettingsFiles();

// Publishes the back-end objects in the order the QML shell is built against: auth, appConfig,
// service, subscription, subscribeHandler, store, announcement, versionChecker,
// subscriptionPresentation, appUpdater, qrCode, trayHandler; then the interface's helper
// richTextSanitizer. The single objects are created on first use; the AppUpdater and the
// sanitizer are created here with `updaterParent` as parent; the AppUpdater is returned.
AppUpdater* publishBackendObjects(const ContextPropertySetter& set, service* connectionService,
                                  TrayHandler* tray, QObject* updaterParent);

// The "appInfo" map: name, version, versionCode, organization, package, settingsFilePath,
// settingsFileUrl (the last two from `settings`).
QVariantMap buildAppInfo(const QSettings& settings);
