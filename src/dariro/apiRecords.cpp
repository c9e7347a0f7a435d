/*
 * Turns JSON replies into plain records and judges whether plans and subscriptions can be relied
 * on. The fromJson functions read field by field through the Read helpers, which replace a missing
 * or mistyped value with 0, false or an empty text instead of failing. That leniency hides errors,
 * so isValidPlanObject and isCompleteUserSubscribeList examine the raw JSON again with strict
 * rules. The usability checks at the end work on a record that has already been read. Nothing here
 * keeps state between calls, but the list loops poll backgroundStopRequested and can end early.
 */
#include "dariro/apiRecords.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <limits>

#include "dariro/apiReplies.h"
#include "utils/backgroundWork.h"

namespace {

constexpr double kInt64Low = -9223372036854775808.0;  // -2^63, exact as a double
// 2^63 itself does not fit a qint64, and the largest qint64, 2^63 - 1, has no exact double. The
// upper bound is therefore tested with >= against this value.
constexpr double kInt64HighExclusive = 9223372036854775808.0;

// A JSON number with a whole value inside [low, high], as a 64-bit integer.
std::optional<qint64> wholeNumber(const QJsonValue& value, double low, double high) {
  // No conversion is tried: the string "7" gives nullopt here, although Read::int64 would read it
  // as 7.
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
  // The range must be checked before the cast, because casting a double outside the qint64 range
  // is undefined behaviour. The last test holds even when the caller passes 2^63 as `high`.
  if (number < low || number > high || number >= kInt64HighExclusive) return std::nullopt;
  return static_cast<qint64>(number);
}

std::optional<qint64> wholeInt64(const QJsonValue& value) {
  return wholeNumber(value, kInt64Low, kInt64HighExclusive);
}

// Builds one Record per array element, in array order. An element that is not an object is read as
// an empty object, so it still takes its place in the list with default values. Anything but an
// array gives an empty list.
template <typename Record>
QList<Record> readList(const QJsonValue& value) {
  QList<Record> records;
  if (!value.isArray()) return records;
  const QJsonArray array = value.toArray();
  records.reserve(array.size());
  for (const QJsonValue& element : array) {
    // A requested stop returns the entries read so far, so the result can be shorter than the
    // array.
    if (backgroundStopRequested()) break;
    records.append(Record::fromJson(element.toObject()));
  }
  return records;
}

// A missing key gives an undefined value, which fails every isDouble, isString, isBool and isArray
// test. Missing and mistyped fields therefore end in the same fallback.
QJsonValue at(const QJsonObject& object, const char* key) {
  return object.value(QLatin1String(key));
}

}  // namespace

namespace API {
namespace Read {

// Strict about the number: a fraction or a value outside the 32-bit range becomes 0 rather than
// being rounded or cut off. So 2.5 and 3000000000 both read as 0.
qint32 int32(const QJsonValue& value) {
  return static_cast<qint32>(
      wholeNumber(value, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max())
          .value_or(0));
}

// More tolerant than int32: fractions are rounded with halves away from zero (2.5 gives 3),
// decimal strings are parsed after trimming (" 42 " gives 42) and true counts as 1. Whatever
// cannot be converted or does not fit gives 0.
qint64 int64(const QJsonValue& value) {
  if (value.isDouble()) {
    const double rounded = std::round(value.toDouble());
    if (!std::isfinite(rounded) || rounded < kInt64Low || rounded >= kInt64HighExclusive) return 0;
    return static_cast<qint64>(rounded);
  }
  if (value.isString()) {
    bool ok = false;
    const qint64 parsed = value.toString().trimmed().toLongLong(&ok, 10);
    return ok ? parsed : 0;
  }
  if (value.isBool()) return value.toBool() ? 1 : 0;
  return 0;
}

double real(const QJsonValue& value) { return value.isDouble() ? value.toDouble() : 0.0; }

bool boolean(const QJsonValue& value) { return value.isBool() && value.toBool(); }

QString text(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

// An element that is not a string becomes an empty text instead of being skipped, so count and
// positions match the array.
QStringList textList(const QJsonValue& value) {
  QStringList texts;
  if (!value.isArray()) return texts;
  const QJsonArray array = value.toArray();
  texts.reserve(array.size());
  for (const QJsonValue& element : array) texts.append(text(element));
  return texts;
}

}  // namespace Read

// Tells seconds from milliseconds by size. Up to 99999999999 the value counts as seconds, so
// 1700000000 becomes 1700000000000; a larger one, such as 1700000000000, is returned unchanged.
// Zero and negative times give 0. The limit also keeps the multiplication far from overflow.
qint64 panelTimeToMs(qint64 panelTime) {
  if (panelTime < 1) return 0;
  if (panelTime > 99999999999LL) return panelTime;
  return panelTime * 1000;
}

QList<PlanDiscount> readPlanDiscounts(const QJsonArray& array) {
  QList<PlanDiscount> steps;
  steps.reserve(array.size());
  for (const QJsonValue& element : array) {
    const QJsonObject object = element.toObject();
    steps.append({Read::int32(at(object, "quantity")), Read::real(at(object, "discount"))});
  }
  return steps;
}

SubscribePlan SubscribePlan::fromJson(const QJsonObject& o) {
  SubscribePlan p;
  p.id = Read::int32(at(o, "id"));
  p.name = Read::text(at(o, "name"));
  p.description = Read::text(at(o, "description"));
  p.replacement = Read::int64(at(o, "replacement"));
  p.traffic = Read::int64(at(o, "traffic"));
  p.device_limit = Read::int32(at(o, "device_limit"));
  p.reset_cycle = Read::int32(at(o, "reset_cycle"));
  p.renewal_reset = Read::boolean(at(o, "renewal_reset"));
  p.language = Read::text(at(o, "language"));
  p.unit_price = Read::real(at(o, "unit_price"));
  p.unit_time = Read::text(at(o, "unit_time"));
  p.discount = readPlanDiscounts(at(o, "discount").toArray());
  p.show = Read::boolean(at(o, "show"));
  // Unlike `show`, a missing or mistyped `sell` keeps the default of the record instead of turning
  // false. `updated_at` below likewise keeps its default unless it is a whole number of at least
  // 0.
  if (at(o, "sell").isBool()) p.sell = at(o, "sell").toBool();
  if (auto updated = wholeNumber(at(o, "updated_at"), 0, kInt64HighExclusive))
    p.updated_at = *updated;
  // Judged on the raw object, because the fields above no longer show whether a 0 or an empty text
  // was sent or was a fallback. An invalid plan is still returned, with this flag false.
  p.valid = isValidPlanObject(o);
  return p;
}

SubscribeNode SubscribeNode::fromJson(const QJsonObject& o) {
  SubscribeNode n;
  n.id = Read::int32(at(o, "id"));
  n.name = Read::text(at(o, "name"));
  n.uuid = Read::text(at(o, "uuid"));
  n.protocol = Read::text(at(o, "protocol"));
  n.port = Read::int32(at(o, "port"));
  n.address = Read::text(at(o, "address"));
  n.tags = Read::textList(at(o, "tags"));
  n.country = Read::text(at(o, "country"));
  n.city = Read::text(at(o, "city"));
  n.created_at = Read::int64(at(o, "created_at"));
  return n;
}

UserSubscribeItem UserSubscribeItem::fromJson(const QJsonObject& o) {
  UserSubscribeItem s;
  s.id = Read::int64(at(o, "id"));
  s.user_id = Read::int32(at(o, "user_id"));
  s.order_id = Read::int64(at(o, "order_id"));
  s.subscribe_id = Read::int32(at(o, "subscribe_id"));
  // Keeps the id as text from the 64-bit reader, beside the 32-bit field. For 3000000000
  // `subscribe_id` is 0 while this text is "3000000000"; a missing id gives "0".
  s.subscribe_id_text = QString::number(Read::int64(at(o, "subscribe_id")));
  // Without a `subscribe` object the plan is read from an empty one, which leaves its `valid` flag
  // false.
  s.subscribe = SubscribePlan::fromJson(at(o, "subscribe").toObject());
  s.start_time = Read::int64(at(o, "start_time"));
  s.expire_time = Read::int64(at(o, "expire_time"));
  s.finished_at = Read::int64(at(o, "finished_at"));
  s.reset_time = Read::int64(at(o, "reset_time"));
  s.traffic = Read::int64(at(o, "traffic"));
  s.download = Read::int64(at(o, "download"));
  s.upload = Read::int64(at(o, "upload"));
  s.token = Read::text(at(o, "token"));
  s.status = Read::int32(at(o, "status"));
  s.created_at = Read::int64(at(o, "created_at"));
  s.updated_at = Read::int64(at(o, "updated_at"));
  s.is_try_out = Read::boolean(at(o, "is_try_out"));
  s.nodes = readList<SubscribeNode>(at(o, "nodes"));
  return s;
}

UserSubscribeListResponse UserSubscribeListResponse::fromJson(const QJsonObject& reply) {
  UserSubscribeListResponse r;
  r.msg = backendMessage(reply);
  // A reply without `data` or `list` gives the same empty list as a user with no subscriptions.
  // isCompleteUserSubscribeList on the same reply tells the two apart.
  r.list = readList<UserSubscribeItem>(at(reply, "data").toObject().value(QLatin1String("list")));
  return r;
}

StorePlan StorePlan::fromJson(const QJsonObject& o) {
  StorePlan p;
  p.id = Read::int32(at(o, "id"));
  p.name = Read::text(at(o, "name"));
  p.language = Read::text(at(o, "language"));
  p.description = Read::text(at(o, "description"));
  p.unit_price = Read::real(at(o, "unit_price"));
  p.unit_time = Read::text(at(o, "unit_time"));
  p.discount = readPlanDiscounts(at(o, "discount").toArray());
  p.replacement = Read::int32(at(o, "replacement"));
  p.inventory = Read::int32(at(o, "inventory"));
  p.traffic = Read::int64(at(o, "traffic"));
  p.speed_limit = Read::int32(at(o, "speed_limit"));
  p.device_limit = Read::int32(at(o, "device_limit"));
  p.quota = Read::int32(at(o, "quota"));
  const QJsonArray nodes = at(o, "nodes").toArray();
  p.nodes.reserve(nodes.size());
  // A node that is not a whole 32-bit number is kept as 0, not dropped.
  for (const QJsonValue& node : nodes) p.nodes.append(Read::int32(node));
  p.node_tags = Read::textList(at(o, "node_tags"));
  p.show = Read::boolean(at(o, "show"));
  p.sell = Read::boolean(at(o, "sell"));
  p.sort = Read::int32(at(o, "sort"));
  p.deduction_ratio = Read::real(at(o, "deduction_ratio"));
  p.allow_deduction = Read::boolean(at(o, "allow_deduction"));
  p.reset_cycle = Read::int32(at(o, "reset_cycle"));
  p.renewal_reset = Read::boolean(at(o, "renewal_reset"));
  p.show_original_price = Read::boolean(at(o, "show_original_price"));
  p.created_at = Read::int64(at(o, "created_at"));
  p.updated_at = Read::int64(at(o, "updated_at"));
  return p;
}

PaymentMethod PaymentMethod::fromJson(const QJsonObject& o) {
  PaymentMethod m;
  m.id = Read::int32(at(o, "id"));
  m.name = Read::text(at(o, "name"));
  m.platform = Read::text(at(o, "platform"));
  m.description = Read::text(at(o, "description"));
  m.icon = Read::text(at(o, "icon"));
  m.fee_mode = Read::int32(at(o, "fee_mode"));
  m.fee_percent = Read::real(at(o, "fee_percent"));
  m.fee_amount = Read::real(at(o, "fee_amount"));
  return m;
}

PaymentMethodListResponse PaymentMethodListResponse::fromJson(const QJsonObject& reply) {
  PaymentMethodListResponse r;
  r.msg = backendMessage(reply);
  r.list = readList<PaymentMethod>(at(reply, "data").toObject().value(QLatin1String("list")));
  return r;
}

OrderNumberResponse OrderNumberResponse::fromJson(const QJsonObject& reply) {
  OrderNumberResponse r;
  r.msg = backendMessage(reply);
  // The number must arrive as a JSON string; any other type leaves `order_no` empty.
  r.order_no = Read::text(at(reply, "data").toObject().value(QLatin1String("order_no")));
  return r;
}

SiteConfig SiteConfig::fromJson(const QJsonObject& o) {
  SiteConfig c;
  c.host = Read::text(at(o, "host"));
  c.site_name = Read::text(at(o, "site_name"));
  c.site_desc = Read::text(at(o, "site_desc"));
  c.site_logo = Read::text(at(o, "site_logo"));
  c.keywords = Read::text(at(o, "keywords"));
  c.custom_html = Read::text(at(o, "custom_html"));
  c.custom_data = Read::text(at(o, "custom_data"));
  const QJsonObject currency = at(o, "currency").toObject();
  c.currency.currency_unit = Read::text(at(currency, "currency_unit"));
  c.currency.currency_symbol = Read::text(at(currency, "currency_symbol"));
  return c;
}

UserAuthMethod UserAuthMethod::fromJson(const QJsonObject& o) {
  UserAuthMethod m;
  m.auth_type = Read::text(at(o, "auth_type"));
  m.auth_identifier = Read::text(at(o, "auth_identifier"));
  m.verified = Read::boolean(at(o, "verified"));
  return m;
}

UserDevice UserDevice::fromJson(const QJsonObject& o) {
  UserDevice d;
  d.id = Read::int32(at(o, "id"));
  d.ip = Read::text(at(o, "ip"));
  d.identifier = Read::text(at(o, "identifier"));
  d.user_agent = Read::text(at(o, "user_agent"));
  d.online = Read::boolean(at(o, "online"));
  d.enabled = Read::boolean(at(o, "enabled"));
  d.created_at = Read::int64(at(o, "created_at"));
  d.updated_at = Read::int64(at(o, "updated_at"));
  return d;
}

UserInfo UserInfo::fromJson(const QJsonObject& o) {
  UserInfo u;
  u.id = Read::int64(at(o, "id"));
  u.avatar = Read::text(at(o, "avatar"));
  u.balance = Read::real(at(o, "balance"));
  u.commission = Read::real(at(o, "commission"));
  u.referral_percentage = Read::real(at(o, "referral_percentage"));
  u.only_first_purchase = Read::boolean(at(o, "only_first_purchase"));
  u.gift_amount = Read::real(at(o, "gift_amount"));
  u.telegram = Read::int32(at(o, "telegram"));
  u.refer_code = Read::text(at(o, "refer_code"));
  u.referer_id = Read::int32(at(o, "referer_id"));
  u.enable = Read::boolean(at(o, "enable"));
  // Absent and null both leave the field as the record initialises it, while a present value of
  // the wrong type sets it to false. `deleted_at` below follows the same pattern, with 0 for an
  // unreadable value.
  if (o.contains(QLatin1String("is_admin")) && !at(o, "is_admin").isNull())
    u.is_admin = Read::boolean(at(o, "is_admin"));
  u.enable_balance_notify = Read::boolean(at(o, "enable_balance_notify"));
  u.enable_login_notify = Read::boolean(at(o, "enable_login_notify"));
  u.enable_subscribe_notify = Read::boolean(at(o, "enable_subscribe_notify"));
  u.enable_trade_notify = Read::boolean(at(o, "enable_trade_notify"));
  u.auth_methods = readList<UserAuthMethod>(at(o, "auth_methods"));
  u.user_devices = readList<UserDevice>(at(o, "user_devices"));
  u.rules = Read::textList(at(o, "rules"));
  u.created_at = Read::int64(at(o, "created_at"));
  u.updated_at = Read::int64(at(o, "updated_at"));
  if (o.contains(QLatin1String("deleted_at")) && !at(o, "deleted_at").isNull())
    u.deleted_at = Read::int64(at(o, "deleted_at"));
  return u;
}

}  // namespace API

// Strict counterpart of SubscribePlan::fromJson: one bad field or discount step rejects the whole
// plan. The price must be a whole number of at least 0, so 500 passes and 4.99 does not.
bool isValidPlanObject(const QJsonObject& plan) {
  if (!wholeNumber(at(plan, "id"), 1, std::numeric_limits<qint32>::max())) return false;
  const QJsonValue name = at(plan, "name");
  if (!name.isString() || name.toString().trimmed().isEmpty()) return false;
  if (!wholeNumber(at(plan, "unit_price"), 0, kInt64HighExclusive)) return false;
  const QJsonValue unitTime = at(plan, "unit_time");
  if (!unitTime.isString() || unitTime.toString().trimmed().isEmpty()) return false;
  if (!at(plan, "show").isBool()) return false;
  if (!at(plan, "sell").isBool()) return false;
  const QJsonValue discount = at(plan, "discount");
  // Null stands for no discounts: toArray() then yields an empty array and the loop below has
  // nothing to check.
  if (!discount.isArray() && !discount.isNull()) return false;  // absent reads as undefined
  const QJsonValue language = at(plan, "language");
  // `language` may be left out, but if the key is there it must hold a string; null is refused.
  if (plan.contains(QLatin1String("language")) && !language.isString()) return false;
  for (const QJsonValue& element : discount.toArray()) {
    if (!element.isObject()) return false;
    const QJsonObject step = element.toObject();
    if (!wholeNumber(at(step, "quantity"), 1, std::numeric_limits<qint32>::max())) return false;
    const QJsonValue percent = at(step, "discount");
    if (!percent.isDouble()) return false;
    const double value = percent.toDouble();
    // Both ends are allowed and, unlike `quantity`, fractions too: 0, 12.5 and 100 pass.
    if (!std::isfinite(value) || value < 0 || value > 100) return false;
  }
  return true;
}

// Confirms that the raw reply holds a list whose entries all carry usable key fields. An empty
// array counts as complete. Numbers sent as strings fail here even though Read::int64 accepts
// them.
bool isCompleteUserSubscribeList(const QJsonObject& reply) {
  const QJsonValue data = at(reply, "data");
  if (!data.isObject()) return false;
  const QJsonValue list = data.toObject().value(QLatin1String("list"));
  if (!list.isArray()) return false;
  for (const QJsonValue& element : list.toArray()) {
    // A check cut short by a stop request reports false, so an unfinished pass is not taken for a
    // complete list.
    if (!element.isObject() || backgroundStopRequested()) return false;
    const QJsonObject item = element.toObject();
    const auto id = wholeInt64(at(item, "id"));
    const auto orderId = wholeInt64(at(item, "order_id"));
    const auto subscribeId = wholeInt64(at(item, "subscribe_id"));
    const auto expireTime = wholeInt64(at(item, "expire_time"));
    const auto status = wholeInt64(at(item, "status"));
    if (!id || !orderId || !subscribeId || !expireTime || !status) return false;
    if (*id < 1) return false;
    // An id beyond the 32-bit range would be read as 0 into `subscribe_id`, so it is refused here;
    // the same goes for `status` below.
    if (*subscribeId < 1 || *subscribeId > std::numeric_limits<qint32>::max()) return false;
    if (*orderId < 0) return false;
    if (*status < std::numeric_limits<qint32>::min() ||
        *status > std::numeric_limits<qint32>::max())
      return false;
    const QJsonValue subscribe = at(item, "subscribe");
    if (!subscribe.isObject() || !subscribe.toObject().value(QLatin1String("name")).isString())
      return false;
  }
  return true;
}

// `nowMs` is in milliseconds since the epoch, to match what panelTimeToMs returns. A token, a
// status from 0 to 2, remaining traffic and an unreached expiry are all required.
bool isSubscriptionUsableAt(const API::UserSubscribeItem& item, qint64 nowMs) {
  if (item.token.isEmpty()) return false;
  if (item.status < 0 || item.status > 2) return false;
  // A traffic value of 0 or less means no limit, and the counters are then ignored.
  if (item.traffic > 0) {
    // used >= traffic, written so that two huge counters cannot overflow
    const qint64 download = std::max<qint64>(item.download, 0);
    // Negative counters count as 0. With traffic 100 and download 60, an upload of 39 is still
    // usable and 40 is not, since reaching the limit already ends it.
    if (std::max<qint64>(item.upload, 0) >= item.traffic - download) return false;
  }
  // An expiry below 1 means the subscription does not expire. Otherwise it ends at the exact
  // millisecond of the expiry, not after it.
  if (item.expire_time >= 1 && nowMs >= API::panelTimeToMs(item.expire_time)) return false;
  return true;
}

// Takes the time from the local system clock, so a wrongly set clock shifts the moment of expiry.
bool isSubscriptionUsableNow(const API::UserSubscribeItem& item) {
  return isSubscriptionUsableAt(item, QDateTime::currentMSecsSinceEpoch());
}
