#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

class QEventLoop;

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
  // Blocking invokables (those the real object serves with a nested event loop): from now on
  // `method` spins a real nested QEventLoop for `ms` milliseconds before it returns; 0 (the
  // default) returns at once. blockingCallStarted is emitted from inside the loop, so a test's
  // handler runs while the call is still waiting, as the product's handlers would.
  Q_INVOKABLE void setBlockingMs(const QString& method, int ms);
  // Ends the innermost running blocking call now (its outcome is announced as at the timeout).
  Q_INVOKABLE void finishBlockingCall();
  Q_INVOKABLE int blockingCallDepth() const { return int(m_blockingCalls.size()); }

 signals:
  void callsChanged();
  void called(const QString& method, const QVariantList& arguments);
  void blockingCallStarted(const QString& method, const QVariantList& arguments);

 protected:
  QVariant record(const QString& method, const QVariantList& arguments = {},
                  const QVariant& defaultResult = {});
  // Waits as configured by setBlockingMs, then runs `finish` (still inside the nested loop, where
  // the outcome signals of the real call are emitted) before returning.
  void runBlocking(const QString& method, const QVariantList& arguments,
                   const std::function<void()>& finish = {});

 private:
  struct BlockingCall {
    QEventLoop* loop = nullptr;
    std::function<void()> finish;
    bool finished = false;
  };
  static void endBlockingCall(BlockingCall* call);

  QVariantList m_calls;
  QVariantMap m_results;
  QMap<QString, int> m_blockingMs;
  QList<BlockingCall*> m_blockingCalls;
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
  Q_PROPERTY(bool tunEnabled MEMBER m_tunEnabled NOTIFY tunEnabledChanged)
  // Test control: what the next takeKeptAsideSettingsFiles() returns (the take empties it).
  Q_PROPERTY(QStringList keptAsideSettingsFiles MEMBER m_keptAsideSettingsFiles)

 public:
  using QmlFakeObject::QmlFakeObject;

  Q_INVOKABLE QStringList takeKeptAsideSettingsFiles();

 signals:
  void checkUpdatesOnStartupChanged();
  void proxyModeSupportedChanged();
  void tunEnabledChanged();
  void settingsFilesKeptAside();

 private:
  bool m_checkUpdatesOnStartup = true;
  bool m_proxyModeSupported = true;
  bool m_tunEnabled = true;
  QStringList m_keptAsideSettingsFiles;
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
  // Every write is recorded as a call "setTunEnabled"; a write is refused (value kept) as the
  // real service refuses it: tunnel mode without privileges, a connection up or changing, clean-up
  // pending, or while rejectTunEnabledWrites is set.
  Q_PROPERTY(bool tunEnabled READ tunEnabled WRITE setTunEnabled NOTIFY tunEnabledChanged)
  Q_PROPERTY(bool hasPrivileges MEMBER m_hasPrivileges NOTIFY hasPrivilegesChanged)
  Q_PROPERTY(bool requiresPasswordInput MEMBER m_requiresPasswordInput NOTIFY
                 requiresPasswordInputChanged)
  Q_PROPERTY(QString selectedProxy MEMBER m_selectedProxy NOTIFY selectedProxyChanged)
  Q_PROPERTY(QStringList proxyTags MEMBER m_proxyTags NOTIFY proxyTagsChanged)
  Q_PROPERTY(bool autoRoute MEMBER m_autoRoute NOTIFY autoRouteChanged)
  Q_PROPERTY(QString privilegeFailureReason MEMBER m_privilegeFailureReason NOTIFY
                 privilegeFailureReasonChanged)

  // Test controls.
  // How long selectProxy()/selectProxyAuto() serve a nested event loop before they answer, as
  // the real push to the core's controller does (0: answer at once); the same as setBlockingMs
  // on both.
  Q_PROPERTY(int selectionDelayMs READ selectionDelayMs WRITE setSelectionDelayMs NOTIFY
                 testControlsChanged)
  Q_PROPERTY(bool rejectTunEnabledWrites MEMBER m_rejectTunEnabledWrites NOTIFY
                 testControlsChanged)
  // When not empty, requestPrivilegesWithPassword succeeds exactly for this password (otherwise
  // its result is the one set with setResult, default false).
  Q_PROPERTY(QString acceptedPassword MEMBER m_acceptedPassword NOTIFY testControlsChanged)
  // What a successful privilege request leaves in hasPrivileges: true as when the capability
  // already held, false as when the program restarts itself.
  Q_PROPERTY(bool privilegesAfterRequest MEMBER m_privilegesAfterRequest NOTIFY
                 testControlsChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  bool tunEnabled() const { return m_tunEnabled; }
  void setTunEnabled(bool value) {
    record(QStringLiteral("setTunEnabled"), {value});
    if (value == m_tunEnabled) return;
    if (m_rejectTunEnabledWrites || (value && !m_hasPrivileges) || m_isConnected ||
        m_isConnecting || m_isDisconnecting || m_connectionTransitionActive ||
        m_connectionCleanupRequired)
      return;
    m_tunEnabled = value;
    emit tunEnabledChanged();
  }

  Q_INVOKABLE void ToggleConnection() { record(QStringLiteral("ToggleConnection")); }
  Q_INVOKABLE bool selectSubscription(const QString& url) {
    return record(QStringLiteral("selectSubscription"), {url}, true).toBool();
  }
  Q_INVOKABLE bool selectSubscriptionRoute(const QString& url, const QString& tag, bool asAuto) {
    return record(QStringLiteral("selectSubscriptionRoute"), {url, tag, asAuto}, true).toBool();
  }
  int selectionDelayMs() const { return m_selectionDelayMs; }
  void setSelectionDelayMs(int ms) {
    m_selectionDelayMs = ms;
    setBlockingMs(QStringLiteral("selectProxy"), ms);
    setBlockingMs(QStringLiteral("selectProxyAuto"), ms);
    emit testControlsChanged();
  }

  // Blocking in the product (a nested loop while the route is pushed to the core). Both record
  // the call on entry and answer the result set with setResult() (default true); on true the tag
  // becomes `selectedProxy`.
  Q_INVOKABLE bool selectProxy(const QString& tag) {
    return finishSelection(QStringLiteral("selectProxy"), tag, false);
  }
  Q_INVOKABLE bool selectProxyAuto(const QString& tag) {
    return finishSelection(QStringLiteral("selectProxyAuto"), tag, true);
  }
  Q_INVOKABLE void preparePendingConnection(const QString& subUrl, const QString& tag,
                                            bool asAuto) {
    record(QStringLiteral("preparePendingConnection"), {subUrl, tag, asAuto});
  }
  Q_INVOKABLE void clearPendingConnection() { record(QStringLiteral("clearPendingConnection")); }
  Q_INVOKABLE bool requestPrivileges() {
    return record(QStringLiteral("requestPrivileges"), {}, false).toBool();
  }
  // Blocking in the product (the elevation tool, then the wait for the restarted program).
  Q_INVOKABLE bool requestPrivilegesWithPassword(const QString& password);
  // Answers privilegeFailureReason unless a result is set.
  Q_INVOKABLE QString checkTunnelInstallation() {
    return record(QStringLiteral("checkTunnelInstallation"), {}, m_privilegeFailureReason)
        .toString();
  }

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
  void tunEnabledChanged();
  void hasPrivilegesChanged();
  void requiresPasswordInputChanged();
  void selectedProxyChanged();
  void proxyTagsChanged();
  void autoRouteChanged();
  void privilegeFailureReasonChanged();
  void testControlsChanged();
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
  bool m_tunEnabled = false;
  bool m_hasPrivileges = false;
  bool m_requiresPasswordInput = true;
  QString m_selectedProxy;
  QStringList m_proxyTags;
  bool m_autoRoute = false;
  QString m_privilegeFailureReason;
  bool m_rejectTunEnabledWrites = false;
  QString m_acceptedPassword;
  bool m_privilegesAfterRequest = true;
  int m_selectionDelayMs = 0;

  bool finishSelection(const QString& method, const QString& tag, bool asAuto);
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
  Q_PROPERTY(bool listLoadFailed MEMBER m_listLoadFailed NOTIFY subscriptionsChanged)
  Q_PROPERTY(bool isLoading MEMBER m_isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(int rememberedSelectionRevision MEMBER m_rememberedSelectionRevision NOTIFY
                 rememberedSelectionChanged)

  // Test controls of claimFreeSubscription(): the outcome it announces ("claimed",
  // "unavailable" with claimRemainingSeconds, "failed" with claimError, or "none": the sign-in
  // changed meanwhile, no signal) at the end of its wait (setBlockingMs), still inside the call.
  Q_PROPERTY(QString claimOutcome MEMBER m_claimOutcome NOTIFY testControlsChanged)
  Q_PROPERTY(qlonglong claimRemainingSeconds MEMBER m_claimRemainingSeconds NOTIFY
                 testControlsChanged)
  Q_PROPERTY(QString claimError MEMBER m_claimError NOTIFY testControlsChanged)
  // Test control: a started fetchNodes() raises isLoading as the real one does (default off:
  // the plain fake only records the call).
  Q_PROPERTY(bool loadingOnFetch MEMBER m_loadingOnFetch NOTIFY testControlsChanged)
  // Test input: the route-group records of each subscription, keyed by its `url`, in the order
  // getNodes() hands them out.
  Q_PROPERTY(QVariantMap routeNodes MEMBER m_routeNodes NOTIFY routeNodesChanged)
  // Test input: the remembered selection of each subscription, keyed by its `url`: "[[auto]]" or
  // a route key (missing: nothing remembered).
  Q_PROPERTY(QVariantMap rememberedRoutes MEMBER m_rememberedRoutes NOTIFY
                 rememberedSelectionChanged)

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
  Q_INVOKABLE bool fetchNodes() {
    const bool started = record(QStringLiteral("fetchNodes"), {}, true).toBool();
    if (started && m_loadingOnFetch && !m_isLoading) {
      m_isLoading = true;
      emit isLoadingChanged();
    }
    return started;
  }
  Q_INVOKABLE bool refreshNodesInBackground() {
    return record(QStringLiteral("refreshNodesInBackground"), {}, true).toBool();
  }
  Q_INVOKABLE bool ensureNodesLoaded() {
    return record(QStringLiteral("ensureNodesLoaded"), {}, true).toBool();
  }
  // Looked up in the published list (by URL; the real one compares the URL's token).
  Q_INVOKABLE QString subscriptionIdStringForUrl(const QString& url) const;
  Q_INVOKABLE QString subscriptionUrlForIdString(const QString& idString) const;
  Q_INVOKABLE QString connectionUsabilityIssueForSubscription(const QString& subscriptionUrl) {
    return record(QStringLiteral("connectionUsabilityIssueForSubscription"), {subscriptionUrl},
                  QString())
        .toString();
  }
  Q_INVOKABLE bool hasAvailableRouteForSubscription(int index) {
    return record(QStringLiteral("hasAvailableRouteForSubscription"), {index}, true).toBool();
  }
  // Blocking in the product: waits for the panel in a nested event loop.
  Q_INVOKABLE bool claimFreeSubscription();
  Q_INVOKABLE QString connectionUsabilityIssueForSubscriptionIdString(
      const QString& subscriptionUrl, const QString& subscriptionId) {
    return record(QStringLiteral("connectionUsabilityIssueForSubscriptionIdString"),
                  {subscriptionUrl, subscriptionId}, QString())
        .toString();
  }

  // Stores a remembered selection as the service would, raising the revision.
  Q_INVOKABLE void setRememberedRoute(const QString& url, const QString& selection);
  // The record's `tier`.
  Q_INVOKABLE QString subscriptionTier(int index) const {
    return getSubscription(index).value(QStringLiteral("tier")).toString();
  }
  Q_INVOKABLE QVariantList getNodes(int index) const;
  // The records of getNodes() whose route key is the route key of one of `availableTags`.
  Q_INVOKABLE QVariantList getNodesForAvailableTags(int index,
                                                    const QStringList& availableTags) const;
  // Reads a node tag as the real handler does: cluster before the first "-", the rest without
  // its trailing number names the group.
  Q_INVOKABLE QVariantMap routeGroupForTag(const QString& tag) const;
  // A small name table (JP, US, SG, HK, DE, GB in English and Chinese); else the cluster text.
  Q_INVOKABLE QString clusterDisplayName(const QString& routeKey, const QString& language) const;
  // "qrc:/flags/<code>.png" for a two-letter cluster the resources have a flag for, else "".
  Q_INVOKABLE QString clusterFlagIconPath(const QString& routeKey) const;
  Q_INVOKABLE bool rememberedAutoForSubscription(const QString& url) const;
  // The remembered route key while getNodes() of the subscription still holds that route.
  Q_INVOKABLE QString rememberedClusterForSubscription(const QString& url) const;
  // The draws record their call; without a set result they answer deterministically: a tag made
  // from the route key (cluster, "VIP" or the group label, "01"), the first available tag of the
  // route, and "" for the automatic pool.
  Q_INVOKABLE QString randomTagForCluster(int index, const QString& routeKey);
  Q_INVOKABLE QString randomAvailableTagForCluster(int index, const QString& routeKey,
                                                   const QStringList& availableTags);
  Q_INVOKABLE QString randomTagForSubscription(int index) {
    return record(QStringLiteral("randomTagForSubscription"), {index}, QString()).toString();
  }
  Q_INVOKABLE QString randomAvailableTagForSubscription(int index,
                                                        const QStringList& availableTags) {
    return record(QStringLiteral("randomAvailableTagForSubscription"), {index, availableTags},
                  QString())
        .toString();
  }

 signals:
  void subscriptionsChanged();
  void isLoadingChanged();
  void fetchFailed(const QString& error);
  void connectionValidationRefreshFailed(const QString& error);
  void connectionValidationSnapshotUpdated();
  void nodesFetched();
  void rememberedSelectionChanged();
  void freeSubscriptionClaimed();
  void freeSubscriptionClaimUnavailable(qlonglong remainingSeconds);
  void freeSubscriptionClaimFailed(const QString& error);
  void testControlsChanged();
  void routeNodesChanged();

 private:
  QVariantList m_subscriptions;
  bool m_hasFetchedNodes = false;
  bool m_listLoadFailed = false;
  bool m_isLoading = false;
  int m_rememberedSelectionRevision = 0;
  QString m_claimOutcome = QStringLiteral("claimed");
  qlonglong m_claimRemainingSeconds = 0;
  QString m_claimError;
  bool m_loadingOnFetch = false;
  QVariantMap m_routeNodes;
  QVariantMap m_rememberedRoutes;
};

// `store`: FakeStore (fakeStore.h).

// `announcement`: FakeAnnouncement (fakeAnnouncement.h).

// `subscriptionPresentation`
class FakeSubscriptionPresentation : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(int revision MEMBER m_revision NOTIFY changed)
  // Test input: presentation maps of route groups keyed by group id ("res", "vip", ...); setting
  // it raises `revision`.
  Q_PROPERTY(QVariantMap groups READ groups WRITE setGroups NOTIFY changed)
  // Test input: the store's group presentation of each catalogue plan, keyed by the plan's id as
  // text or by its case-folded backend name (a map with `id`, `label`, `description`, `emoji`,
  // `color`, `order`); setting it raises `revision`.
  Q_PROPERTY(QVariantMap storeGroups READ storeGroups WRITE setStoreGroups NOTIFY changed)
  // Test input: shown plan names keyed by the case-folded backend name; raises `revision`.
  Q_PROPERTY(QVariantMap storePlanNames READ storePlanNames WRITE setStorePlanNames NOTIFY changed)

 public:
  using QmlFakeObject::QmlFakeObject;

  QVariantMap groups() const { return m_groups; }
  void setGroups(const QVariantMap& groups) {
    m_groups = groups;
    ++m_revision;
    emit changed();
  }

  QVariantMap storeGroups() const { return m_storeGroups; }
  void setStoreGroups(const QVariantMap& groups) {
    m_storeGroups = groups;
    ++m_revision;
    emit changed();
  }
  QVariantMap storePlanNames() const { return m_storePlanNames; }
  void setStorePlanNames(const QVariantMap& names) {
    m_storePlanNames = names;
    ++m_revision;
    emit changed();
  }

  Q_INVOKABLE void ensureLoaded() { record(QStringLiteral("ensureLoaded")); }
  // By the catalogue id first, then by the trimmed, case-folded name, as on the real object.
  Q_INVOKABLE QVariantMap storeGroup(const QString& backendName, const QString& catalogId,
                                     const QString& locale) const {
    Q_UNUSED(locale)
    const QVariant byId = m_storeGroups.value(catalogId.trimmed());
    return byId.isValid() ? byId.toMap()
                          : m_storeGroups.value(backendName.trimmed().toCaseFolded()).toMap();
  }
  Q_INVOKABLE QString storePlanName(const QString& backendName, const QString& locale) const {
    Q_UNUSED(locale)
    const QString name = m_storePlanNames.value(backendName.trimmed().toCaseFolded()).toString();
    return name.isEmpty() ? backendName : name;
  }
  // The id is trimmed and case-folded and a leading "group:" dropped, as on the real object.
  Q_INVOKABLE QVariantMap group(const QString& groupId, const QString& language) const;
  // No plan presentation in the tests: every lookup finds nothing.
  Q_INVOKABLE QVariantMap plan(const QString& name, const QVariant& catalogId,
                               const QString& tier, const QString& language) const {
    Q_UNUSED(name)
    Q_UNUSED(catalogId)
    Q_UNUSED(tier)
    Q_UNUSED(language)
    return {};
  }

 signals:
  void changed();

 private:
  QVariantMap m_groups;
  QVariantMap m_storeGroups;
  QVariantMap m_storePlanNames;
  int m_revision = 0;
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

// `urlOpener`: hands each address it is asked to open to `asked` (the harness records it) and
// answers as `outcome` says: "opened" (the default), "refused" (0 at once, as with no opener on
// the desktop), "failed" (started, then told from the event loop that it did not open, as an
// xdg-open that found no browser) or "held" (started; told when the test calls release()). An
// address that is not a web address is refused, as by the real one.
class FakeUrlOpener : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(QString outcome MEMBER m_outcome NOTIFY outcomeChanged)

 public:
  FakeUrlOpener(std::function<void(const QString&)> asked, QObject* parent)
      : QmlFakeObject(parent), m_asked(std::move(asked)) {}

  Q_INVOKABLE int open(const QString& address);
  // Tells the end of every held request, oldest first.
  Q_INVOKABLE void release(bool opened);

 signals:
  void outcomeChanged();
  void finished(int request, bool opened);

 private:
  std::function<void(const QString&)> m_asked;
  QString m_outcome = QStringLiteral("opened");
  int m_lastRequest = 0;
  QList<int> m_held;
};
