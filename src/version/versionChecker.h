#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

struct NetworkResult;

// The version document and its minimum-version gate: whether this build may be used at all,
// whether a newer release can be offered, and the product website (`updateUrl`). One
// process-wide object without a parent; nothing is kept between runs. A failed or inconclusive
// check never blocks the application.
class VersionChecker : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)
  Q_PROPERTY(bool checked READ checked NOTIFY checkedChanged)
  Q_PROPERTY(bool updateRequired READ updateRequired NOTIFY updateRequiredChanged)
  Q_PROPERTY(bool canUseApp READ canUseApp NOTIFY canUseAppChanged)
  Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
  Q_PROPERTY(QString minimumVersion READ minimumVersion NOTIFY minimumVersionChanged)
  Q_PROPERTY(QString updateUrl READ updateUrl NOTIFY updateUrlChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY latestVersionChanged)
  Q_PROPERTY(QString downloadUrl READ downloadUrl NOTIFY latestVersionChanged)
  Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY latestVersionChanged)
  Q_PROPERTY(bool latestCheckSucceeded READ latestCheckSucceeded NOTIFY latestVersionChanged)
  Q_PROPERTY(
      bool metadataFetchSucceeded READ metadataFetchSucceeded NOTIFY metadataFetchSucceededChanged)
  Q_PROPERTY(int checkCooldownRemaining READ checkCooldownRemaining NOTIFY checkCooldownChanged)

 public:
  // Every completed check starts a pause of this length for checkForUpdates().
  static constexpr qint64 kCooldownMs = 30000;
  static constexpr int kCooldownTickMs = 1000;
  static constexpr int kRequestTimeoutMs = 15000;

  static VersionChecker* instance();

  bool isChecking() const { return m_isChecking; }
  bool checked() const { return m_checked; }
  bool updateRequired() const { return m_updateRequired; }
  bool canUseApp() const { return m_checked && !m_updateRequired; }
  QString currentVersion() const;
  QString minimumVersion() const { return m_minimumVersion; }
  QString updateUrl() const { return m_updateUrl; }
  QString errorMessage() const { return m_errorMessage; }
  QString latestVersion() const { return m_latestVersion; }
  QString downloadUrl() const { return m_downloadUrl; }
  bool updateAvailable() const { return m_updateAvailable; }
  bool latestCheckSucceeded() const { return m_latestCheckSucceeded; }
  bool metadataFetchSucceeded() const { return m_metadataFetchSucceeded; }
  int checkCooldownRemaining() const;

  // Applies a received version document (a JSON object) and completes the check.
  void applyVersionResponse(const QJsonObject& document);
  // Completes the check as inconclusive: the application stays usable.
  void finishWithError(const QString& text);

  // The numeric part of a version text ("1.6.2-rc1+7" -> 1, 6, 2); nothing when the text does
  // not follow the version grammar or a number does not fit a signed 32-bit integer.
  static std::optional<QList<int>> parseVersion(const QString& text);
  // -1, 0 or 1; 0 when either text is not a version ("1.6" equals "1.6.0").
  static int compareVersions(const QString& a, const QString& b);
  // A valid absolute address with a host and no user information; http or https, or with
  // `requireHttps` https only and without a fragment.
  static bool isAcceptableUrl(const QString& text, bool requireHttps);

  // Test hooks: a fresh process-wide object (the previous one is deleted), and the pause's clock
  // (milliseconds of a monotonic clock) with the ticker's interval.
  static void resetInstanceForTesting();
  void setCooldownClockForTesting(std::function<qint64()> nowMs, int tickIntervalMs);

 public slots:
  void checkMinimumSupportedVersion();
  void checkForUpdates();
  void exitApplication();

 signals:
  void isCheckingChanged();
  void checkedChanged();
  void updateRequiredChanged();
  void canUseAppChanged();
  void minimumVersionChanged();
  void updateUrlChanged();
  void errorMessageChanged();
  void latestVersionChanged();
  void metadataFetchSucceededChanged();
  void checkCooldownChanged();
  void checkFinished(bool manual);

 protected:
  // A receiver of checkCooldownChanged during the pause starts the countdown's ticker.
  void connectNotify(const QMetaMethod& signal) override;

 private:
  VersionChecker();

  void startCheck(bool manual);
  void onCheckFinished(const NetworkResult& result);
  void setLatestRelease(const QString& latest, const QString& address, bool valid);
  void completeCheck(bool succeeded);
  void onCooldownTick();
  qint64 cooldownElapsedMs() const;

  // Each change emits its own signal, then canUseAppChanged when canUseApp flipped.
  void setGateFlag(bool& field, bool value, void (VersionChecker::*changed)());
  void setText(QString& field, const QString& value, void (VersionChecker::*changed)());
  void setMetadataFetchSucceeded(bool value);

  bool m_isChecking = false;
  bool m_checked = false;
  bool m_updateRequired = false;
  QString m_minimumVersion;
  QString m_updateUrl;
  QString m_errorMessage;
  QString m_latestVersion;
  QString m_downloadUrl;
  bool m_updateAvailable = false;
  bool m_latestCheckSucceeded = false;
  bool m_metadataFetchSucceeded = false;
  bool m_currentCheckManual = false;
  // The pause's clock: when the last check completed (-1: never).
  qint64 m_cooldownStartMs = -1;
  QTimer* m_cooldownTicker = nullptr;
  std::function<qint64()> m_nowMs;
};
