/*
 * Holds which subscription and route are chosen, builds the core document for that choice, and
 * changes the route of a connected core through its local HTTP controller. A selection is checked
 * and its document built first; then the held nodes, tags and selection fields change together,
 * and the change signals go out last. Without a connection, a new route means rebuilding the
 * document from the held nodes; with one, it means a PUT to the controller. That request waits in
 * an event loop, so the transition flags and the generation counter are what reveal that state
 * moved on meanwhile.
 */
#include "service/service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <exception>

#include "app/appConfig.h"
#include "app/appSettings.h"
#include "config/configBuilder.h"
#include "config/coreDocument.h"
#include "config/outboundGroups.h"
#include "dariro/authHandler.h"
#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "network/networkError.h"
#include "network/networkHandler.h"
#include "network/networkRequest.h"
#include "platform/privilege_linux.h"
#include "service/serviceRouting.h"
#include "service/serviceSettingsKeys.h"
#include "subscription/nodeTags.h"
#include "subscription/shareLinks.h"
#include "subscription/subscription.h"
#include "subscription/subscriptionContent.h"
#include "utils/utils.h"

namespace {

// Paths relative to the application data folder. The database is listed with its journal, WAL and
// shared-memory side files, since SQLite keeps data in those as well and removing the main file
// alone would leave it behind.
constexpr const char* kLegacyConfigurationFiles[] = {
    "config.json", "db/app.db", "db/app.db-journal", "db/app.db-wal", "db/app.db-shm"};

constexpr int kControllerFirstPort = 24601;
constexpr int kMixedProxyFirstPort = 1080;

// 32 bytes from the operating system's generator as 64 lower-case hexadecimal digits.
QString makeControllerSecret() {
  // The bytes may start uninitialized because the loop below overwrites all 32 of them before they
  // are read.
  QByteArray bytes(32, Qt::Uninitialized);
  for (char& byte : bytes) {
    // One 32-bit draw per byte, of which the low eight bits are kept: 0x1234ABCD gives 0xCD,
    // written as "cd". Two digits per byte make the 64.
    byte = static_cast<char>(QRandomGenerator::system()->generate() & 0xFF);
  }
  return QString::fromLatin1(bytes.toHex());
}

void removeLegacyServiceSettings() {
  QSettings settings = appSettings();
  settings.beginGroup(QLatin1String(ServiceSettingsKeys::kGroup));
  for (const char* key : ServiceSettingsKeys::kLegacyKeys) {
    settings.remove(QLatin1String(key));
  }
  // A pending connection in the older URL-based form cannot be resumed safely.
  if (settings.contains(QLatin1String(ServiceSettingsKeys::kPendingLegacyUrl))) {
    for (const char* key : ServiceSettingsKeys::kPendingKeys) {
      settings.remove(QLatin1String(key));
    }
  }
  settings.endGroup();
  // QSettings writes lazily, so without this sync the status read next would not yet reflect a
  // failed write.
  settings.sync();
  if (settings.status() != QSettings::NoError) {
    Logger() << "[Service] Unable to remove legacy settings, status="
             << static_cast<int>(settings.status());
  }
}

bool sameList(const QStringList& a, const QStringList& b) { return a == b; }

}  // namespace

// Order matters here: address, secret and ports are set before the early return below, so they
// hold values even when the data folder cannot be used. What comes after that return (legacy file
// removal, the stored TUN choice, the validation and session connections) is then skipped.
service::service(QObject* parent) : QObject(parent) {
  controller = QStringLiteral("127.0.0.1:%1").arg(kControllerFirstPort);
  controllerSecret = makeControllerSecret();
  // The secret reaches the core document; keep it out of every stored log line.
  registerSensitiveValues(QJsonObject{{QStringLiteral("secret"), controllerSecret}});
  localProxyPort = kMixedProxyFirstPort;
  selectorTag = QStringLiteral("proxy");

  removeLegacyServiceSettings();

  connect(this, &service::connectionFailed, this, &service::recordConnectionFailure);

  // The property tells this instance that an elevation handoff is pending; while elevationPending
  // is set, both subscription and route selection are refused.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    elevationPending = app->property("elevationHandoffPending").toBool();
    app->installEventFilter(this);
  }

  // Queued, so the check for a finished exit runs from the event loop after the emitting method
  // has returned. A direct call would run in the middle of a transition, with some of its fields
  // not yet updated.
  connect(this, &service::connectionTransitionChanged, this,
          &service::scheduleApplicationExitCompletion, Qt::QueuedConnection);
  connect(this, &service::isConnectedChanged, this, &service::scheduleApplicationExitCompletion,
          Qt::QueuedConnection);
  connect(this, &service::connectionCleanupRequiredChanged, this,
          &service::scheduleApplicationExitCompletion, Qt::QueuedConnection);

  // An elevated restart hands the signed-in session to the new instance.
  Privilege::setHandoffPayloadSource([] { return AuthHandler::instance()->handoffSession(); });

  try {
    appDataDirectory();
  } catch (const std::exception& error) {
    Logger() << "[Service][Constructor]: " << QString::fromUtf8(error.what());
    return;
  }

  removeLegacyConfigurationFiles();
  m_tunEnabled = AppConfig::instance()->tunEnabled();

  ServiceRouting::onValidationSnapshotUpdated(
      this, [this] { handleConnectionValidationSnapshotUpdated(); });
  connect(AuthHandler::instance(), &AuthHandler::sessionGenerationChanged, this,
          &service::resetSubscriptionSnapshot);
  connect(AuthHandler::instance(), &AuthHandler::isLoggedInChanged, this,
          &service::onSignInChanged);
}

service::~service() {
  // The application object can already be gone when the service is destroyed, in which case
  // instance() is null and there is no filter to take off.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    app->removeEventFilter(this);
  }
}

QString service::connectedSubscriptionIdString() const {
  // Ids of zero or below stand for no subscription and give an empty string; 42 gives "42".
  return connectedSubscriptionId > 0 ? QString::number(connectedSubscriptionId) : QString();
}

bool service::hasPrivileges() const { return Privilege::hasNetAdminCapability(); }

bool service::canRequestPrivileges() const { return Privilege::canElevate(); }

QString service::elevationExplanation() const {
  return QObject::tr(
      "TUN mode requires network administrator privileges to create a virtual network "
      "interface.\n\nThis is a one-time setup. You will be asked to authenticate, and then the "
      "app will have permission to manage VPN connections without further prompts.");
}

// While connected, the connected subscription takes precedence over the selected one, so a route
// picked during a connection is remembered for the subscription in use. The selected one answers
// when there is no connection or its subscription is not recorded.
QString service::activeSubscription() const {
  if (connected && !connectedSubscription.isEmpty()) {
    return connectedSubscription;
  }
  return selectedSubscription;
}

// Checks run from the most general obstacle to the most specific: shutdown or update first, then
// sign-in and fetched nodes, and only then the subscription itself.
QString service::connectionGuardReason() const {
  if (exiting || updateInstalling) {
    return QStringLiteral("application_exiting");
  }
  if (ServiceRouting::isSignedIn() && ServiceRouting::hasFetchedNodes()) {
    QString url;
    qint64 id = 0;
    // The prepared id is valid only for the subscription it was prepared for. Once the selection
    // differs, the id is looked up again from the URL, so an id is not paired with another
    // subscription's URL.
    if (routePrepared && preparedSubscription == selectedSubscription) {
      url = preparedSubscription;
      id = preparedSubscriptionId;
    } else {
      url = selectedSubscription;
      id = ServiceRouting::subscriptionIdForUrl(url);
    }
    return ServiceRouting::connectionUsabilityIssue(url, id);
  }
  return QStringLiteral("subscription_verify_failed");
}

// Drops the built document and the prepared route, but keeps the loaded nodes, tags and selection,
// from which prepareCurrentConfig can build a document again. Since currentConfig is cleared too,
// a caller that installs a new document must call this before assigning it.
void service::resetPreparedRoute() {
  currentConfig = QJsonObject();
  preparedSubscription.clear();
  preparedSubscriptionId = 0;
  preparedOutbound.clear();
  preparedAuto = false;
  routePrepared = false;
}

// Runs when the session generation changes and forgets everything selected. It does nothing while
// a connection exists, is changing, needs cleanup or has a route push pending, because the nodes
// and tags are still in use then.
void service::resetSubscriptionSnapshot() {
  if (connected || connecting || disconnecting || cleanupRequired || coreStartIssued ||
      selectorPending) {
    return;
  }
  bool hadTags = !proxyTags.isEmpty();
  bool hadSubscription = !selectedSubscription.isEmpty();
  bool hadProxy = !selectedProxy.isEmpty();
  const bool hadAuto = autoRoute;
  // Nothing held: return without touching the generation or emitting, unless a prepared route or
  // the automatic flag is still set. Those two alone are enough to go through the full reset.
  if (currentConfig.isEmpty() && loadedOutbounds.isEmpty() && loadedOutboundsText.isEmpty() &&
      proxyTags.isEmpty() &&
      selectedSubscription.isEmpty() && selectedProxy.isEmpty()) {
    if (!routePrepared && !autoRoute) {
      return;
    }
    hadTags = hadSubscription = hadProxy = false;
  }
  // Marks work begun before the reset as outdated: applyRouteSelection remembers this number
  // before its push and compares it afterwards.
  ++generation;
  resetPreparedRoute();
  loadedOutbounds = QJsonArray();
  loadedOutboundsText.clear();
  loadedSecrets.clear();
  configuredDefault.clear();
  proxyTags.clear();
  selectedSubscription.clear();
  selectedProxy.clear();
  autoRoute = false;
  // Signals follow only after all fields are cleared, so a directly connected slot that reads
  // several of them sees one consistent state. Each is sent only if its value was set before.
  if (hadTags) emit proxyTagsChanged();
  if (hadSubscription) emit selectedSubscriptionChanged();
  if (hadProxy) emit selectedProxyChanged();
  if (hadAuto) emit autoRouteChanged();
}

// A file that does not exist counts as removed. A failure is logged and the loop goes on, so one
// locked file does not keep the rest in place.
bool service::removeLegacyConfigurationFiles() {
  const QDir base(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
  bool allRemoved = true;
  for (const char* name : kLegacyConfigurationFiles) {
    QFile file(base.filePath(QLatin1String(name)));
    if (file.exists() && !file.remove()) {
      Logger() << "[Service][Config]: Cannot remove legacy configuration file:"
               << QLatin1String(name) << file.errorString();
      allRemoved = false;
    }
  }
  return allRemoved;
}

// ---- Route selection -------------------------------------------------------------------------

bool service::selectSubscription(const QString& name) {
  // The empty tag asks selectSubscriptionImpl to find the default route itself; a route found that
  // way is not remembered as the user's choice.
  return selectSubscriptionImpl(name, QString(), false);
}

bool service::selectSubscriptionRoute(const QString& name, const QString& tag, bool asAuto) {
  // An empty tag is refused here because selectSubscriptionImpl would read it as a request for the
  // default route and select something the caller did not name.
  if (tag.isEmpty()) {
    return logOperationRejected(QStringLiteral("select_subscription_route"),
                                QStringLiteral("empty_requested_route"));
  }
  return selectSubscriptionImpl(name, tag, asAuto);
}

// Validates and builds with local values only; the selection fields are assigned once nothing can
// be refused any more. A rejected call therefore leaves the earlier subscription, route and
// document in place.
bool service::selectSubscriptionImpl(const QString& url, const QString& tag, bool asAuto) {
  const QString prefix = QStringLiteral("[Service][SelectSubscription]: ");
  const QString operation = QStringLiteral("select_subscription");
  QJsonObject details{{QStringLiteral("subscriptionUrlPresent"), !url.isEmpty()}};
  if (!tag.isEmpty()) {
    details.insert(QStringLiteral("requestedRoute"), tag);
  }
  if (exiting || elevationPending || connecting || disconnecting || cleanupRequired ||
      selectorPending) {
    Logger() << prefix << "Connection transition already in progress";
    return logOperationRejected(operation, QStringLiteral("connection_state_guard"), details);
  }
  if (connected) {
    Logger() << prefix << "Cannot replace subscription while connected";
    return logOperationRejected(operation, QStringLiteral("already_connected"), details);
  }
  SubscriptionHandler* handler = SubscriptionHandler::instance();
  if (!handler->subscriptionNames().contains(url)) {
    Logger() << prefix << "Subscription config not loaded:" << url;
    return logOperationRejected(operation, QStringLiteral("subscription_config_not_loaded"),
                                details);
  }
  const SubscriptionOutbounds stored = handler->outboundsFor(url);
  if (stored.size() == 0 || stored.tags.isEmpty()) {
    Logger() << prefix << "Subscription config has no outbounds:" << url;
    return logOperationRejected(operation, QStringLiteral("subscription_has_no_outbounds"),
                                details);
  }
  // From here on, only these tags count: they become the document's tag list and later proxyTags,
  // against which each route request is checked.
  const QStringList eligible = ServiceRouting::tierEligibleTags(url, stored.tags);
  if (eligible.isEmpty()) {
    Logger() << prefix << "Subscription has no tier-eligible tags:" << url;
    return logOperationRejected(operation, QStringLiteral("no_tier_eligible_routes"), details);
  }
  // Kept apart from asAuto, since the default lookup may turn automatic mode on by itself. With an
  // empty tag and asAuto false, a lookup that reports automatic leaves autoRoute true.
  bool autoFlag = asAuto;
  QString route = tag;
  if (route.isEmpty()) {
    bool automatic = false;
    route = ServiceRouting::defaultRouteForSubscription(url, eligible, &automatic);
    if (automatic) autoFlag = true;
  }
  // An automatic route has to pass a second test: besides being eligible, it must be among the
  // route choices for this subscription. A manually chosen tag needs only the first.
  const bool routeUsable =
      !route.isEmpty() && eligible.contains(route) &&
      (!autoFlag || ServiceRouting::routeChoiceForSubscription(url, eligible).contains(route));
  if (!routeUsable) {
    Logger() << prefix << "Subscription has no selectable default route:" << url;
    return logOperationRejected(operation, QStringLiteral("no_selectable_default_route"), details);
  }
  // The outbounds are held in the document's form already, so the document takes them as they
  // are; a decoded subscription's stay text, written into the document's text at connect.
  const DocumentNodes nodes{stored.outboundsText.isEmpty() ? stored.outbounds : QJsonArray(),
                            eligible, stored.sensitiveValues(), stored.outboundsText};
  // The nodes carry one form only: if the subscription has text, the array passed is empty. The
  // same split is stored below, which lets prepareCurrentConfig tell the forms apart later.
  const CoreDocument config = buildCoreDocument(nodes, controller, controllerSecret, selectorTag,
                                                m_tunEnabled, route, localProxyPort);
  if (config.isEmpty()) {
    Logger() << prefix << "Refusing to prepare empty config:" << url;
    return logOperationRejected(operation, QStringLiteral("config_build_failed"), details);
  }

  resetPreparedRoute();
  // The comparisons must be made before the assignments below; afterwards each would find equal
  // values and no change signal would be sent.
  const bool tagsSame = sameList(proxyTags, eligible);
  const bool subscriptionSame = selectedSubscription == url;
  const bool proxySame = selectedProxy == route;
  const bool oldAuto = autoRoute;
  currentConfig = config;
  loadedOutbounds = nodes.outbounds;
  loadedOutboundsText = nodes.outboundsText;
  loadedSecrets = nodes.sensitiveValues;
  configuredDefault = route;
  proxyTags = eligible;
  selectedSubscription = url;
  selectedProxy = route;
  autoRoute = autoFlag;

  // Only an explicitly named route is remembered. A default found by lookup is not, so merely
  // opening a subscription does not overwrite the stored preference.
  if (!tag.isEmpty()) {
    if (asAuto) {
      ServiceRouting::rememberAutoSelection(url);
    } else {
      ServiceRouting::rememberClusterSelection(url, tag);
    }
  }
  if (!tagsSame) emit proxyTagsChanged();
  if (!subscriptionSame) emit selectedSubscriptionChanged();
  if (!proxySame) emit selectedProxyChanged();
  if (oldAuto != autoFlag) emit autoRouteChanged();
  return true;
}

bool service::selectProxy(const QString& tag) {
  const QString operation = QStringLiteral("select_proxy");
  // Looked up first so that an unknown tag is reported as such even when a transition would have
  // blocked the request too.
  const bool known = proxyTags.contains(tag);
  if (exiting || elevationPending || connecting || disconnecting || cleanupRequired ||
      selectorPending || !known) {
    QJsonObject details{{QStringLiteral("requestedRoute"), tag}};
    return logOperationRejected(
        operation,
        known ? QStringLiteral("connection_state_guard") : QStringLiteral("tag_not_in_snapshot"),
        details);
  }
  // Passing false makes a hand-picked route end automatic mode.
  return applyRouteSelection(operation, tag, false);
}

// Shared last step of a route change. Unconnected, the document is rebuilt with the tag as its
// default; connected, the controller is told. The selection fields and the remembered preference
// change only after that has succeeded.
bool service::applyRouteSelection(const QString& operation, const QString& tag, bool asAuto) {
  if (!connected) {
    if (!prepareCurrentConfig(tag)) {
      return false;
    }
  } else {
    const quint64 g = generation;
    // The push waits in an event loop, where other requests can arrive. The flag makes selections
    // and snapshot resets refuse to run meanwhile; the earlier value is restored rather than
    // cleared, so a caller that had already set it keeps its guard.
    const bool savedPending = selectorPending;
    selectorPending = true;
    const bool accepted = pushProxySelection(tag, true, 0);
    selectorPending = savedPending;
    endDeferredTransition();
    if (!accepted) {
      return false;
    }
    // Acceptance by the controller is not enough, as the connection may have ended during the
    // wait. If the generation was 7 before the push and is 8 now, the answer belongs to an older
    // state and the selection fields stay as they are.
    if (!connected || connecting || disconnecting || cleanupRequired || generation != g ||
        !proxyTags.contains(tag)) {
      QJsonObject details{{QStringLiteral("requestedRoute"), tag},
                          {QStringLiteral("requestGeneration"), QString::number(g)},
                          {QStringLiteral("tagInSnapshot"), proxyTags.contains(tag)}};
      return logOperationRejected(operation, QStringLiteral("selection_result_stale"), details);
    }
  }
  const bool wasAuto = autoRoute;
  const bool proxySame = selectedProxy == tag;
  autoRoute = asAuto;
  selectedProxy = tag;
  if (asAuto) {
    ServiceRouting::rememberAutoSelection(activeSubscription());
  } else {
    ServiceRouting::rememberClusterSelection(activeSubscription(), tag);
  }
  if (wasAuto != asAuto) emit autoRouteChanged();
  if (!proxySame) emit selectedProxyChanged();
  return true;
}

// Rebuilds the document from the held nodes with another default route. It leaves selectedProxy to
// the caller, and a failed build keeps the former document and default.
bool service::prepareCurrentConfig(const QString& route) {
  if (route.isEmpty() || !proxyTags.contains(route)) {
    Logger() << "[Service][Config]: Refusing invalid selector default:" << route;
    QJsonObject details{{QStringLiteral("requestedRoute"), route}};
    return logOperationRejected(QStringLiteral("prepare_config"),
                                QStringLiteral("invalid_selector_default"), details);
  }
  const DocumentNodes nodes{loadedOutbounds, proxyTags, loadedSecrets,
                            loadedOutbounds.isEmpty() ? loadedOutboundsText : QByteArray()};
  // The held array wins over the held text: the text is passed only if the array is empty, so the
  // document does not get the nodes from both.
  const CoreDocument config = buildCoreDocument(nodes, controller, controllerSecret, selectorTag,
                                                m_tunEnabled, route, localProxyPort);
  if (config.isEmpty()) {
    return logOperationRejected(QStringLiteral("prepare_config"),
                                QStringLiteral("config_build_failed"));
  }
  currentConfig = config;
  configuredDefault = route;
  return true;
}

bool service::isTierEligibleRoute(const QString& tag) {
  const NodeTag node = parseNodeTag(tag);
  // First way to qualify: the parsed tag has a cluster, no control characters and one of the
  // listed tiers. A tag that fails this can still qualify by the plain text test at the end.
  if (!node.cluster.isEmpty() && hasNoControlCharacters(tag)) {
    static const QStringList kEligibleTiers{QStringLiteral("free"), QStringLiteral("vip"),
                                            QStringLiteral("group:svip"),
                                            QStringLiteral("standard")};
    if (kEligibleTiers.contains(node.routeTier)) {
      return true;
    }
  }
  // Case-sensitive: "US-VIP-1" passes here, while "us-vip-1" can pass only through its parsed
  // tier.
  return tag.contains(QLatin1String("VIP")) || tag.contains(QLatin1String("FREE"));
}

// Downloads a subscription, blocking the caller, and merges its nodes into those already held. The
// document built from the result is then read back to get the nodes in their stored form, and the
// first tag becomes the route.
void service::LoadSubscription(const QString& subUrl) {
  const QString prefix = QStringLiteral("[Service][LoadSubscription]: ");
  NetworkRequest request;
  request.method = "GET";
  request.url = QUrl(subUrl);
  request.transferTimeoutMs = 15000;
  request.attemptTimeoutMs = kContentDownloadDeadlineMs;
  request.maxBodyBytes = kSubscriptionMaxBodyBytes;
  NetworkResult result;
  try {
    result = NetworkHandler::instance()->sendBlocking(request);
  } catch (const NetworkError& error) {
    Logger() << prefix << "Failed to load subscription: qtError=" << error.qtErrorCode
             << " httpStatus=" << error.httpStatus
             << " detail=" << QString::fromUtf8(error.message);
    // These are QNetworkReply error values. Cancellation (5) is logged as a timeout along with 4,
    // because Qt can report its own transfer timeout as a cancelled operation.
    if (error.qtErrorCode == 4 || error.qtErrorCode == 5) {
      Logger() << prefix << "Request timed out";
    } else if (error.qtErrorCode == 1 || error.qtErrorCode == 2 || error.qtErrorCode == 3 ||
               error.qtErrorCode == 99) {
      Logger() << prefix << "Connection error";
    }
    return;
  }
  // Read as every subscription's content is: supported schemes only, and no node takes a tag
  // that the document's own outbounds use (the decoder logs what it refused).
  SubscriptionOutbounds content;
  const QJsonArray nodes =
      decodeSubscriptionContent(result.body, &content) ? content.nodes() : QJsonArray();
  Logger() << prefix << "Decoded subscription entries:" << nodes.size();
  // Entries add to those held; one whose tag is held already takes that entry's place, since the
  // core refuses a document that names a tag twice.
  for (const QJsonValue& node : nodes) {
    const QString tag = node.toObject().value(QStringLiteral("tag")).toString();
    // Searches from the end and stops at -1 if the tag is not held, which is also the start value
    // for an empty list. With A and B held, an incoming B replaces index 1, and an incoming C runs
    // down to -1 and is appended.
    qsizetype held = loadedOutbounds.size() - 1;
    while (held >= 0 &&
           loadedOutbounds.at(held).toObject().value(QStringLiteral("tag")).toString() != tag) {
      --held;
    }
    if (held >= 0) {
      loadedOutbounds[held] = node;
    } else {
      loadedOutbounds.append(node);
    }
    if (!proxyTags.contains(tag)) {
      proxyTags.append(tag);
    }
    emit proxyTagsChanged();
  }
  // The first tag serves as default route; without tags the default is an empty string.
  const QString first = proxyTags.isEmpty() ? QString() : proxyTags.first();
  const QJsonObject config = buildConfig(loadedOutbounds, proxyTags, controller, controllerSecret,
                                         selectorTag, m_tunEnabled, first, localProxyPort);
  if (config.isEmpty()) {
    return;
  }
  // The nodes are taken from the finished document rather than from the download, and the same set
  // goes to the subscription handler and into the fields here.
  const SubscriptionOutbounds held = extractProxyOutbounds(config);
  SubscriptionHandler::instance()->setOutbounds(subUrl, held);
  // Kept in the document's form, as a selected subscription's are.
  loadedOutbounds = held.outbounds;
  loadedSecrets = held.sensitiveValues();
  currentConfig = config;
  configuredDefault = first;
  selectedSubscription = subUrl;
  emit selectedSubscriptionChanged();
  if (selectedProxy != first) {
    selectedProxy = first;
    emit selectedProxyChanged();
  }
  // The route is now simply the first tag, not an automatic choice, so automatic mode must not
  // stay on.
  if (autoRoute) {
    autoRoute = false;
    emit autoRouteChanged();
  }
}

// ---- Controller route push -------------------------------------------------------------------

bool service::pushProxySelection(const QString& tag, bool startupVerification, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  // Taken before the wait so that each result record names the generation in which the request
  // began, even if a reset happens in between.
  const quint64 startGeneration = generation;
  // This object serves only the result records, gaining error details on failure. The
  // startupVerification flag is recorded but does not alter the request sent.
  QJsonObject request{{QStringLiteral("requestGeneration"), QString::number(startGeneration)},
                      {QStringLiteral("outbound"), tag},
                      {QStringLiteral("timeoutMs"), timeoutMs},
                      {QStringLiteral("startupVerification"), startupVerification}};
  if (!proxyTags.contains(tag)) {
    Logger() << "Proxy tags does not contain: " << tag;
    requestResultJson(QStringLiteral("tag_not_in_snapshot"), startGeneration, clock, request);
    return false;
  }
  const QString prefix = QStringLiteral("[Service][SelectProxy]: ");
  NetworkHandler::instance()->resetConnections();
  const QUrl url(QStringLiteral("http://") + controller + QStringLiteral("/proxies/") + selectorTag,
                 QUrl::TolerantMode);
  if (!url.isValid()) {
    Logger() << prefix << "Invalid URL constructed from clash_api:" << controller;
    requestResultJson(QStringLiteral("invalid_controller_url"), startGeneration, clock, request);
    return false;
  }
  Logger() << prefix << url.toDisplayString(QUrl::RemoveUserInfo);
  NetworkRequest put;
  put.method = "PUT";
  put.url = url;
  put.body =
      QJsonDocument(QJsonObject{{QStringLiteral("name"), tag}}).toJson(QJsonDocument::Compact);
  put.contentType = "application/json";
  // The controller expects the same secret that was written into the core document; a secret
  // regenerated after the core started would no longer match.
  put.rawHeaders["Authorization"] = "Bearer " + controllerSecret.toUtf8();
  put.transferTimeoutMs = 15000;
  put.attemptTimeoutMs = 0;
  // A positive timeoutMs replaces the 15-second transfer limit with one limit for the whole
  // attempt: 3000 yields transfer 0 and attempt 3000. With zero or less, only the transfer limit
  // applies.
  if (timeoutMs > 0) {
    put.transferTimeoutMs = 0;
    put.attemptTimeoutMs = timeoutMs;
  }
  try {
    // The callback publishes the loop being waited on through routePushWait for the duration of
    // the request. Events are still handled during the wait, so what was checked above may no
    // longer hold on return; applyRouteSelection checks again for that reason.
    NetworkHandler::instance()->sendBlocking(put,
                                             [this](QEventLoop* loop) { routePushWait = loop; });
  } catch (const NetworkError& error) {
    // A reason supplied by the network layer takes precedence. Only if there is none is it derived
    // from the Qt code, where a cancellation (5) is kept apart from a timeout (4) because its
    // cause is not known here.
    QString termination = error.termination;
    if (termination.isEmpty()) {
      termination = error.qtErrorCode == 4   ? QStringLiteral("qt_timeout")
                    : error.qtErrorCode == 5 ? QStringLiteral("unattributed_cancellation")
                                             : QStringLiteral("network_error");
    }
    request.insert(QStringLiteral("qtErrorCode"), error.qtErrorCode);
    request.insert(QStringLiteral("httpStatus"), error.httpStatus);
    request.insert(QStringLiteral("error"), QString::fromUtf8(error.message));
    request.insert(QStringLiteral("termination"), termination);
    requestResultJson(QStringLiteral("failed"), startGeneration, clock, request);
    NetworkHandler::instance()->resetConnections();
    Logger() << prefix << "Failed to select proxy: qtError=" << error.qtErrorCode
             << " httpStatus=" << error.httpStatus
             << " detail=" << QString::fromUtf8(error.message);
    const int code = error.qtErrorCode;
    if (code == 1 || code == 2 || code == 3 || code == 99) {
      Logger() << prefix << "Connection error - is sing-box running?";
    }
    return false;
  }
  NetworkHandler::instance()->resetConnections();
  // Reached only if the request raised no NetworkError. The selection fields are still unchanged
  // at this point; updating them is left to the caller.
  requestResultJson(QStringLiteral("accepted"), startGeneration, clock, request);
  Logger() << prefix << "Proxy selected successfully:" << tag;
  return true;
}
