#pragma once

#include <QHash>
#include <QString>
#include <memory>
#include <optional>

// Where the account password and session token live: never in the settings file.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // nullopt when the key holds nothing (or the store could not be read).
  virtual std::optional<QString> read(const QString& key) = 0;
  // False when the value could not be stored durably.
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
