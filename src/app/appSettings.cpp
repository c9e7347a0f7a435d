#include "app/appSettings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <sys/stat.h>

namespace {

QSettings openSettings() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                   QCoreApplication::applicationName());
}

// chmod only when needed and only on what we own, so a read-only start touches nothing.
void restrictMode(const QString& path, mode_t wanted) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  if ((st.st_mode & 07777) != wanted) {
    ::chmod(native.constData(), wanted);
  }
}

}  // namespace

QString appSettingsFilePath() {
  // fileName() of a fresh object resolves the path without touching the disk.
  return openSettings().fileName();
}

void restrictAppSettingsPermissions() {
  const QString file = appSettingsFilePath();
  restrictMode(QFileInfo(file).absolutePath(), 0700);
  restrictMode(file, 0600);
}

QSettings appSettings() {
  restrictAppSettingsPermissions();
  return openSettings();
}
