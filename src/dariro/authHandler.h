#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "dariro/secretStore.h"
#include "network/networkRequest.h"
#include "network/networkResult.h"

namespace API {
struct UserInfo;
}

// Holds the user's session with the panel: token, identity, the credentials kept for a silent
// re-sign-in, account figures, the registration and reset flows and the session generation.
class AuthHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(bool isInitializing READ isInitializing NOTIFY isInitializingChanged)
  Q_PROPERTY(QString userId READ userId NOTIFY userIdChanged)
  Q_PROPERTY(QString userEmail READ userEmail NOTIFY userEmailChanged)
  Q_PROPERTY(QString userTelephone READ userTelephone NOTIFY userEmailChanged)
  Q_PROPERTY(double userBalance READ userBalance NOTIFY userBalanceChanged)
  Q_PROPERTY(double userGiftAmount READ userGiftAmount NOTIFY userGiftAmountChanged)
  Q_PROPERTY(QString userReferCode READ userReferCode NOTIFY userReferCodeChanged)
  Q_PROPERTY(
      bool phoneRegistrationEnabled READ phoneRegistrationEnabled NOTIFY registrationMethodsChanged)
  Q_PROPERTY(bool registrationMethodsLoaded READ registrationMethodsLoaded NOTIFY
                 registrationMethodsChanged)
  Q_PROPERTY(
      RegistrationState registrationState READ registrationState NOTIFY registrationStateChanged)
  Q_PROPERTY(PasswordResetState passwordResetState READ passwordResetState NOTIFY
                 passwordResetStateChanged)
  // The account of a stored session this start has not restored (its password and token could
  // not be read, or were never stored, or its start-up sign-in failed for a passing reason):
  // {"loginType", "email", "telephone"} for the sign-in form to show, and "error", why the
  // start-up sign-in failed, while it is tried again; empty otherwise, and from the next sign-in
  // attempt or sign-out on.
  Q_PROPERTY(QVariantMap unrestoredAccount READ unrestoredAccount NOTIFY unrestoredAccountChanged)

 public:
  // Scoped so both flows can use the same state names; QML compares the integers.
  enum class RegistrationState {
    Idle = 0,           // nothing started
    SendingCode = 1,    // a registration code request is running
    CodeSent = 2,       // the panel sent a code
    VerifyingCode = 3,  // the code check is running
    CodeVerified = 4,   // the code passed; registration may start
    Registering = 5,    // the registration request is running
    Completed = 6,      // registered and signed in
  };
  Q_ENUM(RegistrationState)

  enum class PasswordResetState {
    Idle = 0,           // nothing started
    SendingCode = 1,    // a reset code request is running
    CodeSent = 2,       // the panel sent a code
    VerifyingCode = 3,  // the code check is running
    CodeVerified = 4,   // the code passed; the reset may start
    Resetting = 5,      // the reset request is running
    Completed = 6,      // the password was replaced
  };
  Q_ENUM(PasswordResetState)

  static AuthHandler* instance();

  // Property reads.
  bool isLoggedIn() const { return !m_token.isEmpty(); }
  bool isLoading() const { return m_isLoading; }
  bool isInitializing() const { return m_isInitializing; }
  QString userId() const { return m_userId; }
  QString userEmail() const { return m_userEmail; }
  QString userTelephone() const { return m_userTelephone; }
  double userBalance() const { return m_userBalance; }
  double userGiftAmount() const { return m_userGiftAmount; }
  QString userReferCode() const { return m_userReferCode; }
  bool phoneRegistrationEnabled() const { return m_phoneRegistrationEnabled; }
  bool registrationMethodsLoaded() const { return m_registrationMethodsLoaded; }
  RegistrationState registrationState() const { return m_registrationState; }
  PasswordResetState passwordResetState() const { return m_passwordResetState; }
  QVariantMap unrestoredAccount() const { return m_unrestoredAccount; }

  // Read access for the other panel clients.
  QString token() const { return m_token; }
  QString loginType() const { return m_loginType; }
  qint64 tokenExpiresAt() const { return m_tokenExpiresAt; }
  // The e-mail address or telephone number the last registration code was requested for;
  // forgotten by resetRegistrationState and logout.
  QString registrationContact() const { return m_registrationContact; }

  // The token's expiry lies behind us (tokens without expiry never expire locally).
  bool isTokenLocallyExpired() const;

  // Member operations that are not slots.
  void loadCredentials();
  void saveCredentials();
  void clearCredentials();
  void setAuthToken(const QString& token);
  void emitSessionSignals(quint64 generation, bool userIdChanged);
  bool validateCurrentToken(bool& rejected);
  void expireSession(const QString& reason);
  bool recoverWithSavedCredentials();
  void recoverAndRefreshUserInfo(const QString& failedToken);
  void refreshUserInfoAsync(bool allowRecovery);
  void applyUserInfo(const API::UserInfo& info);

  // The signed-in session as the hand-off of an elevated restart carries it (account, token and
  // password); empty while signed out.
  QByteArray handoffSession() const;
  // A session handed over by the instance that restarted this one: the next session start takes
  // it in place of the stored one and stores it. Ignored when it is not a signed-in session.
  void adoptHandedOffSession(const QByteArray& payload);

  // Test hook: the least time between two silent re-sign-ins of one generation (14999 ms).
  void setRecoveryThrottleForTesting(qint64 ms) { m_recoveryThrottleMs = ms; }
  // Test hooks: the wait set for the next try of a start-up sign-in that failed for a passing
  // reason (-1 when none is due), and that try run now instead of after its wait.
  int pendingStartupSignInRetryMs() const;
  void retryStartupSignInNowForTesting();
  // Test hook: the waits of that retry schedule divided by `divisor` (the throttle has its own).
  void setStartupSignInRetryDivisorForTesting(int divisor) { m_retryScheduleDivisor = divisor; }

 public slots:
  bool login(const QString& email, const QString& password);
  bool loginWithPhonePassword(const QString& telephone, const QString& password);
  void requestPhoneLoginCode(const QString& telephone, const QString& password);
  void sendPhoneLoginVerificationCode(const QString& telephone);
  bool loginWithPhoneCode(const QString& telephone, const QString& password, const QString& code);
  void logout();
  void sendVerificationCode(const QString& email);
  void sendPhoneVerificationCode(const QString& telephone);
  void verifyCode(const QString& email, const QString& code);
  void verifyPhoneCode(const QString& telephone, const QString& code);
  void registerAccount(const QString& email, const QString& password, const QString& inviteCode);
  void registerAccount(const QString& email, const QString& password);
  void registerPhoneAccount(const QString& telephone, const QString& password,
                            const QString& inviteCode);
  void registerPhoneAccount(const QString& telephone, const QString& password);
  void resetRegistrationState();
  void sendPasswordResetCode(const QString& email);
  void sendPhonePasswordResetCode(const QString& telephone);
  void verifyPasswordResetCode(const QString& email, const QString& code);
  void verifyPhonePasswordResetCode(const QString& telephone, const QString& code);
  void resetPassword(const QString& email, const QString& password);
  void resetPhonePassword(const QString& telephone, const QString& password);
  void resetPasswordResetState();
  void initializeSession();
  bool validateToken();
  void refreshUserInfo();
  void ensureRegistrationMethodsLoaded();
  bool recoverFromAuthFailure(const QString& failedToken);
  bool recoverFromAuthFailure();
  bool isRecoveringSession() const { return m_isRecoveringSession; }
  QString authRecoveryError() const;
  quint64 sessionGeneration() const { return m_sessionGeneration; }
  // True while the session that started a request (its generation) is still the signed-in one.
  bool isSessionCurrent(quint64 generation) const {
    return isLoggedIn() && m_sessionGeneration == generation;
  }

 signals:
  void isLoggedInChanged();
  void isLoadingChanged();
  void isInitializingChanged();
  void userIdChanged();
  void userEmailChanged();
  void registrationStateChanged();
  void loginFailed(const QString& error);
  void loginSucceeded();
  void phoneLoginCodeSent();
  void phoneLoginCodeFailed(const QString& error);
  void verificationCodeSent();
  void verificationCodeFailed(const QString& error);
  void codeVerified();
  void codeVerificationFailed(const QString& error);
  void registrationSucceeded();
  void registrationFailed(const QString& error);
  void sessionRestored();
  void sessionExpired();
  void sessionGenerationChanged();
  void authRecoveryFinished(bool recovered);
  void tokenValidationFailed(const QString& error);
  void userBalanceChanged();
  void userGiftAmountChanged();
  void userReferCodeChanged();
  void passwordResetStateChanged();
  void passwordResetCodeSent();
  void passwordResetCodeFailed(const QString& error);
  void passwordResetCodeVerified();
  void passwordResetCodeVerificationFailed(const QString& error);
  void passwordResetSucceeded();
  void passwordResetFailed(const QString& error);
  void registrationMethodsChanged();
  // An expired session that no silent re-sign-in could renew has been signed out: the user must
  // sign in again (emitted after sessionExpired).
  void signInRequired();
  // The secret store of the capability-marked program failed: the session cannot be kept across
  // starts. Emitted at most once per run.
  void secretStoreUnavailable();
  void unrestoredAccountChanged();

 public:
  // Test hooks: a private secret store and settings file for one object, outside the singleton.
  explicit AuthHandler(std::shared_ptr<SecretStore> secrets, QObject* parent = nullptr);
  ~AuthHandler() override;

 private:
  AuthHandler();

  enum class Flow { None, Registration, PasswordReset };
  struct SignInIdentity {
    QString userEmail;
    QString loginType;
    QString userTelephone;
    QString password;
  };

  bool generationMoved(quint64 generation) const { return m_sessionGeneration != generation; }
  bool signIn(const NetworkRequest& request, const SignInIdentity& identity);
  void registerWith(const NetworkRequest& request, const SignInIdentity& identity);
  void resetWith(const NetworkRequest& request, const QString& newPassword,
                 const std::function<bool()>& matchesSignedInAccount);
  void sendCode(const NetworkRequest& request, Flow flow, void (AuthHandler::*succeeded)(),
                void (AuthHandler::*failed)(const QString&));
  void checkCode(const NetworkRequest& request, Flow flow, QString* rememberedCode,
                 const QString& code, void (AuthHandler::*succeeded)(),
                 void (AuthHandler::*failed)(const QString&));
  void setFlowState(Flow flow, int state);
  void emitFlowStateChanged(Flow flow);
  void handleUserInfoResult(const NetworkResult& result, const QString& sentToken,
                            quint64 generation, bool allowRecovery);
  // The session a start loads: the handed-over one (stored on the way), else the stored one.
  SessionStorage::Session takeStartupSession();
  // Emits secretStoreUnavailable when the last request of a store that shows its failures failed.
  void noteSecretStoreState();
  // The secret service has come up on the bus: the kept session a start could not read is read
  // now, and credentials kept in memory are stored.
  void secretServiceAppeared();
  // Reads the kept session and starts it as a start does, while it is still awaited: the start
  // that could not read it is the last session start, and nobody has signed in, out or asked
  // anything of the session since.
  void restoreKeptSession();
  // Stores credentials kept in memory once the secret service has come up.
  void storeUnsavedSecrets();
  // A password and the account it signs in are held.
  bool hasSavedCredentials() const;
  // Assigns the shown account; true when it changed (the caller emits unrestoredAccountChanged).
  bool replaceUnrestoredAccount(const QVariantMap& account);
  // The start-up sign-in failed for a passing reason: the form shows the account and why, and the
  // sign-in is tried again on the retry schedule until it succeeds, the credentials are refused
  // or another session starts.
  void holdStartupSignIn();
  bool startupSignInPending() const;
  // How long the throttle of the silent re-sign-in still refuses a new one of this generation.
  qint64 recoveryThrottleLeftMs() const;
  void scheduleStartupSignInRetry();
  void retryStartupSignIn();
  // Another session started: no more tries, and the shown account no longer says why.
  void endStartupSignIn();

  QString m_token;
  QString m_userId;
  QString m_userEmail;
  QString m_loginType = QStringLiteral("email");
  QString m_userTelephone;
  QString m_password;
  qint64 m_tokenExpiresAt = 0;
  quint64 m_sessionGeneration = 0;
  bool m_isRecoveringSession = false;
  QString m_authRecoveryError;
  QElapsedTimer m_recoveryTimer;
  quint64 m_recoveryGeneration = 0;
  QString m_recoveryStartToken;
  bool m_isLoading = false;
  bool m_isInitializing = false;
  bool m_userInfoRequestActive = false;
  quint64 m_userInfoRequestGeneration = 0;
  bool m_registrationMethodsLoaded = false;
  bool m_registrationMethodsLoading = false;
  bool m_phoneRegistrationEnabled = false;
  QString m_userInfoRequestToken;
  RegistrationState m_registrationState = RegistrationState::Idle;
  double m_userBalance = 0;
  double m_userGiftAmount = 0;
  QString m_userReferCode;
  QString m_verifiedRegistrationCode;
  PasswordResetState m_passwordResetState = PasswordResetState::Idle;
  QString m_verifiedPasswordResetCode;

  QString m_registrationContact;
  QVariantMap m_unrestoredAccount;
  qint64 m_recoveryThrottleMs = 14999;
  // Why the last silent re-sign-in failed when its request failed, in the sign-in form's words.
  QString m_recoveryFailureText;
  // The generation of a start-up sign-in that is tried again; 0 when none is.
  quint64 m_startupSignInGeneration = 0;
  int m_startupSignInRetries = 0;
  int m_retryScheduleDivisor = 1;
  QTimer m_startupSignInRetry;
  SessionStorage m_storage;
  // The generation of a session start that could not read the secret store holding the kept
  // session, while that session is awaited; 0 otherwise.
  quint64 m_keptSessionGeneration = 0;
  bool m_secretServiceAppearedDuringStart = false;
  std::optional<SessionStorage::Session> m_handedOffSession;
  bool m_secretStoreNoticeGiven = false;
};
