#pragma once

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "qmlFakes.h"

class QEventLoop;

// `auth` for the Quick Tests, in the shape of AuthHandler: the same properties, slots and
// signals, and the same order of announcements for every account operation (isLoading, then the
// flow's state, then the outcome signal). A test scripts the outcome of each slot and chooses how
// the slot completes:
//  - "sync": the outcome is announced before the slot returns, with no event loop in between;
//  - "blocking": the slot spins a nested event loop, as the real one does, until the test calls
//    completePending() (from a handler of `waiting`) or autoCompleteMs has passed;
//  - "deferred": the slot returns at once with the operation still running; completePending()
//    (or autoCompleteMs) announces the outcome later.
// Outcomes: "ignore" (default: the call is only recorded, as a plain fake), "success", "failure"
// (with an error text), "refused" (returns before it starts, as a sign-in overtaken by a newer
// one before isLoading is set), "dropped" (started, then overtaken: nothing more is announced and
// isLoading stays as the newer operation leaves it).
// Properties are writable from QML so a test can put the object in any state; a write always
// announces the change, as the real object's operations do.
class QmlFakeAuth : public QmlFakeObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoggedIn READ isLoggedIn WRITE setIsLoggedIn NOTIFY isLoggedInChanged)
  Q_PROPERTY(bool isLoading READ isLoading WRITE setIsLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(
      bool isInitializing READ isInitializing WRITE setIsInitializing NOTIFY isInitializingChanged)
  Q_PROPERTY(QString userId MEMBER m_userId NOTIFY userIdChanged)
  Q_PROPERTY(QString userEmail MEMBER m_userEmail NOTIFY userEmailChanged)
  Q_PROPERTY(QString userTelephone MEMBER m_userTelephone NOTIFY userEmailChanged)
  Q_PROPERTY(double userBalance MEMBER m_userBalance NOTIFY userBalanceChanged)
  Q_PROPERTY(double userGiftAmount MEMBER m_userGiftAmount NOTIFY userGiftAmountChanged)
  Q_PROPERTY(QString userReferCode MEMBER m_userReferCode NOTIFY userReferCodeChanged)
  Q_PROPERTY(bool phoneRegistrationEnabled READ phoneRegistrationEnabled WRITE
                 setPhoneRegistrationEnabled NOTIFY registrationMethodsChanged)
  Q_PROPERTY(bool registrationMethodsLoaded MEMBER m_registrationMethodsLoaded NOTIFY
                 registrationMethodsChanged)
  Q_PROPERTY(int registrationState READ registrationState WRITE setRegistrationState NOTIFY
                 registrationStateChanged)
  Q_PROPERTY(int passwordResetState READ passwordResetState WRITE setPasswordResetState NOTIFY
                 passwordResetStateChanged)
  Q_PROPERTY(int sessionGeneration MEMBER m_sessionGeneration NOTIFY sessionGenerationChanged)
  Q_PROPERTY(
      QVariantMap unrestoredAccount MEMBER m_unrestoredAccount NOTIFY unrestoredAccountChanged)

  // Test controls.
  Q_PROPERTY(QString completionMode MEMBER m_completionMode NOTIFY completionModeChanged)
  // In blocking and deferred mode: complete by itself after this many ms (-1: only on request).
  Q_PROPERTY(int autoCompleteMs MEMBER m_autoCompleteMs NOTIFY completionModeChanged)
  // The slot whose outcome is still to be announced ("" when none).
  Q_PROPERTY(QString pendingMethod READ pendingMethod NOTIFY pendingMethodChanged)

 public:
  explicit QmlFakeAuth(QObject* parent = nullptr);

  bool isLoggedIn() const { return m_isLoggedIn; }
  bool isLoading() const { return m_isLoading; }
  bool isInitializing() const { return m_isInitializing; }
  bool phoneRegistrationEnabled() const { return m_phoneRegistrationEnabled; }
  int registrationState() const { return m_registrationState; }
  int passwordResetState() const { return m_passwordResetState; }
  QString pendingMethod() const { return m_pending.method; }

  void setIsLoggedIn(bool value);
  void setIsLoading(bool value);
  void setIsInitializing(bool value);
  void setPhoneRegistrationEnabled(bool value);
  void setRegistrationState(int value);
  void setPasswordResetState(int value);

  // The outcome the slot `method` announces from now on; `error` is the failure's text.
  Q_INVOKABLE void setOutcome(const QString& method, const QString& outcome,
                              const QString& error = QString());
  // Announces the pending operation's outcome; an empty `outcome` keeps the scripted one.
  Q_INVOKABLE void completePending(const QString& outcome = QString(),
                                   const QString& error = QString());
  // Back to the defaults: signed out, idle, sync mode, every outcome "ignore", no calls.
  Q_INVOKABLE void resetFake();

  // AuthHandler's slots used by the QML.
  Q_INVOKABLE bool login(const QString& email, const QString& password);
  Q_INVOKABLE bool loginWithPhonePassword(const QString& telephone, const QString& password);
  Q_INVOKABLE void logout();
  Q_INVOKABLE void initializeSession();
  Q_INVOKABLE void ensureRegistrationMethodsLoaded();
  Q_INVOKABLE void sendVerificationCode(const QString& email);
  Q_INVOKABLE void sendPhoneVerificationCode(const QString& telephone);
  Q_INVOKABLE void verifyCode(const QString& email, const QString& code);
  Q_INVOKABLE void verifyPhoneCode(const QString& telephone, const QString& code);
  Q_INVOKABLE void registerAccount(const QString& email, const QString& password,
                                   const QString& inviteCode);
  Q_INVOKABLE void registerAccount(const QString& email, const QString& password);
  Q_INVOKABLE void registerPhoneAccount(const QString& telephone, const QString& password,
                                        const QString& inviteCode);
  Q_INVOKABLE void registerPhoneAccount(const QString& telephone, const QString& password);
  Q_INVOKABLE void resetRegistrationState();
  Q_INVOKABLE void sendPasswordResetCode(const QString& email);
  Q_INVOKABLE void sendPhonePasswordResetCode(const QString& telephone);
  Q_INVOKABLE void verifyPasswordResetCode(const QString& email, const QString& code);
  Q_INVOKABLE void verifyPhonePasswordResetCode(const QString& telephone, const QString& code);
  Q_INVOKABLE void resetPassword(const QString& email, const QString& password);
  Q_INVOKABLE void resetPhonePassword(const QString& telephone, const QString& password);
  Q_INVOKABLE void resetPasswordResetState();
  Q_INVOKABLE bool recoverFromAuthFailure();
  Q_INVOKABLE void refreshUserInfo();

 signals:
  void isLoggedInChanged();
  void isLoadingChanged();
  void isInitializingChanged();
  void userIdChanged();
  void userEmailChanged();
  void registrationStateChanged();
  void loginFailed(const QString& error);
  void loginSucceeded();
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
  void signInRequired();
  void secretStoreUnavailable();
  void unrestoredAccountChanged();

  // Test signals: a blocking or deferred slot is waiting for completePending().
  void waiting(const QString& method);
  void completionModeChanged();
  void pendingMethodChanged();

 private:
  enum class Kind { SignIn, SendCode, CheckCode, Register, Reset };
  enum class Flow { None, Registration, PasswordReset };

  struct Pending {
    QString method;
    Kind kind = Kind::SignIn;
    Flow flow = Flow::None;
    QString identity;  // the e-mail shown for the user after a sign-in or registration
    QString telephone;
    quint64 generation = 0;
    QString outcome;
    QString error;
    bool succeeded = false;
  };

  bool run(const QString& method, const QVariantList& arguments, Kind kind, Flow flow,
           const QString& identity = QString(), const QString& telephone = QString());
  void start(Pending& pending);
  void finish(Pending& pending);
  void waitForCompletion();
  void setFlowState(Flow flow, int state);
  void emitFlowStateChanged(Flow flow);
  void emitSessionSignals();
  bool generationMoved(quint64 generation) const { return m_sessionGeneration != int(generation); }

  bool m_isLoggedIn = false;
  bool m_isLoading = false;
  bool m_isInitializing = false;
  QString m_userId;
  QString m_userEmail;
  QString m_userTelephone;
  double m_userBalance = 0;
  double m_userGiftAmount = 0;
  QString m_userReferCode;
  bool m_phoneRegistrationEnabled = false;
  bool m_registrationMethodsLoaded = false;
  int m_registrationState = 0;
  int m_passwordResetState = 0;
  int m_sessionGeneration = 0;
  QVariantMap m_unrestoredAccount;

  QString m_completionMode = QStringLiteral("sync");
  int m_autoCompleteMs = -1;
  QVariantMap m_outcomes;  // method -> {"outcome", "error"}
  Pending m_pending;
  bool m_hasPending = false;
  QPointer<QEventLoop> m_loop;
};
