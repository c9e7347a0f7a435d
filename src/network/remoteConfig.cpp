/*
 * Downloads a small JSON document over HTTPS from the configured hosts and spreads its lists over
 * the endpoint pools. ensureLoaded() may queue a callback and start refresh(); the finished
 * request reaches onRefreshFinished(), which applies what parse() accepts. Success and failure
 * both end in runPendingCallbacks(), which also clears refreshing_, so an exit path that skipped
 * it would block later refreshes and leave callbacks waiting. A list that arrives empty leaves the
 * earlier values in place.
 */
#include "network/remoteConfig.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <mutex>

#include "buildConfig.h"
#include "network/apiClient.h"
#include "network/networkLog.h"
#include "network/networkResult.h"
#include "network/networkSettings.h"
#include "network/replyLimits.h"

namespace {

const char kPreferredPrefix[] = "network/preferred/";
// Keys of earlier versions, removed at every start.
const char* const kLegacyKeys[] = {"network/remoteConfig", "network/remoteConfigPath",
                                   "network/preferredApiHost", "subscriptionPresentation"};

// Read and replaced only under remoteConfigMutex.
RemoteConfig* remoteConfigInstance = nullptr;
std::mutex remoteConfigMutex;

QString poolKey(const char* name) { return QLatin1String(kPreferredPrefix) + QLatin1String(name); }

// Takes one string or an array: "a" gives one entry, ["a", 5, "b "] gives "a" and "b", and a
// missing value or another type gives none. Empty strings stay in the list; the callers' checks
// drop them.
QStringList jsonStringList(const QJsonValue& value) {
  QStringList list;
  if (value.isString()) {
    list.append(value.toString().trimmed());
  } else if (value.isArray()) {
    for (const QJsonValue& element : value.toArray()) {
      if (element.isString()) {
        list.append(element.toString().trimmed());
      }
    }
  }
  return list;
}

// No address of the document may carry a user name or password: they would be sent and logged.
bool isWebUrl(const QString& text, bool allowHttp, QUrl* parsed = nullptr) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) {
    return false;
  }
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("https") && !(allowHttp && scheme == QLatin1String("http"))) {
    return false;
  }
  // Written only on success, so a caller must not read it after false.
  if (parsed) {
    *parsed = url;
  }
  return true;
}

QStringList httpsUrlList(const QJsonValue& value) {
  QStringList list;
  for (const QString& entry : jsonStringList(value)) {
    if (isWebUrl(entry, false)) {
      list.append(entry);
    }
  }
  return list;
}

}  // namespace

RemoteConfig* RemoteConfig::instance() {
  // Lives until process exit; the first call may race with another thread's.
  std::lock_guard<std::mutex> locker(remoteConfigMutex);
  if (!remoteConfigInstance) {
    // Built while the mutex is held, and std::mutex is not recursive: the constructor must never
    // call instance(), or it would deadlock.
    remoteConfigInstance = new RemoteConfig(builtInConfigHosts());
  }
  return remoteConfigInstance;
}

void RemoteConfig::resetInstanceForTesting(const QStringList& configHosts) {
  std::lock_guard<std::mutex> locker(remoteConfigMutex);
  // A call still in flight holds its pool: the replaced instance stays alive (and reachable) so
  // that call's late completion never touches freed memory.
  // Never destroyed, so the instances stay reachable until the process ends.
  static auto* retired = new QList<RemoteConfig*>;
  if (remoteConfigInstance) {
    // Cuts the old instance's signal connections, so a late refresh of it no longer reaches
    // listeners.
    remoteConfigInstance->disconnect();
    retired->append(remoteConfigInstance);
  }
  remoteConfigInstance = new RemoteConfig(configHosts);
}

QStringList RemoteConfig::builtInConfigHosts() {
  // Empty parts vanish but blanks are kept: "a;;b" gives "a" and "b", while "a; b" gives "a" and "
  // b".
  return QString::fromUtf8(BuildConfig::kConfigHosts).split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

RemoteConfig::RemoteConfig(const QStringList& configHosts)
    : configPath_(QStringLiteral("/tavlo.json")),
      configDomains_(poolKey("configDomains"), configHosts),
      apiDomains_(poolKey("apiDomains"), {}),
      versionUrls_(poolKey("versionUrls"), {}),
      logUploadUrls_(poolKey("logUploadUrls"), {}),
      subplanUrls_(poolKey("subplanUrls"), {}) {
  auto settings = openNetworkSettings();
  for (const char* key : kLegacyKeys) {
    settings->remove(QLatin1String(key));
  }
  // Writes the removals out now, so that status() below reflects a failed write too.
  settings->sync();
  if (settings->status() != QSettings::NoError) {
    NetworkLog::write(u"RemoteConfig",
                      QStringLiteral("unable to remove legacy disk caches"));
  }
}

void RemoteConfig::refresh() {
  if (refreshing_) {
    return;
  }
  // Without a host no request can end and release the waiting callbacks, so they run here with
  // nothing loaded. The clock is not started, so this does not count as a recent attempt.
  if (configPath_.isEmpty() || configDomains_.endpoints().isEmpty()) {
    runPendingCallbacks();
    return;
  }
  refreshing_ = true;
  refreshClock_.start();
  // Copied into the lambda, so building a request for a later host does not depend on this object.
  const QString path = configPath_;
  ApiClient::sendWithFailover(
      configDomains_,
      [path](const QString& host) {
        NetworkRequest request;
        request.method = QByteArrayLiteral("GET");
        request.url = QUrl(QStringLiteral("https://") + host + path);
        request.transferTimeoutMs = 15000;
        request.attemptTimeoutMs = 10000;
        request.maxBodyBytes = ReplyLimits::kHostDocument;
        return request;
      },
      [](const NetworkResult& result) {
        // A reply without one usable list counts as a failure, even when its HTTP exchange went
        // well.
        return !result.error && RemoteConfig::parse(result.body).has_value();
      },
      nullptr,
      [self = QPointer<RemoteConfig>(this)](const NetworkResult& result) {
        // The QPointer turns null if this object is destroyed while the request is under way.
        if (self) {
          self->onRefreshFinished(result);
        }
      },
      {});
}

void RemoteConfig::onRefreshFinished(const NetworkResult& result) {
  const std::optional<RemoteConfigDocument> document =
      result.error ? std::nullopt : parse(result.body);
  if (!document) {
    NetworkLog::write(u"RemoteConfig",
                      QStringLiteral("refresh failed, requestId=") + result.requestId);
    runPendingCallbacks();
    return;
  }
  // A missing or fully rejected list is not a change, so the signal is never sent for an empty
  // one.
  const bool subplanChanged = !document->subscriptionPlanUrls.isEmpty() &&
                              document->subscriptionPlanUrls != subplanUrls_.endpoints();
  if (!document->apiDomains.isEmpty()) {
    apiDomains_.setEndpoints(document->apiDomains);
  }
  if (!document->versionUrls.isEmpty()) {
    versionUrls_.setEndpoints(document->versionUrls);
  }
  if (!document->logUploadUrls.isEmpty()) {
    logUploadUrls_.setEndpoints(document->logUploadUrls);
  }
  if (!document->paymentReturnUrls.isEmpty()) {
    paymentReturnUrls_ = document->paymentReturnUrls;
  }
  if (subplanChanged) {
    subplanUrls_.setEndpoints(document->subscriptionPlanUrls);
    // Set before the signal: a slot that calls ensureLoaded() then gets its callback at once,
    // although refreshing_ is still true.
    loaded_ = true;
    emit subplanUrlsChanged();
  } else {
    loaded_ = true;
  }
  NetworkLog::write(u"RemoteConfig",
                    QStringLiteral("applied, requestId=") + result.requestId);
  runPendingCallbacks();
}

void RemoteConfig::ensureLoaded(QObject* context, std::function<void()> callback) {
  // A refresh begun less than 30 s ago and already over is good enough, even if it failed; this
  // keeps repeated calls from hammering dead hosts. After a failure, a call at 20 s runs its
  // callback at once, while one at 30 s starts a new refresh.
  if (!refreshing_ && refreshClock_.isValid() && refreshClock_.elapsed() <= 29999) {
    callback();
    return;
  }
  if (loaded_) {
    callback();
    return;
  }
  // Queued before refresh(), which may run the queue before it returns. If a refresh is already in
  // flight, that call does nothing and the entry waits for its end.
  pendingCallbacks_.append(PendingCallback{QPointer<QObject>(context), context != nullptr,
                                           std::move(callback)});
  refresh();
}

void RemoteConfig::runPendingCallbacks() {
  // The flag is cleared and the queue emptied before the first callback runs, so a callback may
  // call ensureLoaded() or refresh() again without changing the list being walked.
  refreshing_ = false;
  const QList<PendingCallback> callbacks = std::move(pendingCallbacks_);
  pendingCallbacks_.clear();
  for (const PendingCallback& entry : callbacks) {
    // A null pointer alone is ambiguous: hasContext tells a caller that gave no context, whose
    // callback still runs, from one whose context has died.
    if (!entry.hasContext || entry.context) {
      entry.callback();
    }
  }
}

// Invalid entries are dropped one by one and the rest kept. A body that is not a JSON object reads
// as an empty object and so ends as nullopt.
std::optional<RemoteConfigDocument> RemoteConfig::parse(const QByteArray& body) {
  const QJsonObject object = QJsonDocument::fromJson(body).object();
  RemoteConfigDocument document;

  static const QRegularExpression kHostPattern(QStringLiteral(
      "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*(:(?<port>[0-9]{1,5}))?$"));
  for (const QString& entry : jsonStringList(object.value(QStringLiteral("api_domains")))) {
    const QString lower = entry.toLower();
    const QRegularExpressionMatch match = kHostPattern.match(lower);
    if (!match.hasMatch()) {
      continue;
    }
    const QString port = match.captured(QStringLiteral("port"));
    if (!port.isEmpty()) {
      // The pattern allows five digits, so the range is checked here: "API.example.com:8443" is
      // kept in lower case, while ports 0 and 70000 drop the entry.
      const int value = port.toInt();
      if (value < 1 || value > 65535) {
        continue;
      }
    }
    document.apiDomains.append(lower);
  }
  document.versionUrls = httpsUrlList(object.value(QStringLiteral("version_url")));
  document.logUploadUrls = httpsUrlList(object.value(QStringLiteral("log_upload_url")));
  for (const QString& entry : jsonStringList(object.value(QStringLiteral("payment_return_url")))) {
    if (isWebUrl(entry, true)) {
      document.paymentReturnUrls.append(entry);
    }
  }
  for (const QString& entry :
       jsonStringList(object.value(QStringLiteral("subscription_plan_url")))) {
    QUrl url;
    if (isWebUrl(entry, false, &url) && !url.hasFragment()) {
      document.subscriptionPlanUrls.append(entry);
    }
  }
  if (document.apiDomains.isEmpty() && document.versionUrls.isEmpty() &&
      document.logUploadUrls.isEmpty() && document.paymentReturnUrls.isEmpty() &&
      document.subscriptionPlanUrls.isEmpty()) {
    return std::nullopt;
  }
  return document;
}
