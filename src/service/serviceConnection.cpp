// The connect and disconnect paths of the connection service.

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "app/appConfig.h"
#include "config/configBuilder.h"
#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "network/networkHandler.h"
#include "network/routeState.h"
#include "service/nativeBridge.h"
#include "service/service.h"
#include "service/serviceRouting.h"

namespace {

// Added to the current time in epoch milliseconds, so a route change at time t opens a window that
// lasts until t + 75 s.
constexpr qint64 kRouteRecoveryWindowMs = 75000;

// One function-local instance shared by the readiness loop and the stop retries. It is returned by
// reference, so a value written through setTimingsForTesting is seen at the next read.
service::Timings& activeTimings() {
  static service::Timings timings;
  return timings;
}

// Only ever moves the deadline later; the dispatcher alone clears an expired one.
void raiseRouteRecovery() {
  const qint64 target = QDateTime::currentMSecsSinceEpoch() + kRouteRecoveryWindowMs;
  qint64 current = routeRecoveryUntilMs.load();
  // A failed exchange reloads `current`, so the comparison runs again against the value another
  // thread just stored. The loop ends once the stored deadline is at or beyond the target, which
  // keeps a later deadline in place.
  while (current < target && !routeRecoveryUntilMs.compare_exchange_weak(current, target)) {
  }
}

// Every change of the tunnel flag ends the API requests in flight: their routes just changed.
void exchangeTunnelActive(bool value) {
  // exchange returns the previous value, so setting the flag to what it already holds aborts
  // nothing.
  if (tunnelActive.exchange(value) != value) {
    NetworkHandler::instance()->abortActiveRequests();
  }
}

}  // namespace

// A readiness loop already running keeps the deadline it was created with, but takes its push cap
// and retry delays from the new values on its next pass.
void service::setTimingsForTesting(const Timings& timings) { activeTimings() = timings; }

void service::raiseRouteRecoveryDeadline() { raiseRouteRecovery(); }

// One readiness loop per attempt, alive only while its next pass is scheduled.
struct service::ReadinessLoop {
  // Guarded because the service can be destroyed during the nested event loop of a route push,
  // while a pass is still on the stack.
  QPointer<service> owner;
  QString route;
  bool autoFlag = false;
  // Set once when the loop is created and shared by its passes, so retries spend one common budget
  // instead of getting a fresh one.
  QDeadlineTimer deadline;
  quint64 attemptGeneration = 0;
  // Weak, so the loop does not keep itself alive. The strong reference sits in the scheduled
  // timer's lambda, and the loop is freed when a pass returns without scheduling another.
  std::weak_ptr<ReadinessLoop> self;

  void operator()(int retry);
  // The core's readiness: true when running (or without status); `error` set on a failure.
  static bool nativeReady(QString& error, bool* legacy);
  // What the user reads when the deadline ran out, after the core's last reading: a core that
  // never ran is not said to have refused the route.
  static QString deadlineFailure(bool ready) {
    return ready ? QStringLiteral("VPN service did not accept the selected route")
                 : QStringLiteral("sing-box did not finish startup within one minute");
  }
};

// The return value and `error` are read together: true with an empty error means ready, false with
// an empty error means still starting, and a non-empty error fails the attempt in the callers
// whatever was returned. `legacy` may be null.
bool service::ReadinessLoop::nativeReady(QString& error, bool* legacy) {
  QString message;
  const int state = queryNativeLifecycleState(message);
  if (legacy) *legacy = state == NativeLifecycleState::kNoStatusExport;
  error.clear();
  switch (state) {
    case NativeLifecycleState::kRunning:
    case NativeLifecycleState::kNoStatusExport:
      // A running core that also carries a message returns true here, yet the callers test the
      // error first and fail the attempt.
      error = message;
      return true;
    case NativeLifecycleState::kStopped:
    case NativeLifecycleState::kStopping:
      // The core's own message is replaced by this fixed text, so a stop during startup fails the
      // attempt even when the core gave no message.
      error = QStringLiteral("sing-box stopped before VPN startup completed");
      return false;
    case NativeLifecycleState::kFailed:
      error = message;
      return false;
    default:
      // Starting; an unexpected message still fails the attempt.
      error = message;
      return false;
  }
}

// Makes one pass: check that the attempt is still current, read the core's state, push the route,
// then check both again before completing or scheduling the next pass. `retry` starts at 0 and
// picks the delay before the next pass.
void service::ReadinessLoop::operator()(int retry) {
  service* s = owner.data();
  if (!s) {
    return;
  }
  const QJsonObject abandon{
      {QStringLiteral("callbackGeneration"), QString::number(attemptGeneration)},
      {QStringLiteral("retry"), retry}};
  // forceDisconnect advances the generation, so a timer left from an ended attempt stops here. It
  // logs and returns without reporting a failure, because the attempt it belonged to is no longer
  // the one to fail.
  if (!s->connecting || s->disconnecting || s->generation != attemptGeneration ||
      !s->proxyTags.contains(route)) {
    QJsonObject fields = abandon;
    fields.insert(QStringLiteral("reason"), QStringLiteral("state_or_generation_changed"));
    s->logConnectionEvent(QStringLiteral("readiness_abandoned"), fields,
                          ConnectionDiagnosticDetail::Full);
    return;
  }
  QString error;
  bool ready = nativeReady(error, nullptr);
  if (!error.isEmpty()) {
    s->failActiveConnection(error);
    return;
  }
  qint64 remaining = deadline.remainingTime();
  if (remaining <= 0) {
    s->failActiveConnection(deadlineFailure(ready));
    return;
  }
  const Timings& timings = activeTimings();
  // The push may not outlast the budget. With the default cap of 5000 ms, 40000 ms remaining gives
  // a 5000 ms timeout and 3000 ms remaining gives 3000 ms.
  const int requestTimeout = static_cast<int>(qMin<qint64>(remaining, timings.readinessPushCapMs));
  s->logConnectionEvent(QStringLiteral("readiness_attempt"),
                        QJsonObject{{QStringLiteral("retry"), retry},
                                    {QStringLiteral("remainingMs"), remaining},
                                    {QStringLiteral("requestTimeoutMs"), requestTimeout},
                                    {QStringLiteral("nativeReady"), ready}},
                        ConnectionDiagnosticDetail::Normal);
  bool accepted = false;
  if (ready) {
    // While selectorPending is set, a disconnect that completes inside the push leaves the
    // transition open instead of ending it under the running call. The earlier value is restored,
    // not simply cleared, in case a push was already pending.
    const bool saved = s->selectorPending;
    s->selectorPending = true;
    accepted = s->pushProxySelection(route, true, requestTimeout);
    // The push ran a nested event loop; the service may be gone.
    if (!owner) {
      return;
    }
    s->selectorPending = saved;
  }
  // Must follow the restore of selectorPending, since it does nothing while that flag is set. It
  // ends a transition whose disconnect finished during the push.
  s->endDeferredTransition();
  // The state is checked a second time because slots and timers could run during the push,
  // including a cancel that moved the generation on.
  if (!s->connecting || s->disconnecting || s->generation != attemptGeneration) {
    QJsonObject fields = abandon;
    fields.insert(QStringLiteral("reason"),
                  QStringLiteral("state_changed_during_selector_request"));
    s->logConnectionEvent(QStringLiteral("readiness_abandoned"), fields,
                          ConnectionDiagnosticDetail::Full);
    return;
  }
  bool legacy = false;
  // The push can take seconds, so the core is asked again: it may have stopped or failed since the
  // first reading, and an accepted route alone does not prove it still runs.
  const bool readyAfter = nativeReady(error, &legacy);
  if (!error.isEmpty()) {
    s->failActiveConnection(error);
    return;
  }
  remaining = deadline.remainingTime();
  if (readyAfter && accepted && remaining > 0) {
    s->completeConnectionStartup(route, autoFlag, attemptGeneration, legacy);
    return;
  }
  if (remaining <= 0) {
    if (readyAfter)
      Logger() << "[Service][Connected]: Failed to apply default outbound after startup:" << route;
    s->failActiveConnection(deadlineFailure(readyAfter));
    return;
  }
  // Retry 0 waits 600 ms by default, retry 3 waits 5000 ms, and retry 4 and later stay at 8000 ms.
  // The wait is cut to the remaining time, so with 2000 ms left the next pass comes at about the
  // deadline and reports the failure.
  const int delay = static_cast<int>(
      qMin<qint64>(timings.readinessRetryDelaysMs[static_cast<size_t>(qMin(retry, 4))], remaining));
  std::shared_ptr<ReadinessLoop> strong = self.lock();
  if (!strong) {
    return;
  }
  // The captured pointer keeps the loop alive until the timer fires. With the service as context,
  // the timer is dropped if the service is destroyed first.
  QTimer::singleShot(delay, s, [strong, retry] { (*strong)(retry + 1); });
}

// ---- Connect ---------------------------------------------------------------------------------

void service::ToggleConnection() {
  logConnectionEvent(QStringLiteral("toggle_requested"), {}, ConnectionDiagnosticDetail::Normal);
  // The request is dropped without connectionFailed in these states.
  if (exiting || updateInstalling || elevationPending) {
    return;
  }
  // The guard reason below applies to starting only; stopping a connection or retrying a cleanup
  // must stay possible whatever it says.
  if (connected || connecting || disconnecting || cleanupRequired) {
    toggleConnectionDesktop();
    return;
  }
  const QString reason = connectionGuardReason();
  if (!reason.isEmpty()) {
    resetPreparedRoute();
    emit connectionFailed(reason);
    return;
  }
  toggleConnectionDesktop();
}

// Picks the action from the current state: ignore while disconnecting, stop or clean up when
// something is active, otherwise start. A start only gets as far as handing the document to
// coreStarter; the result arrives later in finishCoreStart.
void service::toggleConnectionDesktop() {
  const QString prefix = QStringLiteral("[Service][ToggleConnection][Desktop]: ");
  if (disconnecting) {
    return;
  }
  if (cleanupRequired) {
    forceDisconnect(QStringLiteral("cleanup_retry"));
    return;
  }
  if (connecting || connected) {
    forceDisconnect(QStringLiteral("toggle_stop"));
    return;
  }
  // Cache files that cannot be removed block the new start. Nothing has been changed yet, so
  // reporting the failure is enough and no disconnect is needed.
  if (!removeSingBoxCacheFiles()) {
    Logger() << prefix << "Previous sing-box cleanup is still in progress";
    emit connectionFailed(QStringLiteral("VPN cleanup is still in progress"));
    return;
  }
  // Passing 0 leaves the subscription id to be taken from the prepared route or looked up from the
  // URL.
  if (!beginConnectionAttempt(0)) {
    Logger() << prefix << "Failed to prepare connection attempt";
    emit connectionFailed(QStringLiteral("Failed to prepare VPN route"));
    return;
  }
  logConnectionAttemptStart(QStringLiteral("desktop_start"));
  // Read after beginConnectionAttempt, which may advance the generation. The signal below can run
  // slots that cancel the attempt, and comparing with `g` afterwards reveals that.
  const quint64 g = generation;
  if (!(connecting && !disconnecting)) {
    connecting = true;
    disconnecting = false;
    emit connectionTransitionChanged();
    if (!connecting || disconnecting) {
      return;
    }
  }
  if (!routePrepared || generation != g) {
    return;
  }
  // Asked again because the signal may have changed the conditions checked in ToggleConnection. By
  // now the attempt is active, so a refusal has to unwind it through failActiveConnection.
  const QString reason = connectionGuardReason();
  if (!reason.isEmpty()) {
    failActiveConnection(reason);
    return;
  }
  // Copied so that the member can be emptied before the start. A later attempt does not depend on
  // the member, since beginConnectionAttempt succeeds only through prepareCurrentConfig.
  const CoreDocument document = currentConfig;
  // The running core's node secrets stay masked until the next start, even when a refresh
  // meanwhile drops or changes its subscription.
  currentConfig.maskNodeSecrets(QStringLiteral("running core"));
  currentConfig = CoreDocument();

  const DesktopNativeApi& api = desktopNativeApi();
  if (!api.loadError.isEmpty()) {
    failActiveConnection(api.loadError);
    return;
  }
  // The stop entry is required before starting too, because a core started without it could not be
  // stopped again.
  if (!api.startConfig || !api.stop) {
    failActiveConnection(QStringLiteral("Native start/stop exports are unavailable"));
    return;
  }
  // Set before the start is handed over, so that a disconnect from here on goes through the native
  // stop. The stop confirmation is cleared with it because it described the previous run.
  coreStartIssued = true;
  coreStopConfirmed = false;
  logConnectionEvent(QStringLiteral("native_start_call"), {}, ConnectionDiagnosticDetail::Normal);
  // Off this thread: the core may parse a large document for seconds. The window shows the
  // connecting state meanwhile; a cancel or exit waits for the call to return (finishCoreStart).
  const quint64 attempt = generation;
  coreStartRunning = coreStarter.start(
      document, CoreStarter::startFunction(api.startConfig), this,
      [this, attempt](const CoreStartOutcome& outcome) { finishCoreStart(attempt, outcome); });
  if (!coreStartRunning) {
    failActiveConnection(QStringLiteral("A previous sing-box start is still running"));
  }
}

// Takes the result of the start and either drives the attempt forward, fails it, or stops a core
// whose attempt ended meanwhile.
void service::finishCoreStart(quint64 attemptGeneration, const CoreStartOutcome& outcome) {
  const QString prefix = QStringLiteral("[Service][ToggleConnection][Desktop]: ");
  // Must be cleared before the stop below, since attemptNativeStop keeps waiting while it is set.
  coreStartRunning = false;
  logConnectionEvent(QStringLiteral("native_start_returned"),
                     QJsonObject{{QStringLiteral("durationMs"), outcome.durationMs},
                                 {QStringLiteral("error"), outcome.answer},
                                 {QStringLiteral("returnKind"), outcome.returnKind}},
                     ConnectionDiagnosticDetail::Normal);
  if (generation != attemptGeneration || !connecting || disconnecting) {
    // Cancelled, signed out or exiting while the core started: whatever it answered, it is
    // stopped now and never shown as connected.
    Logger() << prefix << "Start returned after the attempt ended; stopping the core";
    // A disconnect already tried to stop the core and was parked, so it resumes with the retry
    // number it had. Without a parked stop, a disconnect is begun here unless one is already under
    // way.
    if (stopAwaitsStart) {
      stopAwaitsStart = false;
      attemptNativeStop(disconnectGeneration, awaitingStopRetry);
    } else if (!disconnecting) {
      forceDisconnect(QStringLiteral("start_superseded"));
    }
    return;
  }
  // An empty answer means the start succeeded; other text is the error shown to the user.
  if (!outcome.answer.isEmpty()) {
    Logger() << prefix << "Start reported an error:" << outcome.answer;
    failActiveConnection(outcome.answer);
    return;
  }
  applyConnectedState();
}

// Builds the configuration from the prepared route if it still matches the current selection,
// otherwise from the selected route, which then becomes the prepared one. Returns false when
// neither can be used.
bool service::beginConnectionAttempt(qint64 subscriptionId) {
  if (!removeLegacyConfigurationFiles()) {
    return logOperationRejected(QStringLiteral("prepare_config"),
                                QStringLiteral("legacy_config_cleanup_failed"));
  }
  if (exiting || updateInstalling) {
    return false;
  }
  // LAN sharing opens the mixed proxy on every IPv4 interface. The controller address below stays
  // on loopback in both cases.
  const QString listenAddress =
      AppConfig::instance()->lanProxy() ? QStringLiteral("0.0.0.0") : QStringLiteral("127.0.0.1");
  // Both ports are stored before prepareCurrentConfig is called on either path below.
  localProxyPort = chooseListenPort(listenAddress, 1080, "mixed proxy");
  controller = QStringLiteral("127.0.0.1:") +
               QString::number(chooseListenPort(QStringLiteral("127.0.0.1"), 24601, "Clash API"));
  emit localProxyPortChanged();

  if (routePrepared && selectedSubscription == preparedSubscription) {
    // The prepared route is reused only if it is still listed, is the default of the built
    // configuration and was chosen in the same auto mode. Automatic choices must also be tier
    // eligible. This path keeps the generation and the prepared fields as they are.
    if (!preparedOutbound.isEmpty() && proxyTags.contains(preparedOutbound) &&
        configuredDefault == preparedOutbound && preparedAuto == autoRoute &&
        (!preparedAuto || isTierEligibleRoute(preparedOutbound))) {
      return prepareCurrentConfig(preparedOutbound);
    }
    // The id is saved before the reset, so falling back to the selected route does not lose the
    // known subscription.
    if (subscriptionId <= 0) {
      subscriptionId = preparedSubscriptionId;
    }
    resetPreparedRoute();
  }
  // An empty route list fails here as well, which is the case after a disconnect until the tags
  // are filled again.
  if (selectedProxy.isEmpty() || !proxyTags.contains(selectedProxy) ||
      (autoRoute && !isTierEligibleRoute(selectedProxy))) {
    Logger() << "[Service][ConnectionAttempt]: No prepared outbound route";
    logConnectionEvent(
        QStringLiteral("startup_preparation_failed"),
        QJsonObject{{QStringLiteral("reason"), QStringLiteral("no_prepared_outbound")},
                    {QStringLiteral("auto"), autoRoute},
                    {QStringLiteral("routeCount"), proxyTags.size()}},
        ConnectionDiagnosticDetail::Full);
    return false;
  }
  if (!prepareCurrentConfig(selectedProxy)) {
    Logger() << "[Service][ConnectionAttempt]: Failed to prepare selector default:"
             << selectedProxy;
    logConnectionEvent(
        QStringLiteral("startup_preparation_failed"),
        QJsonObject{{QStringLiteral("reason"), QStringLiteral("config_build_failed")}},
        ConnectionDiagnosticDetail::Full);
    return false;
  }
  // Advanced only once the configuration is built, so a failed preparation leaves the generation
  // unchanged. The prepared fields set next are what applyConnectedState and
  // completeConnectionStartup rely on.
  ++generation;
  preparedSubscription = selectedSubscription;
  preparedSubscriptionId = subscriptionId > 0
                               ? subscriptionId
                               : ServiceRouting::subscriptionIdForUrl(selectedSubscription);
  preparedOutbound = selectedProxy;
  routePrepared = true;
  preparedAuto = autoRoute;
  return true;
}

// Runs when the core has started, but does not mark the service connected. It switches requests to
// the tunnel and starts the readiness loop; `connected` is set in completeConnectionStartup once
// the route is accepted.
void service::applyConnectedState() {
  if (!(connecting && !disconnecting && routePrepared && coreStartIssued)) {
    Logger() << "[Service][Connected]: Ignoring unexpected connected state";
    if (disconnecting) {
      return;
    }
    // Marks an attempt as active so that forceDisconnect does not return early for an idle service
    // and the cleanup really runs.
    if (!connecting) {
      connecting = true;
      disconnecting = false;
      emit connectionTransitionChanged();
    }
    failActiveConnection(QStringLiteral("VPN service started without a valid connection attempt"));
    return;
  }
  // Lets a generation through once, so a repeated call cannot start a second readiness loop for
  // the same attempt.
  if (generation == connectedStateGeneration) {
    return;
  }
  connectedStateGeneration = generation;
  exchangeTunnelActive(true);
  NetworkHandler::instance()->resetConnections();
  raiseRouteRecovery();

  if (proxyTags.isEmpty()) {
    Logger() << "[Service][Connected]: proxy list is empty.";
    failActiveConnection(QStringLiteral("VPN service started without available routes"));
    return;
  }
  const QString route = preparedOutbound;
  const bool autoFlag = preparedAuto;
  // The route must still be listed and equal the default the configuration was built with;
  // otherwise the loop would push a route the core was not set up for.
  if (!routePrepared || route.isEmpty() || !proxyTags.contains(route) ||
      route != configuredDefault || (autoFlag && !isTierEligibleRoute(route))) {
    failActiveConnection(QStringLiteral("VPN service started without available routes"));
    return;
  }
  chooseDefaultOutboundAfterConnect(generation);
}

// Creates the attempt's loop and runs pass 0 directly within this call, so the attempt may already
// be completed or failed when it returns.
void service::chooseDefaultOutboundAfterConnect(quint64 attemptGeneration) {
  const Timings& timings = activeTimings();
  auto loop = std::make_shared<ReadinessLoop>();
  loop->owner = this;
  loop->route = preparedOutbound;
  loop->autoFlag = preparedAuto;
  loop->deadline = QDeadlineTimer(timings.readinessBudgetMs);
  loop->attemptGeneration = attemptGeneration;
  // Must be set before the first pass, which locks it to schedule the next one.
  loop->self = loop;
  logConnectionEvent(QStringLiteral("readiness_begin"),
                     QJsonObject{{QStringLiteral("budgetMs"), timings.readinessBudgetMs}},
                     ConnectionDiagnosticDetail::Normal);
  (*loop)(0);
}

void service::completeConnectionStartup(const QString& route, bool autoFlag,
                                        quint64 attemptGeneration, bool legacyStatus) {
  // Published before the checks, because slots of this signal may cancel the attempt; the
  // generation test that follows catches that.
  if (selectedProxy != route) {
    selectedProxy = route;
    emit selectedProxyChanged();
  }
  if (generation != attemptGeneration || !connecting || disconnecting || !routePrepared) {
    return;
  }
  logConnectionAttemptFinish(QStringLiteral("connected"),
                             legacyStatus
                                 ? QStringLiteral("selector_ready_legacy_native_status_unavailable")
                                 : QStringLiteral("native_and_selector_ready"));
  // Compared and copied before resetPreparedRoute, which drops the prepared route these values
  // come from.
  const bool changed = connectedSubscription != preparedSubscription ||
                       connectedSubscriptionId != preparedSubscriptionId;
  connectedSubscription = preparedSubscription;
  connectedSubscriptionId = preparedSubscriptionId;
  resetPreparedRoute();
  const bool wasConnected = connected;
  const bool wasTransition = connecting || disconnecting;
  const bool oldAuto = autoRoute;
  // The fields are assigned before the first of the signals below, so a slot that reads several
  // properties sees one consistent connected state.
  connected = true;
  connecting = false;
  disconnecting = false;
  autoRoute = autoFlag;
  if (changed) emit connectedSubscriptionChanged();
  if (!wasConnected) emit isConnectedChanged();
  if (autoFlag != oldAuto) emit autoRouteChanged();
  if (wasTransition) emit connectionTransitionChanged();
  // A slot of the signals above may have started a disconnect, in which case the success lines are
  // not logged.
  if (connected && !disconnecting) {
    Logger() << "[Service][Connected]: default outbound:" << selectedProxy
             << " auto:" << (autoRoute ? "true" : "false");
    Logger() << "[Service][Connected]: Connected";
  }
}

// Records the failure before disconnecting, because forceDisconnect reports a finish of its own as
// "cancelled". connectionFailed comes last, when the teardown has begun or is already complete.
void service::failActiveConnection(const QString& reason) {
  const QString message = reason.isEmpty() ? QStringLiteral("VPN service failed") : reason;
  logConnectionAttemptFinish(QStringLiteral("failed"), message);
  logConnectionEvent(QStringLiteral("active_failure"),
                     QJsonObject{{QStringLiteral("reason"), message}},
                     ConnectionDiagnosticDetail::Full);
  Logger() << "[Service][Failure]: generation=" << QString::number(generation)
           << " connected=" << (connected ? 1 : 0)
           << " coreStartIssued=" << (coreStartIssued ? 1 : 0) << " reason=" << message;
  forceDisconnect(QStringLiteral("failure_cleanup:") + message);
  emit connectionFailed(message);
}

// ---- Disconnect ------------------------------------------------------------------------------

void service::forceDisconnect() { forceDisconnect(QStringLiteral("unspecified")); }

void service::forceDisconnect(const QString& source) {
  logConnectionEvent(QStringLiteral("disconnect_requested"),
                     QJsonObject{{QStringLiteral("source"), source}},
                     ConnectionDiagnosticDetail::Normal);
  if (disconnecting) {
    return;
  }
  // A route that is merely prepared counts as something to undo, even when no core was started.
  if (!connected && !connecting && !routePrepared && !cleanupRequired && !coreStartIssued) {
    return;
  }
  logConnectionAttemptFinish(QStringLiteral("cancelled"), source);
  // Makes readiness passes and start results of the old attempt stale. The separate disconnect
  // counter does the same for stop retries of an earlier disconnect.
  ++generation;
  ++disconnectGeneration;
  disconnectRetryScheduled = false;
  connecting = false;
  disconnecting = true;
  // A route push still waiting on the core would hold the disconnect (and an exit) until its
  // deadline; the core is going, so its answer no longer matters.
  if (routePushWait) routePushWait->quit();
  emit connectionTransitionChanged();
  NetworkHandler::instance()->resetConnections();
  raiseRouteRecovery();
  // With no core involved there is nothing to wait for and the state is reset at once.
  if (coreStartIssued || connected || cleanupRequired) {
    attemptNativeStop(disconnectGeneration, 0);
  } else {
    applyDisconnectedState();
  }
}

// Makes one try at the teardown: stop the core, confirm that it stopped, then remove the cache
// files. A step that fails schedules the next try, and the disconnected state is applied only
// after the last step succeeds.
void service::attemptNativeStop(quint64 disconnectGen, int retry) {
  if (!disconnecting || disconnectGeneration != disconnectGen) {
    return;
  }
  disconnectRetryScheduled = false;
  logConnectionEvent(QStringLiteral("stop_attempt"), QJsonObject{{QStringLiteral("retry"), retry}},
                     ConnectionDiagnosticDetail::Normal);
  if (!coreStartIssued && !connected) {
    applyDisconnectedState();
    return;
  }
  // Once confirmed, the stop is not repeated: a retry caused by cache files in use goes straight
  // to the file removal.
  if (!coreStopConfirmed) {
    if (coreStartRunning) {
      // The core's entries are not re-entrant: the stop follows when the start returns.
      if (!stopAwaitsStart) {
        logConnectionEvent(QStringLiteral("stop_waiting_for_start"),
                           QJsonObject{{QStringLiteral("retry"), retry}},
                           ConnectionDiagnosticDetail::Normal);
      }
      stopAwaitsStart = true;
      // finishCoreStart passes this number back, so waiting for the start does not use up a retry.
      awaitingStopRetry = retry;
      return;
    }
    const DesktopNativeApi& api = desktopNativeApi();
    if (!api.loadError.isEmpty()) {
      scheduleDisconnectRetry(disconnectGen, retry + 1, api.loadError);
      return;
    }
    if (!api.stop) {
      scheduleDisconnectRetry(disconnectGen, retry + 1,
                              QStringLiteral("Native stop export is unavailable"));
      return;
    }
    QElapsedTimer timer;
    timer.start();
    const QString answer =
        takeNativeString(api.stop(), QStringLiteral("sing-box stop returned a null result"));
    logConnectionEvent(QStringLiteral("native_stop_returned"),
                       QJsonObject{{QStringLiteral("durationMs"), timer.elapsed()},
                                   {QStringLiteral("error"), answer}},
                       ConnectionDiagnosticDetail::Normal);
    if (!answer.isEmpty()) {
      scheduleDisconnectRetry(disconnectGen, retry + 1, answer);
      return;
    }
    QString message;
    const int state = queryNativeLifecycleState(message);
    // An empty answer from the stop call is not enough when the core can report its state: it must
    // also read as stopped. Without a status export the answer is accepted as the confirmation.
    if (state == NativeLifecycleState::kStopped || state == NativeLifecycleState::kNoStatusExport) {
      coreStopConfirmed = true;
    } else {
      scheduleDisconnectRetry(disconnectGen, retry + 1,
                              message.isEmpty()
                                  ? QStringLiteral("sing-box native teardown is still pending")
                                  : message);
      return;
    }
  }
  if (!removeSingBoxCacheFiles()) {
    scheduleDisconnectRetry(disconnectGen, retry + 1,
                            QStringLiteral("sing-box cache files are still in use"));
    return;
  }
  applyDisconnectedState();
}

void service::scheduleDisconnectRetry(quint64 disconnectGen, int retry, const QString& reason) {
  if (!disconnecting || disconnectGeneration != disconnectGen) {
    return;
  }
  // One timer at a time, so repeated failures cannot run two retry chains side by side.
  if (disconnectRetryScheduled) {
    return;
  }
  // Retries are numbered from 1, so the first try is followed by up to five more. By default they
  // wait 250, 750, 1500, 3000 and 5000 ms, 10.5 s in total, and a request for retry 6 gives up.
  if (retry > 5) {
    finishFailedDisconnect(disconnectGen, reason);
    return;
  }
  disconnectRetryScheduled = true;
  const int delay =
      activeTimings().disconnectRetryDelaysMs[static_cast<size_t>(qMax(retry - 1, 0))];
  if (!reason.isEmpty()) {
    Logger() << "[Service][Disconnect]: Stop attempt failed; retrying in" << delay
             << "ms:" << reason;
  }
  QTimer::singleShot(delay, this, [this, disconnectGen, retry] {
    if (disconnecting && disconnectGeneration == disconnectGen) {
      disconnectRetryScheduled = false;
      attemptNativeStop(disconnectGen, retry);
    }
  });
}

// Gives up without claiming a disconnect. coreStartIssued and coreStopConfirmed are kept, so the
// next toggle sees cleanupRequired and resumes the teardown from where it stands.
void service::finishFailedDisconnect(quint64, const QString& reason) {
  logConnectionEvent(QStringLiteral("cleanup_unconfirmed"),
                     QJsonObject{{QStringLiteral("reason"), reason}},
                     ConnectionDiagnosticDetail::Full);
  if (!cleanupRequired) {
    cleanupRequired = true;
    emit connectionCleanupRequiredChanged();
  }
  // The core is known to be stopped and only the files remain, so the connection can be shown as
  // ended although cleanup is still required.
  if (coreStopConfirmed) {
    exchangeTunnelActive(false);
    NetworkHandler::instance()->resetConnections();
    raiseRouteRecovery();
    if (connected) {
      connected = false;
      emit isConnectedChanged();
    }
  } else if (coreStartIssued) {
    // The core may still run: keep treating routes as tunnelled.
    exchangeTunnelActive(true);
  }
  Logger() << "[Service][Disconnect]: Cleanup remains unconfirmed after retries:"
           << (reason.isEmpty() ? QStringLiteral("no native stop acknowledgement") : reason);
  endTransitionUnlessSelectorPending();
  if (exiting) {
    logConnectionEvent(QStringLiteral("application_exit_blocked"),
                       QJsonObject{{QStringLiteral("reason"), reason}},
                       ConnectionDiagnosticDetail::Full);
    // The exit is called off because the teardown is unconfirmed. connectionTransitionActive
    // includes `exiting`, which is why the transition signal is sent as well.
    exiting = false;
    emit applicationExitStateChanged();
    emit connectionTransitionChanged();
    emit applicationExitBlocked();
  }
  emit connectionFailed(QStringLiteral("Failed to stop VPN"));
}

// Resets the service to idle after the teardown, or directly when no core was started. Route tags,
// loaded nodes and their secrets are dropped too, so a new attempt needs them loaded again.
void service::applyDisconnectedState() {
  logConnectionAttemptFinish(QStringLiteral("disconnected"),
                             QStringLiteral("native_disconnected_state"));
  logConnectionEvent(QStringLiteral("disconnected_state_applying"), {},
                     ConnectionDiagnosticDetail::Normal);
  ++generation;
  ++disconnectGeneration;
  disconnectRetryScheduled = false;
  // The disconnecting flag must be set for the end of the transition to be announced, both at once
  // and through endDeferredTransition.
  if (connecting || !disconnecting) {
    connecting = false;
    disconnecting = true;
    emit connectionTransitionChanged();
  }
  coreStartIssued = false;
  coreStopConfirmed = false;
  stopAwaitsStart = false;
  if (cleanupRequired) {
    cleanupRequired = false;
    emit connectionCleanupRequiredChanged();
  }
  exchangeTunnelActive(false);
  NetworkHandler::instance()->resetConnections();
  raiseRouteRecovery();
  loadedOutbounds = QJsonArray();
  loadedOutboundsText.clear();
  loadedSecrets.clear();
  configuredDefault.clear();
  if (connected) {
    connected = false;
    emit isConnectedChanged();
  }
  resetPreparedRoute();
  if (!connectedSubscription.isEmpty() || connectedSubscriptionId != 0) {
    connectedSubscription.clear();
    connectedSubscriptionId = 0;
    emit connectedSubscriptionChanged();
  }
  proxyTags.clear();
  emit proxyTagsChanged();
  if (!selectedProxy.isEmpty()) {
    selectedProxy.clear();
    emit selectedProxyChanged();
  }
  if (autoRoute) {
    autoRoute = false;
    emit autoRouteChanged();
  }
  // The result is not checked here; toggleConnectionDesktop tries the removal again before the
  // next start and refuses if it fails.
  removeSingBoxCacheFiles();
  NetworkHandler::instance()->resetConnections();
  // Raised again after the signals above, so the recovery window counts from the end of the
  // teardown.
  raiseRouteRecovery();
  Logger() << "[Service][Disconnected]: Disconnected";
  endTransitionUnlessSelectorPending();
}

// A route push still running ends the transition itself when it returns.
void service::endTransitionUnlessSelectorPending() {
  // While the end is deferred `disconnecting` stays true, so toggles are ignored and no new
  // attempt can begin under the unfinished push.
  transitionEndDeferred = selectorPending;
  if (!selectorPending && (connecting || disconnecting)) {
    connecting = false;
    disconnecting = false;
    emit connectionTransitionChanged();
  }
}

// Counterpart of the deferral above, called after a push has restored selectorPending. It does
// nothing if no end was deferred or if an outer push is still pending.
void service::endDeferredTransition() {
  if (transitionEndDeferred && !selectorPending) {
    transitionEndDeferred = false;
    if (disconnecting) {
      connecting = false;
      disconnecting = false;
      emit connectionTransitionChanged();
    }
  }
}
