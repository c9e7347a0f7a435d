#include "app/appSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool prepareSettingsFile(const QString& path) {
  const QString file = QFileInfo(path).absoluteFilePath();
  const QString folder = QFileInfo(file).absolutePath();
  QStringList missing;
  for (QString at = folder; !QFileInfo::exists(at) && QFileInfo(at).path() != at;
       at = QFileInfo(at).path()) {
    missing.prepend(at);
  }
  for (const QString& at : std::as_const(missing)) {
    if (::mkdir(QFile::encodeName(at).constData(), 0700) != 0 && errno != EEXIST) return false;
  }
  restrictMode(folder, 0700);

  const QByteArray native = QFile::encodeName(file);
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EEXIST) return false;
  restrictMode(file, 0600);
  return true;
}

QSettings appSettingsForWriting() {
  prepareSettingsFile(appSettingsFilePath());
  return appSettings();
}
