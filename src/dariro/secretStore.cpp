#include "dariro/secretStore.h"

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
