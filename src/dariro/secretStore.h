#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// Where the account password and session token live: never in the settings file.
class SecretStore {
 public:
  // What one request came to. A failure means the store could not tell or could not do it (no
  // service, an error, no answer in time); "no such entry" is not a failure.
  struct Result {
    enum class Status { Done, Missing, Failed };
    Status status = Status::Done;
    QString value;  // what a read found
    QString error;  // why a request failed; never holds a stored value

    bool failed() const { return status == Status::Failed; }
    bool found() const { return status == Status::Done; }
  };

  virtual ~SecretStore() = default;
  // Done with the value, Missing, or Failed.
  virtual Result read(const QString& key) = 0;
  // Done when the store holds the value now.
  virtual Result write(const QString& key, const QString& value) = 0;
  // Done when the store no longer holds the key (also when it never did).
  virtual Result remove(const QString& key) = 0;

  // Calls `appeared` each time the secret service comes up on the bus this store talks to. A
  // store that cannot tell never calls it.
  virtual void watchService(std::function<void()> appeared) { Q_UNUSED(appeared); }
  // True when the user is to be told on screen that this store failed: the capability-marked
  // program's store, whose failure signs the user out at every start.
  virtual bool failuresShownOnScreen() const { return false; }
};

// Keeps values for the life of the object only: unit tests.
class MemorySecretStore : public SecretStore {
 public:
  Result read(const QString& key) override;
  Result write(const QString& key, const QString& value) override;
  Result remove(const QString& key) override;

 private:
  QHash<QString, QString> m_values;
};

// The desktop secret service (Secret Service over D-Bus, through QtKeychain). Each request waits
// for its job in a nested event loop, at most timeoutMs (long enough for the user to answer an
// unlock prompt of a locked keyring), and gives up at once when the application quits meanwhile.
// A job given up on keeps running; until it ends, further requests fail at once instead of
// queueing behind it. Every request asks the service again, so one failure does not cut the
// store off for the rest of the run. What the service answered (a value read or written, an
// entry removed or not found) is remembered, so the run keeps its own values when the service
// fails later; a request that failed leaves the key unknown.
class KeychainSecretStore : public SecretStore {
 public:
  explicit KeychainSecretStore(QString service, int timeoutMs = 30000);

  Result read(const QString& key) override;
  Result write(const QString& key, const QString& value) override;
  Result remove(const QString& key) override;
  // Watches the session bus for the Secret Service and the KDE wallet.
  void watchService(std::function<void()> appeared) override;
  bool failuresShownOnScreen() const override { return m_failuresShownOnScreen; }

  // Every request fails from now on with this reason, without asking the service.
  void setUnavailable(const QString& reason) { m_unavailableReason = reason; }
  void setFailuresShownOnScreen(bool shown) { m_failuresShownOnScreen = shown; }

 protected:
  enum class Operation { Read, Write, Remove };
  // One request to the service; the caching around it is this class's.
  virtual Result runJob(Operation operation, const QString& key, const QString& value);
  QString service() const { return m_service; }
  int timeoutMs() const { return m_timeoutMs; }
  QString unavailableReason() const { return m_unavailableReason; }

 private:
  QString m_service;
  int m_timeoutMs;
  QString m_unavailableReason;
  bool m_failuresShownOnScreen = false;
  // Jobs given up on that have not ended yet; shared with their late completions.
  std::shared_ptr<int> m_unanswered = std::make_shared<int>(0);
  // This run's knowledge per key: the value, or nullopt for "holds nothing".
  QHash<QString, std::optional<QString>> m_known;
};

// The store the application uses: the desktop secret service of this installation. Without a
// session bus it answers nothing: a bus started on demand for this process alone would only
// stall on activating a keyring nobody can unlock. An elevated run, whose libraries ignore the
// session bus address of its environment, talks to the Secret Service itself over the bus its clean
// environment checked, one whose daemon runs as the user (SecretServiceStore), and answers nothing
// when it has none, naming the check's reason; its failures are shown on screen.
std::shared_ptr<SecretStore> makeSystemSecretStore();

// The password and the session token are kept as one entry, so a write never leaves one without
// the other.
namespace SessionSecrets {

inline const QString kEntryKey = QStringLiteral("auth/session");

struct Values {
  QString token;
  QString password;
};

QString encode(const Values& values);
// nullopt when the entry is not one of ours.
std::optional<Values> decode(const QString& entry);
// Not secret: a hash over the account and the token, which is long and random enough that the
// hash gives nothing away. The password stays out of it: a hash of a password in the settings
// file would let guesses be tested offline.
QString fingerprint(const QString& loginType, const QString& email, const QString& telephone,
                    const QString& token);

}  // namespace SessionSecrets

// The stored session of the account: the account in the settings group "Auth", the password
// and the token in the secret store. Once the store has taken them, the group also keeps a
// fingerprint of the token and of the account it belongs to; a secret-store entry is used only
// when it matches, so a write or a
// removal that did not reach the service can never join an old token to another account or
// bring back a session the user signed out of. A removal that did not reach the service is
// recorded in the group and carried out at the next load that reaches it.
class SessionStorage {
 public:
  struct Account {
    QString loginType;
    QString email;
    QString telephone;
    qint64 tokenExpiresAt = 0;
  };
  // When the secret store cannot be read, or never took the password and token, the session is
  // empty, account included, so nothing signs in again without a password and expires the stored
  // session; the stored account stays for a later load and is handed out as `unrestored` (to be
  // shown, never to sign in with). `unreadable`: the store took them and could not be read now,
  // so a later load that reaches it may still restore the session.
  struct Session {
    Account account;
    QString token;
    QString password;
    std::optional<Account> unrestored;
    bool unreadable = false;
  };

  explicit SessionStorage(std::shared_ptr<SecretStore> secrets) : m_secrets(std::move(secrets)) {}

  // Also moves an earlier version's plain-text password and token into the secret store.
  Session load(const QString& defaultLoginType);
  void save(const Account& account, const QString& token, const QString& password);
  void clear();

  // The last save left the password and token in memory only (the store did not take them).
  bool hasUnsavedSecrets() const { return m_unsavedSecrets.has_value(); }
  // The last load or save could not reach the secret store.
  bool lastRequestFailed() const { return m_lastRequestFailed; }
  SecretStore& secrets() const { return *m_secrets; }

 private:
  // False when the secret store could not be read or holds no password and token of this sign-in.
  bool takeStoredSecrets(const QString& fingerprint, Session& session);
  void moveSecretsFromSettings(const SessionSecrets::Values& plain, Session& session);
  void finishPendingRemoval();
  void removeStoredSecrets();

  std::shared_ptr<SecretStore> m_secrets;
  // What the last save could not store: this object's run keeps it (a later load of the same
  // sign-in takes it when the store has nothing to give); no other run ever sees it.
  std::optional<SessionSecrets::Values> m_unsavedSecrets;
  bool m_lastRequestFailed = false;
};
