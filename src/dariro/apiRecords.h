#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Panel records shared by the account session, subscription, store and announcement clients.
// Each has one reader that never fails: a missing or mistyped value gives the field's default.

namespace API {

// The value conversions every record field is read with.
namespace Read {
// A whole JSON number within the signed 32-bit range, else 0.
qint32 int32(const QJsonValue& value);
// A JSON number (fraction rounded), a decimal string, true as 1; else 0.
qint64 int64(const QJsonValue& value);
double real(const QJsonValue& value);
bool boolean(const QJsonValue& value);
QString text(const QJsonValue& value);
QStringList textList(const QJsonValue& value);
}  // namespace Read

// Panel times are kept as sent. Compared with the clock: below 1 means none (0 here), above
// 99999999999 is already milliseconds, anything else is seconds.
qint64 panelTimeToMs(qint64 panelTime);

struct PlanDiscount {
  qint32 quantity = 0;
  double discount = 0;
};

QList<PlanDiscount> readPlanDiscounts(const QJsonArray& array);

struct SubscribePlan {
  qint32 id = 0;
  QString name;
  QString description;
  qint64 replacement = 0;
  qint64 traffic = 0;
  qint32 device_limit = 0;
  qint32 reset_cycle = 0;
  bool renewal_reset = false;
  QString language;
  double unit_price = 0;
  QString unit_time;
  QList<PlanDiscount> discount;
  bool show = false;
  std::optional<bool> sell;
  std::optional<qint64> updated_at;
  bool valid = false;

  static SubscribePlan fromJson(const QJsonObject& object);
};

struct SubscribeNode {
  qint32 id = 0;
  QString name;
  QString uuid;
  QString protocol;
  qint32 port = 0;
  QString address;
  QStringList tags;
  QString country;
  QString city;
  qint64 created_at = 0;

  static SubscribeNode fromJson(const QJsonObject& object);
};

struct UserSubscribeItem {
  qint64 id = 0;
  qint32 user_id = 0;
  qint64 order_id = 0;
  qint32 subscribe_id = 0;
  QString subscribe_id_text = QStringLiteral("0");
  SubscribePlan subscribe;
  qint64 start_time = 0;
  qint64 expire_time = 0;
  qint64 finished_at = 0;
  qint64 reset_time = 0;
  qint64 traffic = 0;
  qint64 download = 0;
  qint64 upload = 0;
  QString token;
  qint32 status = 0;
  qint64 created_at = 0;
  qint64 updated_at = 0;
  bool is_try_out = false;
  QList<SubscribeNode> nodes;

  static UserSubscribeItem fromJson(const QJsonObject& object);
};

struct UserSubscribeListResponse {
  QString msg;
  QList<UserSubscribeItem> list;

  // A stop asked of the background job that reads it ends the reading between two items (the
  // list is then cut short).
  static UserSubscribeListResponse fromJson(const QJsonObject& reply);
};

struct StorePlan {
  qint32 id = 0;
  QString name;
  QString language;
  QString description;
  double unit_price = 0;
  QString unit_time;
  QList<PlanDiscount> discount;
  qint32 replacement = 0;
  qint32 inventory = 0;
  qint64 traffic = 0;
  qint32 speed_limit = 0;
  qint32 device_limit = 0;
  qint32 quota = 0;
  QList<qint32> nodes;
  QStringList node_tags;
  bool show = false;
  bool sell = false;
  qint32 sort = 0;
  double deduction_ratio = 0;
  bool allow_deduction = false;
  qint32 reset_cycle = 0;
  bool renewal_reset = false;
  bool show_original_price = false;
  qint64 created_at = 0;
  qint64 updated_at = 0;

  static StorePlan fromJson(const QJsonObject& object);
};

struct PaymentMethod {
  qint32 id = 0;
  QString name;
  QString platform;
  QString description;
  QString icon;
  qint32 fee_mode = 0;
  double fee_percent = 0;
  double fee_amount = 0;

  static PaymentMethod fromJson(const QJsonObject& object);
};

struct PaymentMethodListResponse {
  QString msg;
  QList<PaymentMethod> list;

  static PaymentMethodListResponse fromJson(const QJsonObject& reply);
};

struct OrderNumberResponse {
  QString msg;
  QString order_no;

  static OrderNumberResponse fromJson(const QJsonObject& reply);
};

struct SiteCurrency {
  QString currency_unit;
  QString currency_symbol;
};

struct SiteConfig {
  QString host;
  QString site_name;
  QString site_desc;
  QString site_logo;
  QString keywords;
  QString custom_html;
  QString custom_data;
  SiteCurrency currency;

  // Takes the reply's "data" object.
  static SiteConfig fromJson(const QJsonObject& data);
};

struct UserAuthMethod {
  QString auth_type;
  QString auth_identifier;
  bool verified = false;

  static UserAuthMethod fromJson(const QJsonObject& object);
};

struct UserDevice {
  qint32 id = 0;
  QString ip;
  QString identifier;
  QString user_agent;
  bool online = false;
  bool enabled = false;
  qint64 created_at = 0;
  qint64 updated_at = 0;

  static UserDevice fromJson(const QJsonObject& object);
};

struct UserInfo {
  qint64 id = 0;
  QString avatar;
  double balance = 0;
  double commission = 0;
  double referral_percentage = 0;
  bool only_first_purchase = false;
  double gift_amount = 0;
  qint32 telegram = 0;
  QString refer_code;
  qint32 referer_id = 0;
  bool enable = false;
  std::optional<bool> is_admin;
  bool enable_balance_notify = false;
  bool enable_login_notify = false;
  bool enable_subscribe_notify = false;
  bool enable_trade_notify = false;
  QList<UserAuthMethod> auth_methods;
  QList<UserDevice> user_devices;
  QStringList rules;
  qint64 created_at = 0;
  qint64 updated_at = 0;
  std::optional<qint64> deleted_at;

  // Takes the reply's "data" object.
  static UserInfo fromJson(const QJsonObject& data);
};

}  // namespace API

// Checks of whole panel objects before they are read.
bool isValidPlanObject(const QJsonObject& plan);
// A stop asked of the background job that checks it ends the check between two items, with false.
bool isCompleteUserSubscribeList(const QJsonObject& reply);
// Judged against the current clock.
bool isSubscriptionUsableNow(const API::UserSubscribeItem& item);
// The same against a given time in milliseconds since the epoch.
bool isSubscriptionUsableAt(const API::UserSubscribeItem& item, qint64 nowMs);
