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
// before the shell can write a byte, after guardUserSettings has moved aside what Qt must not
// read there. publishBackendObjects calls it first.
void prepareShellSettingsFiles();

// The shell's Settings read their files again as they write (a theme or language change, the
// window's size as it closes), on the GUI thread: from now on, each change in the folders that
// hold those files guards them again, so what is put there meanwhile is moved aside before the
// shell can block on it. One watcher per process, a child of `parent` (the first call's).
// publishBackendObjects calls it.
void watchShellSettingsFiles(QObject* parent);

// Publishes the back-end objects in the order the QML shell is built against: auth, appConfig,
// service, subscription, subscribeHandler, store, announcement, versionChecker,
// subscriptionPresentation, appUpdater, qrCode, trayHandler; then the interface's helpers
// richTextSanitizer and urlOpener. The single objects are created on first use; the AppUpdater
// and the helpers are created here with `updaterParent` as parent; the AppUpdater is returned.
AppUpdater* publishBackendObjects(const ContextPropertySetter& set, service* connectionService,
                                  TrayHandler* tray, QObject* updaterParent);

// The "appInfo" map: name, version, versionCode, organization, package, settingsFilePath,
// settingsFileUrl (the last two from `settings`).
QVariantMap buildAppInfo(const QSettings& settings);
