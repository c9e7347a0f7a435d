/*
 * Keeps the panel's accounts, plans, subscriptions, orders and sent codes in memory, built from a
 * JSON fixture. loadFixture stores the parsed object, and apply rebuilds the working state from it
 * on every reset, so purchases and sign-ups last only until the next reset. A purchase runs from
 * quote, which prices it, through addOrder, which numbers and stores it, to completeOrder, which
 * creates or changes a subscription. The lookups hand out pointers into the stored collections, so
 * changes made through them are kept, but a reset leaves them dangling. The JSON builders join
 * stored records with the current plan and payment data at the moment of the call.
 */
#include "panelState.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>
#include <algorithm>
#include <charconv>

namespace {

// Fixture times are ages in seconds, so the data stays equally fresh whenever it is loaded: an age
// of 3600 gives an hour before now. A missing key gives now itself.
qint64 relativeTime(const QJsonObject& object, const QString& agoKey, qint64 now) {
  return object.contains(agoKey) ? now - object.value(agoKey).toInteger() : now;
}

// What is paid of `cents` at a tier percentage: cents * percent / 100 worked out exactly on the
// percentage as written (the shortest decimal that reads back as the same double), then cut
// towards zero to a whole cent, as the program prices its plans. Binary doubles would make 29 %
// of 100 cents 28, or 2.03 % of 100000 cents 2029. A percentage outside 0-100, which the program
// refuses, keeps the plain double sum.
qint64 discountedCents(qint64 cents, double percent) {
  if (percent == 0) return 0;  // -0 as well, whose text has a sign
  char text[40];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // double: 29 becomes "2.9e+01" and 2.03 becomes "2.03e+00". The digits and the power of ten can
  // then be taken apart as whole numbers.
  const auto written =
      std::to_chars(text, text + sizeof text, percent, std::chars_format::scientific);
  const char* const end = written.ptr;
  const char* const e = std::find(static_cast<const char*>(text), end, 'e');
  // The exact path needs a positive percentage, which also rules out NaN and a minus sign that the
  // digit loop would misread. The limit on cents is what keeps the later product inside 128 bits.
  if (!(percent > 0 && percent <= 100) || cents < 0 || cents > (qint64(1) << 53) ||
      written.ec != std::errc() || e == end) {
    return static_cast<qint64>(cents * percent / 100.0);
  }
  __int128 digits = 0;
  int significant = 0;
  for (const char* c = text; c != e; ++c) {
    if (*c == '.') continue;
    digits = digits * 10 + (*c - '0');
    ++significant;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus of "e+01" has to be stepped over
  // or the exponent would stay 0.
  const char* sign = e + 1;
  if (sign != end && *sign == '+') ++sign;
  std::from_chars(sign, end, exponent);
  // At most 100 %: exponent <= 2, so the divisor is 10^0 or more. digits < 10^17 and
  // cents <= 2^53 keep the product below 10^33, so a larger divisor leaves nothing.
  int divisorExponent = significant - 1 - exponent + 2;
  // Returning here also keeps the divisor from growing past what __int128 can hold.
  if (divisorExponent >= 33) return 0;
  __int128 divisor = 1;
  while (divisorExponent-- > 0) divisor *= 10;
  // For 29 % of 100 cents, digits is 29 and the divisor 10^(2-1-1+2) = 100, giving 2900 / 100 =
  // 29. For 2.03 % of 100000 cents, digits is 203 and the divisor 10^(3-1-0+2) = 10000, giving
  // 2030.
  return static_cast<qint64>(cents * digits / divisor);
}

}  // namespace

qint64 PanelState::nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// The result has two lower-case hex characters for each byte, so 16 bytes make a 32-character
// token. The buffer may start uninitialized because the loop overwrites every byte of it.
QString PanelState::randomToken(int bytes) const {
  QByteArray raw(bytes, Qt::Uninitialized);
  for (char& c : raw) {
    c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  }
  return QString::fromLatin1(raw.toHex());
}

// The stored fixture is replaced only once the file has parsed to an object, so a failed load
// leaves the previous fixture and state in place. `error` may be null.
bool PanelState::loadFixture(const QString& path, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = QStringLiteral("cannot open fixture %1: %2").arg(path, file.errorString());
    return false;
  }
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
  if (!doc.isObject()) {
    if (error)
      *error =
          QStringLiteral("fixture %1 is not a JSON object: %2").arg(path, parseError.errorString());
    return false;
  }
  fixture_ = doc.object();
  reset();
  return true;
}

// Goes back to the fixture but keeps the values given to setLatestVersion and setLongNames, since
// apply reads both from members that it does not clear.
void PanelState::reset() { apply(fixture_); }

// Takes effect through a full reset, so accounts, orders and subscriptions added since the last
// one are dropped. An empty version brings back the one in the fixture.
void PanelState::setLatestVersion(const QString& version) {
  latestVersion_ = version;
  reset();
}

// `count` is the number of filler characters put into each plan name and twice into each link tag
// that has a dash. Zero restores the fixture's names. Like setLatestVersion, it resets all state.
void PanelState::setLongNames(int count) {
  longNames_ = count;
  reset();
}

namespace {

// The link with its tag's country and route words followed by `filler`; the trailing number and
// everything else of the link are kept.
QString lengthenedTag(const QString& link, const QString& filler) {
  const qsizetype hash = link.indexOf(u'#');
  if (hash < 0) return link;
  // The tag is decoded first and encoded again at the end, so the dash and digit positions are
  // counted in real characters and not in percent escapes.
  const QString tag = QUrl::fromPercentEncoding(link.mid(hash + 1).toUtf8());
  const qsizetype dash = tag.indexOf(u'-');
  if (dash < 0) return link;
  // Walks back over the trailing digits and then over the dashes before them, never past the first
  // dash. In "DE-Fast-01" it goes from 10 to 8 and then to 7, which leaves "Fast" as the route
  // word and "-01" as the rest.
  qsizetype number = tag.size();
  while (number > dash + 1 && tag.at(number - 1).isDigit()) --number;
  while (number > dash + 1 && tag.at(number - 1) == u'-') --number;
  QString rest = tag.mid(number);
  // A number written straight after the word gets a dash, so "DE-Fast01" also ends in "-01" and
  // the filler does not run into the digits.
  if (!rest.isEmpty() && !rest.startsWith(u'-')) rest.prepend(u'-');
  const QString longTag =
      tag.left(dash) + filler + u'-' + tag.mid(dash + 1, number - dash - 1) + filler + rest;
  return link.left(hash + 1) + QString::fromLatin1(QUrl::toPercentEncoding(longTag));
}

}  // namespace

// Rebuilds everything from the fixture in a fixed order: settings, then plans, then accounts with
// their subscriptions. Plans have to come first because a subscription without links of its own
// copies those of its plan. One `now` is used throughout, so all relative times in a load agree
// with each other.
void PanelState::apply(const QJsonObject& fixture) {
  const qint64 now = nowSeconds();
  const QJsonObject settings = fixture.value("settings").toObject();
  jwtSecret_ = settings.value("jwt_secret").toString("tavlo-devpanel-secret").toUtf8();
  tokenTtlSeconds_ = settings.value("token_ttl_seconds").toInteger(7 * 24 * 3600);
  freeClaimCooldownSeconds_ = settings.value("free_claim_cooldown_seconds").toInteger(24 * 3600);
  freeClaimDurationSeconds_ = settings.value("free_claim_duration_seconds").toInteger(24 * 3600);
  freePlanId_ = settings.value("free_plan_id").toInt();
  emailCode_ = settings.value("email_code").toString("123456");
  smsCode_ = settings.value("sms_code").toString("654321");
  siteConfig_ = fixture.value("site_config").toObject();
  version_ = fixture.value("version").toObject();
  // Inserted after the fixture's version object is read, so the override wins on every reset.
  if (!latestVersion_.isEmpty()) version_.insert("latest_version", latestVersion_);
  presentation_ = fixture.value("presentation").toObject();
  paymentMethods_ = fixture.value("payment_methods").toArray();
  coupons_ = fixture.value("coupons").toObject();
  announcements_ = fixture.value("announcements").toArray();

  plans_.clear();
  planLinks_.clear();
  // This character lies outside the basic plane: each one takes two UTF-16 units in a QString and
  // four bytes in UTF-8, which become twelve characters once percent-encoded in a link. Lengths
  // therefore differ depending on where they are counted.
  const QString filler = QString::fromUtf8("\U0001F600").repeated(longNames_);
  for (const QJsonValue& value : fixture.value("plans").toArray()) {
    QJsonObject plan = value.toObject();
    QStringList links;
    // take() removes the links from the plan object as it reads them, so the plan JSON given out
    // by catalogPlans, subscriptionJson and orderJson does not carry them. They are reachable
    // through planLinks.
    for (const QJsonValue& link : plan.take("links").toArray()) links.append(link.toString());
    if (longNames_ > 0) {
      plan.insert("name", plan.value("name").toString() + u' ' + filler);
      for (QString& link : links) link = lengthenedTag(link, filler);
    }
    planLinks_.insert(plan.value("id").toInt(), links);
    plans_.append(plan);
  }

  // Clears what was created at run time as well as what the last load made. The id counters go
  // back to zero here and are raised again by the ids found below.
  accounts_.clear();
  subscriptions_.clear();
  orders_.clear();
  uploads_.clear();
  codesSent_.clear();
  expiredSessions_.clear();
  lastAccountId_ = 0;
  lastSubscriptionId_ = 0;
  lastOrderId_ = 0;
  lastUploadId_ = 0;
  for (const QJsonValue& value : fixture.value("accounts").toArray()) {
    const QJsonObject object = value.toObject();
    Account account;
    account.id = object.value("id").toInteger();
    account.email = object.value("email").toString();
    account.telephone = object.value("telephone").toString();
    account.password = object.value("password").toString();
    account.balance = object.value("balance").toInteger();
    account.giftAmount = object.value("gift_amount").toInteger();
    account.referCode = object.value("refer_code").toString();
    account.refererId = object.value("referer_id").toInteger();
    account.createdAt = relativeTime(object, "created_ago_seconds", now);
    // Unlike the creation time, a missing key means 0 here and not now, which keeps an account
    // that has never claimed apart from one that has just done so.
    account.freeClaimedAt = object.contains("free_claimed_ago_seconds")
                                ? relativeTime(object, "free_claimed_ago_seconds", now)
                                : 0;
    account.enabled = object.value("enable").toBool(true);
    // Keeps the counter at the highest id seen, in whatever order the accounts are listed: after
    // ids 7 and 3 the next new account gets 8.
    lastAccountId_ = qMax(lastAccountId_, account.id);
    for (const QJsonValue& subValue : object.value("subscriptions").toArray()) {
      const QJsonObject s = subValue.toObject();
      Subscription sub;
      sub.id = s.value("id").toInteger();
      sub.userId = account.id;
      sub.orderId = s.value("order_id").toInteger();
      sub.planId = s.value("plan_id").toInt();
      sub.startTime = relativeTime(s, "start_ago_seconds", now);
      // Zero or a missing key stores expireTime 0, so no end date is set. A negative value is an
      // end in the past: -3600 puts both expireTime and finishedAt one hour before now. A positive
      // value leaves finishedAt at 0.
      const qint64 expireIn = s.value("expire_in_seconds").toInteger();
      sub.expireTime = expireIn == 0 ? 0 : now + expireIn;
      sub.finishedAt = expireIn < 0 ? sub.expireTime : 0;
      sub.resetTime = now + s.value("reset_in_seconds").toInteger(30 * 24 * 3600);
      sub.traffic = s.value("traffic").toInteger();
      sub.download = s.value("download").toInteger();
      sub.upload = s.value("upload").toInteger();
      sub.token = s.value("token").toString();
      sub.status = s.value("status").toInt(1);
      sub.createdAt = sub.startTime;
      sub.updatedAt = sub.startTime;
      sub.isTryOut = s.value("is_try_out").toBool();
      // The presence of the key decides, not its content, so an empty "links" array gives a
      // subscription with no nodes instead of the plan's. Plan links were lengthened above, so
      // only the subscription's own need it here.
      if (s.contains("links")) {
        for (const QJsonValue& link : s.value("links").toArray())
          sub.links.append(longNames_ > 0 ? lengthenedTag(link.toString(), filler)
                                          : link.toString());
      } else {
        sub.links = planLinks_.value(sub.planId);
      }
      lastSubscriptionId_ = qMax(lastSubscriptionId_, sub.id);
      // No order record is made for a fixture subscription, but its order id is reserved, so
      // addOrder will not give the same number to a new order.
      lastOrderId_ = qMax(lastOrderId_, sub.orderId);
      subscriptions_.push_back(sub);
    }
    accounts_.push_back(account);
  }
}

// An unknown id gives an empty object, which finishQuote takes as the sign that the method does
// not exist.
QJsonObject PanelState::paymentMethod(int id) const {
  for (const QJsonValue& value : paymentMethods_) {
    if (value.toObject().value("id").toInt() == id) return value.toObject();
  }
  return {};
}

PanelState::Account* PanelState::accountById(qint64 id) {
  for (Account& account : accounts_) {
    if (account.id == id) return &account;
  }
  return nullptr;
}

// Letter case is ignored. The empty check matters because an account without an email stores an
// empty string, and an empty search would otherwise return the first such account.
PanelState::Account* PanelState::accountByEmail(const QString& email) {
  if (email.isEmpty()) return nullptr;
  for (Account& account : accounts_) {
    if (account.email.compare(email, Qt::CaseInsensitive) == 0) return &account;
  }
  return nullptr;
}

PanelState::Account* PanelState::accountByTelephone(const QString& telephone) {
  if (telephone.isEmpty()) return nullptr;
  for (Account& account : accounts_) {
    if (account.telephone == telephone) return &account;
  }
  return nullptr;
}

// The comparison is case-sensitive, and addAccount makes its codes in upper case, so a lower-case
// entry of such a code finds nothing.
PanelState::Account* PanelState::accountByReferCode(const QString& code) {
  if (code.isEmpty()) return nullptr;
  for (Account& account : accounts_) {
    if (account.referCode == code) return &account;
  }
  return nullptr;
}

// Does not look for an existing account with the same email or telephone. The lookups return the
// first match, so a caller must check before adding or the new account stays hidden behind the old
// one.
PanelState::Account& PanelState::addAccount(const QString& email, const QString& telephone,
                                            const QString& password, qint64 refererId) {
  Account account;
  account.id = ++lastAccountId_;
  account.email = email;
  account.telephone = telephone;
  account.password = password;
  account.referCode = randomToken(4).toUpper();
  account.refererId = refererId;
  account.createdAt = nowSeconds();
  accounts_.push_back(account);
  return accounts_.back();
}

// "show" governs only this list. Whether a plan can be bought depends on "sell", which quote
// checks, so a plan can be hidden and still be priced.
QJsonArray PanelState::catalogPlans() const {
  QJsonArray list;
  for (const QJsonObject& plan : plans_) {
    if (plan.value("show").toBool()) list.append(plan);
  }
  return list;
}

QJsonObject PanelState::plan(int id) const {
  for (const QJsonObject& plan : plans_) {
    if (plan.value("id").toInt() == id) return plan;
  }
  return {};
}

QStringList PanelState::planLinks(int id) const { return planLinks_.value(id); }

// Units have fixed lengths and ignore the calendar: three of "Month" are 90 days, or 7776000
// seconds. Letter case does not matter.
qint64 PanelState::unitSeconds(const QString& unitTime) {
  const QString unit = unitTime.toLower();
  if (unit == "year") return 365LL * 24 * 3600;
  if (unit == "day") return 24LL * 3600;
  if (unit == "hour") return 3600;
  if (unit == "minute") return 60;
  return 30LL * 24 * 3600;  // "Month" and anything unknown
}

QList<PanelState::Subscription*> PanelState::subscriptionsOf(qint64 userId) {
  QList<Subscription*> list;
  for (Subscription& sub : subscriptions_) {
    if (sub.userId == userId) list.append(&sub);
  }
  return list;
}

PanelState::Subscription* PanelState::subscriptionById(qint64 id) {
  for (Subscription& sub : subscriptions_) {
    if (sub.id == id) return &sub;
  }
  return nullptr;
}

PanelState::Subscription* PanelState::subscriptionByToken(const QString& token) {
  if (token.isEmpty()) return nullptr;
  for (Subscription& sub : subscriptions_) {
    if (sub.token == token) return &sub;
  }
  return nullptr;
}

// A duration of zero or less stores expireTime 0, the same value apply uses for no end date. The
// links are copied from the plan, and an unknown plan id still adds a subscription, with no
// traffic and no links.
PanelState::Subscription& PanelState::addSubscription(qint64 userId, int planId, qint64 orderId,
                                                      qint64 durationSeconds) {
  const qint64 now = nowSeconds();
  const QJsonObject planObject = plan(planId);
  Subscription sub;
  sub.id = ++lastSubscriptionId_;
  sub.userId = userId;
  sub.orderId = orderId;
  sub.planId = planId;
  sub.startTime = now;
  sub.expireTime = durationSeconds > 0 ? now + durationSeconds : 0;
  sub.resetTime = now + 30LL * 24 * 3600;
  sub.traffic = planObject.value("traffic").toInteger();
  sub.token = randomToken(16);
  sub.status = 1;
  sub.createdAt = now;
  sub.updatedAt = now;
  sub.links = planLinks_.value(planId);
  subscriptions_.push_back(sub);
  return subscriptions_.back();
}

// Each link becomes one node, described from its URL. The tag "DE-Fast-01" gives the name
// "DE-Fast-01", the country "DE" and the single tag "Fast-01". Node ids count from 1 within each
// subscription, so they are not unique across several.
QJsonObject PanelState::subscriptionJson(const Subscription& sub) const {
  QJsonArray nodes;
  int nodeId = 0;
  for (const QString& link : sub.links) {
    const QUrl url(link);
    const QString tag = url.fragment(QUrl::FullyDecoded);
    nodes.append(QJsonObject{{"id", ++nodeId},
                             {"name", tag},
                             {"uuid", ""},
                             {"protocol", url.scheme()},
                             {"port", url.port()},
                             {"address", url.host()},
                             {"tags", QJsonArray{tag.section('-', 1)}},
                             {"country", tag.section('-', 0, 0)},
                             {"city", ""},
                             {"created_at", sub.createdAt}});
  }
  return QJsonObject{{"id", sub.id},
                     {"user_id", sub.userId},
                     {"order_id", sub.orderId},
                     {"subscribe_id", sub.planId},
                     {"subscribe", plan(sub.planId)},
                     {"start_time", sub.startTime},
                     {"expire_time", sub.expireTime},
                     {"finished_at", sub.finishedAt},
                     {"reset_time", sub.resetTime},
                     {"traffic", sub.traffic},
                     {"download", sub.download},
                     {"upload", sub.upload},
                     {"token", sub.token},
                     {"status", sub.status},
                     {"created_at", sub.createdAt},
                     {"updated_at", sub.updatedAt},
                     {"is_try_out", sub.isTryOut},
                     {"nodes", nodes}};
}

// Applies the coupon first and the payment fee second, on what is left. With 1000 cents, a 10
// percent coupon and a fee of 2.5 percent, the coupon takes 100, the fee on 900 is 22 after the
// cut to whole cents, and the amount is 922. On failure quote.error is set and the amount is not
// worked out.
bool PanelState::finishQuote(Quote& quote, qint64 afterDiscount, int paymentId,
                             const QString& coupon) const {
  const QJsonObject method = paymentMethod(paymentId);
  if (method.isEmpty()) {
    quote.error = QStringLiteral("Payment method does not exist");
    return false;
  }
  if (!coupon.isEmpty()) {
    const QJsonObject rule = coupons_.value(coupon).toObject();
    if (rule.isEmpty()) {
      quote.error = QStringLiteral("Coupon does not exist");
      return false;
    }
    quote.coupon = coupon;
    if (rule.contains("percent")) {
      quote.couponDiscount = afterDiscount * rule.value("percent").toInteger() / 100;
    } else {
      // A fixed coupon is capped at the price, so 1500 off 1000 takes 1000 and the base stops at
      // 0.
      quote.couponDiscount = qMin(afterDiscount, rule.value("amount").toInteger());
    }
  }
  const qint64 base = afterDiscount - quote.couponDiscount;
  switch (method.value("fee_mode").toInt()) {
    case 1:
      quote.feeAmount = static_cast<qint64>(base * method.value("fee_percent").toDouble() / 100.0);
      break;
    case 2:
      // A fixed fee does not depend on the base, so it is charged even when a coupon has brought
      // the base to 0.
      quote.feeAmount = static_cast<qint64>(method.value("fee_amount").toDouble());
      break;
    default:
      break;
  }
  quote.amount = base + quote.feeAmount;
  return true;
}

// Refusals are reported through the error field of the result, including those from finishQuote,
// whose return value is dropped. A caller has to look at error before using the amounts.
PanelState::Quote PanelState::quote(const QJsonObject& plan, int quantity, int paymentId,
                                    const QString& coupon) const {
  Quote result;
  if (plan.isEmpty() || !plan.value("sell").toBool()) {
    result.error = QStringLiteral("Subscription plan is not available");
    return result;
  }
  if (quantity < 1 || quantity > 120) {
    result.error = QStringLiteral("Invalid quantity");
    return result;
  }
  result.price = plan.value("unit_price").toInteger() * quantity;
  double percent = 100;
  // A tier's "discount" is the percentage still to be paid, and the lowest one reached wins
  // whatever the order of the list. At 1000 cents a unit, quantity 12 with tiers 6 at 95 and 12 at
  // 85 gives a price of 12000, 10200 after the discount and a discount of 1800.
  for (const QJsonValue& tier : plan.value("discount").toArray()) {
    if (quantity >= tier.toObject().value("quantity").toInt()) {
      percent = qMin(percent, tier.toObject().value("discount").toDouble());
    }
  }
  const qint64 afterDiscount = discountedCents(result.price, percent);
  result.discount = result.price - afterDiscount;
  finishQuote(result, afterDiscount, paymentId, coupon);
  return result;
}

// Prices a reset from the plan's "replacement" amount, without quantity, tiers or coupon, though
// the payment fee still applies. A missing or zero amount means that the plan offers no reset.
PanelState::Quote PanelState::resetQuote(const QJsonObject& plan, int paymentId) const {
  Quote result;
  result.price = plan.value("replacement").toInteger();
  if (result.price <= 0) {
    result.error = QStringLiteral("This plan does not support traffic reset");
    return result;
  }
  finishQuote(result, result.price, paymentId, QString());
  return result;
}

// Works on a copy, so the id, number and times in the caller's order are overwritten only in the
// stored one. Later changes must go through the returned reference.
PanelState::Order& PanelState::addOrder(const Order& order) {
  Order copy = order;
  copy.id = ++lastOrderId_;
  // The id part keeps numbers distinct for orders made in the same second: id 42 ends the number
  // with 000042.
  copy.orderNo = QDateTime::currentDateTimeUtc().toString("yyyyMMddHHmmss") +
                 QString::number(copy.id).rightJustified(6, '0');
  copy.createdAt = nowSeconds();
  copy.updatedAt = copy.createdAt;
  orders_.push_back(copy);
  return orders_.back();
}

PanelState::Order* PanelState::orderByNo(const QString& orderNo) {
  for (Order& order : orders_) {
    if (order.orderNo == orderNo) return &order;
  }
  return nullptr;
}

// Pass the stored order, not a copy, because the status change is what stops a second run: only
// status 1 is accepted and it becomes 5, so repeated calls return false and do not extend the
// subscription again. If the subscription to change no longer exists, the order is still
// completed.
bool PanelState::completeOrder(Order& order) {
  if (order.status != 1) return false;
  const qint64 now = nowSeconds();
  const QJsonObject planObject = plan(order.planId);
  const qint64 duration = unitSeconds(planObject.value("unit_time").toString()) * order.quantity;
  if (order.type == 1) {
    addSubscription(order.userId, order.planId, order.id, duration);
  } else if (Subscription* sub = subscriptionById(order.userSubscribeId)) {
    if (order.type == 2) {
      // Renewing early loses no time: 10 days left plus a 30-day renewal gives 40 days. A
      // subscription that ended in the past counts from now instead.
      sub->expireTime = qMax(now, sub->expireTime) + duration;
      sub->finishedAt = 0;
      sub->status = 1;
      if (planObject.value("renewal_reset").toBool()) {
        sub->download = 0;
        sub->upload = 0;
      }
    } else {
      // Reached for types other than 1 and 2: clears the used traffic and starts a new 30-day
      // period, leaving the expiry as it is.
      sub->download = 0;
      sub->upload = 0;
      sub->resetTime = now + 30LL * 24 * 3600;
    }
    sub->updatedAt = now;
  }
  order.status = 5;
  order.tradeNo = randomToken(8);
  order.updatedAt = now;
  return true;
}

// Amounts come from the stored order, while the plan and payment method are looked up at the time
// of the call. "subscribe_id" is the plan's id, not that of a subscription.
QJsonObject PanelState::orderJson(const Order& order) const {
  return QJsonObject{{"id", order.id},
                     {"user_id", order.userId},
                     {"order_no", order.orderNo},
                     {"type", order.type},
                     {"quantity", order.quantity},
                     {"price", order.price},
                     {"amount", order.amount},
                     {"gift_amount", 0},
                     {"discount", order.discount},
                     {"coupon", order.coupon},
                     {"coupon_discount", order.couponDiscount},
                     {"commission", 0},
                     {"payment", paymentMethod(order.paymentId)},
                     {"method", paymentMethod(order.paymentId).value("platform")},
                     {"fee_amount", order.feeAmount},
                     {"trade_no", order.tradeNo},
                     {"status", order.status},
                     {"subscribe_id", order.planId},
                     {"subscribe", plan(order.planId)},
                     {"created_at", order.createdAt},
                     {"updated_at", order.updatedAt}};
}

// The type is part of the key, so a code sent for one purpose does not count for another. Sending
// again replaces the time and restarts the period.
void PanelState::noteCodeSent(const QString& account, int type) {
  codesSent_.insert(account + '|' + QString::number(type), nowSeconds());
}

// True up to and including 600 seconds after the last sending. Asking does not use up the entry,
// and the code itself is not compared here.
bool PanelState::codeWasSent(const QString& account, int type) const {
  const qint64 sentAt = codesSent_.value(account + '|' + QString::number(type), 0);
  return sentAt > 0 && nowSeconds() - sentAt <= 600;
}
