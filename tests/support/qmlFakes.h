#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

// Stand-ins for the back-end objects that the QML reaches through root-context properties. Each
// fake keeps the real object's names; a test sets its properties from QML (change signals fire
// as on the real object), emits its signals by calling them, and reads back the calls the views
// made. Grow a fake by adding the members a view needs, in the real object's shape.

// Records every invokable called on a fake, with its arguments, in call order.
class QmlFakeObject : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList calls READ calls NOTIFY callsChanged)

 public:
  explicit QmlFakeObject(QObject* parent = nullptr);

  // Each entry is a map {"method": name, "arguments": list}.
  QVariantList calls() const { return m_calls; }
  Q_INVOKABLE int callCount(const QString& method) const;
  // The arguments of the latest call of `method`, or an empty list when it was never called.
  Q_INVOKABLE QVariantList lastArguments(const QString& method) const;
  Q_INVOKABLE void clearCalls();
  // What the invokable `method` returns from now on (each fake has its own default).
  Q_INVOKABLE void setResult(const QString& method, const QVariant& value);

 signals:
  void callsChanged();
  void called(const QString& method, const QVariantList& arguments);

 protected:
  QVariant record(const QString& method, const QVariantList& arguments = {},
                  const QVariant& defaultResult = {});

 private:
  QVariantList m_calls;
  QVariantMap m_results;
};

// `auth`: superseded by QmlFakeAuth (qmlFakeAuth.h), which the harness publishes.
class FakeAuth : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoggedIn MEMBER m_isLoggedIn NOTIFY isLoggedInChanged)
  Q_PROPERTY(bool isInitializing MEMBER m_isInitializing NOTIFY isInitializingChanged)
  Q_PROPERTY(bool isLoading MEMBER m_isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(QString userEmail MEMBER m_userEmail NOTIFY userEmailChanged)
  Q_PROPERTY(QString userId MEMBER m_userId NOTIFY userIdChanged)
  Q_PROPERTY(double userBalance MEMBER m_userBalance NOTIFY userBalanceChanged)
  Q_PROPERTY(double userGiftAmount MEMBER m_userGiftAmount NOTIFY userGiftAmountChanged)
  Q_PROPERTY(QString userReferCode MEMBER m_userReferCode NOTIFY userReferCodeChanged)
  Q_PROPERTY(int registrationState MEMBER m_registrationState NOTIFY registrationStateChanged)
  Q_PROPERTY(int passwordResetState MEMBER m_passwordResetState NOTIFY passwordResetStateChanged)
  Q_PROPERTY(bool phoneRegistrationEnabled MEMBER m_phoneRegistrationEnabled NOTIFY
                 phoneRegistrationEnabledChanged)
  Q_PROPERTY(int sessionGeneration MEMBER m_sessionGeneration NOTIFY sessionGenerationChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  Q_INVOKABLE void initializeSession() { record(QStringLiteral("initializeSession")); }
  Q_INVOKABLE void logout() { record(QStringLiteral("logout")); }
  Q_INVOKABLE bool login(const QString& email, const QString& password) {
    return record(QStringLiteral("login"), {email, password}, false).toBool();
  }
  Q_INVOKABLE bool loginWithPhonePassword(const QString& phone, const QString& password) {
    return record(QStringLiteral("loginWithPhonePassword"), {phone, password}, false).toBool();
  }
  Q_INVOKABLE void resetRegistrationState() { record(QStringLiteral("resetRegistrationState")); }
  Q_INVOKABLE void resetPasswordResetState() {
    record(QStringLiteral("resetPasswordResetState"));
  }

 signals:
  void isLoggedInChanged();
  void isInitializingChanged();
  void isLoadingChanged();
  void userEmailChanged();
  void userIdChanged();
  void userBalanceChanged();
  void userGiftAmountChanged();
  void userReferCodeChanged();
  void registrationStateChanged();
  void passwordResetStateChanged();
  void phoneRegistrationEnabledChanged();
  void sessionGenerationChanged();
  void loginSucceeded();
  void sessionRestored();
  void sessionExpired();
  void loginFailed(const QString& error);
  void registrationSucceeded();
  void verificationCodeFailed(const QString& error);
  void codeVerificationFailed(const QString& error);
  void registrationFailed(const QString& error);
  void passwordResetCodeFailed(const QString& error);
  void passwordResetCodeVerificationFailed(const QString& error);
  void passwordResetFailed(const QString& error);

 private:
  bool m_isLoggedIn = false;
  bool m_isInitializing = false;
  bool m_isLoading = false;
  QString m_userEmail;
  QString m_userId;
  double m_userBalance = 0;
  double m_userGiftAmount = 0;
  QString m_userReferCode;
  int m_registrationState = 0;
  int m_passwordResetState = 0;
  bool m_phoneRegistrationEnabled = false;
  int m_sessionGeneration = 0;
};

// `appConfig`
class FakeAppConfig : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(bool checkUpdatesOnStartup MEMBER m_checkUpdatesOnStartup NOTIFY
                 checkUpdatesOnStartupChanged)
  Q_PROPERTY(bool proxyModeSupported MEMBER m_proxyModeSupported NOTIFY proxyModeSupportedChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

 signals:
  void checkUpdatesOnStartupChanged();
  void proxyModeSupportedChanged();

 private:
  bool m_checkUpdatesOnStartup = true;
  bool m_proxyModeSupported = true;
};

// `service`
class FakeService : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(bool isConnected MEMBER m_isConnected NOTIFY isConnectedChanged)
  Q_PROPERTY(bool isConnecting MEMBER m_isConnecting NOTIFY connectionTransitionChanged)
  Q_PROPERTY(bool isDisconnecting MEMBER m_isDisconnecting NOTIFY connectionTransitionChanged)
  Q_PROPERTY(bool connectionTransitionActive MEMBER m_connectionTransitionActive NOTIFY
                 connectionTransitionChanged)
  Q_PROPERTY(bool connectionCleanupRequired MEMBER m_connectionCleanupRequired NOTIFY
                 connectionCleanupRequiredChanged)
  Q_PROPERTY(QString connectedSubscription MEMBER m_connectedSubscription NOTIFY
                 connectedSubscriptionChanged)
  Q_PROPERTY(QString connectedSubscriptionIdString MEMBER m_connectedSubscriptionIdString NOTIFY
                 connectedSubscriptionChanged)
  Q_PROPERTY(bool isExiting MEMBER m_isExiting NOTIFY applicationExitStateChanged)
  Q_PROPERTY(bool isUploadingLogs MEMBER m_isUploadingLogs NOTIFY isUploadingLogsChanged)
  Q_PROPERTY(int localProxyPort MEMBER m_localProxyPort NOTIFY localProxyPortChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  Q_INVOKABLE void forceDisconnect(const QString& source) {
    record(QStringLiteral("forceDisconnect"), {source});
  }
  Q_INVOKABLE void recordConnectionFailurePopup(const QString& source, const QString& reasonCode) {
    record(QStringLiteral("recordConnectionFailurePopup"), {source, reasonCode});
  }
  Q_INVOKABLE void uploadLogs() { record(QStringLiteral("uploadLogs")); }

 signals:
  void isConnectedChanged();
  void connectionTransitionChanged();
  void connectionCleanupRequiredChanged();
  void connectedSubscriptionChanged();
  void applicationExitStateChanged();
  void applicationExitBlocked();
  void isUploadingLogsChanged();
  void localProxyPortChanged();
  void connectionFailed(const QString& error);
  void logUploadSucceeded();
  void logUploadFailed(const QString& reason, int retryAfterSeconds);

 private:
  bool m_isConnected = false;
  bool m_isConnecting = false;
  bool m_isDisconnecting = false;
  bool m_connectionTransitionActive = false;
  bool m_connectionCleanupRequired = false;
  QString m_connectedSubscription;
  QString m_connectedSubscriptionIdString;
  bool m_isExiting = false;
  bool m_isUploadingLogs = false;
  int m_localProxyPort = 1080;
};

// `subscription`: published but not used by the QML.
class FakeSubscriptionHandler : public QmlFakeObject {
  Q_OBJECT

 public:
  using QmlFakeObject::QmlFakeObject;
};

// `subscribeHandler`
class FakeSubscribeHandler : public QmlFakeObject {
  Q_OBJECT
  // Test input: the published list that getSubscription() and subscriptionCount read.
  Q_PROPERTY(QVariantList subscriptions READ subscriptions WRITE setSubscriptions NOTIFY
                 subscriptionsChanged)
  Q_PROPERTY(int subscriptionCount READ subscriptionCount NOTIFY subscriptionsChanged)
  Q_PROPERTY(bool hasFetchedNodes MEMBER m_hasFetchedNodes NOTIFY subscriptionsChanged)
  Q_PROPERTY(bool isLoading MEMBER m_isLoading NOTIFY isLoadingChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  QVariantList subscriptions() const { return m_subscriptions; }
  void setSubscriptions(const QVariantList& list) {
    m_subscriptions = list;
    emit subscriptionsChanged();
  }
  int subscriptionCount() const { return int(m_subscriptions.size()); }

  Q_INVOKABLE QVariantMap getSubscription(int index) const {
    return index >= 0 && index < m_subscriptions.size() ? m_subscriptions.at(index).toMap()
                                                        : QVariantMap();
  }
  Q_INVOKABLE bool fetchNodes() { return record(QStringLiteral("fetchNodes"), {}, true).toBool(); }
  Q_INVOKABLE bool refreshNodesInBackground() {
    return record(QStringLiteral("refreshNodesInBackground"), {}, true).toBool();
  }
  Q_INVOKABLE QString connectionUsabilityIssueForSubscriptionIdString(
      const QString& subscriptionUrl, const QString& subscriptionId) {
    return record(QStringLiteral("connectionUsabilityIssueForSubscriptionIdString"),
                  {subscriptionUrl, subscriptionId}, QString())
        .toString();
  }

 signals:
  void subscriptionsChanged();
  void isLoadingChanged();
  void fetchFailed(const QString& error);
  void connectionValidationRefreshFailed(const QString& error);
  void connectionValidationSnapshotUpdated();
  void nodesFetched();

 private:
  QVariantList m_subscriptions;
  bool m_hasFetchedNodes = false;
  bool m_isLoading = false;
};

// `store`
class FakeStore : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(bool hasPurchaseEligibility MEMBER m_hasPurchaseEligibility NOTIFY
                 purchaseEligibilityChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

 signals:
  void purchaseEligibilityChanged();
  void operationFailed(const QString& error);
  void orderStatusFailed(const QString& orderNumber, const QString& error);

 private:
  bool m_hasPurchaseEligibility = false;
};

// `announcement`
class FakeAnnouncement : public QmlFakeObject {
  Q_OBJECT
  // Test input: the pop-up announcements that getPopupAnnouncement() reads.
  Q_PROPERTY(QVariantList popupAnnouncements READ popupAnnouncements WRITE setPopupAnnouncements
                 NOTIFY popupAnnouncementsChanged)
  Q_PROPERTY(int popupAnnouncementCount READ popupAnnouncementCount NOTIFY
                 popupAnnouncementsChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  QVariantList popupAnnouncements() const { return m_popups; }
  void setPopupAnnouncements(const QVariantList& list) {
    m_popups = list;
    emit popupAnnouncementsChanged();
  }
  int popupAnnouncementCount() const { return int(m_popups.size()); }
  Q_INVOKABLE QVariantMap getPopupAnnouncement(int index) const {
    return index >= 0 && index < m_popups.size() ? m_popups.at(index).toMap() : QVariantMap();
  }

 signals:
  void popupAnnouncementsChanged();
  void operationFailed(const QString& error);

 private:
  QVariantList m_popups;
};

// `versionChecker`
class FakeVersionChecker : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(bool isChecking MEMBER m_isChecking NOTIFY isCheckingChanged)
  Q_PROPERTY(bool checked MEMBER m_checked NOTIFY checkedChanged)
  Q_PROPERTY(bool updateRequired MEMBER m_updateRequired NOTIFY updateRequiredChanged)
  Q_PROPERTY(bool canUseApp MEMBER m_canUseApp NOTIFY canUseAppChanged)
  Q_PROPERTY(bool updateAvailable MEMBER m_updateAvailable NOTIFY latestVersionChanged)
  Q_PROPERTY(QString latestVersion MEMBER m_latestVersion NOTIFY latestVersionChanged)
  Q_PROPERTY(QString downloadUrl MEMBER m_downloadUrl NOTIFY latestVersionChanged)
  Q_PROPERTY(QString updateUrl MEMBER m_updateUrl NOTIFY updateUrlChanged)
  Q_PROPERTY(QString currentVersion MEMBER m_currentVersion CONSTANT)
  Q_PROPERTY(QString minimumVersion MEMBER m_minimumVersion NOTIFY minimumVersionChanged)
  Q_PROPERTY(QString errorMessage MEMBER m_errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(int checkCooldownRemaining MEMBER m_checkCooldownRemaining NOTIFY
                 checkCooldownChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  Q_INVOKABLE void checkMinimumSupportedVersion() {
    record(QStringLiteral("checkMinimumSupportedVersion"));
  }
  Q_INVOKABLE void checkForUpdates() { record(QStringLiteral("checkForUpdates")); }
  // Records only: the real one quits the application.
  Q_INVOKABLE void exitApplication() { record(QStringLiteral("exitApplication")); }

 signals:
  void isCheckingChanged();
  void checkedChanged();
  void updateRequiredChanged();
  void canUseAppChanged();
  void latestVersionChanged();
  void updateUrlChanged();
  void minimumVersionChanged();
  void errorMessageChanged();
  void checkCooldownChanged();
  void checkFinished(bool manual);

 private:
  bool m_isChecking = false;
  bool m_checked = false;
  bool m_updateRequired = false;
  bool m_canUseApp = false;
  bool m_updateAvailable = false;
  QString m_latestVersion;
  QString m_downloadUrl;
  QString m_updateUrl;
  QString m_currentVersion = QStringLiteral("1.6.2");
  QString m_minimumVersion;
  QString m_errorMessage;
  int m_checkCooldownRemaining = 0;
};

// `subscriptionPresentation`
class FakeSubscriptionPresentation : public QmlFakeObject {
  Q_OBJECT

 public:
  using QmlFakeObject::QmlFakeObject;

  Q_INVOKABLE void ensureLoaded() { record(QStringLiteral("ensureLoaded")); }
};

// `appUpdater`
class FakeAppUpdater : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(QString state MEMBER m_state NOTIFY stateChanged)
  Q_PROPERTY(QString errorKey MEMBER m_errorKey NOTIFY stateChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

 signals:
  void stateChanged();
  void operationFailed(const QString& errorKey);

 private:
  QString m_state = QStringLiteral("idle");
  QString m_errorKey;
};

// `qrCode`
class FakeQrCode : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(QString text MEMBER m_text NOTIFY textChanged)
  Q_PROPERTY(QString imageDataUrl MEMBER m_imageDataUrl NOTIFY imageDataUrlChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  Q_INVOKABLE void saveQrCode() { record(QStringLiteral("saveQrCode")); }

 signals:
  void textChanged();
  void imageDataUrlChanged();
  void qrCodeSaved(const QString& location);
  void operationFailed(const QString& error);

 private:
  QString m_text;
  QString m_imageDataUrl;
};

// `trayHandler`
class FakeTrayHandler : public QmlFakeObject {
  Q_OBJECT
  // Constant on the real object; settable here so a test can run with and without a tray.
  Q_PROPERTY(bool available MEMBER m_available NOTIFY availableChanged)
  Q_PROPERTY(QString closeBehavior MEMBER m_closeBehavior NOTIFY closeBehaviorChanged)
  Q_PROPERTY(bool exitRequested MEMBER m_exitRequested NOTIFY exitRequestedChanged)
  // The map of the latest setMenuTranslations() call.
  Q_PROPERTY(QVariantMap menuTranslations READ menuTranslations NOTIFY menuTranslationsChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  QVariantMap menuTranslations() const { return m_menuTranslations; }

  Q_INVOKABLE void setMenuTranslations(const QVariantMap& texts) {
    record(QStringLiteral("setMenuTranslations"), {texts});
    m_menuTranslations = texts;
    emit menuTranslationsChanged();
  }
  Q_INVOKABLE void setCloseBehavior(const QString& value) {
    record(QStringLiteral("setCloseBehavior"), {value});
  }
  Q_INVOKABLE void minimizeToTray() { record(QStringLiteral("minimizeToTray")); }
  Q_INVOKABLE void requestShowWindow() { record(QStringLiteral("requestShowWindow")); }
  // Records only: the real one quits the application.
  Q_INVOKABLE void exitApplication() { record(QStringLiteral("exitApplication")); }

 signals:
  void availableChanged();
  void closeBehaviorChanged();
  void exitRequestedChanged();
  void menuTranslationsChanged();
  void showWindowRequested();

 private:
  bool m_available = true;
  QString m_closeBehavior = QStringLiteral("ask");
  bool m_exitRequested = false;
  QVariantMap m_menuTranslations;
};
