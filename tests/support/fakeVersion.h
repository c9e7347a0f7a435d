#pragma once

#include <QString>

#include "qmlFakes.h"

// `versionChecker`: every member of the real face is a settable property here (its change
// signal fires as on the real object); the slots only record their calls.
class FakeVersionChecker : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(bool isChecking MEMBER m_isChecking NOTIFY isCheckingChanged)
  Q_PROPERTY(bool checked MEMBER m_checked NOTIFY checkedChanged)
  Q_PROPERTY(bool updateRequired MEMBER m_updateRequired NOTIFY updateRequiredChanged)
  // Derived on the real object; set directly here, in the order the real one announces it.
  Q_PROPERTY(bool canUseApp MEMBER m_canUseApp NOTIFY canUseAppChanged)
  Q_PROPERTY(QString currentVersion MEMBER m_currentVersion CONSTANT)
  Q_PROPERTY(QString minimumVersion MEMBER m_minimumVersion NOTIFY minimumVersionChanged)
  Q_PROPERTY(QString updateUrl MEMBER m_updateUrl NOTIFY updateUrlChanged)
  Q_PROPERTY(QString errorMessage MEMBER m_errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString latestVersion MEMBER m_latestVersion NOTIFY latestVersionChanged)
  Q_PROPERTY(QString downloadUrl MEMBER m_downloadUrl NOTIFY latestVersionChanged)
  Q_PROPERTY(bool updateAvailable MEMBER m_updateAvailable NOTIFY latestVersionChanged)
  Q_PROPERTY(bool latestCheckSucceeded MEMBER m_latestCheckSucceeded NOTIFY latestVersionChanged)
  Q_PROPERTY(bool metadataFetchSucceeded MEMBER m_metadataFetchSucceeded NOTIFY
                 metadataFetchSucceededChanged)
  Q_PROPERTY(int checkCooldownRemaining MEMBER m_checkCooldownRemaining NOTIFY checkCooldownChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  Q_INVOKABLE void checkMinimumSupportedVersion() {
    record(QStringLiteral("checkMinimumSupportedVersion"));
  }
  Q_INVOKABLE void checkForUpdates() { record(QStringLiteral("checkForUpdates")); }
  // Records only: the real one quits the application.
  Q_INVOKABLE void exitApplication() { record(QStringLiteral("exitApplication")); }
  // Back to the state of a process that has not checked yet.
  Q_INVOKABLE void resetFake();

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
  bool m_isChecking = false;
  bool m_checked = false;
  bool m_updateRequired = false;
  bool m_canUseApp = false;
  QString m_currentVersion = QStringLiteral("1.6.2");
  QString m_minimumVersion;
  QString m_updateUrl;
  QString m_errorMessage;
  QString m_latestVersion;
  QString m_downloadUrl;
  bool m_updateAvailable = false;
  bool m_latestCheckSucceeded = false;
  bool m_metadataFetchSucceeded = false;
  int m_checkCooldownRemaining = 0;
};

// `appUpdater`: state, progress and error key are settable; the operations only record their
// calls (a test plays the updater's answer by setting the properties or emitting
// operationFailed).
class FakeAppUpdater : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(QString state MEMBER m_state NOTIFY stateChanged)
  Q_PROPERTY(double progress MEMBER m_progress NOTIFY progressChanged)
  Q_PROPERTY(QString errorKey MEMBER m_errorKey NOTIFY stateChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  Q_INVOKABLE void downloadUpdate() { record(QStringLiteral("downloadUpdate")); }
  Q_INVOKABLE void cancelDownload() { record(QStringLiteral("cancelDownload")); }
  Q_INVOKABLE void installUpdate() { record(QStringLiteral("installUpdate")); }
  Q_INVOKABLE void resetFake();

 signals:
  void stateChanged();
  void progressChanged();
  void operationFailed(const QString& errorKey);

 private:
  QString m_state = QStringLiteral("idle");
  double m_progress = -1.0;
  QString m_errorKey;
};
