// The connect request kept across an elevated restart, and the switch between tunnel mode and
// local-proxy mode.

#include <QRandomGenerator>
#include <QSettings>

#include "app/appSettings.h"
#include "app/storedBoolean.h"
#include "logger/logger.h"
#include "platform/privilege_linux.h"
#include "service/service.h"
#include "service/serviceRouting.h"
#include "service/serviceSettingsKeys.h"
#include "subscription/subscription.h"

namespace Keys = ServiceSettingsKeys;

namespace {

// The defaults stand for no stored request: an id of 0 or an empty user makes
// resumePendingConnection stop.
struct PendingRecord {
  qint64 subscriptionId = 0;
  QString userId;
  QString outbound;
  bool automatic = false;
};

// Reads the record and removes it in the same pass: whatever happens next, it is used once.
PendingRecord takePendingRecord() {
  QSettings settings = appSettings();
  settings.beginGroup(QLatin1String(Keys::kGroup));
  PendingRecord record;
  record.subscriptionId =
      settings.value(QLatin1String(Keys::kPendingSubscriptionId), qint64(0)).toLongLong();
  record.userId = settings.value(QLatin1String(Keys::kPendingUserId)).toString();
  record.outbound = settings.value(QLatin1String(Keys::kPendingOutbound)).toString();
  record.automatic = readStoredBoolean(settings, QLatin1String(Keys::kPendingAuto), false);
  for (const char* key : Keys::kPendingKeys) {
    settings.remove(QLatin1String(key));
  }
  settings.endGroup();
  // Writes the removal out at once, so a restart shortly afterwards does not find the same request
  // again.
  settings.sync();
  return record;
}

}  // namespace

// Stores the subscription's id and the user's id rather than the URL; resumePendingConnection
// looks the URL up again and checks that the same account is signed in.
void service::preparePendingConnection(const QString& subUrl, const QString& tag, bool asAuto) {
  if (exiting || updateInstalling) {
    return;
  }
  const qint64 id = ServiceRouting::subscriptionIdForUrl(subUrl);
  const QString userId = ServiceRouting::currentUserId();
  if (!ServiceRouting::isSignedIn() || userId.isEmpty() || id <= 0) {
    // A refused request also wipes any earlier one, so an outdated choice is not resumed in its
    // place. The exit and update check above leaves the stored record alone.
    clearPendingConnection();
    Logger() << "[Service] Pending connection rejected: verified account and subscription "
                "required";
    return;
  }
  QSettings settings = appSettings();
  settings.beginGroup(QLatin1String(Keys::kGroup));
  settings.remove(QLatin1String(Keys::kPendingLegacyUrl));
  settings.setValue(QLatin1String(Keys::kPendingSubscriptionId), id);
  settings.setValue(QLatin1String(Keys::kPendingUserId), userId);
  settings.setValue(QLatin1String(Keys::kPendingOutbound), tag);
  // Automatic has a meaning only together with a tag: an empty tag with asAuto true is stored as
  // false.
  settings.setValue(QLatin1String(Keys::kPendingAuto), !tag.isEmpty() && asAuto);
  settings.endGroup();
  // The next process reads this record, so it has to reach storage before the restart.
  settings.sync();
}

void service::preparePendingConnection(const QString& subUrl, const QString& tag) {
  preparePendingConnection(subUrl, tag, false);
}

void service::preparePendingConnection(const QString& subUrl) {
  // An empty tag leaves the route open; on resume it goes to selectSubscriptionImpl instead of a
  // fixed route.
  preparePendingConnection(subUrl, QString(), false);
}

void service::clearPendingConnection() {
  QSettings settings = appSettings();
  settings.beginGroup(QLatin1String(Keys::kGroup));
  for (const char* key : Keys::kPendingKeys) {
    settings.remove(QLatin1String(key));
  }
  settings.endGroup();
  settings.sync();
}

// Returns true only if a connection is up or in progress at the end. Call it once the subscription
// nodes are fetched: the record is used up before that is checked, so an early call loses the
// request.
bool service::resumePendingConnection() {
  const QString prefix = QStringLiteral("[Service][ResumePendingConnection]: ");
  // Checked before the record is taken, so a request survives a call made during exit or an
  // update.
  if (exiting || updateInstalling) {
    return false;
  }
  const PendingRecord record = takePendingRecord();
  // These cases end quietly, as there is no request or the service is not ready for one. The later
  // account, lookup and usability failures emit connectionFailed with a reason.
  if (record.subscriptionId <= 0 || record.userId.isEmpty() || !ServiceRouting::isSignedIn() ||
      !ServiceRouting::hasFetchedNodes() || connected || connecting || disconnecting ||
      cleanupRequired) {
    return false;
  }
  if (record.userId != ServiceRouting::currentUserId()) {
    Logger() << "[Service] Pending connection rejected: account changed";
    emit connectionFailed(QStringLiteral("subscription_verify_failed"));
    return false;
  }
  const QString url =
      ServiceRouting::subscriptionUrlForIdString(QString::number(record.subscriptionId));
  if (url.isEmpty()) {
    emit connectionFailed(QStringLiteral("subscription_verify_failed"));
    return false;
  }
  Logger() << prefix << "Resuming pending connection";
  const QString issue = ServiceRouting::connectionUsabilityIssue(url, record.subscriptionId);
  if (!issue.isEmpty()) {
    Logger() << prefix << "Pending subscription is no longer usable:" << issue;
    emit connectionFailed(issue);
    return false;
  }
  QString tag = record.outbound;
  if (record.automatic && !tag.isEmpty()) {
    // The stored automatic route may have left the pool meanwhile; another automatic one serves.
    const QStringList eligible = ServiceRouting::routeChoiceForSubscription(
        url, SubscriptionHandler::instance()->outboundsFor(url).tags);
    // With three eligible tags, bounded(3) picks an index from 0 to 2; the emptiness check keeps
    // the bound above zero. If nothing is eligible the stored tag is kept and the selection below
    // decides.
    if (!eligible.isEmpty() && !eligible.contains(tag)) {
      tag = eligible.at(QRandomGenerator64::global()->bounded(static_cast<int>(eligible.size())));
    }
  }
  const bool selected = tag.isEmpty() ? selectSubscriptionImpl(url, QString(), false)
                                      : selectSubscriptionRoute(url, tag, record.automatic);
  if (!selected) {
    Logger() << prefix << "Failed to restore subscription";
    return false;
  }
  if (!beginConnectionAttempt(record.subscriptionId)) {
    Logger() << prefix << "Failed to prepare restored connection";
    return false;
  }
  // Directly connected slots run inside the emit and may disconnect, select something else or
  // start a connection. If generation was 5 and is 6 afterwards, the prepared attempt is no longer
  // this one and must not be started.
  const quint64 g = generation;
  emit pendingConnectionResumeStarted(url);
  if (!routePrepared || generation != g || connected || connecting || disconnecting ||
      cleanupRequired) {
    return false;
  }
  ToggleConnection();
  // Success is read from the flags after the call, so an attempt that ended straight away reports
  // false.
  return connected || connecting;
}

// Switches the mode and, when routes are loaded, rebuilds the config for it. Either the mode,
// route and config all change, or the old mode is put back and the refusal is logged.
void service::setTunEnabled(bool value) {
  if (value == m_tunEnabled) {
    return;
  }
  QJsonObject details{{QStringLiteral("requestedTun"), value}};
  const QString operation = QStringLiteral("set_tunnel_mode");
  // The mode is part of the prepared config, so it may change only while nothing is running,
  // pending or waiting for cleanup.
  if (exiting || elevationPending || connected || connecting || disconnecting || cleanupRequired ||
      selectorPending) {
    Logger() << "[Service] Cannot change tunnel mode while the VPN is active or transitioning";
    logOperationRejected(operation, QStringLiteral("connection_state_guard"), details);
    return;
  }
  // Only turning the mode on needs the capability; turning it off works without it.
  if (value && !Privilege::hasNetAdminCapability()) {
    Logger() << "[Service] TUN mode requested but no privileges";
    logOperationRejected(operation, QStringLiteral("privileges_required"), details);
    return;
  }
  const bool previous = m_tunEnabled;
  // Set before prepareCurrentConfig so the config is built under the new mode; previous is
  // restored if that fails.
  m_tunEnabled = value;
  // Without loaded routes there is no config to rebuild, and just the flag changes.
  if (!proxyTags.isEmpty()) {
    QString route;
    bool routeAuto = false;
    // In automatic mode the default is chosen afresh. Otherwise the current route is kept if still
    // offered, then the configured default is tried; if neither is in proxyTags, route stays empty
    // and the change is refused.
    if (autoRoute) {
      route =
          ServiceRouting::defaultRouteForSubscription(selectedSubscription, proxyTags, &routeAuto);
    } else if (proxyTags.contains(selectedProxy)) {
      route = selectedProxy;
    } else if (proxyTags.contains(configuredDefault)) {
      route = configuredDefault;
    }
    if (route.isEmpty() || !prepareCurrentConfig(route)) {
      m_tunEnabled = previous;
      Logger() << "[Service] Failed to update config for tunnel mode";
      logOperationRejected(operation,
                           route.isEmpty() ? QStringLiteral("no_selectable_default_route")
                                           : QStringLiteral("config_update_failed"),
                           details);
      return;
    }
    // The selection is updated only after the config was prepared for it, so a failure leaves
    // selectedProxy and autoRoute untouched.
    if (route != selectedProxy) {
      selectedProxy = route;
      emit selectedProxyChanged();
    }
    // autoRoute can turn off here, when the default lookup returns a route that was not picked
    // automatically.
    if (routeAuto != autoRoute) {
      autoRoute = routeAuto;
      emit autoRouteChanged();
    }
  }
  // Emitted last, so listeners see the mode together with the route that belongs to it.
  emit tunEnabledChanged();
}
