/*
 * Stands in for the authentication object and plays scripted outcomes instead of contacting a
 * server. Most operations go through run(), which records the call, looks up the script, announces
 * the start and then ends in finish(), either within the call, after a nested event loop or later
 * through completePending(). One slot, m_pending, holds the operation under way. Sign-in,
 * registration and logout advance m_sessionGeneration, and announcements stop when a receiver has
 * moved it on, so signal order and the checks between signals matter.
 */
#include "qmlFakeAuth.h"

#include <QEventLoop>
#include <QTimer>

namespace {

// In run(), "ignore" stops after recording, "refused" stops after a sign-in or registration has
// opened its generation, and "dropped" stops after the start was announced. An unrecognised
// outcome goes through to finish() and ends as a failure.
const QString kIgnore = QStringLiteral("ignore");
const QString kSuccess = QStringLiteral("success");
const QString kFailure = QStringLiteral("failure");
const QString kRefused = QStringLiteral("refused");
const QString kDropped = QStringLiteral("dropped");

}  // namespace

QmlFakeAuth::QmlFakeAuth(QObject* parent) : QmlFakeObject(parent) {}

// Emits even when the value is unchanged, as the other property setters here do.
void QmlFakeAuth::setIsLoggedIn(bool value) {
  m_isLoggedIn = value;
  emit isLoggedInChanged();
}

void QmlFakeAuth::setIsLoading(bool value) {
  m_isLoading = value;
  emit isLoadingChanged();
}

void QmlFakeAuth::setIsInitializing(bool value) {
  m_isInitializing = value;
  emit isInitializingChanged();
}

void QmlFakeAuth::setPhoneRegistrationEnabled(bool value) {
  m_phoneRegistrationEnabled = value;
  // Setting the flag counts as having loaded the methods, whether the value is true or false.
  m_registrationMethodsLoaded = true;
  emit registrationMethodsChanged();
}

void QmlFakeAuth::setRegistrationState(int value) {
  m_registrationState = value;
  emit registrationStateChanged();
}

void QmlFakeAuth::setPasswordResetState(int value) {
  m_passwordResetState = value;
  emit passwordResetStateChanged();
}

// The script stays in force for each later call of `method` until it is replaced or resetFake()
// clears it.
void QmlFakeAuth::setOutcome(const QString& method, const QString& outcome, const QString& error) {
  m_outcomes.insert(
      method, QVariantMap{{QStringLiteral("outcome"), outcome}, {QStringLiteral("error"), error}});
}

void QmlFakeAuth::resetFake() {
  // A blocking operation sits in a nested loop further up the stack; quitting it lets that call
  // return.
  if (m_loop) m_loop->quit();
  m_hasPending = false;
  m_pending = Pending();
  m_outcomes.clear();
  m_completionMode = QStringLiteral("sync");
  // A negative value means no scripted delay; zero completes on the next pass of the event loop.
  m_autoCompleteMs = -1;
  m_isLoggedIn = false;
  m_isLoading = false;
  m_userId.clear();
  m_userEmail.clear();
  m_userTelephone.clear();
  m_registrationState = 0;
  m_passwordResetState = 0;
  m_phoneRegistrationEnabled = false;
  m_unrestoredAccount.clear();
  clearCalls();
  // The signals come after the fields are reset, so that no receiver sees a mix of old and new
  // state.
  emit completionModeChanged();
  emit pendingMethodChanged();
  emit isLoadingChanged();
  emit isLoggedInChanged();
  emit userEmailChanged();
  emit registrationStateChanged();
  emit passwordResetStateChanged();
  emit registrationMethodsChanged();
  emit unrestoredAccountChanged();
}

// ---- Operations --------------------------------------------------------------------------------

bool QmlFakeAuth::run(const QString& method, const QVariantList& arguments, Kind kind, Flow flow,
                      const QString& identity, const QString& telephone) {
  // A valid value handed back by record() replaces the return value on each path below, while
  // state and signals still follow the script.
  const QVariant forcedResult = record(method, arguments, QVariant());
  const QVariantMap script = m_outcomes.value(method).toMap();
  const QString outcome = script.value(QStringLiteral("outcome"), kIgnore).toString();
  auto result = [&](bool value) { return forcedResult.isValid() ? forcedResult.toBool() : value; };
  if (outcome == kIgnore) return result(false);

  // Sign-in and registration open a new session generation before anything else.
  if (kind == Kind::SignIn || kind == Kind::Register) {
    ++m_sessionGeneration;
    emit sessionGenerationChanged();
  }
  // The generation has already moved here, so even a refused sign-in outdates an earlier one that
  // is still pending.
  if (outcome == kRefused) return result(false);

  Pending pending;
  pending.method = method;
  pending.kind = kind;
  pending.flow = flow;
  pending.identity = identity;
  pending.telephone = telephone;
  // Taken after the increment above: if a sign-in moves the generation from 4 to 5 it stores 5,
  // and a logout that makes it 6 silences the rest of its announcements.
  pending.generation = quint64(m_sessionGeneration);
  pending.outcome = outcome;
  pending.error = script.value(QStringLiteral("error")).toString();
  // The operation is not in the slot yet, so a receiver of the start signals cannot complete it
  // with completePending().
  start(pending);
  // Nothing will finish a dropped operation, so isLoading stays true until something else clears
  // it.
  if (outcome == kDropped) return result(false);

  // There is a single slot: a new operation replaces a deferred one that was still waiting, which
  // then does not finish.
  m_pending = pending;
  m_hasPending = true;
  emit pendingMethodChanged();

  // The caller gets false here unless a result was forced; a later success shows through signals
  // alone. The zero timer holds back waiting() until control is back in the event loop, after this
  // call has returned.
  if (m_completionMode == QLatin1String("deferred")) {
    if (m_autoCompleteMs >= 0)
      QTimer::singleShot(m_autoCompleteMs, this, [this] { completePending(); });
    const QString waitingMethod = method;
    QTimer::singleShot(0, this, [this, waitingMethod] { emit waiting(waitingMethod); });
    return result(false);
  }
  if (m_completionMode == QLatin1String("blocking")) waitForCompletion();

  // Read back from the slot, not from `pending`, because completePending() may have changed the
  // outcome or error during the wait. The slot is emptied before finish() so that a receiver can
  // start another operation without having it wiped afterwards.
  Pending finished = m_pending;
  m_hasPending = false;
  m_pending = Pending();
  emit pendingMethodChanged();
  finish(finished);
  return result(finished.succeeded);
}

// Holds run() in a nested event loop, as a slot that blocks on a network reply would. The waiting
// signal is queued so that it fires inside the loop, where its receiver may already call
// completePending().
void QmlFakeAuth::waitForCompletion() {
  QEventLoop loop;
  m_loop = &loop;
  const QString method = m_pending.method;
  QTimer::singleShot(0, this, [this, method] { emit waiting(method); });
  // Without a scripted delay a test that forgets completePending() fails instead of hanging.
  QTimer::singleShot(m_autoCompleteMs >= 0 ? m_autoCompleteMs : 10000, &loop, &QEventLoop::quit);
  // If the timer ends the loop, the scripted outcome stands unchanged.
  loop.exec();
  // The loop lives on this stack frame, so the pointer must not outlast it.
  m_loop = nullptr;
}

// Empty arguments keep the script's values: with "success" scripted, passing "failure" and no
// error fails the operation with the scripted text, or the default one if that is empty.
void QmlFakeAuth::completePending(const QString& outcome, const QString& error) {
  if (!m_hasPending) return;
  if (!outcome.isEmpty()) m_pending.outcome = outcome;
  if (!error.isEmpty()) m_pending.error = error;
  if (m_loop) {
    // Blocking: the slot announces the outcome once its nested loop has ended, as the real one.
    m_loop->quit();
    return;
  }
  // Clearing the slot first makes a second completePending() from a receiver do nothing.
  Pending finished = m_pending;
  m_hasPending = false;
  m_pending = Pending();
  emit pendingMethodChanged();
  finish(finished);
}

// Both flows use the same numbers. Sending a code goes from 1 to 2, or to 0 on failure; checking
// it from 3 to 4, or back to 2; registering or resetting from 5 to 6, or back to 4. The state is
// stored before isLoadingChanged() so that its receivers already see it.
void QmlFakeAuth::start(Pending& pending) {
  m_isLoading = true;
  switch (pending.kind) {
    case Kind::SignIn:
      emit isLoadingChanged();
      return;
    case Kind::SendCode:
      setFlowState(pending.flow, 1);
      break;
    case Kind::CheckCode:
      setFlowState(pending.flow, 3);
      break;
    case Kind::Register:
    case Kind::Reset:
      setFlowState(pending.flow, 5);
      break;
  }
  emit isLoadingChanged();
  emitFlowStateChanged(pending.flow);
}

// Sets `succeeded` in the caller's copy, which becomes the return value of run(). It stays unset
// when a receiver takes the session over before the success signal.
void QmlFakeAuth::finish(Pending& pending) {
  const bool tracksGeneration = pending.kind == Kind::SignIn || pending.kind == Kind::Register;
  // A newer sign-in, sign-out or registration took over: nothing more is announced.
  if (tracksGeneration && generationMoved(pending.generation)) return;
  const bool success = pending.outcome == kSuccess;
  // run() does not pass a dropped operation on, so this outcome comes from completePending();
  // loading then stays on.
  if (pending.outcome == kDropped) return;

  m_isLoading = false;
  emit isLoadingChanged();
  // Checked again because a receiver of isLoadingChanged() may itself have signed in or out.
  if (tracksGeneration && generationMoved(pending.generation)) return;

  auto failureText = [&](const char* fallback) {
    return pending.error.isEmpty() ? QString::fromLatin1(fallback) : pending.error;
  };
  // The fields are filled before any signal goes out. A sign-in over an existing user keeps the
  // id, so userIdChanged() is not emitted then.
  auto signIn = [&] {
    const bool newUser = m_userId.isEmpty();
    if (newUser) m_userId = QStringLiteral("1");
    m_isLoggedIn = true;
    m_userEmail = pending.identity;
    m_userTelephone = pending.telephone;
    if (newUser) emit userIdChanged();
    emitSessionSignals();
  };

  switch (pending.kind) {
    case Kind::SignIn:
      if (success) {
        signIn();
        if (generationMoved(pending.generation)) return;
        pending.succeeded = true;
        emit loginSucceeded();
      } else {
        emit loginFailed(failureText("Login failed."));
      }
      return;
    case Kind::SendCode: {
      setFlowState(pending.flow, success ? 2 : 0);
      emitFlowStateChanged(pending.flow);
      const bool registration = pending.flow == Flow::Registration;
      if (success) {
        pending.succeeded = true;
        registration ? emit verificationCodeSent() : emit passwordResetCodeSent();
      } else {
        const QString text = failureText("Failed to send code");
        registration ? emit verificationCodeFailed(text) : emit passwordResetCodeFailed(text);
      }
      return;
    }
    case Kind::CheckCode: {
      // A wrong code returns to state 2, where a code has been sent, so another try needs no new
      // one.
      setFlowState(pending.flow, success ? 4 : 2);
      emitFlowStateChanged(pending.flow);
      const bool registration = pending.flow == Flow::Registration;
      if (success) {
        pending.succeeded = true;
        registration ? emit codeVerified() : emit passwordResetCodeVerified();
      } else {
        const QString text = failureText("Invalid code");
        registration ? emit codeVerificationFailed(text)
                     : emit passwordResetCodeVerificationFailed(text);
      }
      return;
    }
    case Kind::Register:
      if (success) {
        // Completed is set before the sign-in is announced; a receiver of the sign-in may reset
        // the state, and the later state announcement then carries what it left (Idle).
        m_registrationState = 6;
        signIn();
        if (generationMoved(pending.generation)) return;
        emit registrationStateChanged();
        if (generationMoved(pending.generation)) return;
        pending.succeeded = true;
        emit registrationSucceeded();
      } else {
        // Back to the verified state, so the user can submit again without a new code.
        m_registrationState = 4;
        emit registrationStateChanged();
        if (generationMoved(pending.generation)) return;
        emit registrationFailed(failureText("Registration failed"));
      }
      return;
    case Kind::Reset:
      // Resetting a password opens no session, so this branch needs no generation checks.
      m_passwordResetState = success ? 6 : 4;
      emit passwordResetStateChanged();
      if (success) {
        pending.succeeded = true;
        emit passwordResetSucceeded();
      } else {
        emit passwordResetFailed(failureText("Failed to reset password"));
      }
      return;
  }
}

// Flow::None matches neither test, so a plain sign-in leaves both states alone.
void QmlFakeAuth::setFlowState(Flow flow, int state) {
  if (flow == Flow::Registration) m_registrationState = state;
  if (flow == Flow::PasswordReset) m_passwordResetState = state;
}

void QmlFakeAuth::emitFlowStateChanged(Flow flow) {
  if (flow == Flow::Registration) emit registrationStateChanged();
  if (flow == Flow::PasswordReset) emit passwordResetStateChanged();
}

// Each signal can run code that signs in or out. That change announces its own values, so the
// remaining signals of this older one are skipped.
void QmlFakeAuth::emitSessionSignals() {
  const int generation = m_sessionGeneration;
  emit isLoggedInChanged();
  if (m_sessionGeneration != generation) return;
  emit userEmailChanged();
  if (m_sessionGeneration != generation) return;
  emit userBalanceChanged();
  if (m_sessionGeneration != generation) return;
  emit userGiftAmountChanged();
  if (m_sessionGeneration != generation) return;
  emit userReferCodeChanged();
}

bool QmlFakeAuth::login(const QString& email, const QString& password) {
  return run(QStringLiteral("login"), {email, password}, Kind::SignIn, Flow::None, email);
}

// A phone account's identity takes the place of the email: "123" is shown as "+86 123", while the
// telephone field keeps "123".
bool QmlFakeAuth::loginWithPhonePassword(const QString& telephone, const QString& password) {
  return run(QStringLiteral("loginWithPhonePassword"), {telephone, password}, Kind::SignIn,
             Flow::None, QStringLiteral("+86 ") + telephone, telephone);
}

// Does not use run(): any scripted outcome other than "ignore", even "failure", logs out at once.
// Without a script the call is just recorded and the session stays.
void QmlFakeAuth::logout() {
  record(QStringLiteral("logout"));
  if (m_outcomes.value(QStringLiteral("logout"))
          .toMap()
          .value(QStringLiteral("outcome"), kIgnore) == kIgnore)
    return;
  // Moving the generation first means that a sign-in still pending ends without announcing
  // anything.
  ++m_sessionGeneration;
  const int generation = m_sessionGeneration;
  // Noted before the id is cleared, so that userIdChanged() is emitted only if there was a user.
  const bool hadUser = !m_userId.isEmpty();
  m_isLoggedIn = false;
  m_userId.clear();
  m_userEmail.clear();
  m_userTelephone.clear();
  m_registrationState = 0;
  m_isLoading = false;
  emit sessionGenerationChanged();
  if (m_sessionGeneration != generation) return;
  emit isLoadingChanged();
  if (m_sessionGeneration != generation) return;
  if (hadUser) emit userIdChanged();
  emitSessionSignals();
  if (m_sessionGeneration != generation) return;
  emit registrationStateChanged();
}

void QmlFakeAuth::initializeSession() { record(QStringLiteral("initializeSession")); }

void QmlFakeAuth::ensureRegistrationMethodsLoaded() {
  record(QStringLiteral("ensureRegistrationMethodsLoaded"));
}

void QmlFakeAuth::sendVerificationCode(const QString& email) {
  run(QStringLiteral("sendVerificationCode"), {email}, Kind::SendCode, Flow::Registration);
}

void QmlFakeAuth::sendPhoneVerificationCode(const QString& telephone) {
  run(QStringLiteral("sendPhoneVerificationCode"), {telephone}, Kind::SendCode, Flow::Registration);
}

void QmlFakeAuth::verifyCode(const QString& email, const QString& code) {
  run(QStringLiteral("verifyCode"), {email, code}, Kind::CheckCode, Flow::Registration);
}

void QmlFakeAuth::verifyPhoneCode(const QString& telephone, const QString& code) {
  run(QStringLiteral("verifyPhoneCode"), {telephone, code}, Kind::CheckCode, Flow::Registration);
}

void QmlFakeAuth::registerAccount(const QString& email, const QString& password,
                                  const QString& inviteCode) {
  run(QStringLiteral("registerAccount"), {email, password, inviteCode}, Kind::Register,
      Flow::Registration, email);
}

// Shares its recorded name with the overload above, so one script covers both; the recorded
// arguments number two here and three there.
void QmlFakeAuth::registerAccount(const QString& email, const QString& password) {
  run(QStringLiteral("registerAccount"), {email, password}, Kind::Register, Flow::Registration,
      email);
}

void QmlFakeAuth::registerPhoneAccount(const QString& telephone, const QString& password,
                                       const QString& inviteCode) {
  run(QStringLiteral("registerPhoneAccount"), {telephone, password, inviteCode}, Kind::Register,
      Flow::Registration, QStringLiteral("+86 ") + telephone, telephone);
}

void QmlFakeAuth::registerPhoneAccount(const QString& telephone, const QString& password) {
  run(QStringLiteral("registerPhoneAccount"), {telephone, password}, Kind::Register,
      Flow::Registration, QStringLiteral("+86 ") + telephone, telephone);
}

// Takes effect without a script, unlike the operations that go through run().
void QmlFakeAuth::resetRegistrationState() {
  record(QStringLiteral("resetRegistrationState"));
  m_registrationState = 0;
  emit registrationStateChanged();
}

// The email and phone variants drive the same reset state but are scripted separately, each under
// its own method name.
void QmlFakeAuth::sendPasswordResetCode(const QString& email) {
  run(QStringLiteral("sendPasswordResetCode"), {email}, Kind::SendCode, Flow::PasswordReset);
}

void QmlFakeAuth::sendPhonePasswordResetCode(const QString& telephone) {
  run(QStringLiteral("sendPhonePasswordResetCode"), {telephone}, Kind::SendCode,
      Flow::PasswordReset);
}

void QmlFakeAuth::verifyPasswordResetCode(const QString& email, const QString& code) {
  run(QStringLiteral("verifyPasswordResetCode"), {email, code}, Kind::CheckCode,
      Flow::PasswordReset);
}

void QmlFakeAuth::verifyPhonePasswordResetCode(const QString& telephone, const QString& code) {
  run(QStringLiteral("verifyPhonePasswordResetCode"), {telephone, code}, Kind::CheckCode,
      Flow::PasswordReset);
}

void QmlFakeAuth::resetPassword(const QString& email, const QString& password) {
  run(QStringLiteral("resetPassword"), {email, password}, Kind::Reset, Flow::PasswordReset);
}

void QmlFakeAuth::resetPhonePassword(const QString& telephone, const QString& password) {
  run(QStringLiteral("resetPhonePassword"), {telephone, password}, Kind::Reset,
      Flow::PasswordReset);
}

void QmlFakeAuth::resetPasswordResetState() {
  record(QStringLiteral("resetPasswordResetState"));
  m_passwordResetState = 0;
  emit passwordResetStateChanged();
}

// The result is whatever record() returns, with false passed in as the value for this call.
bool QmlFakeAuth::recoverFromAuthFailure() {
  return record(QStringLiteral("recoverFromAuthFailure"), {}, false).toBool();
}

void QmlFakeAuth::refreshUserInfo() { record(QStringLiteral("refreshUserInfo")); }
