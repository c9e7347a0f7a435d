#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QString>
#include <optional>

#include "dariro/secretStore.h"

class QDBusObjectPath;

// The Secret Service (org.freedesktop.secrets) spoken directly over one given session bus
// address, for the capability-marked program: its libraries ignore the address in its environment
// (GLib's D-Bus client refuses it in a secure-execution process), so it connects to the address it
// has checked itself. Entries are those QtKeychain's libsecret back end keeps: attributes "user"
// (the key), "server" (the service), "type" "plaintext" and "xdg:schema" "org.qt.keychain", the
// service as label, a "text/plain" secret in the default collection; the unprivileged program
// reads what this store writes, and the other way round. A locked entry or collection is
// unlocked through the service's own prompt. The session is "plain", as libsecret's fall-back:
// the values cross only a bus whose daemon runs as the user (or root), checked on the
// connection's own socket. Every answer and signal is checked against the signature it must have
// before it is read; anything else is a failed request.
class SecretServiceStore : public KeychainSecretStore {
 public:
  SecretServiceStore(QString service, QString address, int timeoutMs = 30000);
  ~SecretServiceStore() override;

  void watchService(std::function<void()> appeared) override;

 protected:
  Result runJob(Operation operation, const QString& key, const QString& value) override;

 private:
  // The bus connection, made on first use and kept while it lasts (a failure is retried next
  // time); nullopt with `error` when it cannot be made or its daemon does not run as the user or
  // root.
  std::optional<QDBusConnection> bus(QString* error);
  // Sends `message` and waits for its answer within the store's time limit; only an answer of
  // `signature` is one. The error text of a failure (an error answer, an answer of another
  // signature, no answer, the application quitting) goes to `error`, the error's D-Bus name to
  // `errorName`.
  std::optional<QDBusMessage> call(const QDBusMessage& message, const QString& signature,
                                   QString* error, QString* errorName = nullptr);
  // Waits for the prompt's "Completed" signal after asking it to show itself; its result, or
  // nullopt (dismissed, no answer) with `error`.
  std::optional<QVariant> prompt(const QDBusObjectPath& path, QString* error);
  bool openSession(QString* error);
  // The items of `key`, unlocked (prompting when needed); nullopt with `error` on failure.
  std::optional<QList<QDBusObjectPath>> items(const QString& key, QString* error);
  bool unlock(QList<QDBusObjectPath>& paths, QString* error);

  Result readEntry(const QString& key, QString* error);
  Result writeEntry(const QString& key, const QString& value, QString* error);
  Result removeEntry(const QString& key, QString* error);

  QString m_address;
  QString m_connectionName;
  QString m_session;  // the open "plain" session's object path
};
