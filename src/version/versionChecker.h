#pragma once

#include <QObject>
#include <QString>

// The version document and its minimum-version gate. Until the version check is built, a check
// completes at once with no update required and no update offered, so the shell and the
// start-up hook proceed (a failed or inconclusive check leaves the application usable too).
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
  Q_PROPERTY(bool metadataFetchSucceeded READ metadataFetchSucceeded NOTIFY
                 metadataFetchSucceededChanged)
  Q_PROPERTY(int checkCooldownRemaining READ checkCooldownRemaining NOTIFY checkCooldownChanged)

 public:
  static VersionChecker* instance();

  bool isChecking() const { return false; }
  bool checked() const { return m_checked; }
  bool updateRequired() const { return false; }
  bool canUseApp() const { return m_checked; }
  QString currentVersion() const;
  QString minimumVersion() const { return {}; }
  QString updateUrl() const { return {}; }
  QString errorMessage() const { return {}; }
  QString latestVersion() const { return {}; }
  QString downloadUrl() const { return {}; }
  bool updateAvailable() const { return false; }
  bool latestCheckSucceeded() const { return false; }
  bool metadataFetchSucceeded() const { return false; }
  int checkCooldownRemaining() const { return 0; }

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

 private:
  VersionChecker();
  void completeCheck(bool manual);

  bool m_checked = false;
};
