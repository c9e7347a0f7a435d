#include "dariro/authHandler.h"

#include "dariro/secretStore.h"

AuthHandler* AuthHandler::instance() {
  static AuthHandler handler;
  return &handler;
}

AuthHandler::AuthHandler() : AuthHandler(std::make_shared<MemorySecretStore>()) {}

AuthHandler::AuthHandler(std::shared_ptr<SecretStore> secrets, QObject* parent)
    : QObject(parent), m_secrets(std::move(secrets)) {}

AuthHandler::~AuthHandler() = default;

bool AuthHandler::login(const QString&, const QString&) { return false; }
bool AuthHandler::loginWithPhonePassword(const QString&, const QString&) { return false; }
void AuthHandler::requestPhoneLoginCode(const QString&, const QString&) {}
void AuthHandler::sendPhoneLoginVerificationCode(const QString&) {}
bool AuthHandler::loginWithPhoneCode(const QString&, const QString&, const QString&) {
  return false;
}
void AuthHandler::logout() {}
void AuthHandler::sendVerificationCode(const QString&) {}
void AuthHandler::sendPhoneVerificationCode(const QString&) {}
void AuthHandler::verifyCode(const QString&, const QString&) {}
void AuthHandler::verifyPhoneCode(const QString&, const QString&) {}
void AuthHandler::registerAccount(const QString&, const QString&, const QString&) {}
void AuthHandler::registerAccount(const QString& email, const QString& password) {
  registerAccount(email, password, QString());
}
void AuthHandler::registerPhoneAccount(const QString&, const QString&, const QString&) {}
void AuthHandler::registerPhoneAccount(const QString& telephone, const QString& password) {
  registerPhoneAccount(telephone, password, QString());
}
void AuthHandler::resetRegistrationState() {}
void AuthHandler::sendPasswordResetCode(const QString&) {}
void AuthHandler::sendPhonePasswordResetCode(const QString&) {}
void AuthHandler::verifyPasswordResetCode(const QString&, const QString&) {}
void AuthHandler::verifyPhonePasswordResetCode(const QString&, const QString&) {}
void AuthHandler::resetPassword(const QString&, const QString&) {}
void AuthHandler::resetPhonePassword(const QString&, const QString&) {}
void AuthHandler::resetPasswordResetState() {}
void AuthHandler::initializeSession() {}
bool AuthHandler::validateToken() { return false; }
void AuthHandler::refreshUserInfo() {}
void AuthHandler::ensureRegistrationMethodsLoaded() {}
bool AuthHandler::recoverFromAuthFailure(const QString&) { return false; }
bool AuthHandler::recoverFromAuthFailure() { return recoverFromAuthFailure(QString()); }
