#include "app/appSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cerrno>

#include "utils/privateFolder.h"

namespace {

QSettings openSettings() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                   QCoreApplication::applicationName());
}

}  // namespace

QString appSettingsFilePath() {
  // fileName() of a fresh object resolves the path without touching the disk.
  return openSettings().fileName();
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
  if (!makePrivateFolder(folder)) return false;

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
