#pragma once

#include <QHash>
#include <QString>
#include <memory>
#include <optional>

// Where the account password and session token live: never in the settings file.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // nullopt when the key holds nothing.
  virtual std::optional<QString> read(const QString& key) = 0;
  // False when the value could not be kept beyond this run.
  virtual bool write(const QString& key, const QString& value) = 0;
  virtual bool remove(const QString& key) = 0;
};

// Keeps values for the life of the object only: unit tests, and the fallback when no secret
// service answers.
class MemorySecretStore : public SecretStore {
 public:
  std::optional<QString> read(const QString& key) override;
  bool write(const QString& key, const QString& value) override;
  bool remove(const QString& key) override;

 private:
  QHash<QString, QString> m_values;
};

// The desktop secret service (Secret Service over D-Bus, through QtKeychain). Each call waits for
// its job in a nested event loop, at most timeoutMs (long enough for the user to answer an
// unlock prompt of a locked keyring). When the service does not answer or reports
// anything but "no such entry", the store turns memory-only for the rest of the run and says so
// in one log line; values written earlier in the run stay readable from its cache.
class KeychainSecretStore : public SecretStore {
 public:
  explicit KeychainSecretStore(QString service, int timeoutMs = 30000);

  std::optional<QString> read(const QString& key) override;
  bool write(const QString& key, const QString& value) override;
  bool remove(const QString& key) override;

  // False once the secret service failed to answer in this run.
  bool isPersistent() const { return !m_memoryOnly; }
  // Keeps everything in memory from now on; logs the reason once.
  void fallBackToMemory(const QString& reason);

 private:
  struct JobOutcome {
    bool finished = false;
    int error = 0;
    QString errorText;
    QString value;
  };
  enum class Operation { Read, Write, Remove };

  JobOutcome runJob(Operation operation, const QString& key, const QString& value);

  QString m_service;
  int m_timeoutMs;
  bool m_memoryOnly = false;
  // Write-through cache; the only copy once memory-only.
  QHash<QString, QString> m_cache;
  QHash<QString, bool> m_knownMissing;
};

// The store the application uses: the desktop secret service of this installation. Without a
// session bus it is memory-only from the start: a bus started on demand for this process alone
// would only stall on activating a keyring nobody can unlock.
std::shared_ptr<SecretStore> makeSystemSecretStore();
