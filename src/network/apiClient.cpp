/*
 * Carries one logical request across the endpoints of a pool until one gives an acceptable answer.
 * sendWithFailover puts it in a shared Call, which first waits for a probe when the pool offers a
 * choice but no usable preference; attempt and handleAttemptResult then alternate until the
 * completion runs. Outcomes go back to the pool as preferences and failure marks. A call nobody
 * wants any more ends without its completion. Pools must outlive their calls and probes, and the
 * shared state here has no lock.
 */
#include "network/apiClient.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <unordered_map>

#include "network/endpointPool.h"
#include "network/networkHandler.h"
#include "network/networkLog.h"
#include "network/remoteConfig.h"
#include "network/replyLimits.h"

namespace {

// Compared with <=, so a further attempt may start 19,999 ms after the first one began, but not at
// 20,000. It limits when an attempt starts, not how long it runs.
qint64 failoverWindowMs = 19999;
int panelDeadlineForTesting = 0;

// One logical request over a pool; held by whichever callback is pending for it.
struct Call {
  EndpointPool* pool = nullptr;
  ApiClient::Builder builder;
  ApiClient::Validator validator;
  QPointer<QObject> context;
  // The QPointer is null both for a call made without a context and for one whose context was
  // destroyed; this flag tells them apart, and only the second is unwanted.
  bool hasContext = false;
  ApiClient::Completion completion;
  ApiClient::IsActive isActive;
  QStringList endpoints;
  QElapsedTimer timer;
  int index = 0;
  int routeRetries = 0;

  bool wanted() const { return (!hasContext || context) && (!isActive || isActive()); }
};
using CallPtr = std::shared_ptr<Call>;

// A repeated PUT leaves the same state as a single one. Other methods are repeated only while
// nothing has been sent, which handleAttemptResult checks.
bool isRepeatableMethod(const QByteArray& method) { return method == "GET" || method == "PUT"; }

bool isRouteChanged(const NetworkResult& result) {
  return result.error && result.error->termination == QLatin1String("route_changed");
}

void logAttempt(const QString& event, const Call& call, const QString& endpoint,
                const NetworkResult& result) {
  QJsonObject record;
  record.insert(QStringLiteral("event"), event);
  record.insert(QStringLiteral("requestId"), result.requestId);
  record.insert(QStringLiteral("endpoint"), endpoint);
  record.insert(QStringLiteral("round"), 1);
  record.insert(QStringLiteral("httpStatus"), result.httpStatus);
  record.insert(QStringLiteral("qtErrorCode"), result.error ? result.error->qtErrorCode : 0);
  record.insert(QStringLiteral("termination"),
                result.error ? result.error->termination : QString());
  record.insert(QStringLiteral("requestSent"), result.requestSent);
  record.insert(QStringLiteral("elapsedMs"), call.timer.isValid() ? call.timer.elapsed() : 0);
  NetworkLog::writeJson(u"ApiClient", record);
}

void completeCall(const CallPtr& call, const NetworkResult& result) {
  if (call->wanted() && call->completion) {
    call->completion(result);
  }
}

// ---- Probing ----

struct ProbeWaiter {
  ApiClient::IsActive isActive;
  std::function<void()> done;
};

// One round of requests shared by the calls waiting on the same pool. The reply callbacks keep it
// alive after it leaves the registry.
struct Probe {
  QList<ProbeWaiter> waiters;
  qint64 pending = 0;
  // Once set, late replies only count down and change neither the pool nor the waiters.
  bool resolved = false;

  bool hasActiveWaiter() const {
    for (const ProbeWaiter& waiter : waiters) {
      if (!waiter.isActive || waiter.isActive()) {
        return true;
      }
    }
    return false;
  }
};
using ProbePtr = std::shared_ptr<Probe>;

std::unordered_map<const EndpointPool*, ProbePtr>& probeRegistry() {
  static std::unordered_map<const EndpointPool*, ProbePtr> registry;
  return registry;
}

// Leaves the registry before any waiter runs, so a waiter that needs a probe of the same pool
// starts a new one instead of joining this finished one.
void resolveProbe(EndpointPool& pool, const ProbePtr& probe, const QString& pinned) {
  probe->resolved = true;
  auto& registry = probeRegistry();
  auto it = registry.find(&pool);
  if (it != registry.end() && it->second == probe) {
    registry.erase(it);
  }
  QJsonObject record;
  record.insert(QStringLiteral("event"), QStringLiteral("api_probe"));
  record.insert(QStringLiteral("pinned"), pinned);
  NetworkLog::writeJson(u"ApiClient", record);
  const QList<ProbeWaiter> waiters = std::move(probe->waiters);
  probe->waiters.clear();
  for (const ProbeWaiter& waiter : waiters) {
    // Asked again for each waiter, as one that ran earlier in the loop may have ended this one's
    // interest.
    if (!waiter.isActive || waiter.isActive()) {
      waiter.done();
    }
  }
}

// Joins the pool's running probe, whose URLs come from the first caller's builder, or sends a GET
// to each endpoint at once. The first real answer becomes the preference. Waiters are released
// even without one: if three endpoints fail, pending falls from 3 to 0 and the attempts go ahead
// unpinned.
void probe(EndpointPool& pool, const ApiClient::Builder& builder, ApiClient::IsActive isActive,
           std::function<void()> done) {
  auto& registry = probeRegistry();
  auto it = registry.find(&pool);
  if (it != registry.end()) {
    ProbePtr running = it->second;
    if (running->hasActiveWaiter()) {
      running->waiters.append(ProbeWaiter{std::move(isActive), std::move(done)});
      return;
    }
    // Nobody waits for it any more: abandon it without a record.
    running->resolved = true;
    running->waiters.clear();
    registry.erase(it);
  }
  auto current = std::make_shared<Probe>();
  current->waiters.append(ProbeWaiter{std::move(isActive), std::move(done)});
  registry[&pool] = current;

  const QStringList endpoints = pool.orderedEndpoints();
  // Holds the full count before the first send, so an early reply cannot bring it to zero while
  // other requests are still to go out.
  current->pending = endpoints.size();
  EndpointPool* poolPtr = &pool;
  for (const QString& endpoint : endpoints) {
    const NetworkRequest built = builder(endpoint);
    // Only the URL and body limit are taken over, so probing on behalf of a POST does not perform
    // it.
    NetworkRequest request;
    request.method = QByteArrayLiteral("GET");
    request.url = built.url;
    // A probe reads the answer as the request would: never more of it.
    request.maxBodyBytes = built.maxBodyBytes;
    request.transferTimeoutMs = 15000;
    request.attemptTimeoutMs = 10000;
    // No context is given: the probe may serve several callers and must survive the end of one of
    // them.
    NetworkHandler::instance()->send(
        request, nullptr, [poolPtr, current, endpoint](const NetworkResult& result) {
          --current->pending;
          if (current->resolved) {
            return;
          }
          if (!current->hasActiveWaiter()) {
            resolveProbe(*poolPtr, current, QString());
            return;
          }
          // A route change says nothing about the endpoint, so it earns no failure mark, though
          // its reply still counts as received.
          if (!isRouteChanged(result)) {
            if (isEndpointAnswer(result)) {
              poolPtr->prefer(endpoint);
              resolveProbe(*poolPtr, current, endpoint);
              return;
            }
            poolPtr->markFailure(endpoint);
          }
          if (current->pending <= 0) {
            resolveProbe(*poolPtr, current, QString());
          }
        });
  }
}

// ---- Failover ----

void attempt(const CallPtr& call);

void startAttempts(const CallPtr& call) {
  if (!call->wanted()) {
    return;
  }
  // Read after any probe, so that its preference and marks count. The copy stays fixed for the
  // call, which keeps index valid if the pool changes.
  call->endpoints = call->pool->orderedEndpoints();
  if (call->endpoints.isEmpty()) {
    NetworkResult result;
    result.error = NetworkError(99, QStringLiteral("No endpoints configured"));
    completeCall(call, result);
    return;
  }
  // Started here, so time spent loading the configuration or probing does not use up the failover
  // window.
  call->timer.start();
  attempt(call);
}

// Finishes the call, retries the same endpoint or moves to the next. For a GET over three
// endpoints, a failure at 8,000 ms moves index from 0 to 1; if the second fails at 21,000 ms, the
// window has passed, so that result is delivered and the third is not tried.
void handleAttemptResult(const CallPtr& call, const QString& endpoint, const QByteArray& method,
                         const NetworkResult& result) {
  if (!call->wanted()) {
    logAttempt(QStringLiteral("api_request_superseded"), *call, endpoint, result);
    return;
  }
  const bool repeatable = isRepeatableMethod(method) || !result.requestSent;
  if (isRouteChanged(result)) {
    // One retry per call, not per endpoint; index stays, so the same endpoint is asked again
    // without a failure mark.
    if (repeatable && call->routeRetries == 0 && call->timer.elapsed() <= failoverWindowMs) {
      call->routeRetries = 1;
      logAttempt(QStringLiteral("api_route_retry"), *call, endpoint, result);
      attempt(call);
      return;
    }
    logAttempt(QStringLiteral("api_request_cancelled"), *call, endpoint, result);
    completeCall(call, result);
    return;
  }
  // The validator must be set: it is called without a check, unlike completion and isActive.
  if (call->validator(result)) {
    call->pool->prefer(endpoint);
    completeCall(call, result);
    return;
  }
  call->pool->markFailure(endpoint);
  if (repeatable && call->timer.elapsed() <= failoverWindowMs &&
      call->index + 1 < call->endpoints.size()) {
    logAttempt(QStringLiteral("api_failover"), *call, endpoint, result);
    ++call->index;
    attempt(call);
    return;
  }
  logAttempt(QStringLiteral("api_request_failed"), *call, endpoint, result);
  completeCall(call, result);
}

void attempt(const CallPtr& call) {
  if (!call->wanted()) {
    return;
  }
  const QString endpoint = call->endpoints.at(call->index);
  const NetworkRequest request = call->builder(endpoint);
  const QByteArray method = request.method;
  NetworkHandler::instance()->send(request, call->context.data(),
                                   [call, endpoint, method](const NetworkResult& result) {
                                     handleAttemptResult(call, endpoint, method, result);
                                   });
}

void chooseProbeOrAttempts(const CallPtr& call) {
  EndpointPool& pool = *call->pool;
  const QStringList& endpoints = pool.endpoints();
  const QString preferred = pool.preferred();
  // A preference counts only while its endpoint is still listed and carries no failure mark.
  const bool usablePreferred = !preferred.isEmpty() && endpoints.contains(preferred) &&
                               !pool.hasFailureMark(preferred);
  if (endpoints.size() < 2 || usablePreferred) {
    startAttempts(call);
    return;
  }
  // The activity check holds the call weakly; the done callback's strong reference keeps it alive
  // during the probe.
  std::weak_ptr<Call> weak = call;
  probe(
      pool, call->builder,
      [weak] {
        const CallPtr held = weak.lock();
        return held && held->wanted();
      },
      [call] { startAttempts(call); });
}

}  // namespace

// Tells whether the endpoint answered, not whether the request succeeded: an error with status 404
// or 500 counts, so send() does not fail over on it. Gateway errors 502 to 504, or no status at
// all, do not count.
bool isEndpointAnswer(const NetworkResult& result) {
  if (!result.error) {
    return true;
  }
  return result.httpStatus >= 1 && result.httpStatus != 502 && result.httpStatus != 503 &&
         result.httpStatus != 504;
}

namespace ApiClient {

void setFailoverWindowForTesting(qint64 ms) { failoverWindowMs = ms; }

void setPanelDeadlineForTesting(int ms) { panelDeadlineForTesting = ms; }

void sendWithFailover(EndpointPool& pool, Builder builder, Validator validator, QObject* context,
                      Completion completion, IsActive isActive) {
  auto call = std::make_shared<Call>();
  call->pool = &pool;
  call->builder = std::move(builder);
  call->validator = std::move(validator);
  call->context = context;
  call->hasContext = context != nullptr;
  call->completion = std::move(completion);
  call->isActive = std::move(isActive);
  if (!call->wanted()) {
    return;
  }
  // An empty pool waits for the configuration. If it is still empty afterwards, startAttempts
  // delivers an error.
  if (pool.endpoints().isEmpty()) {
    RemoteConfig::instance()->ensureLoaded(context, [call] {
      if (call->wanted()) {
        chooseProbeOrAttempts(call);
      }
    });
    return;
  }
  if (!call->wanted()) {
    return;
  }
  chooseProbeOrAttempts(call);
}

NetworkRequest requestForEndpoint(const NetworkRequest& request, const QString& endpoint) {
  NetworkRequest copy = request;
  // The leading slashes make QUrl read the endpoint as host and port rather than as a path or
  // scheme.
  const QUrl authority(QStringLiteral("//") + endpoint, QUrl::TolerantMode);
  QUrl url = copy.url;
  if (url.scheme().isEmpty() && url.host().isEmpty()) {
    // A relative panel path: the endpoint gives the whole origin.
    url.setScheme(QStringLiteral("https"));
    // QUrl treats a relative path next to a host as invalid, so "list" becomes "/list".
    if (!url.path().startsWith(QLatin1Char('/'))) {
      url.setPath(QLatin1Char('/') + url.path());
    }
  }
  url.setHost(authority.host(QUrl::FullyDecoded), QUrl::DecodedMode);
  if (authority.port() != -1) {
    url.setPort(authority.port());
  }
  copy.url = url;
  return copy;
}

void send(NetworkRequest request, QObject* context, Completion completion, IsActive isActive) {
  if (request.attemptTimeoutMs <= 0)
    request.attemptTimeoutMs =
        panelDeadlineForTesting > 0 ? panelDeadlineForTesting : kPanelAttemptDeadlineMs;
  if (request.maxBodyBytes <= 0) request.maxBodyBytes = ReplyLimits::kPanelRecord;
  RemoteConfig* config = RemoteConfig::instance();
  sendWithFailover(
      config->apiDomains(),
      [request = std::move(request)](const QString& endpoint) {
        return requestForEndpoint(request, endpoint);
      },
      isEndpointAnswer, context,
      [completion = std::move(completion)](const NetworkResult& result) {
        if (result.error && result.error->termination != QLatin1String("route_changed") &&
            !isEndpointAnswer(result)) {
          RemoteConfig* config = RemoteConfig::instance();
          const EndpointPool& pool = config->apiDomains();
          // Starts false for an empty pool, where the loop would find no unmarked endpoint and
          // wrongly suggest that all had failed.
          bool allMarked = !pool.endpoints().isEmpty();
          for (const QString& endpoint : pool.endpoints()) {
            if (!pool.hasFailureMark(endpoint)) {
              allMarked = false;
              break;
            }
          }
          // With every endpoint marked, the domain list itself may be stale. The clock spaces
          // refreshes out: 299,999 ms is too soon, 300,000 is enough.
          if (allMarked &&
              (!config->refreshClock().isValid() || config->refreshClock().elapsed() > 299999)) {
            config->refresh();
          }
        }
        if (completion) {
          completion(result);
        }
      },
      std::move(isActive));
}

NetworkResult sendBlocking(const NetworkRequest& request,
                           const std::function<void(QEventLoop*)>& armEnd) {
  QEventLoop loop;
  std::optional<NetworkResult> holder;
  // The loop doubles as the context: once it is destroyed, a late result is unwanted and cannot
  // reach these locals.
  send(request, &loop, [&holder, &loop](const NetworkResult& result) {
    holder = result;
    loop.quit();
  });
  // The completion may already have run inside send(); quit() has no effect before exec(), so
  // entering the loop then would wait without end.
  if (!holder) {
    if (armEnd) armEnd(&loop);
    loop.exec();
  }
  // The loop was ended by something other than the completion, such as what armEnd set up.
  if (!holder) {
    throw NetworkError(5, QStringLiteral("Request interrupted"));
  }
  if (holder->error) {
    throw NetworkError(*holder->error);
  }
  return *holder;
}

}  // namespace ApiClient
