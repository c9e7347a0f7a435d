// The session start: the stored session read back (the secret store, or the session an elevated
// restart handed over), the check of its token with the panel, and the silent re-sign-in with the
// saved credentials that restores a session whose token has expired or been refused.
#include <QJsonDocument>
#include <algorithm>
#include <utility>

#include "app/appSettings.h"
#include "dariro/apiRecords.h"
#include "dariro/apiReplies.h"
#include "dariro/authHandler.h"
#include "dariro/authRequests.h"
#include "dariro/authShared.h"
#include "dariro/retrySchedule.h"
#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "network/apiClient.h"
#include "network/networkError.h"

namespace {

using namespace AuthShared;

// Shown when the saved credentials are missing or refused. Failures that may pass keep
// kVerificationUnavailableText instead, so authRecoveryError() tells the two cases apart.
const QString kAuthExpiredText = QStringLiteral("Authentication expired, please log in again");

}  // namespace

// Replaces the whole in-memory session with the stored one. The generation is raised first, so a
// request still waiting for the earlier session finds that it has moved on and drops its reply.
void AuthHandler::loadCredentials() {
  ++m_sessionGeneration;
  Logger() << "[AuthHandler] Loading credentials from:" << appSettingsFilePath();
  const SessionStorage::Session stored = takeStartupSession();
  m_userEmail = stored.account.email;
  m_loginType = stored.account.loginType;
  m_userTelephone = stored.account.telephone;
  m_tokenExpiresAt = stored.account.tokenExpiresAt;
  m_token = stored.token;
  m_password = stored.password;
  QVariantMap unrestored;
  if (stored.unrestored) {
    unrestored = {{QStringLiteral("loginType"), stored.unrestored->loginType},
                  {QStringLiteral("email"), stored.unrestored->email},
                  {QStringLiteral("telephone"), stored.unrestored->telephone}};
    if (stored.unreadable) unrestored.insert(QStringLiteral("error"), kKeyringUnreachableText);
  }
  // Marks this generation as one whose secrets could not be read. restoreKeptSession acts only
  // while the mark matches the current generation; 0 means that nothing is awaited.
  m_keptSessionGeneration = stored.unreadable ? m_sessionGeneration : 0;
  // Only the change is noted here. The signal waits until the token and user ID are set too, so
  // its slots don't see a half-loaded session.
  const bool accountChanged = replaceUnrestoredAccount(unrestored);
  if (!m_token.isEmpty()) {
    const JwtPayload payload = readJwtPayload(m_token);
    // The stored expiry wins; the token's own claim fills in only when none was stored. The user
    // ID is taken from the token in either case.
    if (m_tokenExpiresAt <= 0) m_tokenExpiresAt = payload.expiresAt;
    m_userId = payload.userId;
  } else {
    m_userId.clear();
  }
  Logger() << "[AuthHandler] Token loaded:" << (m_token.isEmpty() ? "empty" : "exists");
  const quint64 generation = m_sessionGeneration;
  emit sessionGenerationChanged();
  // A slot of the signal before may have started another session, which then announces its own
  // account.
  if (accountChanged && !generationMoved(generation)) emit unrestoredAccountChanged();
}

// Runs one session start: load, re-sign-in if the token is absent or expired, then the signals.
// The re-sign-in blocks in a nested event loop, so a second call can arrive meanwhile and is
// turned away by the flag.
void AuthHandler::initializeSession() {
  if (m_isInitializing) return;
  Logger() << "[AuthHandler] initializeSession() called";
  m_isInitializing = true;
  emit isInitializingChanged();

  const QString previousUserId = m_userId;
  loadCredentials();
  Logger() << "[AuthHandler] Loaded token:" << (m_token.isEmpty() ? "(empty)" : "(exists)");
  if (m_token.isEmpty() || isTokenLocallyExpired()) {
    Logger() << "[AuthHandler] Cached session needs re-authentication";
    // Taken after loadCredentials, which raises the generation itself; an earlier value would
    // always look moved.
    const quint64 loaded = m_sessionGeneration;
    recoverWithSavedCredentials();
    // Neither signed in nor refused: the account stays in view and is signed in later.
    if (!generationMoved(loaded) && m_token.isEmpty() && hasSavedCredentials())
      holdStartupSignIn();
  }

  // Cleared before the queued call below is posted and before any signal: restoreKeptSession only
  // postpones itself while the flag is set. Queuing lets this start finish its own signals first.
  m_isInitializing = false;
  if (std::exchange(m_secretServiceAppearedDuringStart, false))
    QMetaObject::invokeMethod(this, &AuthHandler::restoreKeptSession, Qt::QueuedConnection);
  const quint64 generation = m_sessionGeneration;
  emit isInitializingChanged();
  emitSessionSignals(generation, m_userId != previousUserId);
  // A slot that began another session has made this outcome stale, so neither final signal is sent
  // for it.
  if (generationMoved(generation)) return;
  if (!m_token.isEmpty()) {
    Logger() << "[AuthHandler] Restoring cached session";
    emit sessionRestored();
  } else {
    emit sessionExpired();
  }
}

// Asks the panel about the current token. True means accepted; false with `rejected` set means
// refused; false without it means no verdict, or that the session changed during the wait. Callers
// should re-sign-in only for a refusal.
bool AuthHandler::validateCurrentToken(bool& rejected) {
  rejected = false;
  const QString sentToken = m_token;
  const quint64 generation = m_sessionGeneration;
  const NetworkRequest request = AuthRequests::userInfo(sentToken);
  Logger() << "[AuthHandler] validateToken: calling" << loggableUrl(request.url);

  NetworkResult result;
  try {
    result = ApiClient::sendBlocking(request);
  } catch (const NetworkError& error) {
    // The request waited in a nested event loop, so its failure counts only if the session and
    // token are still those it was sent for.
    if (!generationMoved(generation) && m_token == sentToken) {
      Logger() << "[AuthHandler] validateToken error:" << rawErrorText(error)
               << " qtError:" << error.qtErrorCode << " httpStatus:" << error.httpStatus;
      // Only 401 and 403 condemn the token. A timeout or a 500, for example, says nothing about
      // it, so the session is kept and the failure merely reported.
      if (error.httpStatus == 401 || error.httpStatus == 403)
        rejected = true;
      else
        emit tokenValidationFailed(rawErrorText(error));
    }
    return false;
  }
  if (generationMoved(generation) || m_token != sentToken) return false;
  const QJsonObject reply = replyOf(result);
  if (isBackendSuccess(reply)) {
    if (reply.contains(QLatin1String("data")))
      applyUserInfo(API::UserInfo::fromJson(reply.value(QLatin1String("data")).toObject()));
    // Checked again because the session may have changed while the user info was being applied.
    return !generationMoved(generation) && m_token == sentToken;
  }
  // The panel can also refuse a token inside an HTTP reply that succeeded, so the reply's own code
  // decides here.
  rejected = isAuthError(reply);
  logAuthRecovery(QStringLiteral("token_validation_failed"), generation,
                  {{"backendCode", backendCode(reply)},
                   {"backendMessage", cutMessage(messageOf(reply))},
                   {"outcome", rejected ? "token_rejected" : "inconclusive"}});
  if (!rejected) emit tokenValidationFailed(kVerificationUnavailableText);
  return false;
}

// Returns true when the current token was accepted or a re-sign-in replaced it. A locally expired
// token skips the panel check and goes straight to recovery.
bool AuthHandler::validateToken() {
  if (isTokenLocallyExpired()) {
    Logger() << "[AuthHandler] validateToken: token expired";
    return recoverFromAuthFailure(m_token);
  }
  const QString token = m_token;
  const quint64 generation = m_sessionGeneration;
  if (token.isEmpty()) {
    Logger() << "[AuthHandler] validateToken: token is empty";
    return false;
  }
  bool rejected = false;
  const bool accepted = validateCurrentToken(rejected);
  // The verdict belongs to the earlier session; acting on it could re-sign-in or expire the new
  // one.
  if (generationMoved(generation)) return false;
  if (accepted) return true;
  if (rejected) return recoverFromAuthFailure(token);
  return false;
}

// ---- Silent re-sign-in ------------------------------------------------------------------------

bool AuthHandler::recoverWithSavedCredentials() {
  // These three exits change nothing and emit nothing, so false can also mean "not tried". The
  // first matters because sendBlocking below lets other callers in while a re-sign-in is waiting.
  if (m_isRecoveringSession) return false;
  if (m_isLoading) return false;
  if (recoveryThrottleLeftMs() > 0) return false;
  if (!hasSavedCredentials()) {
    m_authRecoveryError = kAuthExpiredText;
    // With neither token nor email there is no session to expire, as on a first start.
    if (m_token.isEmpty() && m_userEmail.isEmpty()) return false;
    expireSession(QStringLiteral("recovery_credentials_missing"));
    return false;
  }

  // Copies of what the request is built from, compared with the members once the reply is in.
  const quint64 generation = m_sessionGeneration;
  const QString startToken = m_token;
  const QString startUserId = m_userId;
  const QString startLoginType = m_loginType;
  const QString startEmail = m_userEmail;
  const QString startTelephone = m_userTelephone;
  const QString startPassword = m_password;

  m_isRecoveringSession = true;
  // Preset to the inconclusive text, so the failure branches below can emit it as it stands.
  // Success clears it and a refusal replaces it.
  m_authRecoveryError = kVerificationUnavailableText;
  m_recoveryFailureText.clear();
  // Generation and token of this attempt are kept beyond it: the throttle applies to this
  // generation only, and recoverFromAuthFailure uses both to recognise a late failure of the token
  // replaced here.
  m_recoveryGeneration = generation;
  m_recoveryStartToken = startToken;
  m_recoveryTimer.start();

  const NetworkRequest request = startLoginType == kMobileLogin
                                     ? AuthRequests::telephoneRelogin(startTelephone, startPassword)
                                     : AuthRequests::emailLogin(startEmail, startPassword);
  logAuthRecovery(QStringLiteral("recovery_started"), generation,
                  {{"loginType", startLoginType},
                   {"userId", startUserId},
                   {"tokenLocallyExpired", isTokenLocallyExpired()}});

  // Reads the members anew at each call. If the user signed in, signed out or switched account
  // during the wait, the reply must not overwrite the result.
  const auto sessionUnchanged = [&] {
    return m_sessionGeneration == generation && m_token == startToken &&
           m_loginType == startLoginType && m_userEmail == startEmail &&
           m_userTelephone == startTelephone;
  };

  bool result = false;
  try {
    const NetworkResult reply = ApiClient::sendBlocking(request);
    if (!sessionUnchanged()) {
      logAuthRecovery(QStringLiteral("recovery_discarded"), generation,
                      {{"reason", "session_changed"}});
    } else {
      const QJsonDocument document = reply.json();
      const QJsonObject object = document.object();
      const QString newToken = API::LoginResponse::fromJson(object).token;
      if (document.isObject() && isBackendSuccess(object) && !newToken.isEmpty()) {
        // A token for another user is not adopted: starting as user "17" and receiving one for
        // "42" ends as inconclusive. Without a user ID at the start, as when no token was stored,
        // there is nothing to compare.
        if (!startUserId.isEmpty() && readJwtPayload(newToken).userId != startUserId) {
          logAuthRecovery(QStringLiteral("recovery_failed"), generation,
                          {{"outcome", "inconclusive"}, {"reason", "account_mismatch"}});
          emit tokenValidationFailed(m_authRecoveryError);
        } else {
          const QString previousUserId = m_userId;
          setAuthToken(newToken);
          // Must follow setAuthToken, so that the new token is what gets stored.
          saveCredentials();
          m_authRecoveryError.clear();
          if (m_userId != previousUserId) emit userIdChanged();
          // Slots run by the steps above may have changed the session; success is reported only if
          // the new token is still in place.
          if (m_sessionGeneration == generation) {
            result = m_token == newToken;
            if (result) logAuthRecovery(QStringLiteral("recovery_succeeded"), generation, {});
          }
        }
      } else {
        const int code = backendCode(object);
        // Only codes 20002 to 20004 count as a refusal of the credentials. 20001 or 20005, like a
        // reply that is no JSON object, is inconclusive and leaves the session for a later try.
        const bool credentialsRejected = code >= 20002 && code <= 20004;
        // Names the first condition that failed; the last case is a successful reply that carried
        // no token.
        const char* reason = !document.isObject()        ? "json_object_required"
                             : !isBackendSuccess(object) ? "login_not_successful"
                                                         : "response_token_missing";
        logAuthRecovery(QStringLiteral("recovery_failed"), generation,
                        {{"backendCode", code},
                         {"backendMessage", cutMessage(messageOf(object))},
                         {"outcome", credentialsRejected ? "credentials_rejected" : "inconclusive"},
                         {"reason", reason}});
        if (credentialsRejected) {
          m_authRecoveryError = kAuthExpiredText;
          expireSession(QStringLiteral("saved_credentials_rejected"));
        } else {
          emit tokenValidationFailed(m_authRecoveryError);
        }
      }
    }
  } catch (const NetworkError& error) {
    if (sessionUnchanged()) {
      logAuthRecovery(QStringLiteral("recovery_failed"), generation,
                      {{"outcome", "inconclusive"},
                       {"httpStatus", error.httpStatus},
                       {"qtErrorCode", error.qtErrorCode},
                       {"error", cutMessage(rawErrorText(error))}});
      // Kept apart from the general error so that holdStartupSignIn can show the more specific
      // cause.
      m_recoveryFailureText = signInFailureText(error);
      emit tokenValidationFailed(m_authRecoveryError);
    } else {
      logAuthRecovery(QStringLiteral("recovery_discarded"), generation,
                      {{"reason", "session_changed"}});
    }
  }

  // Restarted so the throttle counts from the end of the attempt; a slow request would otherwise
  // use up the pause while it ran.
  if (m_sessionGeneration == generation) m_recoveryTimer.start();
  // Cleared before the signal, so a listener may start requests or another recovery. The signal
  // also follows a discarded attempt, so listeners waiting on it are released.
  m_isRecoveringSession = false;
  emit authRecoveryFinished(result);
  return result;
}

// True tells the caller that the current token is worth a retry. If two requests fail with token A
// and the first recovery brings B, the second finds B in place and gets true without another
// sign-in, provided both tokens name the same user.
bool AuthHandler::recoverFromAuthFailure(const QString& failedToken) {
  if (!failedToken.isEmpty() && failedToken != m_token) {
    // The refused token has been replaced already.
    if (m_token.isEmpty()) return false;
    if (isTokenLocallyExpired()) return false;
    const QString failedUserId = readJwtPayload(failedToken).userId;
    if (!failedUserId.isEmpty() && failedUserId == m_userId) return true;
    // Covers tokens whose user IDs don't settle it: the replacement still counts if the last
    // re-sign-in of this session started from the failed token.
    return m_sessionGeneration == m_recoveryGeneration && failedToken == m_recoveryStartToken;
  }
  if (failedToken.isEmpty() && m_token.isEmpty() && m_userEmail.isEmpty()) return false;
  Logger() << "[AuthHandler] Recovering from auth failure with saved credentials";
  const quint64 generation = m_sessionGeneration;
  const bool recovered = recoverWithSavedCredentials();
  return recovered && !generationMoved(generation) && !m_token.isEmpty();
}

// With no token named, the check for an already replaced one is skipped and a re-sign-in is
// attempted directly.
bool AuthHandler::recoverFromAuthFailure() { return recoverFromAuthFailure(QString()); }

QString AuthHandler::authRecoveryError() const {
  return m_authRecoveryError.isEmpty() ? kVerificationUnavailableText : m_authRecoveryError;
}

void AuthHandler::recoverAndRefreshUserInfo(const QString& failedToken) {
  const quint64 generation = m_sessionGeneration;
  const bool recovered = recoverFromAuthFailure(failedToken);
  if (generationMoved(generation)) return;
  if (m_isRecoveringSession) {
    // A re-sign-in further up the stack is still waiting; refresh once it has finished.
    connect(
        this, &AuthHandler::authRecoveryFinished, this,
        [this, generation](bool ok) {
          // The generation is compared again when the signal arrives, as the session may have
          // changed during the wait.
          if (ok && !generationMoved(generation)) refreshUserInfoAsync(false);
        },
        Qt::SingleShotConnection);
    return;
  }
  if (recovered) refreshUserInfoAsync(false);
}

// ---- A start-up sign-in that failed for a passing reason --------------------------------------

bool AuthHandler::hasSavedCredentials() const {
  // Any login type other than mobile is treated as email.
  const bool mobile = m_loginType == kMobileLogin;
  return !m_password.isEmpty() && (mobile ? !m_userTelephone.isEmpty() : !m_userEmail.isEmpty());
}

// Reports whether the value changed and leaves the signal to the caller, which can finish its
// other state first.
bool AuthHandler::replaceUnrestoredAccount(const QVariantMap& account) {
  if (m_unrestoredAccount == account) return false;
  m_unrestoredAccount = account;
  return true;
}

bool AuthHandler::startupSignInPending() const {
  return m_startupSignInGeneration != 0 && !generationMoved(m_startupSignInGeneration) &&
         m_token.isEmpty() && hasSavedCredentials();
}

void AuthHandler::holdStartupSignIn() {
  // The retry count starts over only for a new session; repeated failures of the same one keep
  // moving along the schedule.
  if (m_startupSignInGeneration != m_sessionGeneration) m_startupSignInRetries = 0;
  m_startupSignInGeneration = m_sessionGeneration;
  const QString why =
      m_recoveryFailureText.isEmpty() ? authRecoveryError() : m_recoveryFailureText;
  Logger() << "[AuthHandler] Start-up sign-in failed for a passing reason; trying again later";
  if (replaceUnrestoredAccount({{QStringLiteral("loginType"), m_loginType},
                                {QStringLiteral("email"), m_userEmail},
                                {QStringLiteral("telephone"), m_userTelephone},
                                {QStringLiteral("error"), why}}))
    emit unrestoredAccountChanged();
  // A slot of the signal may have signed in or ended the wait, in which case no retry is set.
  if (startupSignInPending()) scheduleStartupSignInRetry();
}

qint64 AuthHandler::recoveryThrottleLeftMs() const {
  if (!m_recoveryTimer.isValid() || m_sessionGeneration != m_recoveryGeneration) return 0;
  // The extra millisecond makes the wait strictly longer than the throttle: with a throttle of
  // 1000, 1 ms is left at 1000 elapsed and none at 1001.
  return std::max<qint64>(0, m_recoveryThrottleMs + 1 - m_recoveryTimer.elapsed());
}

void AuthHandler::scheduleStartupSignInRetry() {
  const qint64 scheduled = RetrySchedule::delayMs(m_startupSignInRetries) / m_retryScheduleDivisor;
  // Never sooner than the silent re-sign-in lets the next one run; the timer is precise, as a
  // coarse one may fire before that.
  const qint64 waitMs = std::max(scheduled, recoveryThrottleLeftMs());
  // The count stops at kSteps, so later tries all use the same last delay.
  if (m_startupSignInRetries < RetrySchedule::kSteps) ++m_startupSignInRetries;
  m_startupSignInRetry.start(static_cast<int>(waitMs));
}

void AuthHandler::retryStartupSignIn() {
  if (!startupSignInPending()) return;
  if (m_isRecoveringSession || m_isLoading || recoveryThrottleLeftMs() > 0) {
    // Another request of the session runs (in a nested loop below this one), or another
    // re-sign-in with these credentials ran since this try was set: a later try, and no word of
    // a failure, as nothing was sent.
    scheduleStartupSignInRetry();
    return;
  }
  const quint64 generation = m_sessionGeneration;
  if (!recoverWithSavedCredentials()) {
    // Holds again only while the account is still waiting without a token; after a session change
    // there is nothing left to retry.
    if (startupSignInPending()) holdStartupSignIn();
    return;
  }
  if (generationMoved(generation)) return;
  // Cleared before the signals, so their slots no longer see a start-up sign-in pending.
  m_startupSignInGeneration = 0;
  if (replaceUnrestoredAccount({})) emit unrestoredAccountChanged();
  // The signals below are sent with the user ID as unchanged, because recoverWithSavedCredentials
  // has already announced any change of it.
  if (generationMoved(generation)) return;
  // The start-up sign-in has gone through: as at the end of a session start that restored it.
  emitSessionSignals(generation, false);
  if (generationMoved(generation)) return;
  Logger() << "[AuthHandler] Restoring cached session";
  emit sessionRestored();
}

// Ends the automatic tries. The account itself stays in m_unrestoredAccount; only its error text
// goes, and the signal is sent only if there was one.
void AuthHandler::endStartupSignIn() {
  m_startupSignInGeneration = 0;
  m_startupSignInRetry.stop();
  if (!m_unrestoredAccount.contains(QStringLiteral("error"))) return;
  QVariantMap account = m_unrestoredAccount;
  account.remove(QStringLiteral("error"));
  m_unrestoredAccount = account;
  emit unrestoredAccountChanged();
}

int AuthHandler::pendingStartupSignInRetryMs() const {
  // The full interval of the set timer, not the time left; -1 means no retry is set.
  return m_startupSignInRetry.isActive() ? m_startupSignInRetry.interval() : -1;
}

void AuthHandler::retryStartupSignInNowForTesting() {
  if (!m_startupSignInRetry.isActive()) return;
  // Stopped first so the same try cannot fire a second time. The retry still obeys the throttle
  // and may just set the timer again.
  m_startupSignInRetry.stop();
  retryStartupSignIn();
}
