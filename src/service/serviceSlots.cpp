// Service slots outside the connect and disconnect path: privileges, the automatic route choice,
// the log upload and the record of failure messages shown to the user.

#include "logger/logUpload.h"
#include "logger/logger.h"
#include "platform/privilege_linux.h"
#include "service/service.h"
#include "service/serviceRouting.h"

// Both request slots below test this before anything else, so a blocked request returns false and
// leaves an earlier failure reason as it was. An established connection blocks the request just as
// one in transition does.
bool service::privilegeRequestBlocked() const {
  return exiting || updateInstalling || elevationPending || connected || connecting ||
         disconnecting || cleanupRequired || selectorPending;
}

void service::setPrivilegeFailureReason(const QString& reason) {
  // The signal goes out on a real change only, and the field is set first, so a slot that reads
  // the reason back sees the new value.
  if (privilegeFailure == reason) return;
  privilegeFailure = reason;
  emit privilegeFailureReasonChanged();
}

// Sets the failure reason either way, so a request after a refused one starts clean.
bool service::refuseUntrustedInstallation(const QString& prefix) {
  // An empty text means the installation is accepted. The result is true for a refusal, so callers
  // stop on true; the detailed text goes to the log and the property gets only the fixed reason
  // code.
  const QString refusal = Privilege::installationRefusal(Privilege::programFile());
  if (refusal.isEmpty()) {
    setPrivilegeFailureReason(QString());
    return false;
  }
  Logger() << prefix << "Tunnel mode needs a program only root can change: " << refusal;
  setPrivilegeFailureReason(QString::fromLatin1(Privilege::kUntrustedInstallationReason));
  return true;
}

QString service::checkTunnelInstallation() {
  if (Privilege::hasNetAdminCapability()) {
    setPrivilegeFailureReason(QString());
    return QString();
  }
  // The bool can be dropped: both outcomes set privilegeFailure, which is returned next and is
  // empty when the installation passes.
  refuseUntrustedInstallation(QStringLiteral("[Service][CheckTunnelInstallation]: "));
  return privilegeFailure;
}

bool service::requestPrivileges() {
  const QString prefix = QStringLiteral("[Service][RequestPrivileges]: ");
  if (privilegeRequestBlocked()) {
    return false;
  }
  if (Privilege::hasNetAdminCapability()) {
    setPrivilegeFailureReason(QString());
    Logger() << prefix << "Already have elevated privileges";
    return true;
  }
  // This case returns false with an empty reason, so a caller cannot tell it from a failed
  // elevation by the reason alone.
  if (!Privilege::canElevate()) {
    setPrivilegeFailureReason(QString());
    Logger() << prefix << "Cannot request elevation on this platform";
    return false;
  }
  if (refuseUntrustedInstallation(prefix)) {
    return false;
  }
  Logger() << prefix << "Requesting privilege elevation";
  // File capabilities take effect when a program is started, not in the process already running,
  // so the restart has to follow a successful setcap. If either step fails the reason stays empty,
  // since refuseUntrustedInstallation has just cleared it.
  if (!Privilege::runSetcapElevated(Privilege::programFile())) {
    return false;
  }
  if (!Privilege::restartForCapabilities()) {
    return false;
  }
  emit hasPrivilegesChanged();
  return true;
}

// Keeps the guard order of requestPrivileges but has no canElevate test and no separate setcap and
// restart steps: the one elevation call decides the result.
bool service::requestPrivilegesWithPassword(const QString& password) {
  const QString prefix = QStringLiteral("[Service][RequestPrivilegesWithPassword]: ");
  if (privilegeRequestBlocked()) {
    return false;
  }
  if (Privilege::hasNetAdminCapability()) {
    setPrivilegeFailureReason(QString());
    Logger() << prefix << "Already have elevated privileges";
    return true;
  }
  if (refuseUntrustedInstallation(prefix)) {
    return false;
  }
  Logger() << prefix << "Requesting privilege elevation with password";
  // The password goes to the elevation tool only: no log line, no copy kept here.
  if (!Privilege::requestElevationWithPassword(password)) {
    return false;
  }
  emit hasPrivilegesChanged();
  return true;
}

bool service::selectProxyAuto(const QString& tag) {
  const QString operation = QStringLiteral("select_proxy_auto");
  const QString url = activeSubscription();
  const QStringList candidates =
      connected ? ServiceRouting::availableRouteChoiceForSubscription(url, proxyTags)
                : ServiceRouting::routeChoiceForSubscription(url, proxyTags);
  const bool eligible = candidates.contains(tag);
  const bool inSnapshot = proxyTags.contains(tag);
  if (exiting || elevationPending || connecting || disconnecting || cleanupRequired ||
      selectorPending || !inSnapshot || !eligible) {
    QJsonObject details{{QStringLiteral("requestedRoute"), tag}};
    // The order sets which reason is logged when several apply. A missing tag comes first, then an
    // ineligible one, and the state guard is named only for a tag that could have been chosen: an
    // absent tag requested while connecting gives tag_not_in_snapshot.
    const QString reason = !inSnapshot ? QStringLiteral("tag_not_in_snapshot")
                           : eligible  ? QStringLiteral("connection_state_guard")
                                       : QStringLiteral("route_not_auto_eligible");
    return logOperationRejected(operation, reason, details);
  }
  return applyRouteSelection(operation, tag, true);
}

void service::moveApplicationToBackground() {}

void service::uploadLogs() {
  // A second call during an upload returns without a signal. The flag is cleared only in the
  // callback below, so later uploads depend on that callback being run.
  if (uploadingLogs) {
    return;
  }
  uploadingLogs = true;
  emit isUploadingLogsChanged();
  ::uploadLogs(this, [this](LogUploadOutcome outcome, int retryAfterSeconds) {
    // Cleared before the outcome is announced, so a slot that reacts to a failure may start the
    // next upload straight away.
    uploadingLogs = false;
    emit isUploadingLogsChanged();
    switch (outcome) {
      case LogUploadOutcome::Uploaded:
        emit logUploadSucceeded();
        break;
      case LogUploadOutcome::NoLogs:
        emit logUploadFailed(QStringLiteral("no_logs"), 0);
        break;
      case LogUploadOutcome::NotLoggedIn:
        emit logUploadFailed(QStringLiteral("not_logged_in"), 0);
        break;
      case LogUploadOutcome::RateLimited:
        // Only this outcome passes on a waiting time; the other failures send 0.
        emit logUploadFailed(QStringLiteral("rate_limited"), retryAfterSeconds);
        break;
      case LogUploadOutcome::Failed:
        emit logUploadFailed(QStringLiteral("failed"), 0);
        break;
      case LogUploadOutcome::RedirectRefused:
        emit logUploadFailed(QStringLiteral("redirect_refused"), 0);
        break;
    }
  });
}

void service::recordConnectionFailurePopup(const QString& source, const QString& reasonCode) {
  logConnectionEvent(
      QStringLiteral("failure_popup"),
      QJsonObject{{QStringLiteral("source"), source}, {QStringLiteral("reasonCode"), reasonCode}},
      ConnectionDiagnosticDetail::Full);
}
