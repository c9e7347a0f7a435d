/*
 * Loads the account's subscriptions and the outbounds behind them, publishes both and answers
 * questions about them. fetchNodesFromApi starts a batch that reads the list into the validation
 * snapshot and, when it is to be displayed, downloads and decodes the contents before replacing
 * what is shown. Each new batch and each session reset raises m_refreshGeneration, and steps that
 * carry an older number do nothing. Tiers, ids and remembered selections are recorded per content
 * URL along the way. If no list could be shown yet, a timer repeats the fetch silently.
 */
#include "dariro/subscribeHandler.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QThreadPool>
#include <atomic>
#include <iterator>
#include <memory>
#include <new>
#include <optional>

#include "app/appSettings.h"
#include "config/configBuilder.h"
#include "dariro/apiReplies.h"
#include "dariro/authHandler.h"
#include "dariro/retrySchedule.h"
#include "dariro/sessionRequest.h"
#include "dariro/subscribeRules.h"
#include "logger/appDebugStream.h"
#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "network/apiClient.h"
#include "network/networkError.h"
#include "network/replyLimits.h"
#include "subscription/nodeTags.h"
#include "subscription/routeGroups.h"
#include "subscription/subscription.h"
#include "subscription/subscriptionPresentation.h"
#include "subscription/tagListMemo.h"
#include "utils/backgroundWork.h"
#include "utils/heapRelease.h"
#include "utils/textCost.h"
#include "utils/utils.h"

namespace {

using Item = API::UserSubscribeItem;
using ItemList = QList<API::UserSubscribeItem>;

const QString kNotLoggedIn = QStringLiteral("Not logged in");
const QString kConfigFailedText = QStringLiteral("Failed to fetch subscription config");
const QString kCurrentSubscriptionsFailedText =
    QStringLiteral("Failed to fetch current subscriptions");
constexpr char kSubscriptionListPath[] = "/v1/public/user/subscribe";
constexpr int kRequestTimeoutMs = 15000;

// The text serves as a map key: applySubscriptionList files tiers and ids under it, and the
// outbounds are filed under the same URL's toString(). A different spelling here would make those
// lookups miss.
QString urlForToken(const QString& token) {
  return subscriptionConfigUrl(QLatin1StringView(kSubscriptionContentPath), token).toString();
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Names the first obstacle in a fixed order: missing token or unsuitable status, then expiry, then
// used-up traffic. Empty means that the item can be used.
QString issueForItem(const Item& item) {
  // The cast turns a negative status into a large number, so one comparison refuses both sides: -1
  // becomes 4294967295, which is above 2, and 3 is refused as well, while 0, 1 and 2 pass.
  if (item.token.isEmpty() || static_cast<quint32>(item.status) > 2)
    return QStringLiteral("subscription_unavailable");
  if (isSubscriptionExpiredAt(item, nowMs())) return QStringLiteral("subscription_expired");
  if (isSubscriptionExhausted(item)) return QStringLiteral("no_remaining_traffic");
  return QString();
}

// Tokens never reach a log line in the clear, whatever form a later line prints them in.
// One registration for the whole list: each one changes the masking every record is checked with.
void registerTokens(const ItemList& items) {
  QJsonArray tokens;
  for (const Item& item : items)
    if (!item.token.isEmpty()) tokens.append(QJsonObject{{QStringLiteral("token"), item.token}});
  // With no token in the list nothing is registered, and the masking stays as it is.
  if (!tokens.isEmpty()) registerSensitiveValues(tokens);
}

// Atomic because the thread of the test writes it and the decoding worker reads it.
std::atomic<bool> decodeThrowsForTesting{false};

// Publishes the decoded outbounds; what is kept for the lists of the outbounds they replace goes
// with them, and so does the memory the last copy held.
void replaceOutbounds(const QMap<QString, SubscriptionOutbounds>& outbounds) {
  // Collects the tag lists of the new outbounds, so that what the decode has just prepared for
  // them survives the clearing.
  QList<QStringList> held;
  for (const SubscriptionOutbounds& entry : outbounds) held.append(entry.tags);
  TagListMemo::keepOnly(held);
  SubscriptionHandler::instance()->replaceAll(outbounds);
  releaseFreedHeapInBackground();
}

// What the list reply says, read off the GUI thread.
struct ParsedList {
  // With its default values this reads as a reply that is not an object, which is what the worker
  // returns after an exception.
  bool isObject = false;
  bool success = false;
  bool complete = false;
  bool authRejected = false;
  QJsonValue code;
  API::UserSubscribeListResponse list;
};

// A stop asked of its job between two steps or two items ends it with what was read so far,
// which is not used.
ParsedList parseSubscriptionList(const NetworkResult& result) {
  ParsedList parsed;
  // Declared before the guard below, so the guard is destroyed first and still finds the document
  // alive.
  QJsonDocument document = result.json();
  const FreeUndividedIfStopped freeIfStopped(document);  // tens of thousands of objects
  if (!document.isObject() || backgroundStopRequested()) return parsed;
  const QJsonObject reply = document.object();
  parsed.isObject = true;
  parsed.success = isBackendSuccess(reply);
  parsed.complete = isCompleteUserSubscribeList(reply);
  // A successful but incomplete list is not read further, so no partial list can be taken for the
  // account's. A refused reply goes on, because its message, code and verdict on the token are
  // still needed.
  if ((parsed.success && !parsed.complete) || backgroundStopRequested()) return parsed;
  parsed.list = API::UserSubscribeListResponse::fromJson(reply);
  parsed.authRejected = isAuthError(reply);
  parsed.code = reply.value(QLatin1String("code"));
  return parsed;
}

}  // namespace

// ---- One refresh batch ------------------------------------------------------------------------

// The steps of one batch share this object; every pending request or recovery holds it, so it
// lives exactly as long as a step of the batch can still run. A step of a batch that is no longer
// the current one does nothing.
struct SubscribeHandler::RefreshBatch : std::enable_shared_from_this<RefreshBatch> {
  // Set by fetchNodesFromApi before the first step; every step reaches the shared state through it
  // without a null test.
  SubscribeHandler* handler = nullptr;
  int generation = 0;
  // Both flags can change while the batch runs: a user request that joins a silent retry turns it
  // into a displaying foreground batch. Steps must read them when they need them and keep no copy.
  bool background = false;
  bool publishDisplaySnapshot = false;
  QElapsedTimer timer;

  struct DownloadPhase {
    std::shared_ptr<const ItemList> items;
    // Starts at the number of items and falls by one for each, whether it was downloaded, failed
    // or refused, so the batch ends exactly when the last one has reported.
    int pendingDownloads = 0;
    // Only noted when a download fails; the batch is ended by the join after the last one.
    bool downloadFailed = false;
    // Pairs of URL text and raw content, in the order of the replies, which need not be that of
    // the list.
    QList<QPair<QString, QByteArray>> downloadedConfigs;
  };

  bool isRefreshCurrent() const { return handler->m_refreshGeneration == generation; }

  void log(const QString& event, const QString& reason, const QJsonObject& details = {}) const {
    logSubscriptionRefresh(generation, background, event, reason, details);
  }

  // The returned test holds the batch, so it can be called for as long as the request keeps it.
  std::function<bool()> currentTest() {
    return [self = shared_from_this()] { return self->isRefreshCurrent(); };
  }

  // Used for the first attempt and again after a recovered sign-in. The second call passes
  // allowAuthRecovery as false, so a batch sends two list requests at most.
  void requestSubscriptionList(const QString& token, bool allowAuthRecovery) {
    if (!isRefreshCurrent()) return;
    NetworkRequest request;
    request.method = "GET";
    request.url = QUrl(QLatin1StringView(kSubscriptionListPath));
    request.transferTimeoutMs = kRequestTimeoutMs;
    request.attemptTimeoutMs = 0;
    request.rawHeaders[QByteArrayLiteral("Authorization")] = token.toUtf8();
    request.maxBodyBytes = ReplyLimits::kPanelList;
    ApiClient::send(
        request, handler,
        [self = shared_from_this(), token, allowAuthRecovery](const NetworkResult& result) {
          self->handleSubscriptionListReply(result, token, allowAuthRecovery);
        },
        currentTest());
  }

  // Handles transport failures here and leaves the content to the worker. HTTP 401 and 403 are
  // taken for a refused token: the first time it is recovered, the second time the batch fails.
  void handleSubscriptionListReply(const NetworkResult& result, const QString& token,
                                   bool allowAuthRecovery) {
    if (!isRefreshCurrent()) return;
    if (result.error) {
      const NetworkError& error = *result.error;
      log(QStringLiteral("subscription_list_failed"), QStringLiteral("network_failure"),
          networkErrorDetails(error));
      if (error.httpStatus == 401 || error.httpStatus == 403) {
        if (allowAuthRecovery) {
          recoverSubscriptionListAuth(token, QString::fromUtf8(error.message));
        } else {
          finishRefreshFailure(kVerificationUnavailableText,
                               QStringLiteral("subscription_list_network_failed"), QString());
        }
        return;
      }
      finishRefreshFailure(userErrorMessage(error),
                           QStringLiteral("subscription_list_network_failed"), QString());
      return;
    }

    // A list of many subscriptions is megabytes of JSON: it is parsed and read on a worker, and
    // whatever that throws reads as a reply that is not an object, so the batch always ends.
    runThen(
        backgroundPool(), "subscription list parse", handler,
        [result] {
          lowerCurrentThreadPriority();
          try {
            return parseSubscriptionList(result);
          } catch (...) {
            return ParsedList{};
          }
        },
        [self = shared_from_this(), token, allowAuthRecovery](const ParsedList& parsed) {
          self->handleParsedSubscriptionList(parsed, token, allowAuthRecovery);
        });
  }

  // Back on the handler's thread, sorts the result into four cases: not an object, incomplete,
  // refused, accepted. The first three leave the snapshot and the displayed list as they were.
  void handleParsedSubscriptionList(const ParsedList& parsed, const QString& token,
                                    bool allowAuthRecovery) {
    if (!isRefreshCurrent()) return;
    if (!parsed.isObject) {
      log(QStringLiteral("subscription_list_parse_failed"), QStringLiteral("json_object_required"));
      finishRefreshFailure(kCurrentSubscriptionsFailedText, QStringLiteral("json_object_required"),
                           QString());
      return;
    }
    const bool success = parsed.success;
    if (success && !parsed.complete) {
      log(QStringLiteral("subscription_list_parse_failed"),
          QStringLiteral("complete_subscription_list_required"));
      finishRefreshFailure(kCurrentSubscriptionsFailedText,
                           QStringLiteral("complete_subscription_list_required"), QString());
      return;
    }
    const API::UserSubscribeListResponse& list = parsed.list;
    const bool authRejected = parsed.authRejected;

    if (!success) {
      log(QStringLiteral("subscription_list_rejected"), QStringLiteral("backend_rejected"),
          {{"backendCode", parsed.code},
           {"backendMessage", list.msg},
           {"authRejected", authRejected}});
      // The panel may also refuse a token inside a successful HTTP reply; this goes through the
      // same single recovery as an HTTP 401.
      if (authRejected && allowAuthRecovery) {
        recoverSubscriptionListAuth(token, list.msg);
        return;
      }
      if (!isRefreshCurrent()) return;
      if (authRejected) {
        finishRefreshFailure(kVerificationUnavailableText,
                             QStringLiteral("subscription_list_rejected"), list.msg);
        return;
      }
      QString message = list.msg;
      if (message.isEmpty() || message == u"success") {
        message = background ? QStringLiteral("Failed to refresh subscriptions")
                             : QStringLiteral("Failed to fetch subscriptions");
      }
      finishRefreshFailure(message, QStringLiteral("subscription_list_rejected"), list.msg);
      return;
    }

    // Comes before the steps that log or build URLs with these tokens, so that the masking already
    // knows them.
    registerTokens(list.list);
    if (!isRefreshCurrent()) return;
    // The snapshot takes the whole list, including items that will not be displayed, and stays
    // even when a later download fails. Connection checks thus see the newest state while the page
    // may still show the previous list.
    handler->m_validationSnapshot = list.list;
    handler->m_validationSnapshotLoaded = true;
    // Done before the signal, so that its slots already find the tiers and ids of the new list.
    handler->applySubscriptionList(list.list);
    emit handler->connectionValidationSnapshotUpdated();

    if (!isRefreshCurrent()) return;
    // A refresh that displays nothing ends here; it served the snapshot and the records alone.
    if (!publishDisplaySnapshot) {
      finishRefreshSuccess();
      return;
    }
    // Held by pointer and constant, since the callbacks of the downloads and the final publication
    // share this one list.
    auto chosen = std::make_shared<const ItemList>(chooseDisplayedSubscriptions(list.list));
    AppDebugStream() << "Filtered to " << chosen->size() << " displayable subscriptions";
    downloadSubscriptionConfigs(chosen);
  }

  // Starts the sign-in recovery and resumes the batch with its result: at once when the recovery
  // is already over, else on its finishing signal.
  void recoverSubscriptionListAuth(const QString& refusedToken, const QString& failureText) {
    AuthHandler* auth = AuthHandler::instance();
    const bool recovered = auth->recoverFromAuthFailure(refusedToken);
    // The recovery may itself reset the session, which makes this batch stale.
    if (!isRefreshCurrent()) return;
    if (auth->isRecoveringSession()) {
      // Single-shot, so this batch is resumed once and does not react to later recoveries. The
      // captured pointer keeps it alive while it waits, with no request pending.
      connect(
          auth, &AuthHandler::authRecoveryFinished, handler,
          [self = shared_from_this(), failureText](bool ok) {
            self->resumeSubscriptionListAfterRecovery(ok, failureText);
          },
          Qt::SingleShotConnection);
      return;
    }
    resumeSubscriptionListAfterRecovery(recovered, failureText);
  }

  void resumeSubscriptionListAfterRecovery(bool recovered, const QString& failureText) {
    if (!isRefreshCurrent()) return;
    AuthHandler* auth = AuthHandler::instance();
    // The token is tested as well, since a retry without one would be refused again.
    if (recovered && !auth->token().isEmpty()) {
      log(QStringLiteral("subscription_list_retry"), QStringLiteral("auth_recovered"),
          {{"backendMessage", failureText}});
      requestSubscriptionList(QString(auth->token()), false);
      return;
    }
    const QString error = auth->authRecoveryError();
    finishRefreshFailure(error.isEmpty() ? kVerificationUnavailableText : error,
                         QStringLiteral("auth_recovery_failed"), failureText);
  }

  // Clears the flag that belongs to the batch's kind at this moment. A silent retry the user has
  // joined therefore ends as a foreground load, as fetchNodesFromApi arranged.
  void finishRefreshSuccess() {
    if (!isRefreshCurrent()) return;
    log(QStringLiteral("batch_finished"), QString(),
        {{"outcome", "success"}, {"durationMs", static_cast<qint64>(timer.elapsed())}});
    if (background) {
      handler->m_backgroundRefreshInFlight = false;
    } else {
      handler->m_isLoading = false;
      emit handler->isLoadingChanged();
    }
  }

  // Ends the batch and leaves the displayed data alone. Retry state and flags are set before the
  // first signal, so slots see the finished state; each later signal is sent only if no slot has
  // started a new batch.
  void finishRefreshFailure(const QString& message, const QString& reason,
                            const QString& backendMessage) {
    if (!isRefreshCurrent()) return;
    QJsonObject details{{"outcome", "failure"},
                        {"durationMs", static_cast<qint64>(timer.elapsed())},
                        {"error", message}};
    if (!backendMessage.isEmpty()) details.insert(QStringLiteral("backendMessage"), backendMessage);
    log(QStringLiteral("batch_finished"), reason, details);
    // Read before noteListFetchFailed can set it, so that only the change from false to true is
    // announced. Later failed retries do not make the page redraw.
    const bool failedBefore = handler->m_listLoadFailed;
    handler->noteListFetchFailed();
    const bool newlyFailed = handler->m_listLoadFailed && !failedBefore;
    if (background) {
      handler->m_backgroundRefreshInFlight = false;
      emit handler->connectionValidationRefreshFailed(message);
      if (newlyFailed && isRefreshCurrent()) emit handler->subscriptionsChanged();
      return;
    }
    handler->m_isLoading = false;
    emit handler->isLoadingChanged();
    // The page learns that the list could not be loaded before it hears why.
    if (newlyFailed && isRefreshCurrent()) emit handler->subscriptionsChanged();
    if (isRefreshCurrent()) emit handler->fetchFailed(message);
  }

  // Publication ends a batch the same way whether the list was empty or downloaded. A background
  // batch that shows the first list (the foreground fetch had failed) announces the nodes too.
  void publish(const ItemList& items) {
    // Must be read before m_hasFetchedNodes is set below, or a first display would go unnoticed.
    const bool firstDisplay = !handler->m_hasFetchedNodes;
    handler->m_subscriptions = items;
    sortSubscriptionsForDisplay(handler->m_subscriptions);
    handler->m_hasFetchedNodes = true;
    handler->m_listLoadFailed = false;
    // Also sets the step count back to 0, so a later series of failures starts with the first
    // delay again.
    handler->stopListRetries();
    // An empty list downloads nothing, so the outbounds of the previous one are cleared here. For
    // a filled list publishDecodedConfigs has already replaced them.
    if (items.isEmpty()) {
      TagListMemo::keepOnly({});
      SubscriptionHandler::instance()->clear();
      if (!isRefreshCurrent()) return;
    }
    emit handler->subscriptionsChanged();
    finishRefreshSuccess();
    // The signals above may have led to a new batch or a reset; nodes are then not announced in
    // its name.
    if ((!background || firstDisplay) && isRefreshCurrent()) emit handler->nodesFetched();
  }

  // Starts one request per item, side by side, and joins them in joinSubscriptionConfigDownloads.
  // An empty list is published at once, because no reply would ever trigger the join.
  void downloadSubscriptionConfigs(const std::shared_ptr<const ItemList>& items) {
    if (!isRefreshCurrent()) return;
    if (items->isEmpty()) {
      publish({});
      return;
    }
    auto phase = std::make_shared<DownloadPhase>();
    phase->items = items;
    // Set to the full count before the loop. With three items of which the first has no token, its
    // join takes 3 to 2 at once and the two replies bring it to 0; counting up in the loop would
    // end the batch at the first item.
    phase->pendingDownloads = static_cast<int>(items->size());
    phase->downloadedConfigs.reserve(items->size());

    for (const Item& item : *items) {
      if (!isRefreshCurrent()) return;
      AppDebugStream() << "Processing subscription id: " << item.id;
      const QUrl url =
          subscriptionConfigUrl(QLatin1StringView(kSubscriptionContentPath), item.token);
      if (item.token.isEmpty() || !url.isValid()) {
        log(QStringLiteral("config_request_rejected"), QStringLiteral("invalid_config_identity"),
            {{"url", url.toString(QUrl::FullyEncoded)}});
        // The item still goes through the join; skipping it would leave the counter above 0 and
        // the batch unfinished.
        phase->downloadFailed = true;
        joinSubscriptionConfigDownloads(phase);
        continue;
      }
      AppDebugStream() << "Fetching subscription config";
      NetworkRequest request;
      request.method = "GET";
      request.url = url;
      // A content may be megabytes on a slow link: it gets the deadline of a long download
      // (300 s), and the silence limit (15 s) still ends one that stops.
      request.transferTimeoutMs = kRequestTimeoutMs;
      request.attemptTimeoutMs = kContentDownloadDeadlineMs;
      request.rawHeaders[QByteArrayLiteral("User-Agent")] = userAgentText().toUtf8();
      request.maxBodyBytes = kSubscriptionMaxBodyBytes;
      ApiClient::send(
          request, handler,
          [self = shared_from_this(), phase, url](const NetworkResult& result) {
            self->handleSubscriptionConfigReply(phase, url, result);
          },
          currentTest());
    }
  }

  // Records one result and passes on to the join in both cases. The URL text stored beside the
  // body later becomes the key of the decoded outbounds.
  void handleSubscriptionConfigReply(const std::shared_ptr<DownloadPhase>& phase, const QUrl& url,
                                     const NetworkResult& result) {
    if (!isRefreshCurrent()) return;
    if (result.error) {
      QJsonObject details = networkErrorDetails(*result.error);
      details.insert(QStringLiteral("url"), url.toString(QUrl::FullyEncoded));
      log(QStringLiteral("config_request_failed"), QStringLiteral("network_failure"), details);
      phase->downloadFailed = true;
    } else {
      phase->downloadedConfigs.append({url.toString(), result.body});
    }
    joinSubscriptionConfigDownloads(phase);
  }

  // Counts an item as done and goes on after the last one. A single failed download fails the
  // whole batch, so the list is not published with some of its nodes missing.
  void joinSubscriptionConfigDownloads(const std::shared_ptr<DownloadPhase>& phase) {
    --phase->pendingDownloads;
    if (phase->pendingDownloads > 0 || !isRefreshCurrent()) return;
    if (phase->downloadFailed) {
      finishRefreshFailure(kConfigFailedText, QStringLiteral("config_download_failed"), QString());
      return;
    }
    // Decoding a large subscription takes hundreds of milliseconds: it runs on a worker, and the
    // result is published here only if this batch is still the current one (a sign-out or a newer
    // refresh meanwhile drops it).
    qint64 bytes = 0;
    for (const auto& config : std::as_const(phase->downloadedConfigs))
      bytes += config.second.size();
    log(QStringLiteral("config_decode_started"), QString(),
        {{"subscriptions", static_cast<int>(phase->downloadedConfigs.size())}, {"bytes", bytes}});
    // The worker gets what it needs of this thread's state as values, and whatever it throws
    // ends as a failed decode: the batch always ends.
    const ContentDecodeInputs inputs = currentDecodeInputs();
    // The contents are moved into the job, after their size was logged above. The phase then
    // serves only to carry the items on to the publication.
    runThen(
        backgroundPool(), "subscription decode", handler,
        [contents = std::move(phase->downloadedConfigs),
         inputs]() -> std::optional<FetchedOutbounds> {
          lowerCurrentThreadPriority();
          try {
            if (decodeThrowsForTesting) throw std::bad_alloc();
            return decodeFetchedContentWith(contents, inputs);
          } catch (...) {
            Logger() << "[Subscribe]: Subscription decode failed with an exception";
            return std::nullopt;
          }
        },
        [self = shared_from_this(), phase](const std::optional<FetchedOutbounds>& decoded) {
          self->publishDecodedConfigs(phase, decoded);
        });
  }

  // Takes the worker's result. The outbounds are replaced before the list is published, so a slot
  // of subscriptionsChanged can look up the nodes of any URL it finds there.
  void publishDecodedConfigs(const std::shared_ptr<DownloadPhase>& phase,
                             const std::optional<FetchedOutbounds>& decoded) {
    if (!isRefreshCurrent()) return;
    if (!decoded) {
      finishRefreshFailure(kConfigFailedText, QStringLiteral("config_parse_failed"), QString());
      return;
    }
    replaceOutbounds(*decoded);
    if (!isRefreshCurrent()) return;
    publish(*phase->items);
  }
};

// Decodes on the calling thread with the inputs of this moment; the batch uses the other form,
// with inputs taken before the job starts.
std::optional<SubscribeHandler::FetchedOutbounds> SubscribeHandler::decodeFetchedContent(
    const QList<QPair<QString, QByteArray>>& contents) {
  return decodeFetchedContentWith(contents, currentDecodeInputs());
}

// Decodes all contents or none: one that cannot be read, or a requested stop, yields no value and
// drops what was decoded so far. Touches the caller's state only through inputs, so that it can
// run on a worker.
std::optional<SubscribeHandler::FetchedOutbounds> SubscribeHandler::decodeFetchedContentWith(
    const QList<QPair<QString, QByteArray>>& contents, const ContentDecodeInputs& inputs) {
  FetchedOutbounds outbounds;
  // A content's hundreds of thousands of strings take longer to free than any step of their
  // decode: a stopped job leaves that to an undivided step.
  const FreeUndividedIfStopped freeOutboundsIfStopped(outbounds);
  for (const auto& [url, body] : contents) {
    SubscriptionOutbounds proxies;
    const FreeUndividedIfStopped freeProxiesIfStopped(proxies);
    if (!decodeSubscriptionContent(body, &proxies, inputs)) return std::nullopt;
    proxies.tags = TagListMemo::shared(proxies.tags);
    // Prepared under the epoch taken at the start, not the present one, so that results of a
    // decode that a session reset has overtaken can be told apart.
    prepareSelectionUnder(proxies.tags, inputs.keptResultsEpoch);
    if (backgroundStopRequested()) return std::nullopt;
    outbounds.insert(url, proxies);
  }
  return outbounds;
}

ContentDecodeInputs SubscribeHandler::currentDecodeInputs() {
  ContentDecodeInputs inputs;
  inputs.routeAvailable = routeBuildable();
  inputs.maskingEpoch = preparedSensitiveValuesEpoch();
  inputs.keptResultsEpoch = TagListMemo::epoch();
  return inputs;
}

// ---- Construction -----------------------------------------------------------------------------

SubscribeHandler* SubscribeHandler::instance() {
  // Created on first use, and the language guarantees that this happens once even when threads
  // race for it.
  static SubscribeHandler handler;
  return &handler;
}

// Records user and session before connecting to their signals, so that the first reset can compare
// against real values. The old settings are read before that too, so the selections are ready when
// the first list is applied.
SubscribeHandler::SubscribeHandler() : QObject(nullptr) {
  AuthHandler* auth = AuthHandler::instance();
  m_userId = normalizedUserId(auth->userId());
  m_sessionGeneration = auth->sessionGeneration();
  removeLegacySubscriptionSettings();
  connect(auth, &AuthHandler::isLoggedInChanged, this, &SubscribeHandler::resetForSessionChange);
  connect(auth, &AuthHandler::sessionGenerationChanged, this,
          &SubscribeHandler::resetForSessionChange);
  connect(auth, &AuthHandler::userIdChanged, this, &SubscribeHandler::handleUserIdChanged);
  connect(SubscriptionPresentation::instance(), &SubscriptionPresentation::changed, this,
          &SubscribeHandler::reorderForPresentation);
  m_listRetryTimer.setSingleShot(true);
  connect(&m_listRetryTimer, &QTimer::timeout, this, &SubscribeHandler::runListRetry);
}

// Gathers selections saved in two older groups into one map keyed by the SHA-256 of the token,
// then removes the old groups and writes the map back. It stays on disk until
// applySubscriptionList has moved its entries, so closing the program in between loses none.
void SubscribeHandler::removeLegacySubscriptionSettings() {
  QSettings settings = appSettings();
  // A SHA-256 in lower-case hex has 64 digits; a key of any other form is left out of the map and
  // goes with the group.
  static const QRegularExpression hashKey(QStringLiteral("^[0-9a-f]{64}$"));

  settings.beginGroup(QLatin1StringView(SelectionKeys::kMigrationGroup));
  for (const QString& key : settings.childKeys()) {
    const QString value = parseRememberedSelection(settings.value(key).toString());
    if (hashKey.match(key).hasMatch() && !value.isEmpty()) m_pendingSelectionMigration[key] = value;
  }
  settings.endGroup();

  settings.beginGroup(QLatin1StringView(SelectionKeys::kLastSelectionGroup));
  for (const QString& key : settings.childKeys()) {
    // These keys are content URLs in Base64url. One that does not decode strictly, or holds no
    // token, is skipped. This group is read second, so on equal tokens its selection replaces the
    // one from the migration group.
    const auto decoded = QByteArray::fromBase64Encoding(
        key.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) continue;
    const QString token = subscriptionTokenFromUrl(QString::fromUtf8(decoded.decoded));
    const QString value = parseRememberedSelection(settings.value(key).toString());
    if (!token.isEmpty() && !value.isEmpty()) m_pendingSelectionMigration[sha256Hex(token)] = value;
  }
  settings.endGroup();

  // Removed only after both groups were read. The migration group goes as well, so that entries
  // which failed the tests above are not kept.
  settings.remove(QLatin1StringView(SelectionKeys::kLastSelectionGroup));
  settings.remove(QLatin1StringView(SelectionKeys::kSubscriptionTier));
  settings.remove(QLatin1StringView(SelectionKeys::kMigrationGroup));
  settings.beginGroup(QLatin1StringView(SelectionKeys::kMigrationGroup));
  for (auto it = m_pendingSelectionMigration.cbegin(); it != m_pendingSelectionMigration.cend();
       ++it)
    settings.setValue(it.key(), it.value());
  settings.endGroup();
  // Writes to disk now, so that status() below tells whether it worked.
  settings.sync();
  if (settings.status() != QSettings::NoError)
    Logger() << "[Subscribe]: Failed to remove legacy subscription settings";
}

// ---- Properties and plain reads ---------------------------------------------------------------

QString SubscribeHandler::currentTier() const { return subscriptionTier(0); }

// The current subscription is the first of the display order, so publication and reordering must
// sort before they signal.
bool SubscribeHandler::currentTierIsFree() const {
  return !m_subscriptions.isEmpty() && subscriptionTierOf(m_subscriptions.first()) == 1;
}

QString SubscribeHandler::subscriptionUrlAt(int index) const {
  if (index < 0 || index >= m_subscriptions.size()) return QString();
  return subscriptionContentUrl(m_subscriptions.at(index));
}

// Asks the records before the list, because they also know URLs from before a token reset, which
// no item of the list carries any more. Empty for an unknown URL.
QString SubscribeHandler::tierForSubscriptionUrl(const QString& url) const {
  if (url.isEmpty()) return QString();
  if (!m_tierByUrl.isEmpty()) {
    const auto it = m_tierByUrl.constFind(url);
    if (it != m_tierByUrl.cend()) return it.value();
  }
  for (const Item& item : m_subscriptions)
    if (subscriptionContentUrl(item) == url) return subscriptionTierWord(subscriptionTierOf(item));
  return QString();
}

// Turns the tier word back into its number; an unknown URL or word gives 0.
int SubscribeHandler::tierNumberForUrl(const QString& url) const {
  const QString word = tierForSubscriptionUrl(url);
  if (word == u"free") return 1;
  if (word == u"vip_trial") return 2;
  if (word == u"vip") return 3;
  return 0;
}

QStringList SubscribeHandler::tierEligibleTags(const QString& url, const QStringList& tags) const {
  if (url.isEmpty() || tags.isEmpty()) return QStringList();
  return tierTagsOf(tags, tierNumberForUrl(url));
}

// Matches by token, first in the displayed list and then in the snapshot, which also holds items
// that are not displayed. 0 means not found.
qint64 SubscribeHandler::subscriptionIdForUrl(const QString& url) const {
  const QString token = subscriptionTokenFromUrl(url);
  if (token.isEmpty()) return 0;
  for (const Item& item : m_subscriptions)
    if (item.token == token) return item.id;
  for (const Item& item : m_validationSnapshot)
    if (item.token == token) return item.id;
  return 0;
}

// Looks in the records first. After a token reset the old URL still leads to its id there, while a
// search by token alone would give 0.
qint64 SubscribeHandler::knownSubscriptionIdForUrl(const QString& url) const {
  const auto it = m_subscriptionIdByUrl.constFind(url);
  if (it != m_subscriptionIdByUrl.cend()) return it.value();
  return subscriptionIdForUrl(url);
}

// ---- QML reads --------------------------------------------------------------------------------

QVariantMap SubscribeHandler::getSubscription(int index) const {
  // An index out of range gives an empty map, so a page may ask while the list is changing.
  if (index < 0 || index >= m_subscriptions.size()) return QVariantMap();
  const Item& item = m_subscriptions.at(index);
  const QString url = subscriptionContentUrl(item);
  const bool hasRemaining = !isSubscriptionExhausted(item);
  // Kept per tag list (worked out when the list was decoded): QML asks for this map often.
  const int nodeCount =
      url.isEmpty() ? 0
                    : TagListMemo::routeGroupCount(
                          SubscriptionHandler::instance()->outboundsFor(url).tags,
                          [](const QStringList& tags) { return buildRouteGroupList(tags); });
  QVariantMap map;
  map.insert(QStringLiteral("id"), static_cast<qlonglong>(item.id));
  // The text form keeps every digit. JavaScript numbers are doubles and exact only up to 2^53, so
  // 9007199254740993 would arrive as 9007199254740992.
  map.insert(QStringLiteral("id_string"), item.id > 0 ? QString::number(item.id) : QString());
  map.insert(QStringLiteral("name"), item.subscribe.name);
  map.insert(QStringLiteral("token"), item.token);
  map.insert(QStringLiteral("traffic"), static_cast<double>(item.traffic));
  map.insert(QStringLiteral("download"), static_cast<double>(item.download));
  map.insert(QStringLiteral("upload"), static_cast<double>(item.upload));
  map.insert(QStringLiteral("has_remaining_traffic"), hasRemaining);
  map.insert(QStringLiteral("expire_time"), static_cast<double>(panelTimeMs(item.expire_time)));
  map.insert(QStringLiteral("reset_time"), static_cast<double>(panelTimeMs(item.reset_time)));
  // Divided by 100 as a double, so the fraction is kept: 1250 becomes 12.5.
  map.insert(QStringLiteral("replacement"),
             static_cast<double>(item.subscribe.replacement) / 100.0);
  map.insert(QStringLiteral("device_limit"), static_cast<int>(item.subscribe.device_limit));
  map.insert(QStringLiteral("reset_cycle"), static_cast<int>(item.subscribe.reset_cycle));
  map.insert(QStringLiteral("renewal_reset"), item.subscribe.renewal_reset);
  map.insert(QStringLiteral("can_reset_traffic"), canResetTraffic(item));
  map.insert(QStringLiteral("node_count"), nodeCount);
  map.insert(QStringLiteral("created_at"), static_cast<double>(panelTimeMs(item.created_at)));
  map.insert(QStringLiteral("subscribe_id"), static_cast<int>(item.subscribe_id));
  map.insert(QStringLiteral("subscribe_id_string"), item.subscribe_id_text);
  map.insert(QStringLiteral("tier"), subscriptionTierWord(subscriptionTierOf(item)));
  map.insert(QStringLiteral("url"), url);
  return map;
}

QString SubscribeHandler::subscriptionTier(int index) const {
  if (index < 0 || index >= m_subscriptions.size()) return QString();
  return subscriptionTierWord(subscriptionTierOf(m_subscriptions.at(index)));
}

bool SubscribeHandler::subscriptionTierIsFree(int index) const {
  return index >= 0 && index < m_subscriptions.size() &&
         subscriptionTierOf(m_subscriptions.at(index)) == 1;
}

// Splits the tag and returns the group it belongs to; a tag without a cluster gives an empty map.
// "groupId" and "section" carry the same tier value.
QVariantMap SubscribeHandler::routeGroupForTag(const QString& tag) const {
  const NodeTag parsed = parseNodeTag(tag);
  if (parsed.cluster.isEmpty()) return QVariantMap();
  return QVariantMap{
      {QStringLiteral("clusterKey"), buildRouteGroupKey(parsed.cluster, parsed.routeTier)},
      {QStringLiteral("groupId"), parsed.routeTier},
      {QStringLiteral("groupLabel"), boundedName(parsed.routeLabel)},
      {QStringLiteral("groupTranslationKey"), parsed.routeLabelKey},
      {QStringLiteral("section"), parsed.routeTier}};
}

// Accepts a group key, reduces it to a cluster code and uses that in lower case as the file name,
// so the code US leads to us.png. Empty when no code can be derived.
QString SubscribeHandler::clusterFlagIconPath(const QString& cluster) const {
  const QString code = normalizeClusterCode(routeGroupNameOfKey(cluster));
  if (code.isEmpty()) return QString();
  return QStringLiteral("qrc:/flags/") + code.toLower() + QStringLiteral(".png");
}

// Looks the name up by code in the requested language and falls back to the bounded group name
// when there is no code or no entry.
QString SubscribeHandler::clusterDisplayName(const QString& cluster,
                                             const QString& language) const {
  const QString name = routeGroupNameOfKey(cluster);
  const QString code = normalizeClusterCode(name).toUpper();
  if (!code.isEmpty()) {
    const bool chinese = language == u"zh" || language.startsWith(u"zh-");
    // A reader of Traditional Chinese is not shown Simplified characters.
    const QString lower = language.toLower();
    // "zh-Hant-SG" counts as traditional by its script and "zh-TW" by its region, while "zh" and
    // "zh-CN" get the simplified names.
    const bool traditional = chinese && (lower.contains(u"hant") || lower.endsWith(u"-tw") ||
                                         lower.endsWith(u"-hk") || lower.endsWith(u"-mo"));
    const QString display = traditional ? traditionalChineseClusterName(code)
                            : chinese   ? chineseClusterName(code)
                                        : englishClusterName(code);
    if (!display.isEmpty()) return display;
  }
  return boundedName(name);
}

// ---- Usability and termination ----------------------------------------------------------------

QString SubscribeHandler::connectionUsabilityIssueForSubscription(const QString& subscriptionUrl,
                                                                  qlonglong subscriptionId) const {
  // An empty answer means either usable or not known yet. Without both URL and id there is nothing
  // to look up, so the subscription counts as unavailable.
  if (subscriptionUrl.isEmpty() && subscriptionId <= 0)
    return QStringLiteral("subscription_unavailable");
  const QString verifyFailed = QStringLiteral("subscription_verify_failed");
  // The snapshot is preferred because it is replaced by every accepted list and is not filtered
  // for display; the displayed list is used only until the first snapshot exists.
  const ItemList& list = m_validationSnapshotLoaded ? m_validationSnapshot : m_subscriptions;
  // A subscription missing from a loaded list fails verification. Before any list was loaded its
  // absence proves nothing, so no issue is reported.
  const QString missText =
      (m_validationSnapshotLoaded || m_hasFetchedNodes) ? verifyFailed : QString();
  if (m_validationSnapshotLoaded && list.isEmpty()) return verifyFailed;
  for (const Item& item : list) {
    // A positive id decides alone and the URL is ignored, so a subscription is still found after
    // its token has changed.
    const bool match = subscriptionId > 0 ? item.id == subscriptionId
                                          : subscriptionContentUrl(item) == subscriptionUrl;
    if (match) return issueForItem(item);
  }
  return missText;
}

QString SubscribeHandler::connectionUsabilityIssueForSubscription(
    const QString& subscriptionUrl) const {
  return connectionUsabilityIssueForSubscription(subscriptionUrl, 0);
}

// A text from which no positive id can be parsed leaves the choice to the URL.
QString SubscribeHandler::connectionUsabilityIssueForSubscriptionIdString(
    const QString& subscriptionUrl, const QString& subscriptionId) const {
  return connectionUsabilityIssueForSubscription(subscriptionUrl, parsePositiveId(subscriptionId));
}

// Also true while no list has been loaded, since the issue is empty then.
bool SubscribeHandler::isSubscriptionUsableForConnection(const QString& subscriptionUrl) const {
  return connectionUsabilityIssueForSubscription(subscriptionUrl, 0).isEmpty();
}

// Decides whether a running connection must end, and so answers only what a loaded snapshot
// proves. A missing snapshot or an unlisted subscription gives no issue here, whereas the
// usability check reports an unlisted one as failed verification.
QString SubscribeHandler::connectionTerminationIssueForSubscription(
    const QString& subscriptionUrl, qlonglong subscriptionId) const {
  const QString token = subscriptionTokenFromUrl(subscriptionUrl);
  const qint64 now = nowMs();
  if (!m_validationSnapshotLoaded || now <= 0) return QString();
  const Item* found = nullptr;
  for (const Item& item : m_validationSnapshot) {
    if (subscriptionId >= 1 ? item.id == subscriptionId
                            : (!token.isEmpty() && item.token == token)) {
      found = &item;
      break;
    }
  }
  if (!found) return QString();
  // An expiry of 0 or less means none. The moment of expiry itself already counts as expired.
  if (found->expire_time >= 1 && now >= panelTimeMs(found->expire_time))
    return QStringLiteral("subscription_expired");
  // A negative counter is missing information, not zero use: no termination on it.
  if (found->traffic >= 1 && found->download >= 0 && found->upload >= 0 &&
      found->download >= found->traffic - found->upload)
    return QStringLiteral("no_remaining_traffic");
  // Reached with traffic left, and also with an allowance of 0 or less, which is not measured.
  // With 100 allowed and 30 uploaded, a download of 69 ends here, while 70 reaches 100 - 30 and is
  // reported above.
  return QString();
}

QString SubscribeHandler::connectionTerminationIssueForSubscription(
    const QString& subscriptionUrl) const {
  return connectionTerminationIssueForSubscription(subscriptionUrl, 0);
}

QString SubscribeHandler::subscriptionIdStringForUrl(const QString& subscriptionUrl) const {
  const qint64 id = subscriptionIdForUrl(subscriptionUrl);
  return id < 1 ? QString() : QString::number(id);
}

// Searches only the displayed list and passes over items without a token, since no content URL can
// be built for them.
QString SubscribeHandler::subscriptionUrlForIdString(const QString& subscriptionId) const {
  const qint64 id = parsePositiveId(subscriptionId);
  if (id <= 0) return QString();
  for (const Item& item : m_subscriptions)
    if (item.id == id && !item.token.isEmpty()) return subscriptionContentUrl(item);
  return QString();
}

// ---- Publication records and session reset ----------------------------------------------------

void SubscribeHandler::applySubscriptionList(const ItemList& items) {
  // Records id, tier and plan kind for each content URL and moves waiting selections into the
  // settings. It adds to the records and removes nothing, so URLs of earlier lists stay known
  // until resetForSessionChange clears them. Calling it again with the same list is harmless.
  bool writtenCleanly = false;
  {
    QSettings settings = appSettings();
    for (const Item& item : items) {
      // Without an id or a token there is nothing to file the item under.
      if (item.id <= 0 || item.token.isEmpty()) continue;
      const QString url = urlForToken(item.token);
      const int tierNumber = subscriptionTierOf(item);
      const QString tier = subscriptionTierWord(tierNumber);
      const bool svip = tierNumber == 3 && isSvipPlanName(item.subscribe.name);
      // Older URLs of the same subscription (before a token reset) follow its current plan.
      for (auto it = m_subscriptionIdByUrl.cbegin(); it != m_subscriptionIdByUrl.cend(); ++it) {
        if (it.value() == item.id) {
          m_tierByUrl[it.key()] = tier;
          m_svipByUrl[it.key()] = svip;
        }
      }
      // Entered after the loop above, which walks this very map.
      m_subscriptionIdByUrl[url] = item.id;
      m_tierByUrl[url] = tier;
      m_svipByUrl[url] = svip;

      // With an empty key there is nowhere to store a selection yet. A deferred one then stays in
      // its map, and handleUserIdChanged applies the list again once the user is known.
      const QString key = selectionSettingsKey(url);
      const QString legacy = m_pendingSelectionMigration.value(sha256Hex(item.token));
      const auto deferred = m_deferredSelections.constFind(item.id);
      // A deferred selection overwrites what is stored. One from the old settings is used only
      // when nothing is stored under the key, so it cannot undo a newer choice.
      if (deferred != m_deferredSelections.cend()) {
        if (!key.isEmpty()) {
          settings.setValue(key, deferred.value());
          m_deferredSelections.erase(deferred);
        }
      } else if (!key.isEmpty() && !legacy.isEmpty() && !settings.contains(key)) {
        settings.setValue(key, legacy);
      }
    }
    // Forces the write, so that the status read next covers the values set above. The block then
    // closes this settings object before another one is opened to discard the sources.
    settings.sync();
    writtenCleanly = settings.status() == QSettings::NoError;
  }
  // The old selections are given up only when the user is known and the write succeeded; otherwise
  // the next list tries again.
  if (!m_userId.isEmpty() && writtenCleanly) discardPendingSelectionMigration();
}

// Clears memory and disk together; if the group stayed on disk, the next start would read the old
// selections again.
void SubscribeHandler::discardPendingSelectionMigration() {
  m_pendingSelectionMigration.clear();
  QSettings settings = appSettings();
  settings.remove(QLatin1StringView(SelectionKeys::kMigrationGroup));
  settings.sync();
}

// Drops everything that belongs to the previous session. Several account signals lead here, so one
// sign-out may call it more than once; a later call finds the lists empty and nothing loading, and
// emits nothing.
void SubscribeHandler::resetForSessionChange() {
  AuthHandler* auth = AuthHandler::instance();
  // Raised first, so that every running batch is stale before its data is cleared. The value is
  // kept to notice below whether a newer batch or reset has taken over.
  const int generation = ++m_refreshGeneration;
  const quint64 session = auth->sessionGeneration();
  m_backgroundRefreshInFlight = false;
  // Nothing prepared for the last account's lists stays, nor what a decode still running
  // prepares: its results belong to a batch that is stale now.
  TagListMemo::clear();
  dropPreparedSensitiveValues();
  const bool wasLoading = m_isLoading;
  m_isLoading = false;

  // Worked out before the clearing below, as it compares against what was shown.
  const bool changed = !m_subscriptions.isEmpty() || m_hasFetchedNodes ||
                       !m_validationSnapshot.isEmpty() || m_validationSnapshotLoaded ||
                       m_listLoadFailed;
  m_subscriptions.clear();
  m_validationSnapshot.clear();
  m_hasFetchedNodes = false;
  m_listLoadFailed = false;
  stopListRetries();
  m_validationSnapshotLoaded = false;

  const QString newUserId = normalizedUserId(auth->userId());
  const bool userChanged = newUserId != m_userId;
  const bool tokenPresent = !auth->token().isEmpty();

  // Waiting selections are discarded on a sign-out, on a change from one known user to another,
  // and when the session moved on from a recorded one. A user who merely becomes known keeps them.
  if (!tokenPresent || (!m_userId.isEmpty() && userChanged) ||
      (m_sessionGeneration != 0 && m_sessionGeneration != session)) {
    discardPendingSelectionMigration();
  }
  // The records by URL are kept only when token, session and user are all unchanged; otherwise
  // they might answer for another account.
  if (!(tokenPresent && m_sessionGeneration == session && !userChanged)) {
    m_tierByUrl.clear();
    m_svipByUrl.clear();
    m_subscriptionIdByUrl.clear();
    m_deferredSelections.clear();
  }
  m_userId = newUserId;
  m_sessionGeneration = session;
  SubscriptionHandler::instance()->clear();

  // A slot may have started a new batch or ended this session too. Both numbers are compared
  // before each signal, so that an old reset does not report over a newer state.
  if (wasLoading) {
    if (m_refreshGeneration != generation) return;
    if (auth->sessionGeneration() == session) emit isLoadingChanged();
  }
  if (changed && m_refreshGeneration == generation && auth->sessionGeneration() == session)
    emit subscriptionsChanged();
}

// Tells two cases apart. A known user who changes or disappears leads to the full reset, while a
// user id that arrives after the lists keeps them and only completes what had to wait for it.
void SubscribeHandler::handleUserIdChanged() {
  AuthHandler* auth = AuthHandler::instance();
  const QString newUserId = auth->token().isEmpty() ? QString() : normalizedUserId(auth->userId());
  if (newUserId == m_userId) return;
  if (!m_userId.isEmpty() || newUserId.isEmpty()) {
    resetForSessionChange();
    return;
  }
  m_userId = newUserId;
  // Applied again because selections can be stored for the user now, and m_userId being set lets
  // the migration finish. The snapshot is preferred as the more complete list.
  if (m_validationSnapshotLoaded)
    applySubscriptionList(ItemList(m_validationSnapshot));
  else if (m_hasFetchedNodes)
    applySubscriptionList(ItemList(m_subscriptions));
  ++m_rememberedSelectionRevision;
  emit rememberedSelectionChanged();
}

void SubscribeHandler::sortPublished() { sortSubscriptionsForDisplay(m_subscriptions); }

// Sorts anew after a change of presentation and signals only when the order of the ids really
// differs. Sorting keeps the number of items, so both lists can be compared by index.
void SubscribeHandler::reorderForPresentation() {
  QList<qint64> before;
  before.reserve(m_subscriptions.size());
  for (const Item& item : m_subscriptions) before.append(item.id);
  sortPublished();
  for (qsizetype i = 0; i < m_subscriptions.size(); ++i) {
    if (m_subscriptions.at(i).id != before.at(i)) {
      emit subscriptionsChanged();
      return;
    }
  }
}

// ---- Fetch pipeline ---------------------------------------------------------------------------

bool SubscribeHandler::fetchNodesFromApi(bool background) {
  // Returns false only when there is no token. True means that a batch was started, is already
  // running or was overtaken at once; its result comes by signal.
  AuthHandler* auth = AuthHandler::instance();
  if (auth->token().isEmpty()) {
    logSubscriptionRefresh(m_refreshGeneration, background, QStringLiteral("batch_rejected"),
                           QStringLiteral("not_logged_in"), {});
    if (background)
      emit connectionValidationRefreshFailed(kNotLoggedIn);
    else
      emit fetchFailed(kNotLoggedIn);
    return false;
  }
  // A foreground load already displays what it gets, so both kinds of request are content with it.
  if (m_isLoading) return true;
  if (background && m_backgroundRefreshInFlight) return true;
  // "Try Again" while the silent retry of a failed list is on the wire joins that retry: it
  // already displays what it gets, and one request at a time reaches the panel.
  if (!background && m_backgroundRefreshInFlight && m_listLoadFailed) {
    // Held weakly, since the batch is kept alive by its own pending steps; an expired pointer
    // leads on to a new batch.
    const std::shared_ptr<RefreshBatch> running = m_backgroundBatch.lock();
    if (running && running->isRefreshCurrent()) {
      // The batch keeps its number and its request and merely changes kind, and the handler's
      // flags move with it. Otherwise finishRefreshSuccess would clear the wrong flag and the load
      // would seem to go on.
      running->background = false;
      running->publishDisplaySnapshot = true;
      m_backgroundRefreshInFlight = false;
      m_isLoading = true;
      running->log(QStringLiteral("batch_joined"), QStringLiteral("user_request"));
      emit isLoadingChanged();
      return true;
    }
  }
  // The batch that starts now ends in a failure that schedules the next retry, a publication
  // that makes retries needless, or is overtaken by a batch or a reset that does the same.
  m_listRetryTimer.stop();

  auto batch = std::make_shared<RefreshBatch>();
  batch->handler = this;
  batch->background = background;
  if (!background) {
    // The foreground batch overtakes a background one. That one becomes stale and will not clear
    // its flag any more, so it is cleared here.
    m_backgroundRefreshInFlight = false;
    m_isLoading = true;
    batch->generation = ++m_refreshGeneration;
    emit isLoadingChanged();
    // A slot of the signal may have reset the session or started another batch; this one then ends
    // before sending anything.
    if (m_refreshGeneration != batch->generation) return true;
    batch->publishDisplaySnapshot = true;
  } else {
    m_backgroundRefreshInFlight = true;
    m_backgroundBatch = batch;
    batch->generation = ++m_refreshGeneration;
    // Before anything was displayed the foreground fetch shows the list; when that failed, a
    // successful refresh must show it instead of leaving the account without its plans.
    batch->publishDisplaySnapshot = m_hasFetchedNodes || m_listLoadFailed;
  }
  batch->timer.start();
  batch->log(QStringLiteral("batch_started"), QString(),
             {{"url", QUrl(QLatin1StringView(kSubscriptionListPath)).toString(QUrl::FullyEncoded)},
              {"publishDisplaySnapshot", batch->publishDisplaySnapshot}});
  // The token is read after the signal, so it is the one of the session as it stands now.
  batch->requestSubscriptionList(QString(auth->token()), true);
  return true;
}

bool SubscribeHandler::fetchNodes() { return fetchNodesFromApi(false); }

// The full interval of the running timer, not the time left; -1 when no retry is scheduled.
int SubscribeHandler::pendingListRetryDelayMs() const {
  return m_listRetryTimer.isActive() ? m_listRetryTimer.interval() : -1;
}

// Counts as a failed load only while nothing has been displayed. Once a list is shown, a failed
// refresh leaves it standing and schedules no retry.
void SubscribeHandler::noteListFetchFailed() {
  if (!m_hasFetchedNodes) m_listLoadFailed = true;
  if (!m_listLoadFailed) return;
  // The delay is taken before the count rises, so the first failure waits for step 0 and the
  // second for step 1. The count stops at kSteps, and later failures keep using that step.
  m_listRetryTimer.start(RetrySchedule::delayMs(m_listRetryCount));
  if (m_listRetryCount < RetrySchedule::kSteps) ++m_listRetryCount;
}

void SubscribeHandler::stopListRetries() {
  m_listRetryTimer.stop();
  m_listRetryCount = 0;
}

// Silent: the page keeps saying that the plans could not be loaded until a list arrives.
void SubscribeHandler::runListRetry() {
  // Tested again when the timer fires, because a list may have arrived or the token may be gone
  // since it was set.
  if (!m_listLoadFailed || AuthHandler::instance()->token().isEmpty()) return;
  fetchNodesFromApi(true);
}

// Does what the expiry of the timer would do, without the wait; nothing happens when no retry is
// scheduled.
void SubscribeHandler::runListRetryNowForTesting() {
  if (!m_listRetryTimer.isActive()) return;
  m_listRetryTimer.stop();
  runListRetry();
}

// While the list could not be loaded, its retries are the one schedule of background refreshes:
// the window's periodic refresh and the retry would otherwise both ask, ever closer together.
bool SubscribeHandler::refreshNodesInBackground() {
  // Answers true although nothing is sent, because the scheduled retry will do this refresh.
  if (m_listLoadFailed && m_listRetryTimer.isActive()) return true;
  return fetchNodesFromApi(true);
}

// An empty list that was published counts as loaded too, so an account without plans does not ask
// again on every call.
bool SubscribeHandler::ensureNodesLoaded() {
  if (m_hasFetchedNodes) return true;
  return fetchNodesFromApi(false);
}

// ---- Test seams -------------------------------------------------------------------------------

void SubscribeHandler::publishForTesting(const ItemList& items,
                                         const QMap<QString, SubscriptionOutbounds>& outbounds) {
  // Follows the order of a real publication, with tokens and records first and the signal last,
  // but leaves the list unsorted and the validation snapshot untouched.
  registerTokens(items);
  applySubscriptionList(items);
  if (!outbounds.isEmpty()) replaceOutbounds(outbounds);
  m_subscriptions = items;
  m_hasFetchedNodes = true;
  emit subscriptionsChanged();
}

void SubscribeHandler::setDecodeThrowsForTesting(bool throws) { decodeThrowsForTesting = throws; }

// Sets the snapshot as an accepted list would, without changing what is displayed, so the
// connection checks can be tested apart from the page.
void SubscribeHandler::setValidationSnapshotForTesting(const ItemList& items) {
  registerTokens(items);
  m_validationSnapshot = items;
  m_validationSnapshotLoaded = true;
  applySubscriptionList(items);
  emit connectionValidationSnapshotUpdated();
}
