#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <deque>

#include "httpMessage.h"

// Everything the development panel knows, in memory, seeded from the JSON fixture. Money is in
// cents and times in seconds since the epoch, as the panel sends them.
class PanelState {
 public:
  struct Account {
    qint64 id = 0;
    QString email;
    QString telephone;  // national number; the area is always "86"
    QString password;
    qint64 balance = 0;
    qint64 giftAmount = 0;
    QString referCode;
    qint64 refererId = 0;
    qint64 createdAt = 0;
    qint64 freeClaimedAt = 0;  // 0: never claimed
    bool enabled = true;
    int tokenGeneration = 0;  // tokens of an older generation count as expired
  };

  struct Subscription {
    qint64 id = 0;
    qint64 userId = 0;
    qint64 orderId = 0;
    int planId = 0;
    qint64 startTime = 0;
    qint64 expireTime = 0;  // 0: never expires
    qint64 finishedAt = 0;
    qint64 resetTime = 0;
    qint64 traffic = 0;
    qint64 download = 0;
    qint64 upload = 0;
    QString token;
    int status = 1;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
    bool isTryOut = false;
    QStringList links;
  };

  struct Order {
    qint64 id = 0;
    QString orderNo;
    qint64 userId = 0;
    int type = 1;  // 1 purchase, 2 renewal, 3 traffic reset
    int quantity = 1;
    qint64 price = 0;
    qint64 amount = 0;
    qint64 discount = 0;
    qint64 couponDiscount = 0;
    qint64 feeAmount = 0;
    QString coupon;
    int paymentId = 0;
    int status = 1;  // 1 pending, 2 paid, 3 closed, 4 failed, 5 finished
    int planId = 0;
    qint64 userSubscribeId = 0;
    QString tradeNo;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
    QString returnUrl;
  };

  struct Upload {
    qint64 id = 0;
    qint64 receivedAtMs = 0;
    QString path;
    HttpHeaders headers;
    QByteArray body;
  };

  struct Quote {
    QString error;  // non-empty: refused with this message
    qint64 price = 0;
    qint64 discount = 0;
    qint64 couponDiscount = 0;
    qint64 feeAmount = 0;
    qint64 amount = 0;
    QString coupon;
  };

  // Reads and applies the fixture file; false (with the reason) leaves the state unchanged.
  bool loadFixture(const QString& path, QString* error);
  // Back to the state the fixture describes, with times taken afresh.
  void reset();
  // The release the version document offers instead of the fixture's, kept across resets
  // (empty: the fixture's).
  void setLatestVersion(const QString& version);
  // Every plan name and node tag made long and costly to lay out (kept across resets): `count`
  // emoji after each plan name, after a tag's country and after its route words
  // ("HK-VIP-01" becomes "HK<emoji>-VIP<emoji>-01"); 0: the fixture's names.
  void setLongNames(int count);

  // Settings of the fixture.
  QByteArray jwtSecret() const { return jwtSecret_; }
  qint64 tokenTtlSeconds() const { return tokenTtlSeconds_; }
  qint64 freeClaimCooldownSeconds() const { return freeClaimCooldownSeconds_; }
  qint64 freeClaimDurationSeconds() const { return freeClaimDurationSeconds_; }
  int freePlanId() const { return freePlanId_; }
  QString emailCode() const { return emailCode_; }
  QString smsCode() const { return smsCode_; }
  QJsonObject siteConfig() const { return siteConfig_; }
  QJsonObject versionDocument() const { return version_; }
  QJsonObject presentationDocument() const { return presentation_; }
  QJsonArray paymentMethods() const { return paymentMethods_; }
  QJsonObject paymentMethod(int id) const;
  QJsonArray announcements() const { return announcements_; }

  // Accounts.
  Account* accountById(qint64 id);
  Account* accountByEmail(const QString& email);
  Account* accountByTelephone(const QString& telephone);
  Account* accountByReferCode(const QString& code);
  Account& addAccount(const QString& email, const QString& telephone, const QString& password,
                      qint64 refererId);

  // Plans: the catalogue objects as the panel lists them.
  QJsonArray catalogPlans() const;
  QJsonObject plan(int id) const;  // empty when unknown
  QStringList planLinks(int id) const;
  static qint64 unitSeconds(const QString& unitTime);

  // Subscriptions.
  QList<Subscription*> subscriptionsOf(qint64 userId);
  Subscription* subscriptionById(qint64 id);
  Subscription* subscriptionByToken(const QString& token);
  Subscription& addSubscription(qint64 userId, int planId, qint64 orderId, qint64 durationSeconds);
  QJsonObject subscriptionJson(const Subscription& sub) const;

  // Orders.
  // Prices a plan order: plan price times quantity, the best discount tier, a coupon, then the
  // payment method's fee.
  Quote quote(const QJsonObject& plan, int quantity, int paymentId, const QString& coupon) const;
  // Prices a traffic reset of a subscription of the plan (its replacement price).
  Quote resetQuote(const QJsonObject& plan, int paymentId) const;
  Order& addOrder(const Order& order);
  Order* orderByNo(const QString& orderNo);
  // Marks a pending order paid and applies it (new subscription, renewal or traffic reset).
  // False when the order is not pending.
  bool completeOrder(Order& order);
  QJsonObject orderJson(const Order& order) const;

  // Verification codes sent, keyed by account text and purpose.
  void noteCodeSent(const QString& account, int type);
  bool codeWasSent(const QString& account, int type) const;

  // Revoked session ids (the control API's "expire a token").
  QSet<QString>& expiredSessions() { return expiredSessions_; }

  QList<Upload>& uploads() { return uploads_; }
  qint64 nextUploadId() { return ++lastUploadId_; }

  static qint64 nowSeconds();
  QString randomToken(int bytes) const;

 private:
  void apply(const QJsonObject& fixture);
  bool finishQuote(Quote& quote, qint64 afterDiscount, int paymentId, const QString& coupon) const;

  QJsonObject fixture_;
  QByteArray jwtSecret_;
  qint64 tokenTtlSeconds_ = 7 * 24 * 3600;
  qint64 freeClaimCooldownSeconds_ = 24 * 3600;
  qint64 freeClaimDurationSeconds_ = 24 * 3600;
  int freePlanId_ = 0;
  QString emailCode_;
  QString smsCode_;
  QJsonObject siteConfig_;
  QJsonObject version_;
  QString latestVersion_;
  int longNames_ = 0;
  QJsonObject presentation_;
  QJsonArray paymentMethods_;
  QJsonObject coupons_;
  QJsonArray announcements_;
  QList<QJsonObject> plans_;
  QHash<int, QStringList> planLinks_;
  // Deques: pointers handed out stay valid while new entries are added.
  std::deque<Account> accounts_;
  std::deque<Subscription> subscriptions_;
  std::deque<Order> orders_;
  QList<Upload> uploads_;
  QHash<QString, qint64> codesSent_;
  QSet<QString> expiredSessions_;
  qint64 lastAccountId_ = 0;
  qint64 lastSubscriptionId_ = 0;
  qint64 lastOrderId_ = 0;
  qint64 lastUploadId_ = 0;
};
