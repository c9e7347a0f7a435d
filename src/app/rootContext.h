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

// Publishes the back-end objects in the order the QML shell is built against: auth, appConfig,
// service, subscription, subscribeHandler, store, announcement, versionChecker,
// subscriptionPresentation, appUpdater, qrCode, trayHandler. The single objects are created on
// first use; the AppUpdater is created here with `updaterParent` as parent and returned.
AppUpdater* publishBackendObjects(const ContextPropertySetter& set, service* connectionService,
                                  TrayHandler* tray, QObject* updaterParent);

// The "appInfo" map: name, version, versionCode, organization, package, settingsFilePath,
// settingsFileUrl (the last two from `settings`). Creates that file and Qt's default settings
// file user-only when missing, as the QML shell writes both.
QVariantMap buildAppInfo(const QSettings& settings);
