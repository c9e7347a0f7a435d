/*
 * Holds the signed-in session and drives the requests that create, refresh and end it, along with
 * verification codes, registration and password reset. Sign-in and registration raise
 * m_sessionGeneration, wait for a blocking request, then set token and identity, save them and
 * announce them. A signal handler, or whatever runs during the wait, may start or end a session,
 * so these paths compare their own generation with the current one afterwards and stop when it has
 * moved. Code requests share m_isLoading and step a flow's state forward on success and back on
 * failure. The user information request is asynchronous and its answer counts just for the token
 * and generation it was sent with.
 */
#include "dariro/authHandler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <cmath>

#include "app/appSettings.h"
#include "app/storedBoolean.h"
#include "dariro/apiRecords.h"
#include "dariro/apiReplies.h"
#include "dariro/authRequests.h"
#include "dariro/authShared.h"
#include "dariro/secretStore.h"
#include "logger/diagnostics.h"
#include "logger/logRedaction.h"
#include "logger/logger.h"
#include "network/apiClient.h"
#include "network/networkError.h"
#include "utils/appIdentity.h"

namespace {

using namespace AuthShared;

namespace RegistrationKeys {
const QString kGroup = QStringLiteral("RegistrationMethods");
const QString kPhoneRegistrationEnabled = QStringLiteral("phoneRegistrationEnabled");
}  // namespace RegistrationKeys

// The reply's own message unless it is empty or the success word.
QString replyFailureText(const QString& msg, const QString& fallback) {
  // A reply judged as failed can still say "success", for instance with a code other than 200 or
  // without a token. Showing that word as an error would confuse, so the fallback takes its place.
  return (!msg.isEmpty() && !isSuccessMessage(msg)) ? msg : fallback;
}

// The "auth" part of the site configuration; only "mobile"."enable" decides anything.
struct RegistrationMethodsResponse {
  QString msg;
  bool mobileEnable = false;
  bool mobileEnableWhitelist = false;
  QStringList mobileWhitelist;
  bool emailEnable = false;
  bool emailEnableVerify = false;
  bool emailEnableDomainSuffix = false;
  QString emailDomainSuffixList;

  static RegistrationMethodsResponse fromJson(const QJsonObject& reply) {
    RegistrationMethodsResponse r;
    r.msg = messageOf(reply);
    // A missing or mistyped level becomes an empty object, so the lookups below end in defaults
    // and need no checks of their own.
    const QJsonObject auth =
        reply.value(QLatin1String("data")).toObject().value(QLatin1String("auth")).toObject();
    const QJsonObject mobile = auth.value(QLatin1String("mobile")).toObject();
    const QJsonObject email = auth.value(QLatin1String("email")).toObject();
    r.mobileEnable = API::Read::boolean(mobile.value(QLatin1String("enable")));
    r.mobileEnableWhitelist = API::Read::boolean(mobile.value(QLatin1String("enable_whitelist")));
    r.mobileWhitelist = API::Read::textList(mobile.value(QLatin1String("whitelist")));
    r.emailEnable = API::Read::boolean(email.value(QLatin1String("enable")));
    r.emailEnableVerify = API::Read::boolean(email.value(QLatin1String("enable_verify")));
    r.emailEnableDomainSuffix =
        API::Read::boolean(email.value(QLatin1String("enable_domain_suffix")));
    r.emailDomainSuffixList = API::Read::text(email.value(QLatin1String("domain_suffix_list")));
    return r;
  }
};

}  // namespace

namespace AuthShared {

// Reads expiry and user id from the second dot-separated part of the token. What cannot be read
// leaves the payload's default, so a token of another form is still usable, just with unknown
// expiry and id. The signature part is not looked at; accepting the token is the panel's decision.
JwtPayload readJwtPayload(const QString& token) {
  JwtPayload payload;
  const QStringList parts = token.split(QLatin1Char('.'), Qt::KeepEmptyParts);
  if (parts.size() < 2) return payload;
  // Token parts come without base64 padding, so it is put back up to a multiple of four: 10
  // characters get two signs and become 12.
  QByteArray encoded = parts.at(1).toUtf8();
  while (encoded.size() % 4 != 0) encoded.append('=');
  const QByteArray decoded = QByteArray::fromBase64(encoded, QByteArray::Base64UrlEncoding);
  const QJsonDocument document = QJsonDocument::fromJson(decoded);
  if (!document.isObject()) return payload;
  const QJsonValue exp = document.object().value(QLatin1String("exp"));
  if (exp.isDouble()) {
    // The fraction is dropped first, so 1700000000.9 counts as 1700000000. The upper bound is
    // exclusive because it is 2^63, one more than a qint64 holds, and converting a double outside
    // the range is undefined.
    const double value = std::trunc(exp.toDouble());
    if (std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0)
      payload.expiresAt = static_cast<qint64>(value);
  } else if (exp.isString()) {
    bool ok = false;
    const qint64 value = exp.toString().toLongLong(&ok, 10);
    // Text that is not a whole decimal number, or overflows, gives 0, which isTokenLocallyExpired
    // takes as unknown.
    payload.expiresAt = ok ? value : 0;
  }
  // Taken from the text so that a user id beyond the precision of a double stays exact.
  static const QRegularExpression kUserIdPattern(
      QString::fromLatin1("\"UserId\"\\s*:\\s*(?:\"([0-9]+)\"|([0-9]+))"));
  const QRegularExpressionMatch match = kUserIdPattern.match(QString::fromUtf8(decoded));
  if (match.hasMatch()) {
    // The pattern has a quoted and an unquoted alternative and a match fills one of them, so an
    // empty first group means the digits are in the second.
    const QString digits = match.capturedLength(1) > 0 ? match.captured(1) : match.captured(2);
    bool ok = false;
    const qint64 id = digits.toLongLong(&ok, 10);
    // Writing the number back drops leading zeros, so "0042" and 42 give the same id and compare
    // equal in setAuthToken. Zero and overflowing digits leave the id unset.
    if (ok && id > 0) payload.userId = QString::number(id);
  }
  return payload;
}

}  // namespace AuthShared

AuthHandler* AuthHandler::instance() {
  // Built on the first call and destroyed at program exit; later calls return the same object.
  static AuthHandler handler;
  return &handler;
}

AuthHandler::AuthHandler() : AuthHandler(makeSystemSecretStore()) {}

AuthHandler::AuthHandler(std::shared_ptr<SecretStore> secrets, QObject* parent)
    : QObject(parent), m_storage(std::move(secrets)) {
  QSettings settings = appSettings();
  settings.beginGroup(RegistrationKeys::kGroup);
  // A refused value counts as none: the methods are asked of the panel again.
  if (const std::optional<bool> phone =
          readStoredBoolean(settings, RegistrationKeys::kPhoneRegistrationEnabled)) {
    // A stored answer counts as loaded, so ensureRegistrationMethodsLoaded sends nothing in this
    // run.
    m_phoneRegistrationEnabled = *phone;
    m_registrationMethodsLoaded = true;
  }
  // The callback is held by the secret store, whose ownership is shared and may outlast this
  // handler. The QPointer turns null when the handler is destroyed, where a plain pointer would
  // dangle.
  m_storage.secrets().watchService([self = QPointer<AuthHandler>(this)] {
    if (self) self->secretServiceAppeared();
  });
  // A request of the user's own (a sign-in, a code, a registration, a reset): the user has taken
  // over, and a kept session read later would come in his way.
  connect(this, &AuthHandler::isLoadingChanged, this, [this] {
    if (m_isLoading) m_keptSessionGeneration = 0;
  });
  m_startupSignInRetry.setSingleShot(true);
  m_startupSignInRetry.setTimerType(Qt::PreciseTimer);
  connect(&m_startupSignInRetry, &QTimer::timeout, this, &AuthHandler::retryStartupSignIn);
  connect(this, &AuthHandler::sessionGenerationChanged, this, [this] {
    // Zero stands for no start-up sign-in under way. Otherwise a move to another generation means
    // that someone else has signed in or out, and the retries must not go on against that session.
    if (m_startupSignInGeneration != 0 && generationMoved(m_startupSignInGeneration))
      endStartupSignIn();
  });
}

AuthHandler::~AuthHandler() = default;

// ---- Session object ---------------------------------------------------------------------------

bool AuthHandler::isTokenLocallyExpired() const {
  // An expiry below 1 is unknown and counts as not expired, leaving the verdict to the panel. The
  // second of expiry itself is already too late: a token with expiry 1000 is expired at 1000.
  return m_tokenExpiresAt >= 1 && QDateTime::currentSecsSinceEpoch() >= m_tokenExpiresAt;
}

// Changes the members without emitting anything. The caller must fill in the identity, save and
// then call emitSessionSignals, so that handlers do not meet a new token beside the former
// account's name.
void AuthHandler::setAuthToken(const QString& token) {
  const JwtPayload payload = readJwtPayload(token);
  // Compared before m_userId is overwritten below. Signing in again as the same user keeps the
  // figures until the next refresh brings new ones.
  if (payload.userId != m_userId) {
    // The figures belonged to another user.
    m_userBalance = 0;
    m_userGiftAmount = 0;
    m_userReferCode.clear();
  }
  m_token = token;
  m_tokenExpiresAt = payload.expiresAt;
  m_userId = payload.userId;
  m_authRecoveryError.clear();
  Logger() << "[AuthHandler] Auth token expiry:"
           << (payload.expiresAt > 0 ? QDateTime::fromSecsSinceEpoch(payload.expiresAt)
                                           .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
                                     : QStringLiteral("(unknown)"));
}

// Saves the members as they stand, so the identity fields and the password must be set first; a
// call straight after setAuthToken would store the new token with the former account.
void AuthHandler::saveCredentials() {
  m_storage.save({m_loginType, m_userEmail, m_userTelephone, m_tokenExpiresAt}, m_token,
                 m_password);
  noteSecretStoreState();
}

void AuthHandler::clearCredentials() { m_storage.clear(); }

// The caller passes whether the id changed, since the former id is gone from the members by now.
// Each handler may sign in or out, so the generation is compared before the next signal; otherwise
// this round would go on announcing a session that has been replaced.
void AuthHandler::emitSessionSignals(quint64 generation, bool userIdHasChanged) {
  if (generationMoved(generation)) return;
  if (userIdHasChanged) {
    emit userIdChanged();
    if (generationMoved(generation)) return;
  }
  emit isLoggedInChanged();
  if (generationMoved(generation)) return;
  emit userEmailChanged();
  if (generationMoved(generation)) return;
  emit userBalanceChanged();
  if (generationMoved(generation)) return;
  emit userGiftAmountChanged();
  if (generationMoved(generation)) return;
  emit userReferCodeChanged();
}

// ---- Sign-in and sign-out --------------------------------------------------------------------

bool AuthHandler::signIn(const NetworkRequest& request, const SignInIdentity& identity) {
  const bool accountChanged = replaceUnrestoredAccount({});
  // The new number retires work begun under the old one: a user information answer asked for at
  // generation 4 is dropped once this reaches 5. The local copy marks this attempt in all checks
  // below.
  const quint64 generation = ++m_sessionGeneration;
  emit sessionGenerationChanged();
  if (generationMoved(generation)) return false;
  // Announced after the generation, so a handler of this signal that compares generations already
  // works with the new one.
  if (accountChanged) emit unrestoredAccountChanged();
  if (generationMoved(generation)) return false;
  // Must be set before the signal: the constructor's own isLoadingChanged handler reads the flag
  // and, finding it true, gives up a kept session that is still to be read.
  m_isLoading = true;
  emit isLoadingChanged();
  if (generationMoved(generation)) return false;

  QJsonObject reply;
  try {
    const NetworkResult result = ApiClient::sendBlocking(request);
    // A superseded attempt leaves without touching m_isLoading. The flag was already reset by
    // logout or belongs to the newer request, and clearing it here would show that one as
    // finished.
    if (generationMoved(generation)) return false;
    reply = replyOf(result);
  } catch (const NetworkError& error) {
    if (generationMoved(generation)) return false;
    m_isLoading = false;
    emit isLoadingChanged();
    if (generationMoved(generation)) return false;
    emit loginFailed(signInFailureText(error));
    return false;
  }
  const API::LoginResponse response = API::LoginResponse::fromJson(reply);
  m_isLoading = false;
  emit isLoadingChanged();
  if (generationMoved(generation)) return false;

  // Both conditions are needed: a success reply without a token cannot open a session and is
  // reported as "Login failed." below.
  if (isBackendSuccess(reply) && !response.token.isEmpty()) {
    // Taken before setAuthToken replaces the id, since it decides whether userIdChanged is
    // emitted. From no user to "42" it is; from "42" to "42" it is not.
    const QString previousUserId = m_userId;
    setAuthToken(response.token);
    m_userEmail = identity.userEmail;
    m_loginType = identity.loginType;
    m_userTelephone = identity.userTelephone;
    m_password = identity.password;
    // Saved before the signals. A handler that signs out then clears what was just stored; with
    // the order reversed, the save would bring the ended session back to the storage.
    saveCredentials();
    emitSessionSignals(generation, m_userId != previousUserId);
    if (generationMoved(generation)) return false;
    emit loginSucceeded();
    return true;
  }
  // The failure paths here leave m_token and the identity fields as they were, so a session held
  // before the attempt is kept, though under a new generation.
  emit loginFailed(replyFailureText(response.msg, QStringLiteral("Login failed.")));
  return false;
}

bool AuthHandler::login(const QString& email, const QString& password) {
  return signIn(AuthRequests::emailLogin(email, password),
                {email, kEmailLogin, QString(), password});
}

void AuthHandler::refreshUserInfo() {
  // A token known to be expired is not worth a request, so recovery comes first and a false result
  // ends the refresh. The request itself may still recover once more, for the panel can refuse a
  // token that looks valid by the clock.
  if (isTokenLocallyExpired()) {
    Logger() << "[AuthHandler] refreshUserInfo: token expired";
    if (!recoverFromAuthFailure(m_token)) return;
  }
  refreshUserInfoAsync(true);
}

// Clears the session members and the stored credentials before the first signal, so a handler
// finds a fully signed-out state and not a mixture. A handler may sign in at once, and the
// remaining signals are then withheld.
void AuthHandler::logout() {
  const QString previousUserId = m_userId;
  // Running sign-ins, registrations and user information requests are not cancelled; the moved
  // generation makes them discard their answers when these arrive.
  ++m_sessionGeneration;
  m_token.clear();
  m_userId.clear();
  m_userEmail.clear();
  m_userTelephone.clear();
  m_password.clear();
  m_userReferCode.clear();
  m_loginType = kEmailLogin;
  m_tokenExpiresAt = 0;
  m_userBalance = 0;
  m_userGiftAmount = 0;
  // Reset here because a sign-in or registration overtaken by this sign-out returns without
  // clearing the flag, which would otherwise stay true.
  m_isLoading = false;
  m_userInfoRequestActive = false;
  m_userInfoRequestToken.clear();
  m_registrationState = RegistrationState::Idle;
  m_verifiedRegistrationCode.clear();
  m_registrationContact.clear();
  const bool accountChanged = replaceUnrestoredAccount({});
  clearCredentials();

  const quint64 generation = m_sessionGeneration;
  emit sessionGenerationChanged();
  if (accountChanged && !generationMoved(generation)) emit unrestoredAccountChanged();
  if (!generationMoved(generation)) emit isLoadingChanged();
  emitSessionSignals(generation, m_userId != previousUserId);
  if (!generationMoved(generation)) emit registrationStateChanged();
}

void AuthHandler::expireSession(const QString& reason) {
  // Logged before logout raises the generation, so the entry carries the number of the session
  // that expired.
  logAuthRecovery(QStringLiteral("session_expired"), m_sessionGeneration, {{"reason", reason}});
  const quint64 before = m_sessionGeneration;
  logout();
  // logout raises the generation by exactly one. From 7 it goes to 8; if a handler starts a
  // sign-in during logout it reaches 9, and neither signal below is sent, since asking for a
  // sign-in would disturb the one under way.
  const auto signedOutByThis = [&] { return m_sessionGeneration == before + 1 && m_token.isEmpty(); };
  if (!signedOutByThis()) return;
  emit sessionExpired();
  if (signedOutByThis()) emit signInRequired();
}

// ---- User information and registration methods ------------------------------------------------

void AuthHandler::refreshUserInfoAsync(bool allowRecovery) {
  if (m_token.isEmpty()) return;
  // Copies are taken so that the answer can be matched with the session it was asked for, whatever
  // the members hold by then.
  const QString sentToken = m_token;
  const quint64 generation = m_sessionGeneration;
  // A second call for the same token and generation joins the request under way, and the first
  // caller's allowRecovery stands. After a new token or generation a request is sent even while
  // the older one is pending.
  if (m_userInfoRequestActive && m_userInfoRequestToken == sentToken &&
      m_userInfoRequestGeneration == generation) {
    return;
  }
  m_userInfoRequestActive = true;
  m_userInfoRequestToken = sentToken;
  m_userInfoRequestGeneration = generation;
  const NetworkRequest request = AuthRequests::userInfo(sentToken);
  Logger() << "[AuthHandler] refreshUserInfoAsync: calling" << loggableUrl(request.url);
  ApiClient::send(request, this,
                  [this, sentToken, generation, allowRecovery](const NetworkResult& result) {
                    handleUserInfoResult(result, sentToken, generation, allowRecovery);
                  });
}

void AuthHandler::handleUserInfoResult(const NetworkResult& result, const QString& sentToken,
                                       quint64 generation, bool allowRecovery) {
  // Just the answer to the request recorded last clears the marks. A late answer from an earlier
  // session must not, or a duplicate of the current request could be sent.
  if (m_userInfoRequestToken == sentToken && m_userInfoRequestGeneration == generation) {
    m_userInfoRequestActive = false;
    m_userInfoRequestToken.clear();
  }
  // An answer for a replaced or ended session is dropped without a signal, as its balance or its
  // refusal says nothing about the present one.
  if (generationMoved(generation) || m_token != sentToken || m_token.isEmpty()) return;

  if (result.error) {
    const NetworkError& error = *result.error;
    Logger() << "[AuthHandler] refreshUserInfoAsync error:" << rawErrorText(error)
             << " httpStatus:" << error.httpStatus;
    QString text;
    // These two statuses mean the panel refused the token, so recovery is tried when allowed. When
    // it is not, the same refusal becomes a reported failure in place of another recovery round.
    // Other network errors leave the token unjudged and are reported as they are.
    if (error.httpStatus == 401 || error.httpStatus == 403) {
      if (allowRecovery) {
        recoverAndRefreshUserInfo(sentToken);
        return;
      }
      text = kVerificationUnavailableText;
    } else {
      text = rawErrorText(error);
    }
    emit tokenValidationFailed(text);
    return;
  }

  const QJsonObject reply = replyOf(result);
  if (isBackendSuccess(reply)) {
    // A success without "data" changes nothing. Reading the missing object would yield defaults
    // and wipe the balance, the gift amount and the refer code.
    if (reply.contains(QLatin1String("data")))
      applyUserInfo(API::UserInfo::fromJson(reply.value(QLatin1String("data")).toObject()));
    return;
  }
  // Code 40003 counts as a rejected token and may start recovery; code 500 is inconclusive, so the
  // session is kept and just the failed check is reported.
  const bool rejected = isAuthError(reply);
  logAuthRecovery(QStringLiteral("user_info_failed"), generation,
                  {{"backendCode", backendCode(reply)},
                   {"backendMessage", cutMessage(messageOf(reply))},
                   {"outcome", rejected ? "token_rejected" : "inconclusive"}});
  if (rejected && allowRecovery) {
    recoverAndRefreshUserInfo(sentToken);
  } else {
    emit tokenValidationFailed(kVerificationUnavailableText);
  }
}

void AuthHandler::applyUserInfo(const API::UserInfo& info) {
  const quint64 generation = m_sessionGeneration;
  // An id that is missing or mistyped reads as 0, in which case the id taken from the token is
  // kept.
  const QString newUserId = info.id > 0 ? QString::number(info.id) : m_userId;
  // The panel counts in hundredths: 1250 becomes 12.5.
  const double newBalance = info.balance / 100.0;
  const double newGift = info.gift_amount / 100.0;
  const bool idChanged = newUserId != m_userId;
  const bool referChanged = info.refer_code != m_userReferCode;
  const double oldBalance = m_userBalance;
  const double oldGift = m_userGiftAmount;
  // The four members are set together before the first signal, so a handler that reads several of
  // them gets figures from one reply.
  m_userId = newUserId;
  m_userBalance = newBalance;
  m_userGiftAmount = newGift;
  m_userReferCode = info.refer_code;

  if (idChanged) emit userIdChanged();
  if (generationMoved(generation)) return;
  // Exact comparison suits these doubles: the same panel amount goes through the same division and
  // gives the same value, so an unchanged balance stays silent.
  if (oldBalance != newBalance) {
    emit userBalanceChanged();
    if (generationMoved(generation)) return;
  }
  if (oldGift != newGift) {
    emit userGiftAmountChanged();
    if (generationMoved(generation)) return;
  }
  if (referChanged) emit userReferCodeChanged();
}

void AuthHandler::ensureRegistrationMethodsLoaded() {
  // Allows one request at a time and none once an answer, stored or received, is there.
  if (m_registrationMethodsLoaded || m_registrationMethodsLoading) return;
  m_registrationMethodsLoading = true;
  ApiClient::send(AuthRequests::siteConfig(), this, [this](const NetworkResult& result) {
    m_registrationMethodsLoading = false;
    if (result.error) {
      // A failure also counts as loaded, so those waiting for the signal can go on with the
      // present value of m_phoneRegistrationEnabled. Nothing is stored, so the failure does not
      // carry over to the next start.
      m_registrationMethodsLoaded = true;
      emit registrationMethodsChanged();
      return;
    }
    const auto response = RegistrationMethodsResponse::fromJson(replyOf(result));
    if (response.msg == QLatin1String("success")) {
      m_phoneRegistrationEnabled = response.mobileEnable;
      m_registrationMethodsLoaded = true;
      QSettings settings = appSettings();
      settings.beginGroup(RegistrationKeys::kGroup);
      settings.setValue(RegistrationKeys::kPhoneRegistrationEnabled, m_phoneRegistrationEnabled);
      settings.endGroup();
      // Writes the value out before the permissions are restricted, so that step meets the
      // settings already written.
      settings.sync();
      restrictAppSettingsPermissions();
    } else {
      m_registrationMethodsLoaded = true;
    }
    emit registrationMethodsChanged();
  });
}

// ---- Verification codes -----------------------------------------------------------------------

void AuthHandler::setFlowState(Flow flow, int state) {
  // The numbers come from sendCode (1 while sending, 2 once sent, 0 on failure) and checkCode (3
  // while checking, 4 once accepted, 2 on failure). Both enums must keep these values in this
  // meaning, because the casts check nothing. Flow::None changes neither state.
  if (flow == Flow::Registration) m_registrationState = static_cast<RegistrationState>(state);
  if (flow == Flow::PasswordReset) m_passwordResetState = static_cast<PasswordResetState>(state);
}

void AuthHandler::emitFlowStateChanged(Flow flow) {
  if (flow == Flow::Registration) emit registrationStateChanged();
  if (flow == Flow::PasswordReset) emit passwordResetStateChanged();
}

// Shared by registration, password reset and telephone sign-in. The two member pointers name the
// signals that report the outcome, and calling a signal through such a pointer emits it. The
// session generation is not raised, so an existing session goes on undisturbed.
void AuthHandler::sendCode(const NetworkRequest& request, Flow flow,
                           void (AuthHandler::*succeeded)(),
                           void (AuthHandler::*failed)(const QString&)) {
  m_isLoading = true;
  setFlowState(flow, 1);
  emit isLoadingChanged();
  emitFlowStateChanged(flow);

  QJsonObject reply;
  try {
    reply = replyOf(ApiClient::sendBlocking(request));
  } catch (const NetworkError& error) {
    m_isLoading = false;
    // Back to the start, since no code is known to have gone out; the state is set before either
    // signal, so handlers of both see it.
    setFlowState(flow, 0);
    emit isLoadingChanged();
    emitFlowStateChanged(flow);
    (this->*failed)(rawErrorText(error));
    return;
  }
  const API::SendCodeResponse response = API::SendCodeResponse::fromJson(reply);
  m_isLoading = false;
  emit isLoadingChanged();
  // The word alone is not enough: the panel must also confirm with a true "status" inside "data".
  // A missing status reads as false and takes the failure branch.
  if (isSuccessMessage(response.msg) && response.status) {
    setFlowState(flow, 2);
    emitFlowStateChanged(flow);
    (this->*succeeded)();
  } else {
    setFlowState(flow, 0);
    emitFlowStateChanged(flow);
    (this->*failed)(replyFailureText(response.msg, QStringLiteral("Failed to send code")));
  }
}

void AuthHandler::checkCode(const NetworkRequest& request, Flow flow, QString* rememberedCode,
                            const QString& code, void (AuthHandler::*succeeded)(),
                            void (AuthHandler::*failed)(const QString&)) {
  m_isLoading = true;
  setFlowState(flow, 3);
  emit isLoadingChanged();
  emitFlowStateChanged(flow);

  QJsonObject reply;
  try {
    reply = replyOf(ApiClient::sendBlocking(request));
  } catch (const NetworkError& error) {
    m_isLoading = false;
    // Goes back to 2 and not to 0: the code sent earlier may still be good, so the user can try
    // again without asking for another.
    setFlowState(flow, 2);
    emit isLoadingChanged();
    emitFlowStateChanged(flow);
    (this->*failed)(rawErrorText(error));
    return;
  }
  const QString msg = messageOf(reply);
  const bool status = API::Read::boolean(
      reply.value(QLatin1String("data")).toObject().value(QLatin1String("status")));
  m_isLoading = false;
  emit isLoadingChanged();
  // On success the code is remembered before the signals go out. A handler may register or reset
  // the password at once, and those requests take the code from the member that rememberedCode
  // points to.
  if (isSuccessMessage(msg) && status) {
    *rememberedCode = code;
    setFlowState(flow, 4);
    emitFlowStateChanged(flow);
    (this->*succeeded)();
  } else {
    setFlowState(flow, 2);
    emitFlowStateChanged(flow);
    (this->*failed)(replyFailureText(msg, QStringLiteral("Invalid code")));
  }
}

void AuthHandler::sendVerificationCode(const QString& email) {
  // Recorded before the request, so it names the contact even when the sending fails.
  m_registrationContact = email;
  sendCode(AuthRequests::sendEmailCode(email, 1), Flow::Registration,
           &AuthHandler::verificationCodeSent, &AuthHandler::verificationCodeFailed);
}

void AuthHandler::sendPhoneVerificationCode(const QString& telephone) {
  m_registrationContact = telephone;
  // The registration requests pass 1 here, password reset and telephone sign-in pass 2. The check
  // of a code must pass the same number as its sending.
  sendCode(AuthRequests::sendSmsCode(telephone, 1), Flow::Registration,
           &AuthHandler::verificationCodeSent, &AuthHandler::verificationCodeFailed);
}

void AuthHandler::verifyCode(const QString& email, const QString& code) {
  checkCode(AuthRequests::checkEmailCode(email, code, 1), Flow::Registration,
            &m_verifiedRegistrationCode, code, &AuthHandler::codeVerified,
            &AuthHandler::codeVerificationFailed);
}

void AuthHandler::verifyPhoneCode(const QString& telephone, const QString& code) {
  checkCode(AuthRequests::checkPhoneCode(telephone, code, 1), Flow::Registration,
            &m_verifiedRegistrationCode, code, &AuthHandler::codeVerified,
            &AuthHandler::codeVerificationFailed);
}

void AuthHandler::resetRegistrationState() {
  m_registrationState = RegistrationState::Idle;
  // Dropped along with the state, so a code verified for one contact does not go into a later
  // registration for another.
  m_verifiedRegistrationCode.clear();
  m_registrationContact.clear();
  emit registrationStateChanged();
}

void AuthHandler::sendPasswordResetCode(const QString& email) {
  sendCode(AuthRequests::sendEmailCode(email, 2), Flow::PasswordReset,
           &AuthHandler::passwordResetCodeSent, &AuthHandler::passwordResetCodeFailed);
}

void AuthHandler::sendPhonePasswordResetCode(const QString& telephone) {
  sendCode(AuthRequests::sendSmsCode(telephone, 2), Flow::PasswordReset,
           &AuthHandler::passwordResetCodeSent, &AuthHandler::passwordResetCodeFailed);
}

void AuthHandler::verifyPasswordResetCode(const QString& email, const QString& code) {
  checkCode(AuthRequests::checkEmailCode(email, code, 2), Flow::PasswordReset,
            &m_verifiedPasswordResetCode, code, &AuthHandler::passwordResetCodeVerified,
            &AuthHandler::passwordResetCodeVerificationFailed);
}

void AuthHandler::verifyPhonePasswordResetCode(const QString& telephone, const QString& code) {
  checkCode(AuthRequests::checkPhoneCode(telephone, code, 2), Flow::PasswordReset,
            &m_verifiedPasswordResetCode, code, &AuthHandler::passwordResetCodeVerified,
            &AuthHandler::passwordResetCodeVerificationFailed);
}

void AuthHandler::resetPasswordResetState() {
  m_passwordResetState = PasswordResetState::Idle;
  // As for registration, a finished or abandoned reset must not leave its code behind for the next
  // account.
  m_verifiedPasswordResetCode.clear();
  emit passwordResetStateChanged();
}

void AuthHandler::sendPhoneLoginVerificationCode(const QString& telephone) {
  // Flow::None keeps registration and reset states out of this; just the loading flag is shared.
  // The code has no check of its own, as loginWithPhoneCode sends it along with the sign-in.
  sendCode(AuthRequests::sendSmsCode(telephone, 2), Flow::None, &AuthHandler::phoneLoginCodeSent,
           &AuthHandler::phoneLoginCodeFailed);
}

// ---- Registration -----------------------------------------------------------------------------

void AuthHandler::registerWith(const NetworkRequest& request, const SignInIdentity& identity) {
  // Registration ends in a signed-in session, so it takes a new generation as signIn does and
  // gives way in the same manner when another sign-in or a sign-out comes between.
  const quint64 generation = ++m_sessionGeneration;
  emit sessionGenerationChanged();
  if (generationMoved(generation)) return;
  m_isLoading = true;
  m_registrationState = RegistrationState::Registering;
  emit isLoadingChanged();
  if (generationMoved(generation)) return;
  emit registrationStateChanged();
  if (generationMoved(generation)) return;

  QJsonObject reply;
  try {
    const NetworkResult result = ApiClient::sendBlocking(request);
    if (generationMoved(generation)) return;
    reply = replyOf(result);
  } catch (const NetworkError& error) {
    if (generationMoved(generation)) return;
    m_isLoading = false;
    // Returns to the verified step, and m_verifiedRegistrationCode is kept, so another try needs
    // no new code.
    m_registrationState = RegistrationState::CodeVerified;
    emit isLoadingChanged();
    if (generationMoved(generation)) return;
    emit registrationStateChanged();
    if (generationMoved(generation)) return;
    emit registrationFailed(rawErrorText(error));
    return;
  }
  const API::LoginResponse response = API::LoginResponse::fromJson(reply);
  m_isLoading = false;
  emit isLoadingChanged();
  if (generationMoved(generation)) return;

  // The reply carries a token, so the new account is signed in at once, without a separate login
  // request.
  if (isBackendSuccess(reply) && !response.token.isEmpty()) {
    const QString previousUserId = m_userId;
    setAuthToken(response.token);
    m_userEmail = identity.userEmail;
    m_loginType = identity.loginType;
    m_userTelephone = identity.userTelephone;
    m_password = identity.password;
    // Set ahead of the session signals, so their handlers already see the registration as
    // completed, though its own signal follows later.
    m_registrationState = RegistrationState::Completed;
    saveCredentials();
    emitSessionSignals(generation, previousUserId != m_userId);
    if (generationMoved(generation)) return;
    emit registrationStateChanged();
    if (generationMoved(generation)) return;
    emit registrationSucceeded();
    return;
  }
  // Covers a refused registration and a success reply without a token; both leave the verified
  // code in place for another attempt.
  m_registrationState = RegistrationState::CodeVerified;
  emit registrationStateChanged();
  if (generationMoved(generation)) return;
  emit registrationFailed(replyFailureText(response.msg, QStringLiteral("Registration failed")));
}

void AuthHandler::registerAccount(const QString& email, const QString& password,
                                  const QString& inviteCode) {
  // The code is the one remembered by verifyCode, so that step comes first; without it an empty
  // code is passed.
  registerWith(AuthRequests::registerEmail(email, password, m_verifiedRegistrationCode, inviteCode),
               {email, kEmailLogin, QString(), password});
}

void AuthHandler::registerAccount(const QString& email, const QString& password) {
  registerAccount(email, password, QString());
}

void AuthHandler::registerPhoneAccount(const QString& telephone, const QString& password,
                                       const QString& inviteCode) {
  // The name kept in m_userEmail gets the country prefix, while the telephone is stored bare:
  // "123" is kept as "+86 123" and "123". resetPhonePassword compares with the bare form.
  registerWith(
      AuthRequests::registerTelephone(telephone, password, m_verifiedRegistrationCode, inviteCode),
      {QStringLiteral("+86 ") + telephone, kMobileLogin, telephone, password});
}

void AuthHandler::registerPhoneAccount(const QString& telephone, const QString& password) {
  registerPhoneAccount(telephone, password, QString());
}

// ---- Password reset ---------------------------------------------------------------------------

void AuthHandler::resetWith(const NetworkRequest& request, const QString& newPassword,
                            const std::function<bool()>& matchesSignedInAccount) {
  // The generation is not raised: a password reset neither starts nor ends a session, so one held
  // meanwhile goes on.
  m_isLoading = true;
  m_passwordResetState = PasswordResetState::Resetting;
  emit isLoadingChanged();
  emit passwordResetStateChanged();
  QJsonObject reply;
  try {
    reply = replyOf(ApiClient::sendBlocking(request));
  } catch (const NetworkError& error) {
    m_isLoading = false;
    // Back to the verified step, with m_verifiedPasswordResetCode untouched, so the reset can be
    // sent again without another code.
    m_passwordResetState = PasswordResetState::CodeVerified;
    emit isLoadingChanged();
    emit passwordResetStateChanged();
    emit passwordResetFailed(rawErrorText(error));
    return;
  }
  const QString msg = messageOf(reply);
  m_isLoading = false;
  emit isLoadingChanged();
  if (isSuccessMessage(msg)) {
    // Judged against the session held when the answer arrives, so the silent re-sign-in keeps
    // working with the new password.
    if (matchesSignedInAccount()) {
      // The token stays as it is and is saved again beside the new password. For another account,
      // or when signed out, nothing is stored.
      m_password = newPassword;
      saveCredentials();
    }
    m_passwordResetState = PasswordResetState::Completed;
    emit passwordResetStateChanged();
    emit passwordResetSucceeded();
    return;
  }
  m_passwordResetState = PasswordResetState::CodeVerified;
  emit passwordResetStateChanged();
  // The success word was dealt with above, so an empty message is the one case left that needs the
  // fallback.
  emit passwordResetFailed(msg.isEmpty() ? QStringLiteral("Failed to reset password") : msg);
}

void AuthHandler::resetPassword(const QString& email, const QString& password) {
  resetWith(AuthRequests::resetEmail(email, password, m_verifiedPasswordResetCode), password,
            [this, email] {
              // Read when the answer arrives, not when the request is made, while the email is a
              // copy from the call. Letter case is ignored, so the same address typed differently
              // still counts as this account.
              return !m_token.isEmpty() && email.compare(m_userEmail, Qt::CaseInsensitive) == 0;
            });
}

void AuthHandler::resetPhonePassword(const QString& telephone, const QString& password) {
  resetWith(AuthRequests::resetTelephone(telephone, password, m_verifiedPasswordResetCode),
            password, [this, telephone] {
              // The type is checked too, since an email session is not tied to a telephone. The
              // number is compared exactly, so it must be written as it was at sign-in, without
              // the prefix.
              return !m_token.isEmpty() && m_loginType == kMobileLogin &&
                     telephone == m_userTelephone;
            });
}

// ---- Telephone sign-in ------------------------------------------------------------------------

bool AuthHandler::loginWithPhoneCode(const QString& telephone, const QString& password,
                                     const QString& code) {
  return signIn(AuthRequests::telephoneLogin(telephone, password, code),
                {QStringLiteral("+86 ") + telephone, kMobileLogin, telephone, password});
}

bool AuthHandler::loginWithPhonePassword(const QString& telephone, const QString& password) {
  // An empty code makes this a sign-in by password alone, through the same request.
  return loginWithPhoneCode(telephone, password, QString());
}

void AuthHandler::requestPhoneLoginCode(const QString& telephone, const QString& password) {
  // Stays set across both requests below, so the window shows one continuous wait.
  m_isLoading = true;
  emit isLoadingChanged();
  try {
    const API::LoginResponse test = API::LoginResponse::fromJson(
        replyOf(ApiClient::sendBlocking(AuthRequests::telephoneLoginTest(telephone, password))));
    if (!isSuccessMessage(test.msg)) {
      m_isLoading = false;
      emit isLoadingChanged();
      // The panel's own words are shown for the causes recognised here, in any letter case:
      // "Telephone not exist" passes through, while "password error" becomes the general text
      // below.
      const bool panelExplains =
          test.msg.contains(QLatin1String("not enabled"), Qt::CaseInsensitive) ||
          test.msg.contains(QLatin1String("phone number"), Qt::CaseInsensitive) ||
          test.msg.contains(QLatin1String("not exist"), Qt::CaseInsensitive);
      emit loginFailed(panelExplains ? test.msg
                                     : QStringLiteral("Invalid phone number or password"));
      return;
    }
    // The test's token is thrown away: this only proves the password before a code is sent.
    const API::SendCodeResponse sent = API::SendCodeResponse::fromJson(
        replyOf(ApiClient::sendBlocking(AuthRequests::sendSmsCode(telephone, 2))));
    m_isLoading = false;
    emit isLoadingChanged();
    // Here the password has already been accepted, so a refusal concerns the sending and goes to
    // phoneLoginCodeFailed instead of loginFailed.
    if (isSuccessMessage(sent.msg) && sent.status)
      emit phoneLoginCodeSent();
    else
      emit phoneLoginCodeFailed(replyFailureText(sent.msg, QStringLiteral("Failed to send code")));
  } catch (const NetworkError& error) {
    // Either request can lead here, so a network error while sending the code is reported as
    // loginFailed as well.
    m_isLoading = false;
    emit isLoadingChanged();
    emit loginFailed((error.httpStatus == 401 || error.httpStatus == 403)
                         ? QStringLiteral("Invalid phone number or password")
                         : userErrorMessage(error));
  }
}
