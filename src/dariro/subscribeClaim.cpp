// SubscribeHandler: the free plan's claim and the panel's answer to it.

#include <QJsonDocument>
#include <QRegularExpression>
#include <cmath>

#include "dariro/apiReplies.h"
#include "dariro/authHandler.h"
#include "dariro/sessionRequest.h"
#include "dariro/subscribeHandler.h"
#include "dariro/subscribeRules.h"
#include "network/networkError.h"

namespace {

const QString kNotLoggedIn = QStringLiteral("Not logged in");
const QString kClaimFailedText = QStringLiteral("Failed to claim free plan");
constexpr char kClaimFreePath[] = "/v1/public/subscribe/claim_free";
constexpr int kRequestTimeoutMs = 15000;

// The panel's wait until the next free claim: whole seconds from 0 to 31 days, as a number or a
// decimal text. Anything else (absent, null, a fraction, a negative or huge value, other text)
// reads as no wait given, so a wait the message names still counts and no bogus countdown shows.
qint64 claimRemainingSeconds(const QJsonValue& value) {
  // 31 days are 2678400 seconds, the largest wait accepted in either form.
  constexpr qint64 kMaxSeconds = 31LL * 24 * 60 * 60;
  if (value.isDouble()) {
    // The range is tested before the cast, since converting a double that does not fit is
    // undefined. 3600.0 gives 3600, while 1.5 and -5 give 0.
    const double seconds = value.toDouble();
    if (seconds < 0 || seconds > double(kMaxSeconds) || seconds != std::floor(seconds)) return 0;
    return static_cast<qint64>(seconds);
  }
  // Ten digits at most keep toLongLong within its range. "3600" gives 3600; "9999999999" matches
  // but exceeds the limit and gives 0.
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,10}$"));
  if (value.isString() && digits.match(value.toString()).hasMatch()) {
    const qint64 seconds = value.toString().toLongLong();
    if (seconds <= kMaxSeconds) return seconds;
  }
  return 0;
}

}  // namespace

// ---- Free-plan claim --------------------------------------------------------------------------

bool SubscribeHandler::claimFreeSubscription() {
  // Blocks until the panel has answered and returns true only when the claim was granted. Other
  // outcomes emit either a failure or "unavailable" with a wait, except when the session changed
  // during the request: that answer belongs to another session and is dropped without a signal.
  AuthHandler* auth = AuthHandler::instance();
  const auto log = [this](const QString& event, const QString& reason, const QJsonObject& details) {
    logSubscriptionRefresh(m_refreshGeneration, false, event, reason, details);
  };
  if (auth->token().isEmpty()) {
    log(QStringLiteral("free_claim_rejected"), QStringLiteral("not_logged_in"), {});
    emit freeSubscriptionClaimFailed(kNotLoggedIn);
    return false;
  }
  // Taken before the blocking request and compared after it, on the error path as well as on the
  // normal one.
  const quint64 generation = auth->sessionGeneration();
  const QString token = auth->token();
  NetworkRequest request;
  request.method = "POST";
  request.url = QUrl(QLatin1StringView(kClaimFreePath));
  request.transferTimeoutMs = kRequestTimeoutMs;
  request.attemptTimeoutMs = 0;
  request.rawHeaders[QByteArrayLiteral("Authorization")] = token.toUtf8();
  request.rawHeaders[QByteArrayLiteral("Content-Type")] = QByteArrayLiteral("application/json");

  QJsonDocument document;
  try {
    document = SessionRequest::sendBlocking(request).json();
  } catch (const NetworkError& error) {
    if (!AuthHandler::instance()->isSessionCurrent(generation)) return false;
    log(QStringLiteral("free_claim_failed"), QStringLiteral("network_failure"),
        networkErrorDetails(error));
    emit freeSubscriptionClaimFailed(
        error.httpStatus == 401 || error.httpStatus == 403
            ? QStringLiteral("Authentication expired, please log in again")
            : userErrorMessage(error));
    return false;
  }
  if (!AuthHandler::instance()->isSessionCurrent(generation)) return false;

  // Logged, but not ended here: the object read below is then empty, so message and wait are empty
  // too and the claim ends in the general failure text.
  if (!document.isObject())
    log(QStringLiteral("free_claim_parse_failed"), QStringLiteral("json_object_required"), {});
  const QJsonObject reply = document.object();
  const QString msg = backendMessage(reply);
  const QJsonObject data = reply.value(QLatin1String("data")).toObject();
  const bool granted = data.value(QLatin1String("success")).toBool();
  const qint64 remaining = claimRemainingSeconds(data.value(QLatin1String("remaining_time")));

  if (msg == u"success" && granted) {
    emit freeSubscriptionClaimed();
    // A slot of the signal may have ended the session; the list is fetched again only for the
    // account that made the claim.
    if (AuthHandler::instance()->isSessionCurrent(generation)) fetchNodesFromApi(false);
    return true;
  }
  // The request was accepted but nothing was granted. The wait passed on may be 0, which means
  // that none was given.
  if (msg == u"success") {
    log(QStringLiteral("free_claim_rejected"), QStringLiteral("claim_unavailable"), {});
    emit freeSubscriptionClaimUnavailable(remaining);
    return false;
  }

  // The number in the data comes first; the message is searched only when that gave nothing. "Try
  // again in 45 seconds" yields 45, and the unit is matched in any case, singular or plural.
  qint64 wait = remaining >= 1 ? remaining : 0;
  if (wait < 1) {
    static const QRegularExpression seconds(QStringLiteral("\\b(\\d+)\\s+seconds?\\b"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = seconds.match(msg);
    if (match.hasMatch()) {
      bool ok = false;
      const qint64 value = match.captured(1).toLongLong(&ok, 10);
      // Digits too many for 64 bits clear ok, and then no wait is taken from the message.
      if (ok && value >= 1) wait = value;
    }
  }
  if (wait >= 1) {
    log(QStringLiteral("free_claim_rejected"), QStringLiteral("cooldown"),
        {{"remainingSeconds", wait}, {"backendMessage", msg}});
    // A refusal that names a wait is reported as unavailable, not as failed, so the listener
    // receives the seconds.
    emit freeSubscriptionClaimUnavailable(wait);
    return false;
  }
  log(QStringLiteral("free_claim_failed"), QStringLiteral("backend_rejected"),
      {{"backendMessage", msg}});
  emit freeSubscriptionClaimFailed(msg.isEmpty() ? kClaimFailedText : msg);
  return false;
}
