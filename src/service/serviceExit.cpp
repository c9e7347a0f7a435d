// The connection service's reactions to outside events: subscription health, sign-out, the
// application's exit and the elevated hand-off flag.

#include <QCoreApplication>
#include <QDynamicPropertyChangeEvent>
#include <QEvent>
#include <QTimer>

#include "logger/logger.h"
#include "service/service.h"
#include "service/serviceRouting.h"

namespace {

// Name of the dynamic property on the application object; whoever sets the flag must use the same
// spelling for eventFilter to notice it.
constexpr char kElevationHandoffPending[] = "elevationHandoffPending";

}  // namespace

// Checks the subscription actually in use: the connected one first, otherwise the one prepared for
// the attempt in progress. When idle or already disconnecting there is nothing to end.
void service::handleConnectionValidationSnapshotUpdated() {
  if (disconnecting) {
    return;
  }
  QString url;
  qint64 id = 0;
  if (connected) {
    url = connectedSubscription;
    id = connectedSubscriptionId;
  } else if (connecting) {
    url = preparedSubscription;
    id = preparedSubscriptionId;
  } else {
    return;
  }
  const QString issue = ServiceRouting::connectionTerminationIssue(url, id);
  // Only these two issues end a tunnel; any other answer, including an empty one, leaves it
  // running.
  if (issue != QLatin1String("subscription_expired") &&
      issue != QLatin1String("no_remaining_traffic")) {
    return;
  }
  Logger() << "[Service][SubscriptionHealth]: Disconnecting active tunnel:" << issue;
  forceDisconnect(QStringLiteral("subscription_health:") + issue);
  // Reported unless the connection is somehow still up and not ending.
  if (!(connected && !disconnecting)) {
    emit connectionFailed(issue);
  }
}

void service::onSignInChanged() {
  if (!ServiceRouting::isSignedIn()) {
    // Drops the stored request as well, so a connection asked for under the lost session is not
    // resumed later.
    clearPendingConnection();
    forceDisconnect(QStringLiteral("auth_lost"));
  }
  resetSubscriptionSnapshot();
}

// Holds back the application's quit until the connection is torn down. The first Quit event is
// ignored and starts the teardown, repeated ones are swallowed, and the one that follows
// completeApplicationExit passes because exitQuitApproved is set.
bool service::eventFilter(QObject* watched, QEvent* event) {
  QCoreApplication* app = QCoreApplication::instance();
  if (watched != app || app == nullptr) {
    return QObject::eventFilter(watched, event);
  }
  if (event->type() == QEvent::Quit) {
    if (exitQuitApproved) {
      return QObject::eventFilter(watched, event);
    }
    event->ignore();
    if (exiting) {
      return true;
    }
    // Must be set before forceDisconnect and the scheduling call:
    // scheduleApplicationExitCompletion returns at once without it, and new connection requests
    // are refused because of it.
    exiting = true;
    logConnectionEvent(QStringLiteral("application_exit_requested"), {},
                       ConnectionDiagnosticDetail::Normal);
    emit applicationExitStateChanged();
    emit connectionTransitionChanged();
    forceDisconnect(QStringLiteral("application_exit"));
    scheduleApplicationExitCompletion();
    return true;
  }
  if (event->type() == QEvent::DynamicPropertyChange &&
      static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() ==
          kElevationHandoffPending) {
    // Mirrors the property into elevationPending and signals only on a real change. The event is
    // not consumed.
    const bool pending = app->property(kElevationHandoffPending).toBool();
    if (pending != elevationPending) {
      elevationPending = pending;
      emit connectionTransitionChanged();
    }
  }
  return QObject::eventFilter(watched, event);
}

// Teardown counts as finished only when none of these flags is set; a new kind of unfinished work
// needs its flag added here, or the application could quit too early.
bool service::isIdleForExit() const {
  return !connected && !connecting && !disconnecting && !routePrepared && !coreStartIssued &&
         !coreStartRunning && !cleanupRequired && !selectorPending && !transitionEndDeferred;
}

// Can be called after any state change. exitCompletionScheduled keeps at most one check queued,
// and the zero timer runs it from the event loop, after the current handlers have returned.
void service::scheduleApplicationExitCompletion() {
  if (!exiting || exitQuitApproved || exitCompletionScheduled || !isIdleForExit()) {
    return;
  }
  exitCompletionScheduled = true;
  QTimer::singleShot(0, this, &service::completeApplicationExit);
}

void service::completeApplicationExit() {
  exitCompletionScheduled = false;
  if (!exiting || !isIdleForExit()) {
    // A later change of the connection state schedules the check again.
    return;
  }
  // Set before quit() so that eventFilter lets the resulting Quit event through instead of holding
  // it again.
  exitQuitApproved = true;
  logConnectionEvent(QStringLiteral("application_exit_ready"), {},
                     ConnectionDiagnosticDetail::Normal);
  QCoreApplication::quit();
}

// Asks for Full explicitly because the text is stored under "reason", and only a non-empty "error"
// raises the detail by itself.
void service::recordConnectionFailure(const QString& error) {
  logConnectionEvent(QStringLiteral("failure_signal"),
                     QJsonObject{{QStringLiteral("reason"), error}},
                     ConnectionDiagnosticDetail::Full);
}
