#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "utils/fdCloser.h"

class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;
class QTemporaryDir;
class QTimer;
struct NetworkResult;
class service;

// Downloads the installer of the release VersionChecker offers, checks it (an ELF file whose
// SHA-256 and release the built-in update-signing key has signed, for a release newer than this
// one), has the connection service disconnect, then starts it detached and quits the
// application. The installer that starts is the very file that was checked: it is held open from
// the check on and executed through that descriptor. The entry creates one with the service and
// the application as parent and publishes it as "appUpdater".
class AppUpdater : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString state READ state NOTIFY stateChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY stateChanged)

 public:
  static constexpr qint64 kMaxPackageBytes = 1073741824;
  static constexpr int kDownloadDeadlineMs = 1800000;
  static constexpr int kCleanupDeadlineMs = 70000;
  static constexpr int kTransferTimeoutMs = 60000;
  static constexpr qint64 kReadBufferBytes = 262144;

  // What tests may shorten; the product uses the constants above.
  struct Limits {
    qint64 maxPackageBytes = kMaxPackageBytes;
    int downloadDeadlineMs = kDownloadDeadlineMs;
    int cleanupDeadlineMs = kCleanupDeadlineMs;
    int transferTimeoutMs = kTransferTimeoutMs;
  };

  // Removes what earlier runs left in the updates folder (see removeLeftoverReleases).
  AppUpdater(service* connectionService, QObject* parent);
  ~AppUpdater() override;

  QString state() const { return m_state; }
  double progress() const { return m_progress; }
  QString errorKey() const { return m_errorKey; }

  Q_INVOKABLE void downloadUpdate();
  Q_INVOKABLE void cancelDownload();
  Q_INVOKABLE void installUpdate();

  // "<cache location>/updates", or empty when there is no cache location.
  static QString updatesDirectory();
  // Removes the "release-*" folders of earlier runs (a crash, or an installer that was started)
  // unless a running process works in one or runs from it; symbolic links are removed, never
  // followed.
  static void removeLeftoverReleases(const QString& updatesDirectory);

  // Test seams.
  void setLimitsForTesting(const Limits& limits) { m_limits = limits; }
  void setApplicationActiveForTesting(std::function<bool()> isActive) {
    m_isApplicationActive = std::move(isActive);
  }
  // Base64 of the Ed25519 public key (default: the build configuration's).
  void setSigningKeyForTesting(const QByteArray& base64Key) { m_signingKey = base64Key; }

 signals:
  void stateChanged();
  void progressChanged();
  void operationFailed(const QString& errorKey);

 private:
  // What the installer file's commit, run on a worker, reports.
  struct CommitResult {
    bool committed = false;
    QString error;
  };

  void requestSignature();
  void onSignatureFinished(quint64 generation, const NetworkResult& result);
  void requestInstaller();
  void onReadyRead();
  void onDownloadProgress(qint64 received, qint64 total);
  void finishDownload();
  void onCommitted(quint64 generation, const CommitResult& result);
  void onDigestComputed(quint64 generation, const std::optional<QByteArray>& digest);
  bool openVerifiedPackage();
  bool isValidPackage() const;
  void continueInstallation();
  void onDisconnectFailed(const QString& error);
  void onExitBlocked();
  void onDownloadTimeout();
  void onCleanupDeadline();
  void fail(const QString& errorKey, const QString& detail);
  void setState(const QString& state);
  void releaseReply(QPointer<QNetworkReply>& reply);
  // The download's network manager goes with its reply: kept after the download, it would close
  // its connections only when the application object is already gone.
  void releaseNetworkManager();
  void setUpdateInstalling(bool installing);

  QPointer<service> m_connectionService;
  QString m_state = QStringLiteral("idle");
  QString m_errorKey;
  QString m_packagePath;
  QString m_targetVersion;
  double m_progress = -1.0;
  qint64 m_bytesWritten = 0;
  QPointer<QNetworkReply> m_downloadReply;
  std::unique_ptr<QNetworkAccessManager> m_networkManager;
  std::unique_ptr<QSaveFile> m_saveFile;
  // Shared with a commit that runs on a worker, which may outlast a cancel.
  std::shared_ptr<QTemporaryDir> m_tempDir;
  QTimer* m_downloadTimer = nullptr;
  QTimer* m_cleanupTimer = nullptr;
  bool m_installerStarted = false;

  // The running download's address and its signature, fetched before the installer.
  QUrl m_downloadUrl;
  QByteArray m_signature;
  QByteArray m_publicKey;
  // The downloaded installer, opened once after the commit; what is checked and what is started.
  FdHolder m_packageFd = makeFdHolder(-1);
  // Raised whenever a download ends or restarts, so a late signature check is dropped.
  quint64 m_downloadGeneration = 0;
  bool m_verifying = false;

  Limits m_limits;
  std::function<bool()> m_isApplicationActive;
  QByteArray m_signingKey;
};
