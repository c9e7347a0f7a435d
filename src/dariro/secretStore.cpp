#include "dariro/secretStore.h"

#include <qt6keychain/keychain.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTimer>
#include <cstdlib>
#include <functional>

#include "app/appSettings.h"
#include "app/storedBoolean.h"
#include "buildConfig.h"
#include "dariro/secretServiceStore.h"
#include "logger/logger.h"
#include "platform/elevatedRun.h"
#include "utils/appIdentity.h"

namespace {

using Result = SecretStore::Result;

Result done(const QString& value = QString()) { return {Result::Status::Done, value, {}}; }
Result missing() { return {Result::Status::Missing, {}, {}}; }
Result failed(const QString& error) { return {Result::Status::Failed, {}, error}; }

}  // namespace

Result MemorySecretStore::read(const QString& key) {
  auto it = m_values.constFind(key);
  return it == m_values.constEnd() ? missing() : done(*it);
}

Result MemorySecretStore::write(const QString& key, const QString& value) {
  m_values.insert(key, value);
  return done();
}

Result MemorySecretStore::remove(const QString& key) {
  m_values.remove(key);
  return done();
}

KeychainSecretStore::KeychainSecretStore(QString service, int timeoutMs)
    : m_service(std::move(service)), m_timeoutMs(timeoutMs) {}

Result KeychainSecretStore::runJob(Operation operation, const QString& key, const QString& value) {
  if (!m_unavailableReason.isEmpty()) return failed(m_unavailableReason);
  if (*m_unanswered > 0)
    return failed(QStringLiteral("an earlier request has not been answered yet"));

  struct JobState {
    bool finished = false;
    bool abandoned = false;
    int error = 0;
    QString errorText;
    QString value;
  };
  auto state = std::make_shared<JobState>();
  QKeychain::Job* job = nullptr;
  switch (operation) {
    case Operation::Read:
      job = new QKeychain::ReadPasswordJob(m_service);
      break;
    case Operation::Write: {
      auto* write = new QKeychain::WritePasswordJob(m_service);
      write->setTextData(value);
      job = write;
      break;
    }
    case Operation::Remove:
      job = new QKeychain::DeletePasswordJob(m_service);
      break;
  }
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  // No context object: a job given up on may end after this store is gone.
  QObject::connect(job, &QKeychain::Job::finished,
                   [state, unanswered = m_unanswered](QKeychain::Job* finishedJob) {
                     if (state->abandoned) {
                       --*unanswered;
                       return;
                     }
                     state->finished = true;
                     state->error = finishedJob->error();
                     state->errorText = finishedJob->errorString();
                     if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finishedJob))
                       state->value = read->textData();
                   });

  QEventLoop loop;
  QObject::connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  // The timer itself says the limit was reached: a coarse timer may fire before a deadline
  // measured beside it has expired, which read as a quitting application.
  bool timedOut = false;
  QTimer::singleShot(m_timeoutMs, Qt::PreciseTimer, &loop, [&loop, &timedOut] {
    timedOut = true;
    loop.quit();
  });
  job->start();
  // The loop also ends when the application quits: the exit must not wait for the service.
  if (!state->finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!state->finished) {
    state->abandoned = true;
    ++*m_unanswered;
    return failed(timedOut ? QStringLiteral("no answer within %1 ms").arg(m_timeoutMs)
                                        : QStringLiteral("the application is quitting"));
  }
  switch (state->error) {
    case QKeychain::NoError:
      return done(state->value);
    case QKeychain::EntryNotFound:
      return missing();
    default:
      return failed(state->errorText.isEmpty() ? QStringLiteral("error %1").arg(state->error)
                                               : state->errorText);
  }
}

Result KeychainSecretStore::read(const QString& key) {
  if (auto it = m_known.constFind(key); it != m_known.constEnd())
    return it->has_value() ? done(**it) : missing();
  const Result result = runJob(Operation::Read, key, QString());
  if (!result.failed())
    m_known.insert(key, result.found() ? std::optional<QString>(result.value) : std::nullopt);
  return result;
}

// Only the service's answers are remembered: after a failed write or removal nobody knows what
// it holds, and a later read must ask it (and fail) rather than answer from a guess.
Result KeychainSecretStore::write(const QString& key, const QString& value) {
  const Result result = runJob(Operation::Write, key, value);
  if (result.failed())
    m_known.remove(key);
  else
    m_known.insert(key, value);
  return result;
}

Result KeychainSecretStore::remove(const QString& key) {
  const Result result = runJob(Operation::Remove, key, QString());
  if (result.failed()) {
    m_known.remove(key);
    return result;
  }
  m_known.insert(key, std::nullopt);
  return done();
}

void KeychainSecretStore::watchService(std::function<void()> appeared) {
  if (!m_unavailableReason.isEmpty()) return;
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // QtKeychain's back ends: the Secret Service, or the KDE wallet on a KDE desktop.
  auto* watcher = new QDBusServiceWatcher(QCoreApplication::instance());
  watcher->setConnection(bus);
  watcher->setWatchMode(QDBusServiceWatcher::WatchForRegistration);
  for (const char* name : {"org.freedesktop.secrets", "org.kde.kwalletd5", "org.kde.kwalletd6"})
    watcher->addWatchedService(QString::fromLatin1(name));
  QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, watcher,
                   [appeared = std::move(appeared)] { appeared(); });
}

std::shared_ptr<SecretStore> makeSystemSecretStore() {
  // One entry set per installation; the suffix keeps side-by-side builds apart.
  const QString service = QString::fromLatin1(AppIdentity::kApplicationId) +
                          QString::fromLatin1(BuildConfig::kInstanceSuffix);
  if (ElevatedRun::isElevated()) {
    // The clean environment has set the address: the bus it checked, or none with its reason.
    const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string address = given != nullptr ? given : "";
    std::string reason;
    if (address == ElevatedRun::kNoSessionBus) {
      const char* refusal = std::getenv(ElevatedRun::kSessionBusRefusal);
      reason = refusal != nullptr ? refusal : "no session bus";
    } else if (!ElevatedRun::checkedSessionBusAddress(address, ::getuid(), &reason).empty()) {
      auto store = std::make_shared<SecretServiceStore>(service, QString::fromStdString(address));
      store->setFailuresShownOnScreen(true);
      return store;
    }
    auto store = std::make_shared<KeychainSecretStore>(service);
    store->setUnavailable(QStringLiteral("no session bus this program may use with its "
                                         "capabilities: %1")
                              .arg(QString::fromStdString(reason)));
    store->setFailuresShownOnScreen(true);
    return store;
  }
  auto store = std::make_shared<KeychainSecretStore>(service);
  if (ElevatedRun::userSessionBusAddress().empty())
    store->setUnavailable(QStringLiteral("no session bus"));
  return store;
}

namespace SessionSecrets {

QString encode(const Values& values) {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{"password", values.password}, {"token", values.token}})
          .toJson(QJsonDocument::Compact));
}

std::optional<Values> decode(const QString& entry) {
  const QJsonDocument document = QJsonDocument::fromJson(entry.toUtf8());
  const QJsonObject object = document.object();
  const QJsonValue token = object.value(QLatin1String("token"));
  const QJsonValue password = object.value(QLatin1String("password"));
  if (!document.isObject() || !token.isString() || !password.isString()) return std::nullopt;
  return Values{token.toString(), password.toString()};
}

QString fingerprint(const QString& loginType, const QString& email, const QString& telephone,
                    const QString& token) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData("tavlo-session-1");
  // Length-prefixed, so no two field lists hash the same text.
  for (const QString& field : {loginType, email, telephone, token}) {
    const QByteArray bytes = field.toUtf8();
    hash.addData(QByteArray::number(bytes.size()) + ':' + bytes);
  }
  return QString::fromLatin1(hash.result().left(16).toHex());
}

}  // namespace SessionSecrets

// ---- The stored session ------------------------------------------------------------------------

namespace {

// The settings group of the session. The password and the token are not among its keys any
// more (they live in the secret store), but earlier versions wrote them there.
namespace AuthKeys {
const QString kGroup = QStringLiteral("Auth");
const QString kToken = QStringLiteral("token");
const QString kEmail = QStringLiteral("email");
const QString kLoginType = QStringLiteral("loginType");
const QString kTelephone = QStringLiteral("telephone");
const QString kPassword = QStringLiteral("password");
const QString kTokenExpiresAt = QStringLiteral("tokenExpiresAt");
// Which token (and account) the secret-store entry must hold to be used.
const QString kTokenFingerprint = QStringLiteral("tokenFingerprint");
// A sign-out whose removal did not reach the secret store; finished at a later load.
const QString kPendingSecretRemoval = QStringLiteral("pendingSecretRemoval");
// The secret store did not take the password and token of this sign-in (they lasted for its run).
const QString kSecretsNotStored = QStringLiteral("secretsNotStored");
}  // namespace AuthKeys

// Settings files of earlier releases, named after other organisation names: the current
// file's own name is among the candidates.
QStringList legacyAuthCandidates() {
  QStringList candidates;
  for (const QString& name :
       {QCoreApplication::organizationDomain(), QStringLiteral("com.tavlo.app"),
        QCoreApplication::organizationName()}) {
    if (!name.isEmpty() && !candidates.contains(name)) candidates.append(name);
  }
  return candidates;
}

// Runs the edit on the group "Auth" of every candidate file that exists; creates none.
void editLegacyAuthGroups(bool includeCurrent, const std::function<void(QSettings&)>& edit) {
  const QString application = QCoreApplication::applicationName();
  if (application.isEmpty()) return;
  for (const QString& organisation : legacyAuthCandidates()) {
    if (!includeCurrent && organisation == QCoreApplication::organizationName()) continue;
    const QString path = userSettingsFilePath(organisation, application, QSettings::IniFormat);
    if (!QFileInfo::exists(path)) continue;
    guardUserSettings(organisation, application, QSettings::IniFormat);
    if (!QFileInfo::exists(path)) continue;  // moved aside: nothing of an earlier release there
    QSettings legacy(QSettings::IniFormat, QSettings::UserScope, organisation, application);
    legacy.beginGroup(AuthKeys::kGroup);
    edit(legacy);
    legacy.endGroup();
    legacy.sync();
  }
}

// Earlier releases kept the group under other organisation names; empty it wherever it exists.
void clearLegacyAuthSettings() {
  editLegacyAuthGroups(true, [](QSettings& group) { group.remove(QString()); });
}

// Plain-text secrets left in the files of earlier releases under other organisation names go at
// once, not only at the next save; nothing reads them.
void dropLegacyPlainSecrets() {
  editLegacyAuthGroups(false, [](QSettings& group) {
    if (group.contains(AuthKeys::kToken)) group.remove(AuthKeys::kToken);
    if (group.contains(AuthKeys::kPassword)) group.remove(AuthKeys::kPassword);
  });
}

// Edits the group "Auth" of the settings file and writes it out.
void editAuthGroup(const std::function<void(QSettings&)>& edit) {
  QSettings settings = appSettings();
  settings.beginGroup(AuthKeys::kGroup);
  edit(settings);
  settings.endGroup();
  settings.sync();
  restrictAppSettingsPermissions();
}

SessionStorage::Account readAccount(const QSettings& group, const QString& defaultLoginType) {
  SessionStorage::Account account;
  account.email = group.value(AuthKeys::kEmail).toString();
  account.loginType = group.value(AuthKeys::kLoginType, defaultLoginType).toString();
  account.telephone = group.value(AuthKeys::kTelephone).toString();
  bool ok = false;
  const qint64 expiry = group.value(AuthKeys::kTokenExpiresAt).toLongLong(&ok);
  account.tokenExpiresAt = ok ? expiry : 0;
  return account;
}

// An earlier version's plain-text password and token, when the group holds any.
std::optional<SessionSecrets::Values> readPlainSecrets(const QSettings& group) {
  if (!group.contains(AuthKeys::kToken) && !group.contains(AuthKeys::kPassword))
    return std::nullopt;
  return SessionSecrets::Values{group.value(AuthKeys::kToken).toString(),
                                group.value(AuthKeys::kPassword).toString()};
}

QString fingerprintOf(const SessionStorage::Account& account, const QString& token) {
  return SessionSecrets::fingerprint(account.loginType, account.email, account.telephone, token);
}

bool sameAccount(const SessionStorage::Account& a, const SessionStorage::Account& b) {
  return a.loginType == b.loginType && a.email == b.email && a.telephone == b.telephone;
}

}  // namespace

SessionStorage::Session SessionStorage::load(const QString& defaultLoginType) {
  m_lastRequestFailed = false;
  Session session;
  QString fingerprint;
  bool removalPending = false;
  bool notStored = false;
  std::optional<SessionSecrets::Values> plainSecrets;
  {
    QSettings settings = appSettings();
    settings.beginGroup(AuthKeys::kGroup);
    session.account = readAccount(settings, defaultLoginType);
    fingerprint = settings.value(AuthKeys::kTokenFingerprint).toString();
    removalPending = readStoredBoolean(settings, AuthKeys::kPendingSecretRemoval, false);
    notStored = readStoredBoolean(settings, AuthKeys::kSecretsNotStored, false);
    plainSecrets = readPlainSecrets(settings);
  }
  dropLegacyPlainSecrets();

  if (removalPending) finishPendingRemoval();
  // A stored account whose password and token cannot be had is signed out for this run without
  // a word of an invalid session: the panel never refused it.
  bool unrestored = false;
  if (plainSecrets)
    moveSecretsFromSettings(*plainSecrets, session);
  else if (!fingerprint.isEmpty()) {
    unrestored = !takeStoredSecrets(fingerprint, session);
    session.unreadable = unrestored && m_lastRequestFailed && !notStored;
  } else
    unrestored = !session.account.email.isEmpty() || !session.account.telephone.isEmpty();
  if (unrestored) {
    session.unrestored = session.account;
    session.account = Account{defaultLoginType, {}, {}, 0};
  }
  return session;
}

bool SessionStorage::takeStoredSecrets(const QString& fingerprint, Session& session) {
  const SecretStore::Result entry = m_secrets->read(SessionSecrets::kEntryKey);
  if (!entry.found() && m_unsavedSecrets &&
      fingerprintOf(session.account, m_unsavedSecrets->token) == fingerprint) {
    Logger() << "[AuthHandler] The session this run could not store stays for the run";
    session.token = m_unsavedSecrets->token;
    session.password = m_unsavedSecrets->password;
    return true;
  }
  if (entry.failed()) {
    m_lastRequestFailed = true;
    // Not a sign-out: the stored account stays for a later load that can read the store.
    Logger() << "[AuthHandler] The secret service could not be read (" << entry.error
             << "): signed out for this run, the stored session stays for a start that can "
                "read the store";
    return false;
  }
  if (!entry.found()) {
    // The store never took them (no service then), or lost them.
    Logger() << "[AuthHandler] The secret service holds no stored credentials: signed out";
    return false;
  }
  const std::optional<SessionSecrets::Values> values = SessionSecrets::decode(entry.value);
  if (values && fingerprintOf(session.account, values->token) == fingerprint) {
    session.token = values->token;
    session.password = values->password;
    return true;
  }
  // Left behind by a write or a removal that did not reach the service: never used.
  Logger() << "[AuthHandler] The secret service holds credentials of another sign-in: not used";
  removeStoredSecrets();
  return false;
}

void SessionStorage::moveSecretsFromSettings(const SessionSecrets::Values& plain,
                                             Session& session) {
  // The file's values serve this run whatever the store does with them.
  session.token = plain.token;
  session.password = plain.password;
  const SecretStore::Result stored =
      m_secrets->write(SessionSecrets::kEntryKey, SessionSecrets::encode(plain));
  if (stored.failed()) {
    m_lastRequestFailed = true;
    Logger() << "[AuthHandler] The secret service did not take the password and token of the "
                "settings file ("
             << stored.error << "): they stay in the file until a later start can move them";
    return;
  }
  const QString fingerprint = fingerprintOf(session.account, plain.token);
  editAuthGroup([&fingerprint](QSettings& group) {
    group.remove(AuthKeys::kToken);
    group.remove(AuthKeys::kPassword);
    group.remove(AuthKeys::kPendingSecretRemoval);
    group.remove(AuthKeys::kSecretsNotStored);
    group.setValue(AuthKeys::kTokenFingerprint, fingerprint);
  });
  Logger() << "[AuthHandler] Moved the stored password and token from the settings file to the "
              "secret store";
}

void SessionStorage::finishPendingRemoval() {
  const SecretStore::Result removed = m_secrets->remove(SessionSecrets::kEntryKey);
  if (removed.failed()) {
    Logger() << "[AuthHandler] The credentials of an earlier sign-out are still in the secret "
                "service ("
             << removed.error << "): removing them is tried again at the next start";
    return;
  }
  editAuthGroup([](QSettings& group) { group.remove(AuthKeys::kPendingSecretRemoval); });
  Logger() << "[AuthHandler] Removed the credentials of an earlier sign-out from the secret "
              "service";
}

void SessionStorage::removeStoredSecrets() {
  const SecretStore::Result removed = m_secrets->remove(SessionSecrets::kEntryKey);
  if (!removed.failed()) return;
  editAuthGroup([](QSettings& group) { group.setValue(AuthKeys::kPendingSecretRemoval, true); });
  Logger() << "[AuthHandler] The secret service could not remove the stored credentials ("
           << removed.error << "): they are removed at the next start that reaches it";
}

void SessionStorage::save(const Account& account, const QString& token, const QString& password) {
  // What the group holds that must outlive the emptying below when the store fails.
  bool removalPending = false;
  QVariantMap plainKeys;  // an earlier version's secrets, as the file holds them
  Account plainAccount;
  {
    QSettings settings = appSettings();
    settings.beginGroup(AuthKeys::kGroup);
    removalPending = readStoredBoolean(settings, AuthKeys::kPendingSecretRemoval, false);
    for (const QString& key : {AuthKeys::kToken, AuthKeys::kPassword})
      if (settings.contains(key)) plainKeys.insert(key, settings.value(key));
    plainAccount = readAccount(settings, account.loginType);
  }
  // A write that succeeds replaces whatever the entry held, leftovers of a sign-out included.
  const SecretStore::Result stored =
      m_secrets->write(SessionSecrets::kEntryKey, SessionSecrets::encode({token, password}));
  // An earlier version's values not moved yet stay for a later start while they are still this
  // account's credentials; without the store, this run keeps its new ones in memory only.
  const bool keepPlainSecrets = stored.failed() && !plainKeys.isEmpty() &&
                                sameAccount(plainAccount, account) &&
                                plainKeys.value(AuthKeys::kPassword).toString() == password;

  clearLegacyAuthSettings();
  {
    QSettings settings = appSettings();
    Logger() << "[AuthHandler] Saving credentials to:" << settings.fileName();
    settings.beginGroup(AuthKeys::kGroup);
    settings.setValue(AuthKeys::kEmail, account.email);
    settings.setValue(AuthKeys::kLoginType, account.loginType);
    if (!account.telephone.isEmpty())
      settings.setValue(AuthKeys::kTelephone, account.telephone);
    else
      settings.remove(AuthKeys::kTelephone);
    settings.setValue(AuthKeys::kTokenExpiresAt, account.tokenExpiresAt);
    settings.setValue(AuthKeys::kTokenFingerprint, fingerprintOf(account, token));
    if (stored.failed() && removalPending) settings.setValue(AuthKeys::kPendingSecretRemoval, true);
    if (stored.failed()) settings.setValue(AuthKeys::kSecretsNotStored, true);
    if (keepPlainSecrets)
      for (auto it = plainKeys.cbegin(); it != plainKeys.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.endGroup();
    settings.sync();
    restrictAppSettingsPermissions();
    Logger() << "[AuthHandler] Credentials saved, status:" << static_cast<int>(settings.status());
  }
  m_unsavedSecrets.reset();
  if (stored.failed()) m_unsavedSecrets = SessionSecrets::Values{token, password};
  m_lastRequestFailed = stored.failed();
  if (stored.failed()) {
    Logger() << "[AuthHandler] The secret service did not take the credentials (" << stored.error
             << "): they are kept in memory until it takes them";
  }
}

void SessionStorage::clear() {
  m_unsavedSecrets.reset();
  Logger() << "[AuthHandler] Clearing credentials";
  editAuthGroup([](QSettings& group) { group.remove(QString()); });
  clearLegacyAuthSettings();
  removeStoredSecrets();
}
