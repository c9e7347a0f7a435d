/*
 * Plays the desktop secret store on the session bus, keeping items in memory. start() opens a
 * private bus connection, registers one virtual object for the whole path tree and then claims the
 * service name; calls reach handleMessage(), which works out the reply under a lock and sends it
 * after unlocking. The test side and the bus object share one State, so faults, overrides and
 * stored items set or read by the test apply to calls arriving on another thread. Calls held back
 * by NoAnswer are released by the next setFaults(), which stop() also uses.
 */
#include "fakeSecretService.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

namespace {

const QString kServiceName = QStringLiteral("org.freedesktop.secrets");
const QString kRootPath = QStringLiteral("/org/freedesktop/secrets");
const QString kCollectionPath = kRootPath + QStringLiteral("/collection/login");
// A second name for the same collection: CreateItem is accepted on either path.
const QString kDefaultAliasPath = kRootPath + QStringLiteral("/aliases/default");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kAttributesProperty = QStringLiteral("org.freedesktop.Secret.Item.Attributes");
const QString kFailedError = QStringLiteral("org.freedesktop.DBus.Error.Failed");

using AttributeMap = QMap<QString, QString>;

// The API's secret (oayays): session, algorithm parameters, value, content type. A "plain"
// session has no parameters and carries the value as it is.
struct WireSecret {
  QDBusObjectPath session;
  QByteArray parameters;
  QByteArray value;
  QString contentType;
};

// The order of the fields fixes the wire signature, so it must stay the same here, in operator>>
// and in the (oayays) layout.
QDBusArgument& operator<<(QDBusArgument& argument, const WireSecret& secret) {
  argument.beginStructure();
  argument << secret.session << secret.parameters << secret.value << secret.contentType;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, WireSecret& secret) {
  argument.beginStructure();
  argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
  argument.endStructure();
  return argument;
}

using SecretsByItem = QMap<QDBusObjectPath, WireSecret>;

// A subset test: the item may carry further attributes, and an empty `wanted` matches every item.
// A missing attribute reads as an empty string, so asking for user "" also finds items that have
// no user.
bool matches(const AttributeMap& item, const AttributeMap& wanted) {
  for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
    if (item.value(it.key()) != it.value()) return false;
  return true;
}

// Wrapped so the value travels as a D-Bus object path; a bare QString would be sent as a string
// and break the reply's signature.
QVariant pathValue(const QString& path) { return QVariant::fromValue(QDBusObjectPath(path)); }

}  // namespace

// Has to stand outside the anonymous namespace, as the macro specialises a Qt template.
Q_DECLARE_METATYPE(WireSecret)

struct FakeSecretService::State {
  struct Item {
    AttributeMap attributes;
    QByteArray value;
    QString contentType;
  };
  // Calls may arrive on the bus library's thread.
  mutable QMutex mutex;
  Faults faults;
  QMap<QString, Item> items;  // by object path
  // The counters are not reset by clear(), so a path given out once does not come to mean another
  // item, session or prompt.
  int nextItem = 1;
  int nextSession = 1;
  // Calls received under NoAnswer, kept so that setFaults() can still answer them.
  QList<QDBusMessage> held;
  QString connectionName;
  QSet<QString> unlocked;                     // items opened by a prompt under LockedItems
  QMap<QString, QStringList> prompts;         // prompt path -> the items it unlocks
  int nextPrompt = 1;
  // The single method, or the prompt's Completed signal, whose arguments are replaced by
  // overrideArguments.
  QString overriddenMember;
  QList<QVariant> overrideArguments;
};

class FakeSecretService::BusObject : public QDBusVirtualObject {
 public:
  explicit BusObject(std::shared_ptr<State> state) : m_state(std::move(state)) {}

  // No description is offered; clients have to know the interfaces already.
  QString introspect(const QString&) const override { return QString(); }

  // Claims every message under the root path, even unknown ones, which answer() turns into an
  // error. The lock is released before sending, so bus work never runs under it, and signals
  // follow the reply that belongs to them.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    QMutexLocker lock(&m_state->mutex);
    if (m_state->faults.testFlag(NoAnswer)) {
      // Tells the library that the reply will come later, from setFaults().
      message.setDelayedReply(true);
      m_state->held.append(message);
      return true;
    }
    QList<QDBusMessage> emitted;
    const QDBusMessage reply = answer(message, &emitted);
    lock.unlock();
    connection.send(reply);
    for (const QDBusMessage& signal : emitted) connection.send(signal);
    return true;
  }

 private:
  // An item counts as locked only while LockedItems is set and neither a prompt nor its own
  // creation has opened it.
  bool locked(const QString& item) const {
    return m_state->faults.testFlag(LockedItems) && !m_state->unlocked.contains(item);
  }

  // Runs with the state locked. Signals to send after the reply go to `emitted`.
  QDBusMessage answer(const QDBusMessage& message, QList<QDBusMessage>* emitted) {
    const QString interface = message.interface();
    const QString member = message.member();
    const QString path = message.path();
    const QList<QVariant> args = message.arguments();
    const Faults faults = m_state->faults;
    const auto scriptedFailure = [&message] {
      return message.createErrorReply(kFailedError, QStringLiteral("scripted failure"));
    };
    // Tested before anything else, so an overridden method skips the scripted failures and changes
    // no state. Property calls are exempt, which keeps GetAll working under an override.
    if (member == m_state->overriddenMember && interface != kPropertiesInterface)
      return message.createReply(m_state->overrideArguments);

    if (interface == kPropertiesInterface && member == QLatin1String("GetAll")) {
      QVariantMap properties;
      // Just the service's own properties are filled in; any other path or interface gets an empty
      // map.
      if (path == kRootPath && args.value(0).toString() == kServiceInterface) {
        properties.insert(
            QStringLiteral("Collections"),
            QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kCollectionPath)}));
      }
      return message.createReply(QVariant::fromValue(properties));
    }
    if (interface == kServiceInterface && path == kRootPath) {
      if (member == QLatin1String("OpenSession")) {
        // libsecret asks for an encrypted session first and falls back to "plain".
        if (args.value(0).toString() != QLatin1String("plain")) {
          return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                          QStringLiteral("only plain sessions"));
        }
        // Sessions are numbered (s1, s2, ...) but not recorded; GetSecrets simply echoes the path
        // it is given.
        const QString session =
            kRootPath + QStringLiteral("/session/s") + QString::number(m_state->nextSession++);
        return message.createReply(
            QList<QVariant>{QVariant::fromValue(QDBusVariant(QString())), pathValue(session)});
      }
      if (member == QLatin1String("SearchItems")) {
        if (faults.testFlag(FailReads)) return scriptedFailure();
        const AttributeMap wanted = qdbus_cast<AttributeMap>(args.value(0));
        QList<QDBusObjectPath> found;
        QList<QDBusObjectPath> lockedFound;
        // Locked matches are reported too, in the second list, so the client knows what to pass to
        // Unlock.
        for (auto it = m_state->items.cbegin(); it != m_state->items.cend(); ++it) {
          if (matches(it->attributes, wanted))
            (locked(it.key()) ? lockedFound : found).append(QDBusObjectPath(it.key()));
        }
        return message.createReply(
            QList<QVariant>{QVariant::fromValue(found), QVariant::fromValue(lockedFound)});
      }
      // Opens nothing itself: the list of unlocked items comes back empty along with a prompt
      // path, and the items are opened when Prompt is called on that path. This happens even if
      // none of them was locked.
      if (member == QLatin1String("Unlock")) {
        QStringList paths;
        for (const QDBusObjectPath& item : qdbus_cast<QList<QDBusObjectPath>>(args.value(0)))
          paths.append(item.path());
        const QString prompt =
            kRootPath + QStringLiteral("/prompt/p") + QString::number(m_state->nextPrompt++);
        m_state->prompts.insert(prompt, paths);
        return message.createReply(QList<QVariant>{
            QVariant::fromValue(QList<QDBusObjectPath>()), pathValue(prompt)});
      }
      if (member == QLatin1String("GetSecrets")) {
        if (faults.testFlag(FailReads)) return scriptedFailure();
        const auto paths = qdbus_cast<QList<QDBusObjectPath>>(args.value(0));
        const auto session = qdbus_cast<QDBusObjectPath>(args.value(1));
        SecretsByItem secrets;
        // One locked item fails the whole call, while an unknown path is just left out of the
        // result.
        for (const QDBusObjectPath& item : paths) {
          if (locked(item.path())) {
            return message.createErrorReply(QStringLiteral("org.freedesktop.Secret.Error.IsLocked"),
                                            QStringLiteral("the item is locked"));
          }
          const auto it = m_state->items.constFind(item.path());
          if (it != m_state->items.cend())
            secrets.insert(item, WireSecret{session, {}, it->value, it->contentType});
        }
        return message.createReply(QVariant::fromValue(secrets));
      }
    }
    if (interface == kCollectionInterface && member == QLatin1String("CreateItem") &&
        (path == kCollectionPath || path == kDefaultAliasPath)) {
      if (faults.testFlag(FailWrites)) return scriptedFailure();
      const QVariantMap properties = qdbus_cast<QVariantMap>(args.value(0));
      const AttributeMap attributes =
          qdbus_cast<AttributeMap>(properties.value(kAttributesProperty));
      const WireSecret secret = qdbus_cast<WireSecret>(args.value(1));
      const bool replace = args.value(2).toBool();
      QString itemPath;
      // Without `replace` the loop does not run and a new item is always made. With it, the
      // attributes must be equal in full, unlike the subset test in matches(): {server, user} does
      // not replace {server, user, type}.
      for (auto it = m_state->items.cbegin(); replace && it != m_state->items.cend(); ++it)
        if (it->attributes == attributes) itemPath = it.key();
      if (itemPath.isEmpty())
        itemPath = kCollectionPath + QLatin1Char('/') + QString::number(m_state->nextItem++);
      // Overwrites value and content type when the path was found above, so a replaced item keeps
      // its path.
      m_state->items.insert(itemPath, {attributes, secret.value, secret.contentType});
      // A fresh item can be read at once, even under LockedItems.
      m_state->unlocked.insert(itemPath);
      // The path "/" stands for "no prompt needed", so the client does not wait for one.
      return message.createReply(
          QList<QVariant>{pathValue(itemPath), pathValue(QStringLiteral("/"))});
    }
    if (interface == QLatin1String("org.freedesktop.Secret.Prompt") &&
        member == QLatin1String("Prompt") && m_state->prompts.contains(path)) {
      // Taking the entry makes a prompt usable once; a second call on the same path ends in the
      // unknown-method error. A dismissed prompt is used up as well, and its items stay as they
      // were.
      const QStringList items = m_state->prompts.take(path);
      const bool dismissed = faults.testFlag(DismissPrompts);
      QList<QDBusObjectPath> opened;
      if (!dismissed) {
        for (const QString& item : items) {
          m_state->unlocked.insert(item);
          opened.append(QDBusObjectPath(item));
        }
      }
      // The override is applied here separately because Completed is a signal and never arrives as
      // a call's member name.
      QDBusMessage completed = QDBusMessage::createSignal(
          path, QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Completed"));
      if (m_state->overriddenMember == QLatin1String("Completed"))
        completed.setArguments(m_state->overrideArguments);
      else
        completed << dismissed << QVariant::fromValue(QDBusVariant(QVariant::fromValue(opened)));
      // Queued instead of sent, since the state is still locked and the Prompt call's own reply
      // has to go first.
      emitted->append(completed);
      return message.createReply();
    }
    // The removed path may linger in `unlocked`, which does no harm as new items get new numbers.
    if (interface == kItemInterface && member == QLatin1String("Delete")) {
      if (faults.testFlag(FailDeletes)) return scriptedFailure();
      if (m_state->items.remove(path) == 0) {
        return message.createErrorReply(QStringLiteral("org.freedesktop.Secret.Error.NoSuchObject"),
                                        QStringLiteral("no such item"));
      }
      return message.createReply(pathValue(QStringLiteral("/")));
    }
    // The warning makes a client's use of an unsupported call visible in the test output, whatever
    // the client does with the error.
    qWarning("FakeSecretService: %s.%s on %s is not part of the fake", qPrintable(interface),
             qPrintable(member), qPrintable(path));
    return message.createErrorReply(
        QDBusError::UnknownMethod,
        interface + QLatin1Char('.') + member + QStringLiteral(" is not served"));
  }

  std::shared_ptr<State> m_state;
};

// The object's address in the connection name gives each instance its own bus connection, separate
// from the default one that code under test may use.
FakeSecretService::FakeSecretService()
    : m_state(std::make_shared<State>()), m_object(std::make_unique<BusObject>(m_state)) {
  m_state->connectionName =
      QStringLiteral("tavlo-fake-secret-service-%1").arg(reinterpret_cast<quintptr>(this));
}

// stop() comes first because it needs the connection to answer held calls and to unregister; the
// name is dropped afterwards.
FakeSecretService::~FakeSecretService() {
  stop();
  QDBusConnection::disconnectFromBus(m_state->connectionName);
}

// Clearing the faults first releases held calls with an error, so no client is left waiting on a
// vanished service. Stored items survive. If start() never connected, there is nothing to
// unregister.
void FakeSecretService::stop() {
  setFaults(NoFault);
  QDBusConnection bus(m_state->connectionName);
  if (bus.isConnected()) {
    bus.unregisterService(kServiceName);
    bus.unregisterObject(kRootPath, QDBusConnection::UnregisterTree);
  }
}

bool FakeSecretService::start() {
  // The types must be registered before any call arrives, or arguments and replies holding them
  // could not be converted.
  qDBusRegisterMetaType<WireSecret>();
  qDBusRegisterMetaType<SecretsByItem>();
  qDBusRegisterMetaType<AttributeMap>();
  QDBusConnection bus =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_state->connectionName);
  if (!bus.isConnected()) return false;
  // SubPath routes calls for collections, items and prompts to the same object. It is registered
  // before the name is claimed, so a client that sees the service also finds the object.
  if (!bus.registerVirtualObject(kRootPath, m_object.get(), QDBusConnection::SubPath)) return false;
  return bus.registerService(kServiceName);
}

QString FakeSecretService::error() const {
  const QDBusConnection bus(m_state->connectionName);
  // Losing the name to another owner may leave no error text on the connection, hence the hint
  // used when the message is empty.
  const QString reason = bus.lastError().message();
  return QStringLiteral("cannot serve %1 on the session bus (%2)")
      .arg(kServiceName, reason.isEmpty() ? QStringLiteral("is another service running?") : reason);
}

// Replaces the whole set of faults; it does not add to it. Held calls are answered with an error
// even if the new set contains NoAnswer again. Setting LockedItems while it is already on keeps
// the items that prompts have opened.
void FakeSecretService::setFaults(Faults faults) {
  QList<QDBusMessage> held;
  {
    QMutexLocker lock(&m_state->mutex);
    // Turning locking on locks whatever is stored so far.
    if (faults.testFlag(LockedItems) && !m_state->faults.testFlag(LockedItems))
      m_state->unlocked.clear();
    m_state->faults = faults;
    // Swapped out under the lock and answered after it, so sending does not happen with the mutex
    // held.
    held.swap(m_state->held);
  }
  const QDBusConnection bus(m_state->connectionName);
  for (const QDBusMessage& call : held)
    bus.send(call.createErrorReply(kFailedError, QStringLiteral("answered late")));
}

// Only one override exists at a time; a new call replaces the earlier one, and it stays in force
// through setFaults() and clear().
void FakeSecretService::setAnswerOverride(const QString& member,
                                          const QList<QVariant>& arguments) {
  QMutexLocker lock(&m_state->mutex);
  m_state->overriddenMember = member;
  m_state->overrideArguments = arguments;
}

// Lets a test see that a call has arrived and is waiting; back to 0 after setFaults().
int FakeSecretService::heldCalls() const {
  QMutexLocker lock(&m_state->mutex);
  return int(m_state->held.size());
}

// Maps user to value for the items whose "server" attribute equals `service`, locked or not. If
// two items share a user, the one later in path order wins.
QMap<QString, QString> FakeSecretService::items(const QString& service) const {
  QMutexLocker lock(&m_state->mutex);
  QMap<QString, QString> values;
  for (const State::Item& item : m_state->items) {
    if (item.attributes.value(QStringLiteral("server")) == service)
      values.insert(item.attributes.value(QStringLiteral("user")), QString::fromUtf8(item.value));
  }
  return values;
}

// Empties the store but leaves faults, the override and held calls as they are. Prompts handed out
// earlier become unknown.
void FakeSecretService::clear() {
  QMutexLocker lock(&m_state->mutex);
  m_state->items.clear();
  m_state->unlocked.clear();
  m_state->prompts.clear();
}
