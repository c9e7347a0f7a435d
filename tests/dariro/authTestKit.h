#pragma once

// Shared pieces of the account-session tests: tokens, a fake panel with the sign-in routes, and a
// recorder of AuthHandler's signals in emission order.
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QObject>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStringList>
#include <QVariantMap>
#include <atomic>

#include "app/appSettings.h"
#include "dariro/authHandler.h"
#include "dariro/secretStore.h"
#include "fakeHttpServer.h"
#include "logger/logging.h"
#include "network/remoteConfig.h"
#include "testEnvironment.h"

namespace AuthTestKit {

// An unsigned token whose payload carries the user id and expiry.
inline QString makeToken(const QByteArray& payloadJson) {
  return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
         QString::fromLatin1(
             payloadJson.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
         QStringLiteral(".c2lnbmF0dXJl");
}

// Every call gives a new token, as the panel's session id does: two issued within one clock tick
// (same user, same expiry second) still differ.
inline QString tokenFor(qint64 userId, qint64 expiresAt) {
  static std::atomic<quint64> issued{0};
  return makeToken(QStringLiteral(R"({"UserId":%1,"exp":%2,"nonce":"%3"})")
                       .arg(userId)
                       .arg(expiresAt)
                       .arg(++issued)
                       .toUtf8());
}

// The password and the token the store holds for the session; empty texts when it holds none.
inline SessionSecrets::Values storedSecrets(SecretStore& store) {
  const SecretStore::Result entry = store.read(SessionSecrets::kEntryKey);
  return entry.found() ? SessionSecrets::decode(entry.value).value_or(SessionSecrets::Values())
                       : SessionSecrets::Values();
}

// The group "Auth" of the settings file, key by key.
inline QVariantMap authGroup() {
  QSettings settings = appSettings();
  settings.beginGroup(QStringLiteral("Auth"));
  QVariantMap values;
  for (const QString& key : settings.childKeys()) values.insert(key, settings.value(key));
  return values;
}

inline QByteArray settingsFileBytes() {
  QFile file(appSettingsFilePath());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs this executable again in a child role (its main dispatches on the argument); returns the
// child's standard output, or "<timeout>". Spins the event loop meanwhile, so services of this
// process (a fake secret service) keep answering the child.
inline QString runChild(const QString& role, const QProcessEnvironment& environment =
                                                 QProcessEnvironment::systemEnvironment()) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.setProcessEnvironment(environment);
  QSignalSpy finished(&child, &QProcess::finished);
  child.start(QCoreApplication::applicationFilePath(), {role});
  if (!finished.wait(60000)) {
    child.kill();
    child.waitForFinished();
    return QStringLiteral("<timeout>");
  }
  return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

inline qint64 inOneHour() { return QDateTime::currentSecsSinceEpoch() + 3600; }

inline QJsonObject bodyOf(const FakeHttpServer::Request& request) {
  return QJsonDocument::fromJson(request.body).object();
}

inline FakeHttpServer::Response tokenReply(const QString& token) {
  return FakeHttpServer::json(
      200,
      QJsonDocument(
          QJsonObject{{"code", 200}, {"msg", "success"}, {"data", QJsonObject{{"token", token}}}})
          .toJson(QJsonDocument::Compact));
}

// Process set-up of every session test: names, logging, trust of the test CA, and the API pool
// pointed at the fake panel (its "/tavlo.json" names itself).
inline bool startPanel(FakeHttpServer& server) {
  TestEnvironment::prepareProgramProcess();
  installLogging();
  if (!server.listen()) return false;
  server.route(
      "GET", "/tavlo.json",
      FakeHttpServer::json(
          200, QStringLiteral(R"({"api_domains":["%1"]})").arg(server.hostPort()).toUtf8()));
  RemoteConfig::resetInstanceForTesting({server.hostPort()});
  return true;
}

// Names of the AuthHandler signals in the order they were emitted.
class SignalLog : public QObject {
  Q_OBJECT
 public:
  explicit SignalLog(AuthHandler* handler) {
    const QMetaObject* meta = handler->metaObject();
    const QMetaMethod hit = metaObject()->method(metaObject()->indexOfSlot("hit()"));
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      if (meta->method(i).methodType() == QMetaMethod::Signal)
        connect(handler, meta->method(i), this, hit);
    }
  }
  QStringList names;
  // The recorded names without the ones listed.
  QStringList without(const QStringList& ignored) const {
    QStringList kept;
    for (const QString& name : names)
      if (!ignored.contains(name)) kept.append(name);
    return kept;
  }

 public slots:
  void hit() {
    names.append(QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name()));
  }
};

}  // namespace AuthTestKit
