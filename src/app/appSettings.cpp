#include "app/appSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <mutex>
#include <utility>

#include "app/streamedSettingsValues.h"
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

// The settings files moved aside that the user has not been told of yet. Any thread may guard a
// file; the list lives to the process's end.
struct KeptAside {
  std::mutex mutex;
  QStringList untold;
  std::function<void()> listener;
};

KeptAside& keptAside() {
  static KeptAside* instance = new KeptAside;
  return *instance;
}

// Whether moving the entry aside costs the user something they should hear of: a settings file
// held their preferences and sign-in; a lock file holds nothing of theirs.
enum class Entry { Settings, Lock };

// Why Qt must not read the entry, or nothing. A settings file is read whole here first, as Qt
// reads it: a value it would decode from a data stream can make it allocate without bound.
QString refusalOf(const QString& path, qint64 maxBytes, FinalLink link, Entry entry) {
  if (entry == Entry::Lock) {
    const RegularFile file = RegularFile::open(path, maxBytes, link);
    return file.refused() ? file.reason : QString();
  }
  QByteArray bytes;
  const RegularFile file = RegularFile::read(path, maxBytes, link, &bytes);
  if (file.refused()) return file.reason;
  if (file.opened() && holdsStreamedSettingsValue(bytes))
    return QStringLiteral("a file with a value that Qt decodes from a data stream");
  return QString();
}

void guardEntry(const QString& path, qint64 maxBytes, FinalLink link, Entry entry) {
  const QString reason = refusalOf(path, maxBytes, link, entry);
  if (reason.isEmpty()) return;
  const QString aside = moveAside(path);
  Logger() << "[Settings] Not reading " << path << ": it is " << reason
           << (aside.isEmpty() ? QStringLiteral("; it could not be moved aside")
                               : QStringLiteral("; moved to ") + aside);
  if (aside.isEmpty() || entry != Entry::Settings) return;
  KeptAside& state = keptAside();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.untold.append(aside);
  if (state.listener) state.listener();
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
  guardEntry(path, kMaxSettingsFileBytes, FinalLink::Follow, Entry::Settings);
  guardEntry(path + QStringLiteral(".lock"), kMaxSettingsLockBytes, FinalLink::Refuse, Entry::Lock);
}

QStringList takeKeptAsideSettingsFiles() {
  KeptAside& state = keptAside();
  std::lock_guard<std::mutex> lock(state.mutex);
  return std::exchange(state.untold, {});
}

void setSettingsKeptAsideListener(std::function<void()> listener) {
  KeptAside& state = keptAside();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.listener = std::move(listener);
}

void guardUserSettings(const QString& organisation, const QString& application,
                       QSettings::Format format) {
  guardSettingsFile(userSettingsFilePath(organisation, application, format));
  // Only read, never written: Qt takes no lock for it.
  if (!application.isEmpty())
    guardEntry(userSettingsFilePath(organisation, {}, format), kMaxSettingsFileBytes,
               FinalLink::Follow, Entry::Settings);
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
