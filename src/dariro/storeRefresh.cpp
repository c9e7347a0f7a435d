// The store's plan catalogue and the store-data refresh: which parts are stale, the parts run
// side by side and joined, the catalogue fetch with one recovery of a refused token, its
// all-or-nothing acceptance, and the back-off after a failure.
#include <QEventLoop>
#include <QPointer>
#include <algorithm>

#include "dariro/apiReplies.h"
#include "dariro/authHandler.h"
#include "dariro/storeCatalog.h"
#include "dariro/storeHandler.h"
#include "dariro/storeRequests.h"
#include "dariro/storeShared.h"
#include "logger/diagnostics.h"
#include "logger/logger.h"
#include "network/apiClient.h"
#include "network/networkError.h"

namespace {

// Shortest wait after a failed catalogue fetch. reportCatalogFailure takes the larger of this and
// the reply's hint: a hint of 10 s still gives 30000 ms, one of 120 s gives 120000 ms, and 0 gives
// 30000 ms.
constexpr qint64 kBackoffFloorMs = 30000;

using StoreShared::kCatalogIncomplete;
using StoreShared::kNotLoggedIn;
using StoreShared::kTooManyRequests;
using StoreShared::nowMs;

QString catalogLinePrefix() { return logPrefix(u"Store", u"Catalog"); }

}  // namespace

// One catalogue fetch: what its requests, recovery and failure report share.
struct StoreHandler::CatalogFetch {
  // The load's number and the session generation it began under. Each later step hands both to
  // isRequestCurrent, so a fetch whose load was retired ends quietly, without calling done.
  int serial = 0;
  quint64 generation = 0;
  // Set right before the one call of done; every later step of the fetch then does nothing.
  bool finished = false;
  CatalogDone done;
  // Sends one attempt. It holds itself only weakly: a pending request keeps it alive.
  std::shared_ptr<std::function<void(bool)>> launcher;
};

bool StoreHandler::ensureStoreData() { return loadStoreData(false); }

bool StoreHandler::refreshStoreData() { return loadStoreData(true); }

// True means that a load was started, is already running or is not needed; how it ends is told by
// signals. force marks the three parts as stale but gets past neither a running load nor the
// back-off.
bool StoreHandler::loadStoreData(bool force) {
  AuthHandler* auth = AuthHandler::instance();
  if (!auth->isLoggedIn()) {
    emit operationFailed(kNotLoggedIn);
    return false;
  }
  // A forced call joins the running load too; that load keeps the parts it began with.
  if (m_refreshInFlight) return true;

  // One clock reading for the three tests, so that they judge the same instant.
  const qint64 now = nowMs();
  const bool needSite = force || !isSiteConfigFresh(now);
  const bool needCatalog = force || !isCatalogFresh(now);
  const bool needMethods = force || !arePaymentMethodsFresh(now);
  if (!needSite && !needCatalog && !needMethods) {
    emit storeDataChanged();
    return true;
  }
  // The back-off holds off the whole load, whichever parts are stale.
  if (!m_catalogBackoff.hasExpired()) {
    emit operationFailed(m_catalogError);
    return false;
  }

  // Serial and flag are set before the first signal below: a slot that calls back into this method
  // then finds the load in flight and starts no second one.
  const int serial = ++m_requestSerial;
  m_refreshInFlight = true;
  const quint64 generation = auth->sessionGeneration();
  if (!m_isLoading) {
    m_isLoading = true;
    emit isLoadingChanged();
  }
  // A handler of the signal may have started another load or ended the session.
  if (!isRequestCurrent(serial, generation)) return false;

  // The counter is shared by the copies of run and holds the full number of parts before any part
  // starts, so one that ends at once cannot bring it to 0 early. With a fresh site configuration
  // and the other two stale it starts at 0 + 1 + 1 = 2.
  const RefreshRun run{serial, generation,
                       std::make_shared<int>(int(needSite) + int(needCatalog) + int(needMethods))};
  if (needSite) startSiteConfigPart(run);
  if (needCatalog) {
    fetchCatalog(serial, generation, [this, run](bool ok, const QString& error) {
      completeRefreshPart(run, ok, error);
    });
  }
  if (needMethods) requestPaymentMethods(run, auth->token(), true);
  return true;
}

// Joins the parts. A failed part reports its own error and the others go on; the part that brings
// the counter to 0 clears the flags and announces the data, even when some parts failed.
void StoreHandler::completeRefreshPart(const RefreshRun& run, bool ok, const QString& error) {
  if (!isRequestCurrent(run.serial, run.generation)) return;
  if (!ok) emit operationFailed(error);
  if (--*run.outstanding > 0) return;
  // The currency test is repeated after each emission, because a slot may have started another
  // load whose flags must not be cleared here.
  if (!isRequestCurrent(run.serial, run.generation)) return;
  // Cleared before setLoading signals, so that a slot may start the next load from there.
  m_refreshInFlight = false;
  setLoading(false);
  if (!isRequestCurrent(run.serial, run.generation)) return;
  emit storeDataChanged();
}

// Loads the catalogue alone and waits for it in a nested event loop. Other events of this thread
// run meanwhile and may change this object or end the session, hence the tests of current() after
// every step that can run foreign code. Returns true when a complete catalogue is held.
bool StoreHandler::fetchSubscriptions() {
  AuthHandler* auth = AuthHandler::instance();
  if (!auth->isLoggedIn()) {
    emit operationFailed(kNotLoggedIn);
    return false;
  }
  if (isCatalogFresh(nowMs())) return true;
  // A load started elsewhere is not waited for: the caller gets false and no error signal.
  if (m_refreshInFlight) return false;
  if (!m_catalogBackoff.hasExpired()) {
    emit operationFailed(m_catalogError);
    return false;
  }

  const quint64 generation = auth->sessionGeneration();
  const int serial = ++m_requestSerial;
  m_refreshInFlight = true;
  const auto current = [this, serial, generation] { return isRequestCurrent(serial, generation); };

  // Shared with the fetch's callback, which may outlive this call.
  struct Wait {
    // Becomes null when the loop on the stack is destroyed, so a callback that arrives after this
    // call has returned finds no loop to quit.
    QPointer<QEventLoop> loop;
    // Tells a loop left because the fetch ended from one left by a session or loading signal; the
    // two need a different clean-up below.
    bool completed = false;
    bool succeeded = false;
  };
  QEventLoop loop;
  const auto wait = std::make_shared<Wait>();
  wait->loop = &loop;
  const QList<QMetaObject::Connection> connections{
      connect(auth, &AuthHandler::sessionGenerationChanged, &loop, &QEventLoop::quit),
      connect(auth, &AuthHandler::isLoggedInChanged, &loop, &QEventLoop::quit),
      connect(this, &StoreHandler::isLoadingChanged, &loop,
              [this, current, &loop] {
                // This load's own setLoading(true) may emit the same signal, so the loop is left
                // only when the load was retired or its flag dropped.
                if (!current() || !m_refreshInFlight) loop.quit();
              }),
  };
  const auto disconnectAll = [&connections] {
    for (const QMetaObject::Connection& connection : connections) disconnect(connection);
  };

  setLoading(true);
  if (!current()) {
    disconnectAll();
    return false;
  }
  fetchCatalog(serial, generation, [this, wait](bool ok, const QString& error) {
    wait->completed = true;
    wait->succeeded = ok;
    if (!ok) emit operationFailed(error);
    if (wait->loop) wait->loop->quit();
  });
  // A quit() before exec() does not stop a later exec(). A fetch that ended inside fetchCatalog,
  // or a session that changed there, must therefore be noticed here, or the loop would wait for a
  // signal already gone.
  if (!wait->completed && current()) loop.exec();
  disconnectAll();

  // Whoever retired this load (as a rule the session reset) has cleared the flags.
  if (!current()) return false;
  if (wait->completed) {
    m_refreshInFlight = false;
    setLoading(false);
    if (current()) emit storeDataChanged();
    // A slot of the signals above may have ended the session, and then even a successful fetch
    // counts as failed.
    return wait->succeeded && current();
  }
  // Left by a signal while the fetch still runs: retire it so it can never report here.
  ++m_requestSerial;
  m_refreshInFlight = false;
  setLoading(false);
  return false;
}

// Starts the first attempt, with recovery allowed. done runs at most once, and not at all when the
// load is retired first. The local launcher keeps the function alive for this first call;
// afterwards the pending request's completion does.
void StoreHandler::fetchCatalog(int serial, quint64 generation, CatalogDone done) {
  auto fetch = std::make_shared<CatalogFetch>();
  fetch->serial = serial;
  fetch->generation = generation;
  fetch->done = std::move(done);
  auto launcher = std::make_shared<std::function<void(bool)>>();
  // Both captures are weak because the fetch will own the launcher: strong ones would make each
  // keep itself alive for good.
  const std::weak_ptr<CatalogFetch> weakFetch = fetch;
  const std::weak_ptr<std::function<void(bool)>> weakLauncher = launcher;
  *launcher = [this, weakFetch, weakLauncher](bool allowRecovery) {
    const std::shared_ptr<CatalogFetch> self = weakFetch.lock();
    const std::shared_ptr<std::function<void(bool)>> strongLauncher = weakLauncher.lock();
    if (!self || !strongLauncher) return;
    if (self->finished || !isRequestCurrent(self->serial, self->generation)) return;
    // Read anew for each attempt, so the retry carries the recovered token. The copy goes along to
    // tell the recovery which token was refused.
    const QString token = AuthHandler::instance()->token();
    // The completion holds the fetch, and through it the launcher, while the request runs.
    self->launcher = strongLauncher;
    ApiClient::send(
        StoreRequests::catalog(token), this,
        [this, self, allowRecovery, token](const NetworkResult& result) {
          handleCatalogReply(self, allowRecovery, token, result);
        },
        [this, self] {
          return !self->finished && isRequestCurrent(self->serial, self->generation);
        });
  };
  (*launcher)(true);
}

// Passes the reply through three gates: the transport, the panel's verdict and the completeness of
// the catalogue. A refused token may show at either of the first two and is recovered once, since
// the retry is launched with allowRecovery false.
void StoreHandler::handleCatalogReply(const std::shared_ptr<CatalogFetch>& fetch,
                                      bool allowRecovery, const QString& token,
                                      const NetworkResult& result) {
  if (fetch->finished || !isRequestCurrent(fetch->serial, fetch->generation)) return;
  const auto recover = [this, fetch, token] {
    // A copy of its own, so the retry can still be called whatever happens to fetch->launcher
    // meanwhile.
    const std::shared_ptr<std::function<void(bool)>> launcher = fetch->launcher;
    recoverThenRetry(
        this, token,
        [this, fetch] {
          return !fetch->finished && isRequestCurrent(fetch->serial, fetch->generation);
        },
        [launcher] { (*launcher)(false); },
        [this, fetch](const QString& error) {
          reportCatalogFailure(fetch, error, {{"error", error}, {"reason", "auth_recovery_failed"}},
                               0);
        });
  };

  if (result.error) {
    const NetworkError& error = *result.error;
    const bool refused = error.httpStatus == 401 || error.httpStatus == 403;
    if (refused && allowRecovery) return recover();
    reportCatalogFailure(fetch, refused ? kVerificationUnavailableText : userErrorMessage(error),
                         networkErrorDetails(error), error.retryAfterSeconds);
    return;
  }

  const QJsonObject reply = result.json().object();
  if (!isBackendSuccess(reply)) {
    if (isAuthError(reply) && allowRecovery) return recover();
    QString text = StoreShared::messageOf(reply);
    // A refusal whose text is empty or "success" would tell the user nothing, so the general text
    // takes its place.
    if (text.isEmpty() || text == u"success") text = kCatalogIncomplete;
    QJsonObject diagnostic{{"httpStatus", result.httpStatus},
                           {"requestId", result.requestId},
                           {"reason", "catalog_rejected"}};
    // Copied only when present; reportCatalogFailure looks for it to recognise the rate limit.
    if (reply.contains(QLatin1String("code")))
      diagnostic.insert(QStringLiteral("backendCode"), reply.value(QLatin1String("code")));
    reportCatalogFailure(fetch, text, diagnostic, 0);
    return;
  }
  if (!acceptCatalog(reply)) {
    reportCatalogFailure(fetch, kCatalogIncomplete,
                         {{"httpStatus", result.httpStatus},
                          {"requestId", result.requestId},
                          {"reason", "incomplete_catalog"}},
                         0);
    return;
  }

  // A deadline of 0 has already expired, which lifts the back-off of an earlier failure.
  m_catalogBackoff = QDeadlineTimer(0, Qt::CoarseTimer);
  if (!m_catalogError.isNull()) m_catalogError = QString();
  applyPurchaseEligibility(true);
  // Tested again after the eligibility update, so that done is not called for a load retired by
  // it. finished is set before done for the same reason: done may come back into this object.
  if (!fetch->finished && isRequestCurrent(fetch->serial, fetch->generation)) {
    fetch->finished = true;
    fetch->launcher.reset();
    fetch->done(true, QString());
  }
}

// Stores the back-off and the text for later calls before done reports. done may get a more
// specific text than the one kept in m_catalogError, except under a rate limit, where both are the
// same.
void StoreHandler::reportCatalogFailure(const std::shared_ptr<CatalogFetch>& fetch,
                                        const QString& text, QJsonObject diagnostic,
                                        int retryAfterSeconds) {
  if (fetch->finished || !isRequestCurrent(fetch->serial, fetch->generation)) return;
  // A panel code of 401 is its rate limit, not a refused token (those are 40002-40005).
  const bool rateLimited = diagnostic.value(QLatin1String("httpStatus")).toInt() == 429 ||
                           diagnostic.value(QLatin1String("backendCode")).toInt() == 401;
  m_catalogError = rateLimited ? kTooManyRequests : kCatalogIncomplete;
  // Widened to 64 bits before the multiplication, so that a huge hint cannot overflow an int.
  const qint64 backoffMs = std::max<qint64>(qint64(retryAfterSeconds) * 1000, kBackoffFloorMs);
  m_catalogBackoff = QDeadlineTimer(backoffMs, Qt::CoarseTimer);
  diagnostic.insert(QStringLiteral("event"), QStringLiteral("catalog_fetch_failed"));
  diagnostic.insert(QStringLiteral("language"), QStringLiteral("zh-CN"));
  diagnostic.insert(QStringLiteral("retryAfterMs"), backoffMs);
  Logger() << catalogLinePrefix() << diagnosticJson(diagnostic);
  fetch->finished = true;
  fetch->launcher.reset();
  fetch->done(false, rateLimited ? m_catalogError : text);
}

// Replaces the plans and their stamps together, or leaves both untouched when the reply is not a
// complete catalogue.
bool StoreHandler::acceptCatalog(const QJsonObject& reply) {
  std::optional<std::vector<API::StorePlan>> plans = StoreCatalog::readCompleteCatalog(reply);
  if (!plans) {
    Logger() << catalogLinePrefix() << "rejected incomplete catalog; retained previous plans";
    return false;
  }
  m_catalogPlans = std::move(*plans);
  // The catalogue just read is now the newer source where its plan records and those of the
  // subscriptions disagree.
  m_subscriptionsNewerThanCatalog = false;
  m_catalogFetchedAtMs = nowMs();
  m_catalogUserEmail = AuthHandler::instance()->userEmail();
  Logger() << catalogLinePrefix() << "loaded" << m_catalogPlans.size() << "language=zh-CN";
  return true;
}
