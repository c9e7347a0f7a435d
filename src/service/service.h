#pragma once

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <array>

#include "config/coreDocument.h"
#include "service/coreStarter.h"

class QEventLoop;

class QEvent;

// The connection service: the whole connection state of the process, its QML face, and the
// operations that connect, disconnect and select routes. The entry creates exactly one, with the
// application as parent, and publishes it as "service".
class service : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
  Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY connectionTransitionChanged)
  Q_PROPERTY(bool isDisconnecting READ isDisconnecting NOTIFY connectionTransitionChanged)
  Q_PROPERTY(bool connectionTransitionActive READ connectionTransitionActive NOTIFY
                 connectionTransitionChanged)
  Q_PROPERTY(bool connectionCleanupRequired READ connectionCleanupRequired NOTIFY
                 connectionCleanupRequiredChanged)
  Q_PROPERTY(bool isExiting READ isExiting NOTIFY applicationExitStateChanged)
  Q_PROPERTY(QStringList proxyTags READ getProxyTags NOTIFY proxyTagsChanged)
  Q_PROPERTY(
      QString selectedSubscription READ getSelectedSubscription NOTIFY selectedSubscriptionChanged)
  Q_PROPERTY(QString connectedSubscription READ getConnectedSubscription NOTIFY
                 connectedSubscriptionChanged)
  Q_PROPERTY(qlonglong connectedSubscriptionId READ getConnectedSubscriptionId NOTIFY
                 connectedSubscriptionChanged)
  Q_PROPERTY(QString connectedSubscriptionIdString READ connectedSubscriptionIdString NOTIFY
                 connectedSubscriptionChanged)
  Q_PROPERTY(QString selectedProxy READ getSelectedProxy NOTIFY selectedProxyChanged)
  Q_PROPERTY(bool autoRoute READ getAutoRoute NOTIFY autoRouteChanged)
  Q_PROPERTY(bool tunEnabled READ tunEnabled WRITE setTunEnabled NOTIFY tunEnabledChanged)
  Q_PROPERTY(bool hasPrivileges READ hasPrivileges NOTIFY hasPrivilegesChanged)
  Q_PROPERTY(bool canRequestPrivileges READ canRequestPrivileges)
  Q_PROPERTY(QString elevationExplanation READ elevationExplanation)
  Q_PROPERTY(bool usesNativeVpnApi READ usesNativeVpnApi)
  Q_PROPERTY(bool requiresPasswordInput READ requiresPasswordInput)
  Q_PROPERTY(bool isUploadingLogs READ isUploadingLogs NOTIFY isUploadingLogsChanged)
  Q_PROPERTY(int localProxyPort READ getLocalProxyPort NOTIFY localProxyPortChanged)
  // Why the last privilege request failed, as a text key ("" when it did not fail for a known
  // reason): "tunnel_installation_untrusted" when the program is not installed so that only root
  // can change it.
  Q_PROPERTY(QString privilegeFailureReason READ privilegeFailureReason NOTIFY
                 privilegeFailureReasonChanged)

 public:
  // How much of the connection state a diagnostic record carries.
  enum class ConnectionDiagnosticDetail {
    Normal = 0,  // context fields only when an error is present
    Full = 1,    // context fields always
  };

  // Waits of the readiness loop and of the stop retries. The product uses the defaults; tests
  // shorten them through setTimingsForTesting.
  struct Timings {
    int readinessBudgetMs = 60000;
    std::array<int, 5> readinessRetryDelaysMs{600, 1400, 3000, 5000, 8000};
    std::array<int, 5> disconnectRetryDelaysMs{250, 750, 1500, 3000, 5000};
    int readinessPushCapMs = 5000;
  };
  static void setTimingsForTesting(const Timings& timings);
  static Timings defaultTimings() { return Timings{}; }

  explicit service(QObject* parent);
  ~service() override;

  bool isConnected() const { return connected; }
  bool isConnecting() const { return (connecting || elevationPending) && !disconnecting; }
  bool isDisconnecting() const { return disconnecting; }
  bool connectionTransitionActive() const {
    return connecting || disconnecting || elevationPending || exiting;
  }
  bool connectionCleanupRequired() const { return cleanupRequired; }
  bool isExiting() const { return exiting; }
  QStringList getProxyTags() const { return proxyTags; }
  QString getSelectedSubscription() const { return selectedSubscription; }
  QString getConnectedSubscription() const { return connectedSubscription; }
  qlonglong getConnectedSubscriptionId() const { return connectedSubscriptionId; }
  QString connectedSubscriptionIdString() const;
  QString getSelectedProxy() const { return selectedProxy; }
  bool getAutoRoute() const { return autoRoute; }
  bool tunEnabled() const { return m_tunEnabled; }
  bool hasPrivileges() const;
  bool canRequestPrivileges() const;
  QString privilegeFailureReason() const { return privilegeFailure; }
  QString elevationExplanation() const;
  bool usesNativeVpnApi() const { return false; }
  bool requiresPasswordInput() const { return true; }
  bool isUploadingLogs() const { return uploadingLogs; }
  int getLocalProxyPort() const { return localProxyPort; }

  // Written only by the application updater while it installs an update.
  bool isUpdateInstalling() const { return updateInstalling; }
  void setUpdateInstalling(bool installing) { updateInstalling = installing; }

  void setTunEnabled(bool value);
  QString activeSubscription() const;
  QString connectionGuardReason() const;
  void resetPreparedRoute();
  void resetSubscriptionSnapshot();
  bool removeLegacyConfigurationFiles();

  bool selectSubscriptionImpl(const QString& url, const QString& tag, bool asAuto);
  bool prepareCurrentConfig(const QString& route);
  static bool isTierEligibleRoute(const QString& tag);
  bool pushProxySelection(const QString& tag, bool startupVerification, int timeoutMs);
  // The common part of a manual and an automatic route choice: prepare or push the route, check
  // the connection did not move meanwhile, then publish it. False when refused or stale.
  bool applyRouteSelection(const QString& operation, const QString& tag, bool asAuto);

  bool eventFilter(QObject* watched, QEvent* event) override;

  void logConnectionEvent(const QString& event, QJsonObject fields,
                          ConnectionDiagnosticDetail detail) const;
  void logConnectionAttemptStart(const QString& source);
  void logConnectionAttemptFinish(const QString& outcome, const QString& reason);
  bool logOperationRejected(const QString& operation, const QString& reasonCode,
                            QJsonObject& fields);
  bool logOperationRejected(const QString& operation, const QString& reasonCode);

  // Read-only views of internal state, for diagnostics and tests.
  quint64 connectionGeneration() const { return generation; }
  quint64 currentDisconnectGeneration() const { return disconnectGeneration; }
  QString controllerAddress() const { return controller; }
  QString controllerBearerSecret() const { return controllerSecret; }
  QJsonObject currentConfigDocument() const { return currentConfig.toObject(); }
  QString configuredDefaultRoute() const { return configuredDefault; }
  bool isRoutePrepared() const { return routePrepared; }
  bool isCoreStartIssued() const { return coreStartIssued; }
  bool isCoreStartRunning() const { return coreStartRunning; }
  QJsonObject lastSelectorRecord() const { return lastSelectorResult; }

 public slots:
  void ToggleConnection();
  void forceDisconnect(const QString& source);
  void forceDisconnect();
  void LoadSubscription(const QString& subUrl);
  bool selectProxy(const QString& tag);
  bool selectProxyAuto(const QString& tag);
  bool selectSubscription(const QString& name);
  bool selectSubscriptionRoute(const QString& name, const QString& tag, bool asAuto);
  bool requestPrivileges();
  bool requestPrivilegesWithPassword(const QString& password);
  void preparePendingConnection(const QString& subUrl, const QString& tag, bool asAuto);
  void preparePendingConnection(const QString& subUrl, const QString& tag);
  void preparePendingConnection(const QString& subUrl);
  void clearPendingConnection();
  bool resumePendingConnection();
  void moveApplicationToBackground();
  void uploadLogs();
  void recordConnectionFailurePopup(const QString& source, const QString& reasonCode);
  // Before the password is asked for: the reason key why tunnel mode cannot be granted to this
  // installation ("tunnel_installation_untrusted"), also set as privilegeFailureReason; "" when
  // it can (or the capability is held already).
  QString checkTunnelInstallation();

 signals:
  void isUploadingLogsChanged();
  void logUploadSucceeded();
  void logUploadFailed(const QString& reason, int retryAfterSeconds);
  void isConnectedChanged();
  void connectionTransitionChanged();
  void connectionCleanupRequiredChanged();
  void applicationExitStateChanged();
  void applicationExitBlocked();
  void proxyTagsChanged();
  void selectedSubscriptionChanged();
  void connectedSubscriptionChanged();
  void selectedProxyChanged();
  void autoRouteChanged();
  void tunEnabledChanged();
  void hasPrivilegesChanged();
  void localProxyPortChanged();
  void pendingConnectionResumeStarted(const QString& subscriptionUrl);
  void connectionFailed(const QString& error);
  void privilegeFailureReasonChanged();

 private:
  struct ReadinessLoop;
  friend struct ReadinessLoop;

  void toggleConnectionDesktop();
  bool beginConnectionAttempt(qint64 subscriptionId);
  void applyConnectedState();
  void chooseDefaultOutboundAfterConnect(quint64 attemptGeneration);
  void completeConnectionStartup(const QString& route, bool autoFlag, quint64 attemptGeneration,
                                 bool legacyStatus);
  void finishCoreStart(quint64 attemptGeneration, const CoreStartOutcome& outcome);
  void failActiveConnection(const QString& reason);
  void attemptNativeStop(quint64 disconnectGen, int retry);
  void scheduleDisconnectRetry(quint64 disconnectGen, int retry, const QString& reason);
  void finishFailedDisconnect(quint64 disconnectGen, const QString& reason);
  void applyDisconnectedState();
  void endDeferredTransition();
  void endTransitionUnlessSelectorPending();
  void onSignInChanged();
  void handleConnectionValidationSnapshotUpdated();
  void recordConnectionFailure(const QString& error);
  bool isIdleForExit() const;
  bool privilegeRequestBlocked() const;
  void setPrivilegeFailureReason(const QString& reason);
  bool refuseUntrustedInstallation(const QString& prefix);
  void scheduleApplicationExitCompletion();
  void completeApplicationExit();
  void requestResultJson(const QString& outcome, quint64 startGeneration,
                         const QElapsedTimer& clock, QJsonObject& request);
  void raiseRouteRecoveryDeadline();

  bool connected = false;
  bool updateInstalling = false;
  QString privilegeFailure;
  bool m_tunEnabled = false;
  bool autoRoute = false;
  bool uploadingLogs = false;
  CoreDocument currentConfig;
  QString selectedSubscription;
  QString connectedSubscription;
  qint64 connectedSubscriptionId = 0;
  QString preparedSubscription;
  qint64 preparedSubscriptionId = 0;
  QString preparedOutbound;
  bool preparedAuto = false;
  quint64 generation = 0;
  quint64 connectedStateGeneration = 0;
  quint64 disconnectGeneration = 0;
  bool routePrepared = false;
  bool connecting = false;
  bool disconnecting = false;
  bool disconnectRetryScheduled = false;
  bool cleanupRequired = false;
  bool coreStartIssued = false;
  bool coreStopConfirmed = false;
  // The core's start runs on its own thread; a stop asked for meanwhile waits for it to return.
  bool coreStartRunning = false;
  bool stopAwaitsStart = false;
  int awaitingStopRetry = 0;
  bool selectorPending = false;
  // The wait of the route push in flight: a disconnect ends it, since the core it talks to is
  // being stopped.
  QPointer<QEventLoop> routePushWait;
  bool transitionEndDeferred = false;
  bool elevationPending = false;
  bool exiting = false;
  bool exitQuitApproved = false;
  bool exitCompletionScheduled = false;
  QElapsedTimer startupTimer;
  QJsonObject startupRecord;
  QJsonObject lastSelectorResult;
  QStringList nativeLogPaths;
  bool startupActive = false;
  // The selected subscription's node outbounds in the document's form, and their secrets: the
  // objects when there are any, else the text of their array as the decoder wrote it.
  QJsonArray loadedOutbounds;
  QByteArray loadedOutboundsText;
  QStringList loadedSecrets;
  QStringList proxyTags;
  QString controller;
  QString controllerSecret;
  int localProxyPort = 1080;
  QString selectorTag;
  QString selectedProxy;
  QString configuredDefault;
  // Last: destroyed first, so a start still running returns while the service is whole.
  CoreStarter coreStarter;
};
