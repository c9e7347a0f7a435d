/*
 * Reads, writes and removes secrets by sending D-Bus calls to the desktop's secret service over
 * one private, named connection. runJob picks the operation; each one first makes sure a session
 * is open, then finds or creates items, and follows a prompt where the service asks for one. The
 * traffic goes through call, which blocks in a nested event loop and checks the answer's signature
 * before anything is decoded. The connection and the session path are kept between requests, and a
 * failed request drops the session path. Helpers report trouble through an error string, which the
 * operations turn into a failed result.
 */
#include "dariro/secretServiceStore.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QMap>
#include <QTimer>
#include <string>

#include "platform/checkedBus.h"

namespace SecretServiceWire {

// The API's secret (oayays): session, algorithm parameters, value, content type.
struct Secret {
  QDBusObjectPath session;
  QByteArray parameters;
  QByteArray value;
  QString contentType;
};

// The streaming order is the wire format: path, bytes, bytes, string inside a structure gives
// (oayays). Reordering the fields here, or in the reading operator alone, would change or misread
// every secret.
QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret) {
  argument.beginStructure();
  argument << secret.session << secret.parameters << secret.value << secret.contentType;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret) {
  argument.beginStructure();
  argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
  argument.endStructure();
  return argument;
}

using Attributes = QMap<QString, QString>;

}  // namespace SecretServiceWire

// Lets a Secret travel inside a QVariant, which is how writeEntry puts it into a message. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(SecretServiceWire::Secret)

namespace {

using Result = SecretStore::Result;
using SecretServiceWire::Attributes;
using SecretServiceWire::Secret;

const QString kServiceName = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
// An alias path: the service resolves it to whichever collection is the default, so the
// collection's real name is not needed.
const QString kDefaultCollection = QStringLiteral("/org/freedesktop/secrets/aliases/default");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kIsLockedError = QStringLiteral("org.freedesktop.Secret.Error.IsLocked");
// An object path on D-Bus cannot be empty, so the service says "no prompt needed" with the root
// path.
const QString kNoPrompt = QStringLiteral("/");

Result done(const QString& value = QString()) { return {Result::Status::Done, value, {}}; }
Result missing() { return {Result::Status::Missing, {}, {}}; }
Result failed(const QString& error) { return {Result::Status::Failed, {}, error}; }

QDBusMessage serviceCall(const QString& path, const QString& interface, const QString& member) {
  return QDBusMessage::createMethodCall(kServiceName, path, interface, member);
}

QList<QDBusObjectPath> pathList(const QVariant& value) {
  return qdbus_cast<QList<QDBusObjectPath>>(value);
}

// The D-Bus signature of a value Qt read from a message or a variant. Reading a value as another
// type than it has is never safe: a list read from numbers never ends.
QString signatureOf(const QVariant& value) {
  // Qt leaves containers such as an "ao" inside a variant undecoded, as a QDBusArgument, and only
  // that argument knows its signature. Simple values arrive as ordinary types and are looked up
  // below: a QString gives "s".
  if (value.metaType() == QMetaType::fromType<QDBusArgument>())
    return qvariant_cast<QDBusArgument>(value).currentSignature();
  // Null for a type D-Bus has no signature for; the empty string returned then differs from
  // whatever signature a caller asks for.
  const char* signature = QDBusMetaType::typeToSignature(value.metaType());
  return signature != nullptr ? QString::fromLatin1(signature) : QString();
}

// The attributes QtKeychain's libsecret back end gives an entry (search: without the schema).
Attributes entryAttributes(const QString& key, const QString& service) {
  return {{QStringLiteral("user"), key}, {QStringLiteral("server"), service}};
}

// Receives the "Completed" signal of one prompt.
class PromptWaiter : public QObject {
  Q_OBJECT
 public:
  // Set even for a malformed signal, so the wait in prompt ends at once instead of running into
  // its time limit.
  bool finished = false;
  bool dismissed = false;
  // Meaningful only when finished is set, dismissed is not and malformed is empty.
  QVariant result;
  QString malformed;  // why the signal was not one

 signals:
  void done();

 public slots:
  // The signature is compared before the arguments are touched: "bv" is the dismissed flag
  // followed by the result wrapped in a variant, which is unwrapped here.
  void completed(const QDBusMessage& message) {
    finished = true;
    if (message.signature() != QLatin1String("bv")) {
      malformed = QStringLiteral("the service's prompt completed with the signature \"%1\", "
                                 "not \"bv\"")
                      .arg(message.signature());
    } else {
      const QList<QVariant> arguments = message.arguments();
      dismissed = arguments.value(0).toBool();
      result = qvariant_cast<QDBusVariant>(arguments.value(1)).variant();
    }
    // Inside this class the name means the signal, not the free function that builds a Result.
    emit done();
  }
};

}  // namespace

// The object's address in the connection name keeps two stores alive at the same time from sharing
// one connection in Qt's process-wide table.
SecretServiceStore::SecretServiceStore(QString service, QString address, int timeoutMs)
    : KeychainSecretStore(std::move(service), timeoutMs),
      m_address(std::move(address)),
      m_connectionName(
          QStringLiteral("tavlo-secret-service-%1").arg(reinterpret_cast<quintptr>(this))) {
  // The static makes the registration run once per process, at the first store. It must come
  // before the first message that carries a Secret or Attributes, as Qt cannot marshal an
  // unregistered type.
  static const bool registered = [] {
    qDBusRegisterMetaType<Secret>();
    qDBusRegisterMetaType<Attributes>();
    return true;
  }();
  Q_UNUSED(registered);
}

SecretServiceStore::~SecretServiceStore() { QDBusConnection::disconnectFromBus(m_connectionName); }

std::optional<QDBusConnection> SecretServiceStore::bus(QString* error) {
  QDBusConnection connection(m_connectionName);
  if (connection.isConnected()) return connection;
  // Qt keeps a connection under its name even after it is lost; dropping it frees the name for the
  // new one.
  QDBusConnection::disconnectFromBus(m_connectionName);
  QString why;
  std::optional<QDBusConnection> checked = CheckedBus::connect(m_address, m_connectionName, &why);
  if (!checked) *error = QStringLiteral("the session bus: ") + why;
  return checked;
}

// Without a bus nothing is watched and the reason is dropped. The callback runs at each later
// registration of the service name, not for a service that is already there. The watcher belongs
// to the application, so the callback must not count on this store being alive.
void SecretServiceStore::watchService(std::function<void()> appeared) {
  QString error;
  const std::optional<QDBusConnection> connection = bus(&error);
  if (!connection) return;
  auto* watcher = new QDBusServiceWatcher(kServiceName, *connection,
                                          QDBusServiceWatcher::WatchForRegistration,
                                          QCoreApplication::instance());
  QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, watcher,
                   [appeared = std::move(appeared)] { appeared(); });
}

std::optional<QDBusMessage> SecretServiceStore::call(const QDBusMessage& message,
                                                     const QString& signature, QString* error,
                                                     QString* errorName) {
  const std::optional<QDBusConnection> connection = bus(error);
  if (!connection) return std::nullopt;
  // The time limit is handed to Qt, which finishes the call with an error answer when it expires;
  // that is why no timer stands beside the loop below.
  QDBusPendingCallWatcher watcher(connection->asyncCall(message, timeoutMs()));
  if (!watcher.isFinished()) {
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // The loop also ends when the application quits: the exit must not wait for the service.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  // A time-out would have finished the watcher, so a loop that ended without an answer was ended
  // by the application quitting.
  if (!watcher.isFinished()) {
    *error = QStringLiteral("the application is quitting");
    return std::nullopt;
  }
  const QDBusMessage reply = watcher.reply();
  if (reply.type() != QDBusMessage::ReplyMessage) {
    *error = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    // Filled for error answers only. A missing bus, a quitting application or a wrong signature
    // leaves the caller's name untouched, so writeEntry does not mistake those for a locked
    // collection.
    if (errorName != nullptr) *errorName = reply.errorName();
    return std::nullopt;
  }
  if (reply.signature() != signature) {
    *error = QStringLiteral("the service answered %1 with the signature \"%2\", not \"%3\"")
                 .arg(message.member(), reply.signature(), signature);
    return std::nullopt;
  }
  return reply;
}

// The signal is subscribed to before the prompt is asked to show itself, since a quick service may
// complete it while call is still waiting for the answer. What counts in the end is whether the
// signal came.
std::optional<QVariant> SecretServiceStore::prompt(const QDBusObjectPath& path, QString* error) {
  std::optional<QDBusConnection> connection = bus(error);
  if (!connection) return std::nullopt;
  PromptWaiter waiter;
  if (!connection->connect(kServiceName, path.path(), kPromptInterface, QStringLiteral("Completed"),
                          &waiter, SLOT(completed(QDBusMessage)))) {
    *error = QStringLiteral("cannot follow the service's prompt");
    return std::nullopt;
  }
  QDBusMessage show = serviceCall(path.path(), kPromptInterface, QStringLiteral("Prompt"));
  show << QString();  // no parent window the service could use
  // The signal may already have arrived inside call's own loop; waiting again would then last
  // until the time limit, as done is not emitted twice.
  if (call(show, QString(), error) && !waiter.finished) {
    QEventLoop loop;
    QObject::connect(&waiter, &PromptWaiter::done, &loop, &QEventLoop::quit);
    // The limit starts anew after the Prompt call was answered: with 30000 ms, the call may take
    // up to 30 s and the user then has another 30 s. The loop is the timer's context, so a timer
    // left over goes with it.
    QTimer::singleShot(timeoutMs(), &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!waiter.finished) *error = QStringLiteral("no answer from the service's prompt");
  }
  connection->disconnect(kServiceName, path.path(), kPromptInterface, QStringLiteral("Completed"),
                         &waiter, SLOT(completed(QDBusMessage)));
  // Either the Prompt call failed and call has set the error, or the wait ended without a signal
  // and the text was set above.
  if (!waiter.finished) return std::nullopt;
  if (!waiter.malformed.isEmpty()) {
    *error = waiter.malformed;
    return std::nullopt;
  }
  if (waiter.dismissed) {
    *error = QStringLiteral("the service's prompt was dismissed");
    return std::nullopt;
  }
  return waiter.result;
}

// The path is reused by later requests until runJob clears it after a failure.
bool SecretServiceStore::openSession(QString* error) {
  if (!m_session.isEmpty()) return true;
  QDBusMessage open = serviceCall(kServicePath, kServiceInterface, QStringLiteral("OpenSession"));
  // The second argument must go out as a variant ("v"); without the QDBusVariant wrapper Qt would
  // send a bare string and the call would have the signature "ss" instead of "sv".
  open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
  const std::optional<QDBusMessage> reply = call(open, QStringLiteral("vo"), error);
  if (!reply) return false;
  m_session = qdbus_cast<QDBusObjectPath>(reply->arguments().value(1)).path();
  return !m_session.isEmpty();
}

// The list is both input and output: the locked objects go in, and those the service reports as
// unlocked come back. After a failure its content is not to be used.
bool SecretServiceStore::unlock(QList<QDBusObjectPath>& paths, QString* error) {
  QDBusMessage request = serviceCall(kServicePath, kServiceInterface, QStringLiteral("Unlock"));
  request << QVariant::fromValue(paths);
  const std::optional<QDBusMessage> reply = call(request, QStringLiteral("aoo"), error);
  if (!reply) return false;
  paths = pathList(reply->arguments().value(0));
  const auto promptPath = qdbus_cast<QDBusObjectPath>(reply->arguments().value(1));
  if (promptPath.path().isEmpty() || promptPath.path() == kNoPrompt) return true;
  const std::optional<QVariant> result = prompt(promptPath, error);
  if (!result) return false;
  // call checked only the outer "aoo" answer. The prompt's result is a variant that may hold
  // anything, so its own signature is checked before it is read as a list.
  if (signatureOf(*result) != QLatin1String("ao")) {
    *error = QStringLiteral("the service's unlock prompt completed with a \"%1\", not an \"ao\"")
                 .arg(signatureOf(*result));
    return false;
  }
  paths = pathList(*result);
  return true;
}

std::optional<QList<QDBusObjectPath>> SecretServiceStore::items(const QString& key,
                                                                QString* error) {
  QDBusMessage search = serviceCall(kServicePath, kServiceInterface, QStringLiteral("SearchItems"));
  // The search matches items that have at least these two attributes, so an entry is found
  // whatever its type and schema attributes say.
  search << QVariant::fromValue(entryAttributes(key, service()));
  const std::optional<QDBusMessage> reply = call(search, QStringLiteral("aoao"), error);
  if (!reply) return std::nullopt;
  QList<QDBusObjectPath> found = pathList(reply->arguments().value(0));
  QList<QDBusObjectPath> locked = pathList(reply->arguments().value(1));
  // The answer's first list holds unlocked items, the second locked ones. With nothing locked no
  // unlock is requested, so the user sees no prompt; otherwise the freshly unlocked items follow
  // the others.
  if (!locked.isEmpty()) {
    if (!unlock(locked, error)) return std::nullopt;
    found += locked;
  }
  return found;
}

Result SecretServiceStore::readEntry(const QString& key, QString* error) {
  if (!openSession(error)) return failed(*error);
  const std::optional<QList<QDBusObjectPath>> found = items(key, error);
  if (!found) return failed(*error);
  // No match is an answer, not a failure: the base class remembers it, and the session stays open.
  if (found->isEmpty()) return missing();
  QDBusMessage get = serviceCall(kServicePath, kServiceInterface, QStringLiteral("GetSecrets"));
  get << QVariant::fromValue(*found) << QVariant::fromValue(QDBusObjectPath(m_session));
  const std::optional<QDBusMessage> reply = call(get, QStringLiteral("a{o(oayays)}"), error);
  if (!reply) return failed(*error);
  // Secrets by item; the first item found that has one is the entry.
  QMap<QString, QByteArray> values;
  // The map is walked by hand, relying on the signature call has checked. Each entry is opened and
  // closed in turn, so that atEnd tests the map and not the entry.
  const auto map = qvariant_cast<QDBusArgument>(reply->arguments().value(0));
  map.beginMap();
  while (!map.atEnd()) {
    QDBusObjectPath item;
    Secret secret;
    map.beginMapEntry();
    map >> item >> secret;
    map.endMapEntry();
    values.insert(item.path(), secret.value);
  }
  map.endMap();
  // Goes by the search order, because the QMap is sorted by path and would pick another item when
  // several match.
  for (const QDBusObjectPath& item : *found) {
    if (values.contains(item.path())) return done(QString::fromUtf8(values.value(item.path())));
  }
  return missing();
}

// Creates the item first and deals with a lock only if the service reports one, so an open
// collection costs a single call.
Result SecretServiceStore::writeEntry(const QString& key, const QString& value, QString* error) {
  if (!openSession(error)) return failed(*error);
  Attributes attributes = entryAttributes(key, service());
  attributes.insert(QStringLiteral("type"), QStringLiteral("plaintext"));
  attributes.insert(QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain"));
  const QVariantMap properties{
      {QStringLiteral("org.freedesktop.Secret.Item.Label"), service()},
      {QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes)}};
  // The parameters stay empty because a "plain" session has no cipher to describe. The UTF-8 bytes
  // are turned back into text in readEntry.
  const Secret secret{QDBusObjectPath(m_session), {}, value.toUtf8(), QStringLiteral("text/plain")};
  QDBusMessage create =
      serviceCall(kDefaultCollection, kCollectionInterface, QStringLiteral("CreateItem"));
  // The final true asks the service to replace an item with the same attributes, so saving a key
  // again does not pile up duplicates.
  create << properties << QVariant::fromValue(secret) << true;

  QString errorName;
  const QString created = QStringLiteral("oo");
  std::optional<QDBusMessage> reply = call(create, created, error, &errorName);
  // Only the locked error leads to an unlock and a second attempt. That attempt passes no
  // errorName, so a collection still locked ends as a failure rather than a loop.
  if (!reply && errorName == kIsLockedError) {
    QList<QDBusObjectPath> collection{QDBusObjectPath(kDefaultCollection)};
    if (!unlock(collection, error)) return failed(*error);
    reply = call(create, created, error);
  }
  if (!reply) return failed(*error);
  const auto promptPath = qdbus_cast<QDBusObjectPath>(reply->arguments().value(1));
  // The "oo" answer is the item, then the prompt. The prompt's result value is not needed here,
  // only that it completed without being dismissed.
  if (!promptPath.path().isEmpty() && promptPath.path() != kNoPrompt && !prompt(promptPath, error))
    return failed(*error);
  return done();
}

// Deletes every match, not just the first, since a leftover would be found by the next read. No
// match counts as done. A failure part-way leaves the earlier items deleted, and a repeated
// removal searches again for the rest.
Result SecretServiceStore::removeEntry(const QString& key, QString* error) {
  if (!openSession(error)) return failed(*error);
  const std::optional<QList<QDBusObjectPath>> found = items(key, error);
  if (!found) return failed(*error);
  for (const QDBusObjectPath& item : *found) {
    const std::optional<QDBusMessage> reply =
        call(serviceCall(item.path(), kItemInterface, QStringLiteral("Delete")),
             QStringLiteral("o"), error);
    if (!reply) return failed(*error);
    // Delete answers with the prompt alone, so it is argument 0 here and not 1 as for CreateItem.
    const auto promptPath = qdbus_cast<QDBusObjectPath>(reply->arguments().value(0));
    if (!promptPath.path().isEmpty() && promptPath.path() != kNoPrompt &&
        !prompt(promptPath, error))
      return failed(*error);
  }
  return done();
}

// The base class's read, write and remove call this and keep their cache by its result, so a
// failure must come back as failed and not as missing, which would be remembered.
Result SecretServiceStore::runJob(Operation operation, const QString& key, const QString& value) {
  if (!unavailableReason().isEmpty()) return failed(unavailableReason());
  QString error;
  Result result;
  switch (operation) {
    case Operation::Read:
      result = readEntry(key, &error);
      break;
    case Operation::Write:
      result = writeEntry(key, value, &error);
      break;
    case Operation::Remove:
      result = removeEntry(key, &error);
      break;
  }
  // A service that restarted has forgotten the session: open a new one next time.
  if (result.failed()) m_session.clear();
  return result;
}

#include "secretServiceStore.moc"
