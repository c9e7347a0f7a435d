#pragma once

#include <QFlags>
#include <QList>
#include <QMap>
#include <QVariant>
#include <QString>
#include <memory>

// A stand-in for the desktop secret service (org.freedesktop.secrets) on the session bus of the
// test process, with the parts of the Secret Service API that QtKeychain's libsecret back end
// uses: a "plain" session, item search, secrets by item, item creation in the default
// collection, item deletion. Items live in memory. Tests script failures per kind of request:
//
//   FakeSecretService service;                  // in a private bus: see privateSessionBus.conf
//   QVERIFY2(service.start(), qPrintable(service.error()));
//   service.setFaults(FakeSecretService::FailWrites);
//   ... KeychainSecretStore writes fail, reads and removals work ...
//   QCOMPARE(service.items("com.tavlo.app").value("auth/session"), ...);
//
// Run the test under `dbus-run-session --config-file=tests/support/privateSessionBus.conf`: that
// bus activates no services, so the real keyring daemon never answers in the fake's place.
class FakeSecretService {
 public:
  enum Fault {
    NoFault = 0,
    FailReads = 0x1,   // SearchItems and GetSecrets answer with an error (removals search too)
    FailWrites = 0x2,  // CreateItem answers with an error
    // Item.Delete answers with an error. libsecret then finishes its task twice, and GLib
    // prints a harmless "g_task_return_boolean: assertion" critical on standard error.
    FailDeletes = 0x4,
    FailEverything = FailReads | FailWrites | FailDeletes,
    NoAnswer = 0x8,  // every call is held unanswered, like a keyring waiting on its unlock prompt
    // Items stored earlier are locked: SearchItems lists them as locked, GetSecrets refuses them,
    // and Unlock answers with a prompt whose "Completed" signal unlocks them (the way a keyring
    // asks for its password).
    LockedItems = 0x10,
    DismissPrompts = 0x20,  // with LockedItems: the prompt completes as dismissed
  };
  Q_DECLARE_FLAGS(Faults, Fault)

  FakeSecretService();
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  // Owns "org.freedesktop.secrets" on the session bus. False with error() on failure.
  bool start();
  // Gives the name up (the items stay): the service is gone until start() again.
  void stop();
  QString error() const;

  // Changing the faults answers the calls held so far with an error; turning LockedItems on locks
  // the items stored so far.
  void setFaults(Faults faults);
  // Calls held unanswered right now.
  int heldCalls() const;
  // Answers every call of `member` (a method of the service, or "Completed" for the signal a
  // prompt sends) with `arguments` instead, whatever their types: a service that answers with
  // other types than the API's. An empty member ends it.
  void setAnswerOverride(const QString& member, const QList<QVariant>& arguments);

  // Stored values by key ("user" attribute) for one service name ("server" attribute).
  QMap<QString, QString> items(const QString& service) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> m_state;
  class BusObject;
  std::unique_ptr<BusObject> m_object;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(FakeSecretService::Faults)
