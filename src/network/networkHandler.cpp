#include "network/networkHandler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "logger/logRedaction.h"
#include "network/networkLog.h"
#include "network/networkText.h"
#include "network/networkTrust.h"
#include "network/routeState.h"
#include "network/transportHooks.h"
#include "utils/textCost.h"

namespace {

const char kRequestIdProperty[] = "app.requestId";
const char kTerminationProperty[] = "app.requestTerminationReason";
const char kBodyLimitProperty[] = "app.responseBodyLimit";
const char kRefusedOriginProperty[] = "app.refusedRedirectOrigin";
constexpr qint64 kDrainedReadAhead = 1024 * 1024;
const QString kBodyTooLarge = QStringLiteral("body_too_large");
const QString kTransferTimeoutExceeded = QStringLiteral("transfer_timeout_exceeded");
const QString kCrossOriginRedirect = QStringLiteral("cross_origin_redirect");
const QString kCrossOriginRedirectText = QStringLiteral("Redirect to another origin refused");
const QString kRedirectFollowed = QStringLiteral("redirect_followed");
constexpr qint64 kErrorBodyLimit = 65536;
// The longest wait a Retry-After is honoured with: a panel that asks for more (a date years
// ahead) must not lock a feature until the program restarts.
constexpr int kRetryAfterCeilingSeconds = 3600;

int deadlineCapForTesting = 0;
int deadlineFloorForTesting = 0;

std::atomic<quint64> requestCounter{0};

// Per-request trace: "request_start" at dispatch and exactly one "request_finished".
class RequestDiagnostic {
 public:
  RequestDiagnostic(QString requestId, QString method, QUrl url)
      : requestId_(std::move(requestId)), method_(std::move(method)), url_(std::move(url)) {
    clock_.start();
  }

  void log(const QString& event, QJsonObject members) const {
    members.insert(QStringLiteral("event"), event);
    members.insert(QStringLiteral("requestId"), requestId_);
    members.insert(QStringLiteral("method"), method_);
    members.insert(QStringLiteral("url"), loggableUrl(url_));
    members.insert(QStringLiteral("totalElapsedMs"), clock_.elapsed());
    NetworkLog::writeJson(u"RequestDiagnostic", members);
  }

  // `refusedOrigin`: where a redirect out of the request's origin would have led.
  void finish(int qtErrorCode, int httpStatus, const QString& termination, bool consumerAlive,
              const QString& errorText, const QByteArray& responseUrl,
              const QByteArray& redirectLocation, const QString& refusedOrigin = {}) {
    if (finished_) {
      return;
    }
    finished_ = true;
    QJsonObject members;
    members.insert(QStringLiteral("outcome"),
                   qtErrorCode == 0 ? QStringLiteral("success") : QStringLiteral("failure"));
    members.insert(QStringLiteral("layer"), QStringLiteral("transport"));
    members.insert(QStringLiteral("durationMs"), clock_.elapsed());
    members.insert(QStringLiteral("httpStatus"), httpStatus);
    members.insert(QStringLiteral("qtErrorCode"), qtErrorCode);
    members.insert(QStringLiteral("termination"), termination);
    members.insert(QStringLiteral("consumerAlive"), consumerAlive);
    if (!errorText.isEmpty()) {
      members.insert(QStringLiteral("error"), errorText);
    }
    if (termination == kCrossOriginRedirect) {
      // Origins only: the refused address may carry whatever the redirect meant to collect.
      members.insert(QStringLiteral("origin"), requestOrigin(url_));
      members.insert(QStringLiteral("redirectOrigin"), refusedOrigin);
    } else if (!redirectLocation.isEmpty()) {
      members.insert(QStringLiteral("responseUrl"), loggableUrl(responseUrl));
      members.insert(QStringLiteral("redirectLocation"), loggableUrl(redirectLocation));
      const QUrl target = QUrl::fromEncoded(responseUrl)
                              .resolved(QUrl::fromEncoded(redirectLocation, QUrl::TolerantMode));
      members.insert(QStringLiteral("redirectTargetUrl"), loggableUrl(target));
    } else if (qtErrorCode == QNetworkReply::TooManyRedirectsError ||
               qtErrorCode == QNetworkReply::InsecureRedirectError) {
      members.insert(QStringLiteral("responseUrl"), loggableUrl(responseUrl));
    }
    log(QStringLiteral("request_finished"), members);
  }

 private:
  QString requestId_;
  QString method_;
  QUrl url_;
  bool finished_ = false;
  QElapsedTimer clock_;
};

struct ContextGuard {
  QPointer<QObject> context;
  bool hasContext = false;
  bool alive() const { return !hasContext || !context.isNull(); }
};

void classifyTermination(QNetworkReply* reply, RequestDiagnostic& diagnostic,
                         const ContextGuard& guard) {
  const int code = reply->error();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  QByteArray location;
  if (code != 0) {
    location = reply->rawHeader("Location");
    if (location.isEmpty()) {
      location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().toEncoded();
    }
  }
  const QByteArray responseUrl = reply->url().toEncoded();
  QString errorText = code != 0 ? reply->errorString() : QString();
  QString termination = reply->property(kTerminationProperty).toString();
  const QString refusedOrigin = reply->property(kRefusedOriginProperty).toString();
  if (termination == kCrossOriginRedirect) errorText = kCrossOriginRedirectText;
  if (termination.isEmpty()) {
    if (code == 0) {
      termination = QStringLiteral("completed");
    } else if (code == QNetworkReply::TimeoutError) {
      termination = QStringLiteral("qt_timeout");
    } else if (code == QNetworkReply::OperationCanceledError) {
      termination = QStringLiteral("unattributed_cancellation");
    } else if (status < 400) {
      termination = QStringLiteral("network_error");
    } else {
      termination = QStringLiteral("http_error");
    }
  }
  diagnostic.finish(code, status, termination, guard.alive(), errorText, responseUrl, location,
                    refusedOrigin);
}

// Serves a request body exactly once: Qt never sends it again by itself, neither to repeat a
// possibly applied upload on a new connection nor for a redirect (the dispatcher sends the body
// once more after a 307 or 308 within its origin, in a request of its own).
class SingleAttemptUpload : public QIODevice {
 public:
  explicit SingleAttemptUpload(QByteArray body) : body_(std::move(body)) {}

  bool isSequential() const override { return true; }
  qint64 pos() const override { return 0; }
  bool reset() override { return false; }
  qint64 bytesAvailable() const override {
    return body_.size() - readPosition_ + QIODevice::bytesAvailable();
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    if (maxSize == 0) {
      return 0;
    }
    const qint64 remaining = body_.size() - readPosition_;
    if (remaining <= 0) {
      return -1;
    }
    const qint64 count = qMin(maxSize, remaining);
    memcpy(data, body_.constData() + readPosition_, static_cast<size_t>(count));
    readPosition_ += count;
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray body_;
  qint64 readPosition_ = 0;
};

// The statuses Qt follows as redirects.
bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 ||
         status == 308;
}

// The target of the redirect the reply's headers announce; empty when they announce none.
QUrl announcedRedirectTarget(QNetworkReply* reply) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray location = reply->rawHeader("Location");
  if (!isFollowedRedirect(status) || location.isEmpty()) return {};
  return reply->url().resolved(QUrl::fromEncoded(location, QUrl::TolerantMode));
}

// The request the dispatcher sends for a redirect of a request with a body, as Qt would: 307 and
// 308 keep method and body, every other redirect asks for a GET (a HEAD stays one).
NetworkRequest redirectedRequest(const NetworkRequest& request, const QUrl& target, int status) {
  NetworkRequest next = request;
  next.url = target;
  if (status != 307 && status != 308) {
    next.method = request.method == "HEAD" ? request.method : QByteArrayLiteral("GET");
    next.body.clear();
    next.contentType.clear();
  }
  return next;
}

// Ends the attempt when the redirect to `target` would take a request that carries a secret out
// of its `origin`; Qt keeps every header across a redirect, and the body of a 307 or 308. True
// when it did.
bool refuseCrossOriginRedirect(QNetworkReply* reply, const QString& origin, const QUrl& target) {
  const QString targetOrigin = requestOrigin(target);
  if (!origin.isEmpty() && targetOrigin == origin && target.userInfo().isEmpty()) {
    return false;
  }
  if (!reply->isFinished()) {
    reply->setProperty(kTerminationProperty, kCrossOriginRedirect);
    reply->setProperty(kRefusedOriginProperty, targetOrigin);
    reply->abort();
  }
  return true;
}

// Seconds, at most kRetryAfterCeilingSeconds; 0 when absent, unreadable or in the past.
int parseRetryAfter(QNetworkReply* reply) {
  const QByteArray value = reply->rawHeader("Retry-After").trimmed();
  if (value.isEmpty() || value.size() > 128) {
    return 0;
  }
  bool digitsOnly = true;
  for (char c : value) {
    if (c < '0' || c > '9') {
      digitsOnly = false;
      break;
    }
  }
  if (digitsOnly) {
    qint64 seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      if (seconds >= kRetryAfterCeilingSeconds) return kRetryAfterCeilingSeconds;
    }
    return static_cast<int>(seconds);
  }
  const QDateTime retryAt = parseHttpDate(value);
  if (!retryAt.isValid()) {
    return 0;
  }
  QDateTime reference = parseHttpDate(reply->rawHeader("Date"));
  if (!reference.isValid()) {
    reference = QDateTime::currentDateTimeUtc();
  }
  const qint64 ms = reference.msecsTo(retryAt);
  if (ms <= 0) {
    return 0;
  }
  return static_cast<int>(std::min<qint64>((ms + 999) / 1000, kRetryAfterCeilingSeconds));
}

// `drained`: the start of the body, already taken out of the reply (bounded requests only).
void buildNetworkResult(QNetworkReply* reply, const QString& requestId, bool sentFlag,
                        bool bodilessUnsafe, const std::shared_ptr<QByteArray>& drained,
                        const NetworkHandler::Completion& callback) {
  NetworkResult result;
  result.requestId = requestId;
  // A refused redirect is an answer the program cannot use: no status of it is passed on, so the
  // attempt is no endpoint's answer (a GET may try the next one). The server that redirected
  // has had the whole request, though, and may have applied it: it counts as sent.
  const bool crossOrigin = reply->property(kTerminationProperty).toString() == kCrossOriginRedirect;
  result.httpStatus =
      crossOrigin ? 0 : reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const int code = reply->error();
  static const QList<int> kNotSentErrors = {
      QNetworkReply::ConnectionRefusedError,  QNetworkReply::HostNotFoundError,
      QNetworkReply::SslHandshakeFailedError, QNetworkReply::ProxyConnectionRefusedError,
      QNetworkReply::ProxyNotFoundError,      QNetworkReply::ProxyAuthenticationRequiredError};
  result.requestSent = crossOrigin || sentFlag || result.httpStatus >= 1 ||
                       code == QNetworkReply::ContentReSendError ||
                       reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool() ||
                       (bodilessUnsafe && code != 0 && !kNotSentErrors.contains(code));
  if (code == QNetworkReply::NoError) {
    if (drained) {
      drained->append(reply->readAll());
      result.body = std::move(*drained);
    } else {
      result.body = reply->readAll();
    }
    if (callback) {
      callback(result);
    }
    return;
  }

  NetworkError error;
  error.qtErrorCode = code;
  error.httpStatus = result.httpStatus;
  error.termination = reply->property(kTerminationProperty).toString();
  error.retryAfterSeconds = crossOrigin ? 0 : parseRetryAfter(reply);

  const qint64 byteCount =
      qMax<qint64>(0, reply->bytesAvailable()) + (drained ? drained->size() : 0);
  QJsonObject details;
  details.insert(QStringLiteral("responseBodyBytes"), byteCount);
  details.insert(QStringLiteral("responseContentType"),
                 responseBodyExcerpt(reply->rawHeader("Content-Type")));
  details.insert(QStringLiteral("responseBodyOmitted"), byteCount > 0);
  const QString replyRequestId = reply->property(kRequestIdProperty).toString();
  if (!replyRequestId.isEmpty()) {
    details.insert(QStringLiteral("requestId"), replyRequestId);
  }
  const QString serverRequestId = responseBodyExcerpt(reply->rawHeader("X-Request-ID"));
  if (!serverRequestId.isEmpty()) {
    details.insert(QStringLiteral("serverRequestId"), serverRequestId);
  }
  const QString cfRay = responseBodyExcerpt(reply->rawHeader("CF-Ray"));
  if (!cfRay.isEmpty()) {
    details.insert(QStringLiteral("cfRay"), cfRay);
  }

  QString message = reply->errorString();
  QString source = QStringLiteral("transport");
  if (error.termination == kBodyTooLarge) {
    // Not a cancellation by anyone: the answer itself was refused.
    error.qtErrorCode = QNetworkReply::UnknownContentError;
    message = QStringLiteral("Response body exceeds %1 bytes")
                  .arg(reply->property(kBodyLimitProperty).toLongLong());
  } else if (crossOrigin) {
    // Qt's own code for a redirect it refuses as less safe: the user reads what happened, not
    // that the server could not be reached.
    error.qtErrorCode = QNetworkReply::InsecureRedirectError;
    message = kCrossOriginRedirectText;
  }
  // A body cut short by a deadline, a route change or the silence limit is not the answer's
  // body: the summary names what ended it, not the part that had arrived.
  bool messageCut = false;
  QString cutShortBy;
  if (code == QNetworkReply::TimeoutError && error.termination.isEmpty()) {
    cutShortBy = QStringLiteral("qt_timeout");
  } else if (!error.termination.isEmpty() && error.termination != kBodyTooLarge) {
    cutShortBy = error.termination;
  }
  QString summary;
  if (!cutShortBy.isEmpty() && byteCount > 0) {
    summary = cutShortBy;
  } else if (byteCount <= 0) {
    summary = QStringLiteral("empty_body");
  } else if (byteCount <= kErrorBodyLimit) {
    summary = QStringLiteral("body_unavailable");
    if (reply->isOpen() && reply->isReadable()) {
      QByteArray head = drained ? *drained : QByteArray();
      head += reply->read(kErrorBodyLimit - head.size());
      QJsonParseError parseError;
      const QJsonDocument document = QJsonDocument::fromJson(head, &parseError);
      if (parseError.error != QJsonParseError::NoError ||
          (!document.isObject() && !document.isArray())) {
        summary = QStringLiteral("non_json");
      } else if (document.isArray()) {
        summary = QStringLiteral("json_without_message");
      } else {
        summary = QStringLiteral("json_without_message");
        const QJsonObject object = document.object();
        const QJsonValue backendCode = object.value(QStringLiteral("code"));
        if (backendCode.isDouble()) {
          details.insert(QStringLiteral("backendCode"), backendCode.toDouble());
        }
        const QString backendMessage = object.value(QStringLiteral("msg")).toString();
        if (!backendMessage.trimmed().isEmpty()) {
          // The window may show it: bounded as every panel message is.
          message = boundedPlainText(backendMessage, kMessageBound);
          messageCut = message != backendMessage;
          source = QStringLiteral("backend_msg");
          summary = QStringLiteral("json_message");
        }
      }
    }
  } else {
    summary = QStringLiteral("body_too_large");
  }
  if (message.isEmpty()) {
    message = result.httpStatus < 1
                  ? QStringLiteral("Network request failed (Qt error %1)").arg(code)
                  : QStringLiteral("HTTP %1 request failed").arg(result.httpStatus);
  }
  details.insert(QStringLiteral("bodySummaryReason"), summary);
  details.insert(QStringLiteral("errorMessageSource"), source);
  details.insert(QStringLiteral("messageTruncated"),
                 messageCut || message.size() > kNetworkErrorMessageLimit);
  error.message = truncateText(message, kNetworkErrorMessageLimit).toUtf8();
  error.details = details;
  result.error = error;
  if (callback) {
    callback(result);
  }
}

NetworkHandler* handlerInstance = nullptr;

}  // namespace

bool isLoopbackUrl(const QUrl& url) {
  const QString host = url.host(QUrl::FullyDecoded).toLower();
  return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
         host == QLatin1String("::1");
}

NetworkHandler* NetworkHandler::instance() {
  // Created and used on the GUI thread only. With the application object it lets go of its
  // network manager and stays behind, inert: objects torn down after the application object (the
  // service among them) may still call it.
  if (!handlerInstance) {
    handlerInstance = new NetworkHandler();
    qAddPostRoutine([] { handlerInstance->retire(); });
  }
  return handlerInstance;
}

void NetworkHandler::retire() {
  activeReplies_.clear();
  delete sharedManager_;
  sharedManager_ = nullptr;
}

NetworkHandler::NetworkHandler() {
  installExtraTrustedCertificates();
  sharedManager_ = new QNetworkAccessManager(this);
  TransportHooks::configureManager(sharedManager_);
}

NetworkHandler::~NetworkHandler() { retire(); }

// One attempt over its hops: the first request, and the one the dispatcher sends itself when a
// request with a body is redirected within its origin.
struct NetworkHandler::Hops {
  // The reply of the hop under way.
  QPointer<QNetworkReply> current;
  // Since the first hop: the attempt's deadline covers every hop.
  QElapsedTimer clock;
  int deadlineMs = 0;
  bool bodySentAgain = false;
  // A hop before the current one got its status line: the request has reached the server.
  bool answered = false;
};

QNetworkReply* NetworkHandler::dispatch(const NetworkRequest& request, QObject* context,
                                        Completion callback, bool asynchronous) {
  const std::shared_ptr<Hops> hops = start(request, context, std::move(callback), asynchronous);
  return hops ? hops->current.data() : nullptr;
}

std::shared_ptr<NetworkHandler::Hops> NetworkHandler::start(const NetworkRequest& request,
                                                            QObject* context, Completion callback,
                                                            bool asynchronous) {
  if (!sharedManager_) {
    return nullptr;  // retired at exit: nobody is left to take a result
  }
  auto hops = std::make_shared<Hops>();
  hops->clock.start();
  // Every attempt ends by a deadline, however slowly its answer keeps arriving.
  hops->deadlineMs =
      request.attemptTimeoutMs > 0 ? request.attemptTimeoutMs : kDefaultAttemptDeadlineMs;
  if (deadlineCapForTesting > 0) {
    hops->deadlineMs = std::min(hops->deadlineMs, deadlineCapForTesting);
  }
  hops->deadlineMs = std::max(hops->deadlineMs, deadlineFloorForTesting);
  sendHop(request, context, std::move(callback), asynchronous, hops, QString());
  return hops;
}

void NetworkHandler::sendHop(const NetworkRequest& request, QObject* context, Completion callback,
                             bool asynchronous, const std::shared_ptr<Hops>& hops,
                             const QString& redirectOf) {
  if (!sharedManager_) {
    return;
  }
  const QString requestId = QString::number(++requestCounter);
  auto diagnostic = std::make_shared<RequestDiagnostic>(
      requestId, QString::fromLatin1(request.method), request.url);
  // What is left of the attempt's deadline for this hop; the record names the deadline itself,
  // which a redirect does not change.
  const int deadlineMs =
      static_cast<int>(std::max<qint64>(1, hops->deadlineMs - hops->clock.elapsed()));
  {
    QJsonObject members;
    if (!redirectOf.isEmpty()) {
      members.insert(QStringLiteral("redirectOf"), redirectOf);
    }
    members.insert(QStringLiteral("transferTimeoutMs"), request.transferTimeoutMs);
    members.insert(QStringLiteral("attemptTimeoutMs"), hops->deadlineMs);
    members.insert(QStringLiteral("asynchronous"), asynchronous);
    members.insert(QStringLiteral("tunnelActive"), tunnelActive.load());
    members.insert(QStringLiteral("routeRecovery"), routeRecoveryPending());
    diagnostic->log(QStringLiteral("request_start"), members);
  }

  const bool loopback = isLoopbackUrl(request.url);
  QNetworkAccessManager* manager = sharedManager_;
  std::shared_ptr<QNetworkAccessManager> freshManager;
  if (!loopback && routeSensitive()) {
    freshManager = std::shared_ptr<QNetworkAccessManager>(
        new QNetworkAccessManager(), [](QNetworkAccessManager* m) { m->deleteLater(); });
    TransportHooks::configureManager(freshManager.get());
    manager = freshManager.get();
  }

  // No transfer timeout of Qt's: it would end a silent transfer as an unattributed cancellation.
  // The silence limit below names itself.
  QNetworkRequest httpRequest(request.url);
  if (routeSensitive()) {
    httpRequest.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);
    httpRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    httpRequest.setRawHeader("Connection", "close");
  }
  // A request that carries a secret follows a redirect only once its target is checked.
  const bool guardedRedirects = request.manualRedirects == 0 && carriesSecret(request);
  const QString origin = requestOrigin(request.url);
  httpRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                           request.manualRedirects != 0 ? QNetworkRequest::ManualRedirectPolicy
                           : guardedRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                              : QNetworkRequest::NoLessSafeRedirectPolicy);
  if (!request.contentType.isEmpty()) {
    httpRequest.setHeader(QNetworkRequest::ContentTypeHeader, request.contentType);
  }
  for (const auto& [name, value] : request.rawHeaders) {
    httpRequest.setRawHeader(name, value);
  }

  QNetworkReply* reply = nullptr;
  SingleAttemptUpload* upload = nullptr;
  const QByteArray& method = request.method;
  if (method == "GET" && request.body.isEmpty()) {
    reply = manager->get(httpRequest);
  } else if (method == "PUT") {
    reply = manager->put(httpRequest, request.body);
  } else if (method == "GET" || method == "HEAD") {
    reply = manager->sendCustomRequest(httpRequest, method, request.body);
  } else {
    QNetworkRequest uploadRequest(httpRequest);
    uploadRequest.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    uploadRequest.setHeader(QNetworkRequest::ContentLengthHeader, request.body.size());
    upload = new SingleAttemptUpload(request.body);
    upload->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    reply = method == "POST" ? manager->post(uploadRequest, upload)
                             : manager->sendCustomRequest(uploadRequest, method, upload);
    upload->setParent(reply);
  }

  hops->current = reply;

  // A redirect of a request with a body that the dispatcher follows itself.
  auto followUp = std::make_shared<std::optional<NetworkRequest>>();
  if (guardedRedirects) {
    // Refused as soon as the headers announce it, before Qt sends anything on; the hop Qt is
    // about to take is checked once more before it is allowed.
    connect(reply, &QNetworkReply::metaDataChanged, reply,
            [reply, origin, request, hops, followUp] {
              const QUrl target = announcedRedirectTarget(reply);
              if (target.isEmpty() || refuseCrossOriginRedirect(reply, origin, target) ||
                  request.body.isEmpty() || reply->isFinished()) {
                return;
              }
              // Qt's own resend of a body races with its reuse of the connection: now and then the
              // first request goes out again beside the redirected one. The dispatcher sends the
              // redirected request itself, and the body at most once more.
              const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
              NetworkRequest next = redirectedRequest(request, target, status);
              if (!next.body.isEmpty() && hops->bodySentAgain) {
                return;  // Qt's resend then fails on the single-use body
              }
              *followUp = std::move(next);
              reply->setProperty(kTerminationProperty, kRedirectFollowed);
              reply->abort();
            });
    connect(reply, &QNetworkReply::redirected, reply, [reply, origin](const QUrl& target) {
      if (!refuseCrossOriginRedirect(reply, origin, target)) emit reply->redirectAllowed();
    });
  }

  reply->setProperty(kRequestIdProperty, requestId);

  std::shared_ptr<QByteArray> drained;
  if (request.maxBodyBytes > 0) {
    const qint64 limit = request.maxBodyBytes;
    reply->setProperty(kBodyLimitProperty, limit);
    // A final answer's body (a success or an error; a redirect's is Qt's) moves out of the reply
    // as it arrives, into one buffer, and a body without end costs no more than the limit and
    // Qt's read-ahead before it is refused, however late this thread gets to it. The read-ahead
    // is small, except through a proxy: there it must never fill for a body within the limit
    // (one byte past it), since a reply that reached its read buffer's size through the local
    // SOCKS5 proxy is never read again (Qt's SOCKS5 client does not resume it), and the download
    // stalls until its transfer timeout.
    QNetworkProxyFactory* proxies = reply->manager() ? reply->manager()->proxyFactory() : nullptr;
    const bool proxied =
        proxies && proxies->queryProxy(QNetworkProxyQuery(request.url)).value(0).type() !=
                       QNetworkProxy::NoProxy;
    const qint64 readAhead = proxied ? limit + 1 : kDrainedReadAhead;
    drained = std::make_shared<QByteArray>();
    const auto readUpToLimit = [reply, limit, readAhead, drained] {
      if (reply->isFinished()) return;
      const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (status >= 200 && (status < 300 || status >= 400)) {
        if (reply->readBufferSize() == 0) {
          reply->setReadBufferSize(readAhead);
          if (status < 300 && announced > 0 && announced <= limit) drained->reserve(announced);
        }
        // Read straight into the body's buffer, and only what fits the limit: a body without
        // end is never copied once more on its way to being refused.
        const qint64 available = reply->bytesAvailable();
        if (available > 0 && drained->size() + available <= limit && announced <= limit) {
          const qsizetype at = drained->size();
          drained->resize(at + available);
          const qint64 got = reply->read(drained->data() + at, available);
          drained->resize(at + std::max<qint64>(got, 0));
        }
      }
      if (drained->size() + reply->bytesAvailable() > limit || announced > limit) {
        reply->setProperty(kTerminationProperty, kBodyTooLarge);
        reply->abort();
      }
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, readUpToLimit);
    connect(reply, &QNetworkReply::readyRead, reply, readUpToLimit);
  }

  {
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(deadlineMs);
    connect(timer, &QTimer::timeout, reply, [reply] {
      if (!reply->isFinished()) {
        reply->setProperty(kTerminationProperty, QStringLiteral("attempt_deadline_exceeded"));
        reply->abort();
      }
    });
    connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    // The deadline counts from the first turn of the event loop, as the transfer timeout does: a
    // request made before a long synchronous stretch (the window's first load on a slow machine)
    // has not been served yet, since the local proxy answers on this same thread.
    QTimer::singleShot(0, timer, [timer, reply] {
      if (!reply->isFinished()) timer->start();
    });
  }

  if (request.transferTimeoutMs > 0) {
    // The silence limit: an attempt during which nothing arrives or leaves for transferTimeoutMs
    // ends, with its records naming that limit.
    auto* silence = new QTimer(reply);
    silence->setSingleShot(true);
    silence->setInterval(std::max(request.transferTimeoutMs, deadlineFloorForTesting));
    connect(silence, &QTimer::timeout, reply, [reply] {
      if (!reply->isFinished()) {
        reply->setProperty(kTerminationProperty, kTransferTimeoutExceeded);
        reply->abort();
      }
    });
    const auto restart = [silence] { silence->start(); };
    connect(reply, &QNetworkReply::metaDataChanged, silence, restart);
    connect(reply, &QNetworkReply::readyRead, silence, restart);
    connect(reply, &QNetworkReply::downloadProgress, silence, restart);
    connect(reply, &QNetworkReply::uploadProgress, silence, restart);
    connect(reply, &QNetworkReply::redirected, silence, restart);
    connect(reply, &QNetworkReply::finished, silence, &QTimer::stop);
    // Counted from the first turn of the event loop, as the attempt's deadline is.
    QTimer::singleShot(0, silence, [silence, reply] {
      if (!reply->isFinished()) silence->start();
    });
  }

  ContextGuard guard{QPointer<QObject>(context), context != nullptr};
  connect(reply, &QNetworkReply::finished, reply,
          [reply, diagnostic, guard] { classifyTermination(reply, *diagnostic, guard); });
  connect(
      reply, &QObject::destroyed, this,
      [diagnostic, guard] {
        diagnostic->finish(99, 0, QStringLiteral("reply_destroyed_before_finished"), guard.alive(),
                           QString(), QByteArray(), QByteArray());
      },
      Qt::DirectConnection);

  if (!loopback) {
    activeReplies_.removeIf(
        [](const QPointer<QNetworkReply>& entry) { return entry.isNull() || entry->isFinished(); });
    activeReplies_.append(QPointer<QNetworkReply>(reply));
  }

  connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);

  auto sent = std::make_shared<bool>(false);
  connect(reply, &QNetworkReply::requestSent, reply, [sent] { *sent = true; });
  connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, sent] {
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() > 0) {
      *sent = true;
    }
  });
  connect(reply, &QNetworkReply::uploadProgress, reply, [reply, sent](qint64 done, qint64 total) {
    if ((done > 0 || total == 0) && !reply->isFinished()) {
      *sent = true;
    }
  });

  const bool bodilessUnsafe = request.body.isEmpty() && method != "GET" && method != "HEAD" &&
                              method != "PUT" && method != "OPTIONS";
  connect(reply, &QNetworkReply::finished, context ? context : reply,
          [this, reply, requestId, sent, bodilessUnsafe, drained, callback = std::move(callback),
           diagnostic, freshManager, context, asynchronous, hops, followUp] {
            if (followUp->has_value() &&
                reply->property(kTerminationProperty).toString() == kRedirectFollowed) {
              hops->bodySentAgain = hops->bodySentAgain || !(*followUp)->body.isEmpty();
              hops->answered = true;
              sendHop(**followUp, context, callback, asynchronous, hops, requestId);
              return;
            }
            buildNetworkResult(reply, requestId, *sent || hops->answered, bodilessUnsafe, drained,
                               callback);
          });
}

void NetworkHandler::send(const NetworkRequest& request, QObject* context, Completion callback) {
  dispatch(request, context, std::move(callback), true);
}

NetworkResult NetworkHandler::sendBlocking(const NetworkRequest& request,
                                           const std::function<void(QEventLoop*)>& armEnd) {
  if (!sharedManager_) {
    throw NetworkError(5, QStringLiteral("Request interrupted"));
  }
  QEventLoop loop;
  std::optional<NetworkResult> slot;
  const std::shared_ptr<Hops> hops = start(
      request, &loop,
      [&slot, &loop](const NetworkResult& result) {
        slot = result;
        loop.quit();
      },
      false);
  if (!slot) {
    if (armEnd) armEnd(&loop);
    loop.exec();
  }
  if (!slot) {
    NetworkError interrupted(5, QStringLiteral("Request interrupted"));
    QNetworkReply* reply = hops ? hops->current.data() : nullptr;
    if (reply && !reply->isFinished()) {
      // Ended from outside: the request goes too, instead of running on to its deadline.
      interrupted.termination = QStringLiteral("wait_ended");
      reply->setProperty(kTerminationProperty, interrupted.termination);
      reply->abort();
    }
    throw interrupted;
  }
  if (slot->error) {
    throw NetworkError(*slot->error);
  }
  return *slot;
}

void NetworkHandler::setDeadlineCapForTesting(int ms) { deadlineCapForTesting = ms; }
void NetworkHandler::setDeadlineFloorForTesting(int ms) { deadlineFloorForTesting = ms; }

void NetworkHandler::resetConnections() {
  TransportHooks::flushDnsCache();
  if (sharedManager_) {
    sharedManager_->clearAccessCache();
    sharedManager_->clearConnectionCache();
  }
}

void NetworkHandler::abortActiveRequests() {
  TransportHooks::flushDnsCache();
  const QList<QPointer<QNetworkReply>> replies = std::move(activeReplies_);
  activeReplies_.clear();
  for (const QPointer<QNetworkReply>& entry : replies) {
    QNetworkReply* reply = entry.data();
    if (!reply) {
      continue;
    }
    QMetaObject::invokeMethod(
        reply,
        [reply] {
          if (!reply->isFinished()) {
            reply->setProperty(kTerminationProperty, QStringLiteral("route_changed"));
            reply->abort();
          }
        },
        Qt::QueuedConnection);
  }
}
