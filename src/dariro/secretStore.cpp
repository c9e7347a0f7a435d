#include "dariro/secretStore.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include "buildConfig.h"
#include "logger/logger.h"
#include "utils/appIdentity.h"

std::optional<QString> MemorySecretStore::read(const QString& key) {
  auto it = m_values.constFind(key);
  if (it == m_values.constEnd()) return std::nullopt;
  return *it;
}

bool MemorySecretStore::write(const QString& key, const QString& value) {
  m_values.insert(key, value);
  return true;
}

bool MemorySecretStore::remove(const QString& key) {
  m_values.remove(key);
  return true;
}

KeychainSecretStore::KeychainSecretStore(QString service, int timeoutMs)
    : m_service(std::move(service)), m_timeoutMs(timeoutMs) {}

KeychainSecretStore::JobOutcome KeychainSecretStore::runJob(Operation operation, const QString& key,
                                                            const QString& value) {
  // The job outlives this call when the service hangs; the shared outcome keeps its late
  // completion harmless.
  auto outcome = std::make_shared<JobOutcome>();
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

  QEventLoop loop;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [outcome, &loop](QKeychain::Job* done) {
    outcome->finished = true;
    outcome->error = done->error();
    outcome->errorText = done->errorString();
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) {
      outcome->value = read->textData();
    }
    loop.quit();
  });
  QTimer::singleShot(m_timeoutMs, &loop, &QEventLoop::quit);
  job->start();
  if (!outcome->finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!outcome->finished) {
    QObject::disconnect(job, nullptr, &loop, nullptr);
    JobOutcome timedOut;
    timedOut.error = QKeychain::OtherError;
    timedOut.errorText = QStringLiteral("no answer within %1 ms").arg(m_timeoutMs);
    return timedOut;
  }
  return *outcome;
}

void KeychainSecretStore::fallBackToMemory(const QString& reason) {
  if (m_memoryOnly) return;
  m_memoryOnly = true;
  Logger() << "[AuthHandler] Secret service unavailable (" << reason
           << "): the password and the session token are kept in memory for this run only";
}

std::optional<QString> KeychainSecretStore::read(const QString& key) {
  if (auto it = m_cache.constFind(key); it != m_cache.constEnd()) return *it;
  if (m_memoryOnly || m_knownMissing.value(key)) return std::nullopt;
  const JobOutcome outcome = runJob(Operation::Read, key, QString());
  if (outcome.error == QKeychain::NoError) {
    m_cache.insert(key, outcome.value);
    return outcome.value;
  }
  if (outcome.error == QKeychain::EntryNotFound) {
    m_knownMissing.insert(key, true);
    return std::nullopt;
  }
  fallBackToMemory(outcome.errorText);
  return std::nullopt;
}

bool KeychainSecretStore::write(const QString& key, const QString& value) {
  m_cache.insert(key, value);
  m_knownMissing.remove(key);
  if (m_memoryOnly) return false;
  const JobOutcome outcome = runJob(Operation::Write, key, value);
  if (outcome.error == QKeychain::NoError) return true;
  fallBackToMemory(outcome.errorText);
  return false;
}

bool KeychainSecretStore::remove(const QString& key) {
  m_cache.remove(key);
  m_knownMissing.insert(key, true);
  if (m_memoryOnly) return true;
  const JobOutcome outcome = runJob(Operation::Remove, key, QString());
  if (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound) return true;
  fallBackToMemory(outcome.errorText);
  return false;
}

namespace {

// The user's session bus is named in the environment or sits at the systemd default path.
bool sessionBusExists() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtimeDir.isEmpty() && QFileInfo::exists(runtimeDir + QStringLiteral("/bus"));
}

}  // namespace

std::shared_ptr<SecretStore> makeSystemSecretStore() {
  // One entry set per installation; the suffix keeps side-by-side builds apart.
  auto store =
      std::make_shared<KeychainSecretStore>(QString::fromLatin1(AppIdentity::kApplicationId) +
                                            QString::fromLatin1(BuildConfig::kInstanceSuffix));
  if (!sessionBusExists()) store->fallBackToMemory(QStringLiteral("no session bus"));
  return store;
}
