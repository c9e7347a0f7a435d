#include "app/appSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>

#include "logger/logger.h"
#include "utils/privateFolder.h"
#include "utils/regularFile.h"

namespace {

// The settings files hold preferences, remembered routes and the session's account: kilobytes.
constexpr qint64 kMaxSettingsFileBytes = qint64(1) << 20;
// QLockFile's own record: a process id, an application name and a host name.
constexpr qint64 kMaxSettingsLockBytes = 4096;

QSettings openSettings() {
  guardUserSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName(),
                    QSettings::IniFormat);
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                   QCoreApplication::applicationName());
}

// Qt's folder for this user's settings: the XDG configuration folder, else the home folder.
QString userSettingsFolder() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return folder.isEmpty() ? QDir::homePath() : folder;
}

QString settingsExtension(QSettings::Format format) {
  return format == QSettings::IniFormat ? QStringLiteral(".ini") : QStringLiteral(".conf");
}

void guardEntry(const QString& path, qint64 maxBytes, FinalLink link) {
  const RegularFile file = RegularFile::open(path, maxBytes, link);
  if (!file.refused()) return;
  const QString aside = moveAside(path);
  Logger() << "[Settings] Not reading " << path << ": it is " << file.reason
           << (aside.isEmpty() ? QStringLiteral("; it could not be moved aside")
                               : QStringLiteral("; moved to ") + aside);
}

}  // namespace

QString appSettingsFilePath() {
  return userSettingsFilePath(QCoreApplication::organizationName(),
                              QCoreApplication::applicationName(), QSettings::IniFormat);
}

QString userSettingsFilePath(const QString& organisation, const QString& application,
                             QSettings::Format format) {
  // Qt's own name for a settings object without an organisation.
  const QString base =
      userSettingsFolder() + u'/' +
      (organisation.isEmpty() ? QStringLiteral("Unknown Organization") : organisation);
  return (application.isEmpty() ? base : base + u'/' + application) + settingsExtension(format);
}

void guardSettingsFile(const QString& path) {
  if (path.isEmpty()) return;
  guardEntry(path, kMaxSettingsFileBytes, FinalLink::Follow);
  guardEntry(path + QStringLiteral(".lock"), kMaxSettingsLockBytes, FinalLink::Refuse);
}

void guardUserSettings(const QString& organisation, const QString& application,
                       QSettings::Format format) {
  guardSettingsFile(userSettingsFilePath(organisation, application, format));
  // Only read, never written: Qt takes no lock for it.
  if (!application.isEmpty())
    guardEntry(userSettingsFilePath(organisation, {}, format), kMaxSettingsFileBytes,
               FinalLink::Follow);
}

void restrictAppSettingsPermissions() {
  const QString file = appSettingsFilePath();
  restrictToOwner(QFileInfo(file).absolutePath(), 0700);
  restrictToOwner(file, 0600);
}

QSettings appSettings() {
  restrictAppSettingsPermissions();
  return openSettings();
}

bool prepareSettingsFile(const QString& path) {
  const QString file = QFileInfo(path).absoluteFilePath();
  const QString folder = QFileInfo(file).absolutePath();
  // The folder first: made 0700, the user may move what the guard refuses out of it.
  if (!makePrivateFolder(folder)) return false;
  guardSettingsFile(file);

  const QByteArray native = QFile::encodeName(file);
  const int fd =
      ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EEXIST) return false;
  restrictToOwner(file, 0600);
  return true;
}

QSettings appSettingsForWriting() {
  prepareSettingsFile(appSettingsFilePath());
  return appSettings();
}
