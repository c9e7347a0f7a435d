#include "version/appUpdater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent>
#include <cstring>

#include "buildConfig.h"
#include "dns/appDnsProxy.h"
#include "logger/logger.h"
#include "service/service.h"
#include "version/installerSignature.h"
#include "version/versionChecker.h"

namespace {

const QString kIdle = QStringLiteral("idle");
const QString kDownloading = QStringLiteral("downloading");
const QString kReady = QStringLiteral("ready");
const QString kInstalling = QStringLiteral("installing");

// The installer must not inherit the application's library and plug-in paths.
const char* const kRemovedVariables[] = {"LD_LIBRARY_PATH", "QT_PLUGIN_PATH",
                                         "QT_QPA_PLATFORM_PLUGIN_PATH", "QML_IMPORT_PATH",
                                         "QML2_IMPORT_PATH"};

bool isDownloadAddress(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
         url.userInfo().isEmpty();
}

QNetworkRequest downloadRequest(const QUrl& url, int transferTimeoutMs) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setTransferTimeout(transferTimeoutMs);
  request.setRawHeader("Accept-Encoding", "identity");
  request.setRawHeader("Cache-Control", "no-cache");
  request.setRawHeader("Connection", "close");
  return request;
}

// Removes `name` below the open folder `parentFd`: a folder with everything in it, anything else
// (a symbolic link included) by unlinking the entry itself. Never follows a link.
bool removeEntryAt(int parentFd, const char* name) {
  const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unlinkat(parentFd, name, 0) == 0;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool removed = true;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    removed = removeEntryAt(fd, entry->d_name) && removed;
  }
  closedir(dir);
  return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && removed;
}

// Working folders and executables of the processes this user may look at.
QStringList pathsOfRunningProcesses() {
  QStringList paths;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
  for (const QString& pid : entries) {
    bool numeric = false;
    pid.toLongLong(&numeric);
    if (!numeric) continue;
    for (const char* link : {"cwd", "exe"}) {
      const QByteArray path =
          QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(link)).toLocal8Bit();
      char target[4096];
      const ssize_t length = readlink(path.constData(), target, sizeof target - 1);
      if (length > 0) paths.append(QString::fromLocal8Bit(target, length));
    }
  }
  return paths;
}

bool isUsedBy(const QString& folder, const QStringList& paths) {
  for (const QString& path : paths) {
    if (path == folder || path.startsWith(folder + QLatin1Char('/'))) return true;
  }
  return false;
}

}  // namespace

AppUpdater::AppUpdater(service* connectionService, QObject* parent)
    : QObject(parent),
      m_connectionService(connectionService),
      m_downloadTimer(new QTimer(this)),
      m_cleanupTimer(new QTimer(this)),
      m_isApplicationActive(
          [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }),
      m_signingKey(BuildConfig::kUpdateSigningPublicKey) {
  m_downloadTimer->setSingleShot(true);
  m_cleanupTimer->setSingleShot(true);
  connect(m_downloadTimer, &QTimer::timeout, this, &AppUpdater::onDownloadTimeout);
  connect(m_cleanupTimer, &QTimer::timeout, this, &AppUpdater::onCleanupDeadline);
  if (connectionService != nullptr) {
    // Queued: the updater acts only once the service has finished the transition it announces.
    connect(connectionService, &service::isConnectedChanged, this,
            &AppUpdater::continueInstallation, Qt::QueuedConnection);
    connect(connectionService, &service::connectionTransitionChanged, this,
            &AppUpdater::continueInstallation, Qt::QueuedConnection);
    connect(connectionService, &service::connectionCleanupRequiredChanged, this,
            &AppUpdater::continueInstallation, Qt::QueuedConnection);
    connect(connectionService, &service::connectionFailed, this, &AppUpdater::onDisconnectFailed,
            Qt::QueuedConnection);
    connect(connectionService, &service::applicationExitBlocked, this, &AppUpdater::onExitBlocked,
            Qt::QueuedConnection);
  }
  removeLeftoverReleases(updatesDirectory());
}

AppUpdater::~AppUpdater() {
  ++m_downloadGeneration;
  releaseReply(m_signatureReply);
  releaseReply(m_downloadReply);
  m_saveFile.reset();
  // Removes a downloaded installer unless it was started.
  m_tempDir.reset();
}

QString AppUpdater::updatesDirectory() {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  return cache.isEmpty() ? QString() : cache + QStringLiteral("/updates");
}

void AppUpdater::removeLeftoverReleases(const QString& updatesDirectory) {
  if (updatesDirectory.isEmpty()) return;
  const int fd = open(QFile::encodeName(updatesDirectory).constData(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const QString canonical = QFileInfo(updatesDirectory).canonicalFilePath();
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  QList<QByteArray> names;
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "release-", 8) == 0) names.append(QByteArray(entry->d_name));
  }
  QStringList inUse;
  bool inUseRead = false;
  for (const QByteArray& name : names) {
    struct stat status {};
    if (fstatat(fd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const QString folder = canonical + QLatin1Char('/') + QFile::decodeName(name);
    if (S_ISDIR(status.st_mode)) {
      if (!inUseRead) {
        inUse = pathsOfRunningProcesses();
        inUseRead = true;
      }
      if (isUsedBy(folder, inUse)) {
        Logger() << "[Updater]: Leftover release kept, in use by a running process: " << folder;
        continue;
      }
    } else if (!S_ISLNK(status.st_mode)) {
      continue;
    }
    if (removeEntryAt(fd, name.constData())) {
      Logger() << "[Updater]: Leftover release removed: " << folder;
    }
  }
  closedir(dir);
}

void AppUpdater::downloadUpdate() {
  if (m_state == kDownloading || m_state == kInstalling) return;
  VersionChecker* checker = VersionChecker::instance();
  const QUrl address(checker->downloadUrl(), QUrl::StrictMode);
  if (checker->isChecking() || !checker->metadataFetchSucceeded() || !checker->updateAvailable() ||
      !isDownloadAddress(address)) {
    fail(QStringLiteral("update_unavailable"), QString());
    return;
  }
  // Without a usable signing key no installer could ever be accepted: fetch nothing.
  const std::optional<QByteArray> publicKey = InstallerSignature::decodePublicKey(m_signingKey);
  if (!publicKey) {
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("No update signing key"));
    return;
  }

  ++m_downloadGeneration;
  m_verifying = false;
  m_errorKey.clear();
  m_packagePath.clear();
  m_saveFile.reset();
  m_tempDir.reset();

  const QString updates = updatesDirectory();
  if (updates.isEmpty() || !QDir().mkpath(updates)) {
    fail(QStringLiteral("update_storage_failed"), QString());
    return;
  }
  m_tempDir = std::make_unique<QTemporaryDir>(updates + QStringLiteral("/release-XXXXXX"));
  if (!m_tempDir->isValid()) {
    fail(QStringLiteral("update_storage_failed"), QString());
    return;
  }
  m_packagePath = m_tempDir->filePath(QStringLiteral("update.run"));
  m_saveFile = std::make_unique<QSaveFile>(m_packagePath);
  if (!m_saveFile->open(QIODevice::WriteOnly)) {
    fail(QStringLiteral("update_storage_failed"), m_saveFile->errorString());
    return;
  }

  m_targetVersion = checker->latestVersion();
  m_progress = -1.0;
  m_bytesWritten = 0;
  m_publicKey = *publicKey;
  m_signature.clear();
  m_signatureBody.clear();
  m_downloadUrl = address;

  m_networkManager = std::make_unique<QNetworkAccessManager>();
  configureNetworkAccessManager(m_networkManager.get());
  requestSignature();

  m_downloadTimer->start(m_limits.downloadDeadlineMs);
  emit progressChanged();
  setState(kDownloading);
}

void AppUpdater::requestSignature() {
  const QUrl url = InstallerSignature::signatureUrl(m_downloadUrl);
  m_signatureReply = m_networkManager->get(downloadRequest(url, m_limits.transferTimeoutMs));
  connect(m_signatureReply, &QNetworkReply::readyRead, this, [this] {
    if (!m_signatureReply) return;
    m_signatureBody += m_signatureReply->readAll();
    if (m_signatureBody.size() > InstallerSignature::kMaxReplyBytes) {
      fail(QStringLiteral("update_invalid_package"), QStringLiteral("Signature invalid"));
    }
  });
  connect(m_signatureReply, &QNetworkReply::finished, this, &AppUpdater::onSignatureFinished);
}

void AppUpdater::onSignatureFinished() {
  if (!m_signatureReply || m_state != kDownloading) return;
  m_signatureBody += m_signatureReply->readAll();
  const int status = m_signatureReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const bool answered = m_signatureReply->error() == QNetworkReply::NoError && status == 200;
  releaseReply(m_signatureReply);
  if (!answered || m_signatureBody.trimmed().isEmpty()) {
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Signature missing"));
    return;
  }
  const std::optional<QByteArray> signature = InstallerSignature::decodeSignature(m_signatureBody);
  if (m_signatureBody.size() > InstallerSignature::kMaxReplyBytes || !signature) {
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Signature invalid"));
    return;
  }
  m_signature = *signature;
  requestInstaller();
}

void AppUpdater::requestInstaller() {
  m_downloadReply =
      m_networkManager->get(downloadRequest(m_downloadUrl, m_limits.transferTimeoutMs));
  m_downloadReply->setReadBufferSize(kReadBufferBytes);
  connect(m_downloadReply, &QNetworkReply::readyRead, this, &AppUpdater::onReadyRead);
  connect(m_downloadReply, &QNetworkReply::finished, this, &AppUpdater::finishDownload);
  connect(m_downloadReply, &QNetworkReply::downloadProgress, this, &AppUpdater::onDownloadProgress);
  Logger() << "[Updater]: Download started version=" << m_targetVersion
           << " url=" << m_downloadUrl.toString();
}

void AppUpdater::onReadyRead() {
  if (!m_downloadReply || !m_saveFile || m_state != kDownloading) return;
  const QByteArray bytes = m_downloadReply->readAll();
  if (bytes.isEmpty()) return;
  if (m_bytesWritten + bytes.size() > m_limits.maxPackageBytes) {
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Package exceeds size limit"));
    return;
  }
  const qint64 written = m_saveFile->write(bytes);
  if (written < bytes.size()) {
    fail(QStringLiteral("update_storage_failed"), m_saveFile->errorString());
    return;
  }
  m_bytesWritten += written;
}

void AppUpdater::onDownloadProgress(qint64 received, qint64 total) {
  if (!m_downloadReply || m_state != kDownloading) return;
  // A server that announces a larger file is refused before the data arrives.
  if (total > m_limits.maxPackageBytes || received > m_limits.maxPackageBytes) {
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Package exceeds size limit"));
    return;
  }
  const double value = total < 1 ? -1.0 : qBound(0.0, double(received) / double(total), 1.0);
  if (!qFuzzyCompare(1.0 + value, 1.0 + m_progress)) {
    m_progress = value;
    emit progressChanged();
  }
}

void AppUpdater::finishDownload() {
  if (!m_downloadReply || m_state != kDownloading) return;
  onReadyRead();
  if (!m_downloadReply) return;
  QNetworkReply* reply = m_downloadReply;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
  const bool encoded = reply->hasRawHeader("Content-Encoding");
  if (status != 200 || reply->error() != QNetworkReply::NoError || m_bytesWritten == 0 ||
      (length > 0 && !encoded && length != m_bytesWritten)) {
    fail(QStringLiteral("update_download_failed"), QStringLiteral("HTTP %1, bytes %2/%3: %4")
                                                       .arg(status)
                                                       .arg(m_bytesWritten)
                                                       .arg(length)
                                                       .arg(reply->errorString()));
    return;
  }
  m_downloadTimer->stop();
  releaseReply(m_downloadReply);
  if (!m_saveFile->commit()) {
    fail(QStringLiteral("update_storage_failed"), m_saveFile->errorString());
    return;
  }
  m_saveFile.reset();
  if (!isValidPackage()) {
    QFile::remove(m_packagePath);
    m_packagePath.clear();
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Unexpected package format"));
    return;
  }

  // The whole file against the signature, off the GUI thread; the state stays "downloading".
  m_verifying = true;
  const quint64 generation = m_downloadGeneration;
  auto* watcher = new QFutureWatcher<bool>(this);
  connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher, generation] {
    const bool valid = watcher->result();
    watcher->deleteLater();
    onSignatureChecked(generation, valid);
  });
  watcher->setFuture(
      QtConcurrent::run(&InstallerSignature::verifyFile, m_packagePath, m_signature, m_publicKey));
}

void AppUpdater::onSignatureChecked(quint64 generation, bool valid) {
  if (generation != m_downloadGeneration || !m_verifying || m_state != kDownloading) return;
  m_verifying = false;
  if (!valid) {
    QFile::remove(m_packagePath);
    m_packagePath.clear();
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Signature invalid"));
    return;
  }
  m_progress = 1.0;
  Logger() << "[Updater]: Download complete version=" << m_targetVersion
           << " bytes=" << QString::number(m_bytesWritten);
  emit progressChanged();
  setState(kReady);
  if (m_isApplicationActive()) installUpdate();
}

bool AppUpdater::isValidPackage() const {
  if (m_packagePath.isEmpty()) return false;
  QFile file(m_packagePath);
  if (!file.open(QIODevice::ReadOnly) || file.size() <= 63) return false;
  return file.read(4) == QByteArray(
                             "\x7f"
                             "ELF",
                             4);
}

void AppUpdater::installUpdate() {
  if (m_state != kReady) return;
  if (!isValidPackage()) {
    m_packagePath.clear();
    fail(QStringLiteral("update_invalid_package"), QString());
    return;
  }
  if (m_connectionService && m_connectionService->isExiting()) return;
  m_errorKey.clear();
  m_installerStarted = false;
  setUpdateInstalling(true);
  setState(kInstalling);
  m_cleanupTimer->start(m_limits.cleanupDeadlineMs);
  if (m_connectionService) m_connectionService->forceDisconnect(QStringLiteral("app_update"));
  // Also runs when the service was idle already and announces nothing.
  QTimer::singleShot(0, this, &AppUpdater::continueInstallation);
}

void AppUpdater::continueInstallation() {
  if (m_state != kInstalling || m_installerStarted) return;
  const service* connection = m_connectionService;
  if (connection != nullptr &&
      (connection->isExiting() || connection->isConnected() ||
       connection->connectionTransitionActive() || connection->connectionCleanupRequired())) {
    return;
  }
  m_cleanupTimer->stop();
  if (!m_isApplicationActive()) {
    // The user starts the installation again from the dialog.
    setUpdateInstalling(false);
    setState(kReady);
    return;
  }
  m_installerStarted = true;
  const bool executable = QFile::setPermissions(
      m_packagePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QProcess installer;
  installer.setProgram(m_packagePath);
  installer.setArguments({});
  installer.setWorkingDirectory(m_tempDir ? m_tempDir->path() : QString());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : kRemovedVariables) environment.remove(QString::fromLatin1(name));
  installer.setProcessEnvironment(environment);
  if (executable && m_tempDir && installer.startDetached()) {
    // The installer runs from the folder after the application has gone.
    m_tempDir->setAutoRemove(false);
    Logger() << "[Updater]: System installer opened for downloaded release=" << m_targetVersion;
    QCoreApplication::quit();
    return;
  }
  fail(QStringLiteral("update_install_failed"), QString());
}

void AppUpdater::cancelDownload() {
  if (m_state != kDownloading) return;
  m_downloadTimer->stop();
  releaseReply(m_signatureReply);
  releaseReply(m_downloadReply);
  ++m_downloadGeneration;
  m_verifying = false;
  m_saveFile.reset();
  m_tempDir.reset();
  m_packagePath.clear();
  m_errorKey.clear();
  Logger() << "[Updater]: Download cancelled";
  setState(kIdle);
}

void AppUpdater::fail(const QString& errorKey, const QString& detail) {
  m_downloadTimer->stop();
  m_cleanupTimer->stop();
  releaseReply(m_signatureReply);
  releaseReply(m_downloadReply);
  ++m_downloadGeneration;
  m_verifying = false;
  m_saveFile.reset();
  if (m_packagePath.isEmpty() || !QFile::exists(m_packagePath)) {
    m_packagePath.clear();
    m_tempDir.reset();
  }
  m_installerStarted = false;
  setUpdateInstalling(false);
  m_errorKey = errorKey;
  Logger() << "[Updater]: " << errorKey << " " << detail;
  // A verified installer still on disk can be installed again.
  setState(m_packagePath.isEmpty() ? kIdle : kReady);
  emit operationFailed(errorKey);
}

void AppUpdater::onDownloadTimeout() { fail(QStringLiteral("update_download_timeout"), QString()); }

void AppUpdater::onCleanupDeadline() {
  fail(QStringLiteral("update_disconnect_failed"), QStringLiteral("VPN cleanup deadline exceeded"));
}

void AppUpdater::onDisconnectFailed(const QString& error) {
  if (m_state == kInstalling && !m_installerStarted) {
    fail(QStringLiteral("update_disconnect_failed"), error);
  }
}

void AppUpdater::onExitBlocked() {
  if (m_state == kInstalling) fail(QStringLiteral("update_disconnect_failed"), QString());
}

void AppUpdater::setState(const QString& state) {
  m_state = state;
  emit stateChanged();
}

void AppUpdater::releaseReply(QPointer<QNetworkReply>& reply) {
  if (!reply) return;
  QNetworkReply* released = reply;
  reply = nullptr;
  released->disconnect(this);
  released->abort();
  released->deleteLater();
}

void AppUpdater::setUpdateInstalling(bool installing) {
  if (m_connectionService) m_connectionService->setUpdateInstalling(installing);
}
