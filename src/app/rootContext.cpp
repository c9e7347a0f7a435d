/*
 * Prepares the settings files for the QML shell and hands it the objects and values it works with.
 * publishBackendObjects makes the files private and checks them, starts watching their folders,
 * and only then passes each object to the caller's setter under its QML name. Later changes in
 * those folders run the same check again. The organisation and application names must be set
 * beforehand, since the file paths are worked out from them.
 */
#include "app/rootContext.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QSettings>
#include <QUrl>

#include "app/appConfig.h"
#include "app/appSettings.h"
#include "app/trayHandler.h"
#include "dariro/announcementHandler.h"
#include "dariro/authHandler.h"
#include "dariro/qrCodeHandler.h"
#include "dariro/storeHandler.h"
#include "dariro/subscribeHandler.h"
#include "platform/urlOpener.h"
#include "service/service.h"
#include "subscription/subscription.h"
#include "subscription/subscriptionPresentation.h"
#include "utils/appIdentity.h"
#include "utils/richTextSanitizer.h"
#include "version/appUpdater.h"
#include "version/versionChecker.h"

namespace {

QVariant objectValue(QObject* object) { return QVariant::fromValue(object); }

// The files the shell's Settings read: the settings file, and Qt's default store (the theme),
// each with the organisation's own file that QSettings reads beside it.
void guardShellSettingsFiles() {
  const QString organisation = QCoreApplication::organizationName();
  const QString application = QCoreApplication::applicationName();
  guardUserSettings(organisation, application, QSettings::IniFormat);
  guardUserSettings(organisation, application, QSettings::NativeFormat);
}

}  // namespace

void prepareShellSettingsFiles() {
  // Creating comes before checking: both application files then exist with user-only access when
  // the guard looks at them, and the organisation's own files, which are not created here, are
  // covered by the guard alone.
  prepareSettingsFile(appSettingsFilePath());
  prepareSettingsFile(userSettingsFilePath(QCoreApplication::organizationName(),
                                           QCoreApplication::applicationName(),
                                           QSettings::NativeFormat));
  guardShellSettingsFiles();
}

void watchShellSettingsFiles(QObject* parent) {
  // The QPointer turns null when the watcher is destroyed with its parent, so a later call can set
  // up a new one.
  static QPointer<QFileSystemWatcher> watching;
  if (watching) return;  // one watcher per process does
  const QString organisation = QCoreApplication::organizationName();
  QStringList folders;
  for (const QString& file :
       {appSettingsFilePath(), userSettingsFilePath(organisation, {}, QSettings::IniFormat)}) {
    // Folders are watched instead of files because a file watch ends when its file is removed or
    // replaced by a rename, and a file that does not exist yet cannot be watched. For example,
    // "tavlo/tavlo.ini" gives the folder "tavlo", and the organisation's "tavlo.ini" gives the
    // folder above it.
    folders.append(QFileInfo(file).absolutePath());
  }
  folders.removeDuplicates();
  auto* watcher = new QFileSystemWatcher(parent);
  watching = watcher;
  // A path that does not exist is not added, so the settings folder has to be made before this
  // call.
  watcher->addPaths(folders);
  QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, parent,
                   [] { guardShellSettingsFiles(); });
}

AppUpdater* publishBackendObjects(const ContextPropertySetter& set, service* connectionService,
                                  TrayHandler* tray, QObject* updaterParent) {
  // A QSettings reads its files as it is made, so this has to run before the shell creates its
  // Settings.
  prepareShellSettingsFiles();
  watchShellSettingsFiles(updaterParent);
  set(QStringLiteral("auth"), objectValue(AuthHandler::instance()));
  set(QStringLiteral("appConfig"), objectValue(AppConfig::instance()));
  set(QStringLiteral("service"), objectValue(connectionService));
  set(QStringLiteral("subscription"), objectValue(SubscriptionHandler::instance()));
  set(QStringLiteral("subscribeHandler"), objectValue(SubscribeHandler::instance()));
  set(QStringLiteral("store"), objectValue(StoreHandler::instance()));
  set(QStringLiteral("announcement"), objectValue(AnnouncementHandler::instance()));
  set(QStringLiteral("versionChecker"), objectValue(VersionChecker::instance()));
  set(QStringLiteral("subscriptionPresentation"),
      objectValue(SubscriptionPresentation::instance()));
  // Owned by updaterParent, as are the sanitizer and the opener below; the returned pointer is for
  // use only, and the parent must outlive the QML that uses these names.
  auto* updater = new AppUpdater(connectionService, updaterParent);
  set(QStringLiteral("appUpdater"), objectValue(updater));
  set(QStringLiteral("qrCode"), objectValue(QrCodeHandler::instance()));
  set(QStringLiteral("trayHandler"), objectValue(tray));
  // Not a back-end object: the interface's filter for server-written rich text.
  set(QStringLiteral("richTextSanitizer"), objectValue(new RichTextSanitizer(updaterParent)));
  // Nor this: the views' way to the browser, which says when nothing opened the address.
  set(QStringLiteral("urlOpener"), objectValue(new UrlOpener(updaterParent)));
  return updater;
}

// The settings object is asked only for its file name, given both as a plain path and as a file
// URL, which also escapes special characters.
QVariantMap buildAppInfo(const QSettings& settings) {
  QVariantMap info;
  info.insert(QStringLiteral("name"), QString::fromLatin1(AppIdentity::kDisplayName));
  info.insert(QStringLiteral("version"), QString::fromLatin1(AppIdentity::kVersion));
  info.insert(QStringLiteral("versionCode"), AppIdentity::kVersionCode);
  info.insert(QStringLiteral("organization"), QString::fromLatin1(AppIdentity::kOrganizationName));
  info.insert(QStringLiteral("package"), QString::fromLatin1(AppIdentity::kApplicationId));
  info.insert(QStringLiteral("settingsFilePath"), settings.fileName());
  info.insert(QStringLiteral("settingsFileUrl"), QUrl::fromLocalFile(settings.fileName()));
  return info;
}
