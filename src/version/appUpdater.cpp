/*
 * Downloads a newer release's installer, checks it and starts it before the application quits. A
 * run goes from idle through downloading and ready to installing: first the signature, then the
 * installer, written into a private release folder, then commit and digest on worker threads, and
 * last the start once the VPN service has wound down. The package's path, folder and descriptor
 * belong together, and fail() looks at the path to choose between ready and idle. Late results are
 * recognised by m_downloadGeneration, which goes up when a run starts, fails or is cancelled.
 */
#include "version/appUpdater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <cstring>

#include "buildConfig.h"
#include "dns/appDnsProxy.h"
#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "network/networkHandler.h"
#include "service/service.h"
#include "utils/backgroundWork.h"
#include "utils/privateFolder.h"
#include "version/installerLaunch.h"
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

// Strict on purpose: plain http, an address without a host and one carrying a user name or
// password are refused before anything is fetched.
bool isDownloadAddress(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
         url.userInfo().isEmpty();
}

// Asks for the unencoded, uncached file, so that finishDownload() can compare Content-Length with
// the bytes written. A redirect from https to http is not followed.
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
  // O_NOFOLLOW and O_DIRECTORY make the open fail for a link or a plain file, which the next line
  // then unlinks as an entry. A folder that cannot be opened fails there too, since unlinkat
  // without AT_REMOVEDIR does not remove folders.
  const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unlinkat(parentFd, name, 0) == 0;
  // On success the stream owns the descriptor and closedir() closes it; only on failure must it be
  // closed here.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool removed = true;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // The recursive call stands first, so one entry that cannot be removed does not keep its
    // siblings from being tried.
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
      // readlink() adds no terminating zero, so the length is passed on. Links that may not be
      // read, such as those of other users' processes, fail and are skipped.
      const ssize_t length = readlink(path.constData(), target, sizeof target - 1);
      if (length > 0) paths.append(QString::fromLocal8Bit(target, length));
    }
  }
  return paths;
}

bool isUsedBy(const QString& folder, const QStringList& paths) {
  for (const QString& path : paths) {
    // The slash keeps names with a common start apart: a process in "release-ab" does not count as
    // using "release-a".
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
  // The service may be null; an installation then has no disconnect to wait for.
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
  // The network goes while the application object still exists: its TLS sockets end in
  // threads that need it. A download does not outlive the application's event loop anyway.
  if (QCoreApplication* application = QCoreApplication::instance()) {
    connect(application, &QCoreApplication::aboutToQuit, this, [this] {
      cancelDownload();
      releaseNetworkManager();
    });
  }
  removeLeftoverReleases(updatesDirectory());
}

// The reply is disconnected and aborted before the manager that owns it is destroyed, so no slot
// of this object runs for it during destruction.
AppUpdater::~AppUpdater() {
  ++m_downloadGeneration;
  releaseReply(m_downloadReply);
  m_networkManager.reset();
  m_saveFile.reset();
  // Removes a downloaded installer unless it was started.
  m_tempDir.reset();
}

// Empty when the platform names no cache folder. Both users of the result test for that, as
// "/updates" alone would lie at the file system's root.
QString AppUpdater::updatesDirectory() {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  return cache.isEmpty() ? QString() : cache + QStringLiteral("/updates");
}

// Clears release folders that earlier runs left behind. A folder is kept while a running process
// works in it or was started from it, as an installer may outlive the application that launched
// it.
void AppUpdater::removeLeftoverReleases(const QString& updatesDirectory) {
  if (updatesDirectory.isEmpty()) return;
  const int fd = open(QFile::encodeName(updatesDirectory).constData(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The links under /proc hold resolved paths, so the folder must be compared in its canonical
  // form; with a symbolic link in the cache path the plain form would never match.
  const QString canonical = QFileInfo(updatesDirectory).canonicalFilePath();
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  // The names are collected first, so that nothing is deleted from the folder while readdir() is
  // still walking through it.
  QList<QByteArray> names;
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "release-", 8) == 0) names.append(QByteArray(entry->d_name));
  }
  QStringList inUse;
  bool inUseRead = false;
  for (const QByteArray& name : names) {
    struct stat status {};
    // Examines the entry itself and not a link's target: a link named "release-..." is unlinked
    // without the check for use, and other non-folders are left alone.
    if (fstatat(fd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const QString folder = canonical + QLatin1Char('/') + QFile::decodeName(name);
    if (S_ISDIR(status.st_mode)) {
      // Walking /proc is costly, so it happens at most once, and only if there is a release folder
      // to judge.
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

// Starts a run from idle or ready. The checks up to the signing key touch nothing, so if they
// fail, an installer that was ready stays ready; after them the earlier package is dropped.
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

  // Raised before the old state is cleared, so a result still under way for an earlier run no
  // longer matches.
  ++m_downloadGeneration;
  m_verifying = false;
  m_errorKey.clear();
  m_packagePath.clear();
  m_packageFd = makeFdHolder(-1);
  m_saveFile.reset();
  m_tempDir.reset();

  const QString updates = updatesDirectory();
  if (updates.isEmpty() || !makePrivateFolder(updates)) {
    fail(QStringLiteral("update_storage_failed"), QString());
    return;
  }
  // The name must keep its "release-" start, by which removeLeftoverReleases() finds folders a
  // crash left behind. The pointer is shared because the commit job holds the folder as well.
  m_tempDir = std::make_shared<QTemporaryDir>(updates + QStringLiteral("/release-XXXXXX"));
  if (!m_tempDir->isValid()) {
    fail(QStringLiteral("update_storage_failed"), QString());
    return;
  }
  m_packagePath = m_tempDir->filePath(QStringLiteral("update.run"));
  m_saveFile = std::make_unique<QSaveFile>(m_packagePath);
  // Without the fallback, open() fails where no temporary file can be made, instead of writing
  // straight to the final name. The name therefore appears only with a successful commit, which
  // fail() relies on.
  m_saveFile->setDirectWriteFallback(false);
  // Only this user may ever open the installer, whatever the umask.
  if (!m_saveFile->open(QIODevice::WriteOnly) ||
      !m_saveFile->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    fail(QStringLiteral("update_storage_failed"), m_saveFile->errorString());
    return;
  }

  // Version, key and address are fixed here for the whole run; a later version check cannot change
  // what the signature is verified against.
  m_targetVersion = checker->latestVersion();
  m_progress = -1.0;
  m_bytesWritten = 0;
  m_publicKey = *publicKey;
  m_signature.clear();
  m_downloadUrl = address;
  // The signature's handler ignores results outside the downloading state, which is set below, so
  // it must not be called before this method returns.
  requestSignature();

  // One deadline for signature and installer together. finishDownload() stops it, so the commit
  // and the digest do not count towards it.
  m_downloadTimer->start(m_limits.downloadDeadlineMs);
  emit progressChanged();
  setState(kDownloading);
}

// The signature comes first, so a release without a usable one costs no installer download.
void AppUpdater::requestSignature() {
  NetworkRequest request;
  request.method = "GET";
  request.url = InstallerSignature::signatureUrl(m_downloadUrl);
  request.transferTimeoutMs = m_limits.transferTimeoutMs;
  request.maxBodyBytes = InstallerSignature::kMaxReplyBytes;
  request.rawHeaders = {{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}};
  const quint64 generation = m_downloadGeneration;
  NetworkHandler::instance()->send(request, this, [this, generation](const NetworkResult& result) {
    onSignatureFinished(generation, result);
  });
}

void AppUpdater::onSignatureFinished(quint64 generation, const NetworkResult& result) {
  if (generation != m_downloadGeneration || m_state != kDownloading) return;
  // A reply over the size limit did arrive but cannot be a signature, so it counts as a bad
  // package and not as a failed download.
  if (result.error && result.error->termination == QLatin1String("body_too_large")) {
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Signature invalid"));
    return;
  }
  // A signature that cannot be fetched is a failed download, not a bad package.
  if (result.error || result.httpStatus != 200) {
    fail(QStringLiteral("update_download_failed"),
         QStringLiteral("Signature HTTP %1: %2")
             .arg(result.httpStatus)
             .arg(result.error ? QString::fromUtf8(result.error->message) : QString()));
    return;
  }
  if (result.body.trimmed().isEmpty()) {
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Signature missing"));
    return;
  }
  const std::optional<QByteArray> signature = InstallerSignature::decodeSignature(result.body);
  if (!signature) {
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Signature invalid"));
    return;
  }
  m_signature = *signature;
  requestInstaller();
}

// Each run gets a manager of its own, which can be released with the run.
void AppUpdater::requestInstaller() {
  m_networkManager = std::make_unique<QNetworkAccessManager>();
  configureNetworkAccessManager(m_networkManager.get());
  m_downloadReply =
      m_networkManager->get(downloadRequest(m_downloadUrl, m_limits.transferTimeoutMs));
  // Bounds what the reply holds in memory: the network is read further only as onReadyRead()
  // drains it into the file.
  m_downloadReply->setReadBufferSize(kReadBufferBytes);
  connect(m_downloadReply, &QNetworkReply::readyRead, this, &AppUpdater::onReadyRead);
  connect(m_downloadReply, &QNetworkReply::finished, this, &AppUpdater::finishDownload);
  connect(m_downloadReply, &QNetworkReply::downloadProgress, this, &AppUpdater::onDownloadProgress);
  Logger() << "[Updater]: Download started version=" << m_targetVersion
           << " url=" << loggableUrl(m_downloadUrl);
}

void AppUpdater::onReadyRead() {
  if (!m_downloadReply || !m_saveFile || m_state != kDownloading) return;
  const QByteArray bytes = m_downloadReply->readAll();
  if (bytes.isEmpty()) return;
  // Counts the bytes that really came, whatever length the server announced, and tests before
  // writing, so the file never grows past the limit.
  if (m_bytesWritten + bytes.size() > m_limits.maxPackageBytes) {
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Package exceeds size limit"));
    return;
  }
  const qint64 written = m_saveFile->write(bytes);
  // Also catches a write error, which returns -1.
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
  // An unknown total gives -1, the value for progress that cannot be measured. 30 of 120 bytes
  // give 0.25.
  const double value = total < 1 ? -1.0 : qBound(0.0, double(received) / double(total), 1.0);
  // qFuzzyCompare is of little use next to zero, so both sides are shifted by one: 0 against 0.25
  // is compared as 1 against 1.25.
  if (!qFuzzyCompare(1.0 + value, 1.0 + m_progress)) {
    m_progress = value;
    emit progressChanged();
  }
}

void AppUpdater::finishDownload() {
  if (!m_downloadReply || m_state != kDownloading) return;
  // Takes what is still in the reply's buffer. This can fail on size or on disk space, and fail()
  // then clears the reply, hence the second test.
  onReadyRead();
  if (!m_downloadReply) return;
  QNetworkReply* reply = m_downloadReply;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
  const bool encoded = reply->hasRawHeader("Content-Encoding");
  // A missing length reads as 0 and is not compared, nor is that of an encoded reply, whose length
  // describes the encoded bytes. Otherwise a file cut short, say 900 of 1000 bytes, is refused.
  if (status != 200 || reply->error() != QNetworkReply::NoError || m_bytesWritten == 0 ||
      (length > 0 && !encoded && length != m_bytesWritten)) {
    fail(QStringLiteral("update_download_failed"), QStringLiteral("HTTP %1, bytes %2/%3: %4")
                                                       .arg(status)
                                                       .arg(m_bytesWritten)
                                                       .arg(length)
                                                       .arg(reply->errorString()));
    return;
  }
  // The network side is over before the commit begins, so neither the deadline nor a late reply
  // signal can disturb it.
  m_downloadTimer->stop();
  releaseReply(m_downloadReply);
  releaseNetworkManager();

  // The commit writes what is buffered, syncs the whole file to disk and only then gives it its
  // name: for a large installer that blocks for hundreds of milliseconds, so it runs on a worker;
  // the state stays "downloading". The job holds the release folder too: a cancel meanwhile
  // removes it only once the commit is over, so no name the commit gives outlives the folder.
  const quint64 generation = m_downloadGeneration;
  runThen(
      QThreadPool::globalInstance(), "installer commit", this,
      [file = std::shared_ptr<QSaveFile>(std::move(m_saveFile)), folder = m_tempDir]() mutable {
        // The error text must be read before the file object goes, and the file object must go
        // before the folder that contains it.
        CommitResult result{file->commit(), QString()};
        if (!result.committed) result.error = file->errorString();
        file.reset();
        folder.reset();
        return result;
      },
      [this, generation](const CommitResult& result) { onCommitted(generation, result); });
}

void AppUpdater::onCommitted(quint64 generation, const CommitResult& result) {
  // A cancel or failure during the commit has already tidied up and raised the generation, so this
  // result is dropped.
  if (generation != m_downloadGeneration || m_state != kDownloading) return;
  if (!result.committed) {
    fail(QStringLiteral("update_storage_failed"), result.error);
    return;
  }
  // The order matters: isValidPackage() compares the path with the descriptor that
  // openVerifiedPackage() has just stored.
  if (!openVerifiedPackage() || !isValidPackage()) {
    // Removed before fail(), which would otherwise find a file at the path and report a rejected
    // package as ready to install.
    QFile::remove(m_packagePath);
    m_packagePath.clear();
    m_packageFd = makeFdHolder(-1);
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Unexpected package format"));
    return;
  }

  // The whole file's digest off the GUI thread, read through the descriptor that will be
  // started; the state stays "downloading".
  m_verifying = true;
  // The worker reads its own copy of the descriptor, so a cancel can close ours at any time.
  auto reading =
      std::make_shared<FdHolder>(makeFdHolder(::fcntl(*m_packageFd, F_DUPFD_CLOEXEC, 0)));
  runThen(
      QThreadPool::globalInstance(), "installer digest", this,
      [reading] { return InstallerSignature::fileDigest(**reading); },
      [this, generation](const std::optional<QByteArray>& digest) {
        onDigestComputed(generation, digest);
      });
}

// Opens the committed installer once; from here on the descriptor, not the path, is the
// installer. It must be a regular file of this user's with no other name (opened without
// blocking: the user may have put a FIFO at the path meanwhile).
bool AppUpdater::openVerifiedPackage() {
  m_packageFd = makeFdHolder(::open(QFile::encodeName(m_packagePath).constData(),
                                    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  // The last test wants no permission bits for group or others: the 0600 given at download passes,
  // 0640 does not.
  return *m_packageFd >= 0 && ::fstat(*m_packageFd, &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_uid == ::geteuid() && status.st_nlink == 1 && (status.st_mode & 077) == 0;
}

void AppUpdater::onDigestComputed(quint64 generation, const std::optional<QByteArray>& digest) {
  if (generation != m_downloadGeneration || !m_verifying || m_state != kDownloading) return;
  m_verifying = false;
  // The signature is verified with the target version, the running version and the digest
  // together. A digest that could not be computed is treated like a wrong signature.
  const QString running = VersionChecker::instance()->currentVersion();
  if (!digest || !InstallerSignature::verifyRelease(m_signature, m_publicKey, m_targetVersion,
                                                    running, *digest)) {
    QFile::remove(m_packagePath);
    m_packagePath.clear();
    m_packageFd = makeFdHolder(-1);
    fail(QStringLiteral("update_invalid_package"), QStringLiteral("Signature invalid"));
    return;
  }
  m_progress = 1.0;
  Logger() << "[Updater]: Download complete version=" << m_targetVersion
           << " bytes=" << QString::number(m_bytesWritten);
  emit progressChanged();
  setState(kReady);
  // With the application in front the installation follows at once; otherwise the state stays
  // ready until installUpdate() is called.
  if (m_isApplicationActive()) installUpdate();
}

// The file at `packagePath` is a plausible executable, and still the one that was checked.
bool AppUpdater::isValidPackage() const {
  if (m_packagePath.isEmpty() || *m_packageFd < 0) return false;
  // Opens the path anew and compares device and inode with the held descriptor. A file put at the
  // same path since then has another inode and is refused, even with equal content.
  const FdHolder named = makeFdHolder(::open(QFile::encodeName(m_packagePath).constData(),
                                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat atPath {};
  struct stat held {};
  if (*named < 0 || ::fstat(*named, &atPath) != 0 || ::fstat(*m_packageFd, &held) != 0 ||
      atPath.st_dev != held.st_dev || atPath.st_ino != held.st_ino || held.st_size <= 63) {
    return false;
  }
  // The first bytes must be the ELF mark. pread() leaves the file offset alone, which matters as a
  // duplicated descriptor shares it. The literal is in two pieces because "E" would otherwise be
  // read as a further hex digit of the escape.
  char magic[4];
  return ::pread(*m_packageFd, magic, sizeof magic, 0) == 4 && QByteArray(magic, 4) == QByteArray(
                                                                                           "\x7f"
                                                                                           "ELF",
                                                                                           4);
}

// Begins the installation but does not start the installer itself: it asks the service to
// disconnect and leaves the start to continueInstallation().
void AppUpdater::installUpdate() {
  if (m_state != kReady) return;
  if (!isValidPackage()) {
    // With the path empty, fail() drops the descriptor and the folder and goes to idle, even if
    // some file still lies there.
    m_packagePath.clear();
    fail(QStringLiteral("update_invalid_package"), QString());
    return;
  }
  if (m_connectionService && m_connectionService->isExiting()) return;
  m_errorKey.clear();
  m_installerStarted = false;
  setUpdateInstalling(true);
  setState(kInstalling);
  // Bounds the wait for the service; without it a disconnect that never ends would leave the state
  // at installing.
  m_cleanupTimer->start(m_limits.cleanupDeadlineMs);
  if (m_connectionService) m_connectionService->forceDisconnect(QStringLiteral("app_update"));
  // Also runs when the service was idle already and announces nothing.
  QTimer::singleShot(0, this, &AppUpdater::continueInstallation);
}

// Called from several service signals and once from a timer, so it must bear repeated calls: it
// returns while the service is still busy, and the next signal tries again. m_installerStarted
// lets only one call get past the wait.
void AppUpdater::continueInstallation() {
  if (m_state != kInstalling || m_installerStarted) return;
  const service* connection = m_connectionService;
  if (connection != nullptr &&
      (connection->isExiting() || connection->isConnected() ||
       connection->connectionTransitionActive() || connection->connectionCleanupRequired())) {
    return;
  }
  m_cleanupTimer->stop();
  // The application may have lost the focus during the disconnect. The package is kept, but the
  // connection is not restored here.
  if (!m_isApplicationActive()) {
    // The user starts the installation again from the dialog.
    setUpdateInstalling(false);
    setState(kReady);
    return;
  }
  m_installerStarted = true;
  releaseNetworkManager();
  // The file becomes executable only now, after its checks, and through the descriptor, so the
  // change reaches the verified file whatever the path names by then.
  const bool executable = ::fchmod(*m_packageFd, 0700) == 0;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : kRemovedVariables) environment.remove(QString::fromLatin1(name));
  if (executable && m_tempDir &&
      startDetachedFromDescriptor(*m_packageFd, m_packagePath, m_tempDir->path(),
                                  environment.toStringList())) {
    // The installer runs from the folder after the application has gone.
    m_tempDir->setAutoRemove(false);
    Logger() << "[Updater]: System installer opened for downloaded release=" << m_targetVersion;
    // The state stays at installing, so the cancelDownload() connected to aboutToQuit does nothing
    // and the folder remains for the installer.
    QCoreApplication::quit();
    return;
  }
  // The installer is normally still on disk, so this leads back to ready and the user can try
  // again.
  fail(QStringLiteral("update_install_failed"), QString());
}

// Unlike fail() it drops the package whatever stage the download has reached and does not emit
// operationFailed: a cancel is no error.
void AppUpdater::cancelDownload() {
  if (m_state != kDownloading) return;
  m_downloadTimer->stop();
  releaseReply(m_downloadReply);
  releaseNetworkManager();
  ++m_downloadGeneration;
  m_verifying = false;
  m_saveFile.reset();
  m_tempDir.reset();
  m_packagePath.clear();
  m_packageFd = makeFdHolder(-1);
  m_errorKey.clear();
  Logger() << "[Updater]: Download cancelled";
  setState(kIdle);
}

// The common end of a failed step, in whatever state it happens. It stops timers and network,
// makes results under way stale and clears the installing mark at the service.
void AppUpdater::fail(const QString& errorKey, const QString& detail) {
  m_downloadTimer->stop();
  m_cleanupTimer->stop();
  releaseReply(m_downloadReply);
  releaseNetworkManager();
  ++m_downloadGeneration;
  m_verifying = false;
  m_saveFile.reset();
  // Before the commit nothing exists at the path, so a failed download gives up its folder and
  // goes to idle. A failed disconnect finds the installer there, keeps folder and descriptor, and
  // goes to ready.
  if (m_packagePath.isEmpty() || !QFile::exists(m_packagePath)) {
    m_packagePath.clear();
    m_packageFd = makeFdHolder(-1);
    m_tempDir.reset();
  }
  m_installerStarted = false;
  setUpdateInstalling(false);
  m_errorKey = errorKey;
  Logger() << "[Updater]: " << errorKey << " " << detail;
  // A verified installer still on disk can be installed again.
  setState(m_packagePath.isEmpty() ? kIdle : kReady);
  // Emitted last, so receivers already see the final state and error key.
  emit operationFailed(errorKey);
}

void AppUpdater::onDownloadTimeout() { fail(QStringLiteral("update_download_timeout"), QString()); }

void AppUpdater::onCleanupDeadline() {
  fail(QStringLiteral("update_disconnect_failed"), QStringLiteral("VPN cleanup deadline exceeded"));
}

void AppUpdater::onDisconnectFailed(const QString& error) {
  // The service also reports failures of ordinary connections; only those during the wait for the
  // disconnect concern the update.
  if (m_state == kInstalling && !m_installerStarted) {
    fail(QStringLiteral("update_disconnect_failed"), error);
  }
}

void AppUpdater::onExitBlocked() {
  if (m_state == kInstalling) fail(QStringLiteral("update_disconnect_failed"), QString());
}

// Signals even when the state is unchanged, for instance when a start from idle fails at once.
void AppUpdater::setState(const QString& state) {
  m_state = state;
  emit stateChanged();
}

// abort() can emit finished() before it returns. The member is cleared and the signals are cut
// first, so finishDownload() does not run for a reply that is being given up; deletion is deferred
// as this may be called from one of its signals.
void AppUpdater::releaseReply(QPointer<QNetworkReply>& reply) {
  if (!reply) return;
  QNetworkReply* released = reply;
  reply = nullptr;
  released->disconnect(this);
  released->abort();
  released->deleteLater();
}

void AppUpdater::releaseNetworkManager() {
  // Deferred: this may run inside a signal of one of its replies.
  if (m_networkManager) m_networkManager.release()->deleteLater();
}

void AppUpdater::setUpdateInstalling(bool installing) {
  if (m_connectionService) m_connectionService->setUpdateInstalling(installing);
}
