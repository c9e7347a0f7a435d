#pragma once

// Shared pieces of the account-session tests: tokens, a fake panel with the sign-in routes, and a
// recorder of AuthHandler's signals in emission order.
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QObject>
#include <QStringList>

#include "dariro/authHandler.h"
#include "app/appSettings.h"
#include "fakeHttpServer.h"
#include "logger/logging.h"
#include "network/remoteConfig.h"
#include "testEnvironment.h"

namespace AuthTestKit {

// An unsigned token whose payload carries the user id and expiry.
inline QString makeToken(const QByteArray& payloadJson) {
  return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
         QString::fromLatin1(payloadJson.toBase64(QByteArray::Base64UrlEncoding |
                                                  QByteArray::OmitTrailingEquals)) +
         QStringLiteral(".c2lnbmF0dXJl");
}

inline QString tokenFor(qint64 userId, qint64 expiresAt) {
  return makeToken(QStringLiteral(R"({"UserId":%1,"exp":%2,"nonce":"%3"})")
                       .arg(userId)
                       .arg(expiresAt)
                       .arg(QDateTime::currentMSecsSinceEpoch())
                       .toUtf8());
}

inline qint64 inOneHour() { return QDateTime::currentSecsSinceEpoch() + 3600; }

inline QJsonObject bodyOf(const FakeHttpServer::Request& request) {
  return QJsonDocument::fromJson(request.body).object();
}

inline FakeHttpServer::Response tokenReply(const QString& token) {
  return FakeHttpServer::json(
      200, QJsonDocument(QJsonObject{{"code", 200}, {"msg", "success"},
                                     {"data", QJsonObject{{"token", token}}}})
               .toJson(QJsonDocument::Compact));
}

// Process set-up of every session test: names, logging, trust of the test CA, and the API pool
// pointed at the fake panel (its "/tavlo.json" names itself).
inline bool startPanel(FakeHttpServer& server) {
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  installLogging();
  TestEnvironment::trustDevelopmentCa();
  if (!server.listen()) return false;
  server.route("GET", "/tavlo.json",
               FakeHttpServer::json(200, QStringLiteral(R"({"api_domains":["%1"]})")
                                             .arg(server.hostPort())
                                             .toUtf8()));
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
