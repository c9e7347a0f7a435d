#include "utils/privateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>

namespace {

enum class Kind { Any, Folder };

// chmod only when needed and only on what we own, so a read-only start touches nothing.
void tighten(const QString& path, mode_t mode, Kind kind) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  if (kind == Kind::Folder && !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 07777) != mode) ::chmod(native.constData(), mode);
}

// The first folder of the program on the way to `path`: the one right below the user's XDG
// data, cache or configuration folder that holds it; `path` itself elsewhere.
QString programTop(const QString& path) {
  for (const auto location :
       {QStandardPaths::GenericDataLocation, QStandardPaths::GenericCacheLocation,
        QStandardPaths::GenericConfigLocation}) {
    const QString base = QStandardPaths::writableLocation(location);
    if (base.isEmpty()) continue;
    const QString prefix = QDir::cleanPath(base) + QLatin1Char('/');
    if (!path.startsWith(prefix) || path.size() == prefix.size()) continue;
    const qsizetype end = path.indexOf(QLatin1Char('/'), prefix.size());
    return end < 0 ? path : path.left(end);
  }
  return path;
}

}  // namespace

void restrictToOwner(const QString& path, mode_t mode) { tighten(path, mode, Kind::Any); }

bool makePrivateFolder(const QString& folder) {
  const QString path = QDir::cleanPath(folder);
  if (path.isEmpty() || !QDir::isAbsolutePath(path)) return false;

  QStringList missing;  // outermost first
  for (QString at = path;;) {
    struct stat st {};
    if (::lstat(QFile::encodeName(at).constData(), &st) == 0 || errno != ENOENT) break;
    missing.prepend(at);
    const QString up = QFileInfo(at).path();
    if (up == at) break;
    at = up;
  }
  for (const QString& at : std::as_const(missing)) {
    if (::mkdir(QFile::encodeName(at).constData(), 0700) != 0 && errno != EEXIST) return false;
    // A umask may take bits from 0700 as well.
    tighten(at, 0700, Kind::Folder);
  }

  const QString top = programTop(path);
  for (QString at = path; at.startsWith(top); at = QFileInfo(at).path()) {
    tighten(at, 0700, Kind::Folder);
    if (at.size() <= top.size()) break;
  }
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}
