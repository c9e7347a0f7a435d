#pragma once

// Shared pieces of the SubscribeHandler tests: subscription items, unsigned session tokens and
// signing the account object in and out without a panel.
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QObject>
#include <QStringList>
#include <atomic>

#include "dariro/apiRecords.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "subscription/subscriptionContent.h"

namespace SubscribeTestKit {

inline QString makeToken(const QByteArray& payloadJson) {
  return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
         QString::fromLatin1(
             payloadJson.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
         QStringLiteral(".c2lnbmF0dXJl");
}

// A session token of the user (id given as text, so "042" can be tried), with a fresh nonce: two
// tokens made within one clock tick still differ.
inline QString sessionTokenFor(const QString& userIdText) {
  static std::atomic<quint64> issued{0};
  return makeToken(QStringLiteral(R"({"UserId":"%1","exp":%2,"nonce":"%3"})")
                       .arg(userIdText)
                       .arg(QDateTime::currentSecsSinceEpoch() + 3600)
                       .arg(++issued)
                       .toUtf8());
}

inline qint64 inDays(int days) { return QDateTime::currentSecsSinceEpoch() + days * 86400LL; }

// A panel item as the list reply would give it. Plan names pick the tier: "VIP Monthly" paid,
// "Free" free, "Registration Gift" trial.
struct ItemSpec {
  qint64 id = 1;
  QString token;
  QString plan = QStringLiteral("VIP Monthly");
  qint64 expire = 0;
  qint64 traffic = 0;
  qint64 download = 0;
  qint64 upload = 0;
  qint32 status = 1;
  qint64 replacement = 0;
  qint64 orderId = 1;
  qint64 createdAt = 0;
  bool tryOut = false;
};

inline QJsonObject itemJson(const ItemSpec& s) {
  return QJsonObject{{"id", s.id},
                     {"subscribe_id", 3},
                     {"order_id", s.orderId},
                     {"status", s.status},
                     {"expire_time", s.expire},
                     {"reset_time", 0},
                     {"created_at", s.createdAt},
                     {"traffic", s.traffic},
                     {"download", s.download},
                     {"upload", s.upload},
                     {"token", s.token},
                     {"is_try_out", s.tryOut},
                     {"subscribe", QJsonObject{{"name", s.plan},
                                               {"replacement", s.replacement},
                                               {"device_limit", 3},
                                               {"reset_cycle", 1},
                                               {"renewal_reset", true}}}};
}

inline API::UserSubscribeItem item(const ItemSpec& s) {
  return API::UserSubscribeItem::fromJson(itemJson(s));
}

inline QByteArray listReply(const QList<ItemSpec>& specs) {
  QJsonArray list;
  for (const ItemSpec& s : specs) list.append(itemJson(s));
  return QJsonDocument(
             QJsonObject{{"code", 200}, {"msg", "success"}, {"data", QJsonObject{{"list", list}}}})
      .toJson(QJsonDocument::Compact);
}

inline QString urlOf(const QString& token) {
  return subscriptionConfigUrl(QLatin1StringView(kSubscriptionContentPath), token).toString();
}

inline SubscriptionOutbounds tagsOnly(const QStringList& tags) {
  SubscriptionOutbounds outbounds;
  outbounds.tags = tags;
  return outbounds;
}

// Puts a token in place and announces it as a sign-in would (no panel involved).
inline void signInLocally(const QString& userIdText) {
  AuthHandler* auth = AuthHandler::instance();
  auth->setAuthToken(sessionTokenFor(userIdText));
  auth->emitSessionSignals(auth->sessionGeneration(), true);
}

// Names of an object's own signals in emission order.
class SignalLog : public QObject {
  Q_OBJECT
 public:
  explicit SignalLog(QObject* object) {
    const QMetaObject* meta = object->metaObject();
    const QMetaMethod hit = metaObject()->method(metaObject()->indexOfSlot("hit()"));
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
      if (meta->method(i).methodType() == QMetaMethod::Signal)
        connect(object, meta->method(i), this, hit);
  }
  QStringList names;
  int count(const QString& name) const { return static_cast<int>(names.count(name)); }

 public slots:
  void hit() {
    names.append(QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name()));
  }
};

}  // namespace SubscribeTestKit
