// Where a session start finds its session besides the secret store, and what the session object
// does when that store fails or comes back: the hand-off of an elevated restart, the notice of a
// store the capability-marked program cannot keep the session in, and credentials kept in
// memory until the secret service appears.

#include <QJsonDocument>
#include <QJsonObject>

#include "dariro/authHandler.h"
#include "logger/logger.h"

namespace {

namespace HandoffKeys {
const QString kEmail = QStringLiteral("email");
const QString kLoginType = QStringLiteral("loginType");
const QString kPassword = QStringLiteral("password");
const QString kTelephone = QStringLiteral("telephone");
const QString kToken = QStringLiteral("token");
const QString kTokenExpiresAt = QStringLiteral("tokenExpiresAt");  // decimal text: exact in JSON
}  // namespace HandoffKeys

}  // namespace

QByteArray AuthHandler::handoffSession() const {
  if (m_token.isEmpty()) return {};
  using namespace HandoffKeys;
  return QJsonDocument(QJsonObject{{kEmail, m_userEmail},
                                   {kLoginType, m_loginType},
                                   {kPassword, m_password},
                                   {kTelephone, m_userTelephone},
                                   {kToken, m_token},
                                   {kTokenExpiresAt, QString::number(m_tokenExpiresAt)}})
      .toJson(QJsonDocument::Compact);
}

void AuthHandler::adoptHandedOffSession(const QByteArray& payload) {
  if (payload.isEmpty()) return;
  using namespace HandoffKeys;
  const QJsonObject object = QJsonDocument::fromJson(payload).object();
  for (const QString& key : {kEmail, kLoginType, kPassword, kTelephone, kToken, kTokenExpiresAt}) {
    if (!object.value(key).isString()) {
      Logger() << "[AuthHandler] The handed-over session is not one: not used";
      return;
    }
  }
  SessionStorage::Session session;
  session.account.email = object.value(kEmail).toString();
  session.account.loginType = object.value(kLoginType).toString();
  session.account.telephone = object.value(kTelephone).toString();
  session.account.tokenExpiresAt = object.value(kTokenExpiresAt).toString().toLongLong();
  session.token = object.value(kToken).toString();
  session.password = object.value(kPassword).toString();
  if (session.token.isEmpty()) return;
  m_handedOffSession = std::move(session);
}

SessionStorage::Session AuthHandler::takeStartupSession() {
  SessionStorage::Session session;
  if (m_handedOffSession) {
    session = std::move(*m_handedOffSession);
    m_handedOffSession.reset();
    Logger() << "[AuthHandler] Taking the session handed over by the restarting instance";
    // Later starts of this program find it in the secret store, when this run can reach one.
    m_storage.save(session.account, session.token, session.password);
  } else {
    session = m_storage.load(QStringLiteral("email"));
  }
  noteSecretStoreState();
  return session;
}

void AuthHandler::noteSecretStoreState() {
  if (m_secretStoreNoticeGiven || !m_storage.lastRequestFailed() ||
      !m_storage.secrets().failuresShownOnScreen()) {
    return;
  }
  m_secretStoreNoticeGiven = true;
  Logger() << "[AuthHandler] The secret store cannot keep the session across starts; the user is "
              "told";
  emit secretStoreUnavailable();
}

void AuthHandler::secretServiceAppeared() {
  restoreKeptSession();
  storeUnsavedSecrets();
}

void AuthHandler::restoreKeptSession() {
  if (m_isInitializing) {
    // Whether this start reads the store is not known yet: looked at once it has ended.
    m_secretServiceAppearedDuringStart = true;
    return;
  }
  const auto awaited = [this] {
    return m_keptSessionGeneration != 0 && !generationMoved(m_keptSessionGeneration) &&
           m_token.isEmpty();
  };
  if (!awaited()) return;
  Logger() << "[AuthHandler] The secret service appeared: reading the kept session";
  const SecretStore::Result entry = m_storage.secrets().read(SessionSecrets::kEntryKey);
  if (!awaited()) return;  // the read waited in a nested event loop
  if (entry.failed()) {
    Logger() << "[AuthHandler] The secret service could not be read (" << entry.error
             << "): the kept session stays for a later try";
    return;
  }
  // The store answered: the session starts from it as at a start (the answer is remembered).
  initializeSession();
}

void AuthHandler::storeUnsavedSecrets() {
  if (m_token.isEmpty() || !m_storage.hasUnsavedSecrets()) return;
  Logger() << "[AuthHandler] The secret service appeared: storing the credentials kept in memory";
  saveCredentials();
}
