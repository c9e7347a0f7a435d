/*
 * Answers the development panel's requests: documents and downloads, login and registration,
 * subscriptions, orders, payment pages and log uploads. handle() picks the handler by path, checks
 * the method before running it, and for session routes calls authenticate() in between. The
 * handlers read and change one shared PanelState, so an order created by one request can be
 * checked out, paid on its page and read back by later ones. Account and order failures travel as
 * HTTP 200 with an error code inside the JSON envelope. loadInstaller() has to succeed before a
 * signature is requested.
 */
#include "panelRoutes.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>

#include "jwtToken.h"

namespace {

// These codes go into the "code" field of the envelope and are separate from the HTTP status: a
// wrong password is answered with status 200 and code 20003.
constexpr int kCodeOk = 200;
constexpr int kCodeBadRequest = 400;
constexpr int kCodeNotFound = 404;
// Account errors; 20002 to 20004 tell the client that stored credentials are no longer good.
constexpr int kCodeAccountExists = 20001;
constexpr int kCodeNoSuchUser = 20002;
constexpr int kCodeWrongPassword = 20003;
constexpr int kCodeUserDisabled = 20004;
constexpr int kCodeVerifyCode = 20005;
// Token refusals.
constexpr int kCodeTokenMissing = 40002;
constexpr int kCodeTokenInvalid = 40003;
constexpr int kCodeTokenExpired = 40004;
constexpr int kCodeUserGone = 40005;

// The one area code the telephone routes accept. Put in front of the number it also forms the key
// under which a sent code is noted, so 5551234 becomes "865551234"; sending and checking must
// build it alike.
constexpr char kArea[] = "86";

// toHtmlEscaped() also replaces double quotes, so the result can stand inside an attribute value
// such as the form action or the link on the payment page.
QByteArray htmlEscape(const QString& text) { return text.toHtmlEscaped().toUtf8(); }

// The title is escaped here but the body is inserted as it is, so callers must escape the values
// they put into it.
QByteArray htmlPage(const QString& title, const QByteArray& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
         "</title></head><body><h1>" + htmlEscape(title) + "</h1>" + body + "</body></html>";
}

// The text of a JSON value that may be a string or a number (body fields are sent as the UI
// gave them).
QString textOf(const QJsonValue& value) {
  if (value.isDouble()) return QString::number(value.toInteger());
  return value.toString();
}

}  // namespace

QJsonObject PanelRoutes::envelope(const QJsonValue& data) {
  return QJsonObject{{"code", kCodeOk}, {"msg", "success"}, {"data", data}};
}

// "data" is present but null, so a failure has the same three fields as a success. Callers that
// need more there overwrite it.
QJsonObject PanelRoutes::failure(int code, const QString& msg) {
  return QJsonObject{{"code", code}, {"msg", msg}, {"data", QJsonValue::Null}};
}

void PanelRoutes::log(const QString& line) const {
  if (log_) log_(line);
}

bool PanelRoutes::loadInstaller(const QString& installerPath, const QString& seedPath,
                                QString* error) {
  QFile installerFile(installerPath);
  QFile seedFile(seedPath);
  if (!installerFile.open(QIODevice::ReadOnly)) {
    if (error) *error = QStringLiteral("cannot read installer %1").arg(installerPath);
    return false;
  }
  if (!seedFile.open(QIODevice::ReadOnly)) {
    if (error) *error = QStringLiteral("cannot read signing seed %1").arg(seedPath);
    return false;
  }
  // trimmed() drops the line break at the end of the file. fromBase64() skips characters it does
  // not know instead of failing, so the length check below is what catches a file that holds no
  // seed.
  const QByteArray seed = QByteArray::fromBase64(seedFile.readAll().trimmed());
  // sodium_init() returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES) {
    if (error)
      *error = QStringLiteral("signing seed %1 is not a base64 Ed25519 seed").arg(seedPath);
    return false;
  }
  // The members are assigned only after every check has passed, so a failed load leaves an earlier
  // installer and seed in place.
  installer_ = installerFile.readAll();
  installerSha256_ = QCryptographicHash::hash(installer_, QCryptographicHash::Sha256);
  signingSeed_ = seed;
  return true;
}

QByteArray PanelRoutes::installerSignature(const QString& version) const {
  // The version is part of the signed text, so a signature made for one release does not verify
  // for another, even with the same file. A verifier has to rebuild these exact bytes, with the
  // hash in lowercase hex and the final line break.
  const QByteArray message = "tavlo-installer-signature-v1\nversion=" + version.toUtf8() +
                             "\nsha256=" + installerSha256_.toHex() + '\n';
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  // Reads crypto_sign_SEEDBYTES bytes without being told a length, so signingSeed_ must already be
  // filled; loadInstaller() stores only a seed of that size. The same seed gives the same key pair
  // each time.
  crypto_sign_seed_keypair(publicKey, secretKey,
                           reinterpret_cast<const unsigned char*>(signingSeed_.constData()));
  // Left uninitialized because signing fills all of it. The length output below is not needed, as
  // a detached Ed25519 signature has a fixed size.
  QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<unsigned long long>(message.size()), secretKey);
  // Unlike a plain memset, this call is not optimized away when the buffer is not read again.
  sodium_memzero(secretKey, sizeof secretKey);
  return signature.toBase64();
}

// The random SessionId lets expireToken() end one session, while Generation lets all earlier
// tokens of an account be refused by raising the account's number. Issued at second 1000 with a
// lifetime of 60, a token carries exp 1060 and is refused from second 1060 on.
QByteArray PanelRoutes::issueToken(qint64 userId, qint64 ttlSeconds) const {
  const qint64 now = PanelState::nowSeconds();
  const PanelState::Account* account = state_.accountById(userId);
  const QJsonObject payload{{"UserId", userId},
                            {"SessionId", state_.randomToken(12)},
                            {"Generation", account ? account->tokenGeneration : 0},
                            {"iat", now},
                            {"exp", now + ttlSeconds}};
  return JwtToken::sign(payload, state_.jwtSecret());
}

// Nothing in the token changes; its SessionId is remembered, and authenticate() then answers that
// it has expired. The return value is false only when the token does not verify, so a token past
// its time still gives true.
bool PanelRoutes::expireToken(const QByteArray& token) {
  const auto payload = JwtToken::verify(token, state_.jwtSecret());
  if (!payload) return false;
  state_.expiredSessions().insert(payload->value("SessionId").toString());
  return true;
}

// An empty path sets the form for paths without an entry of their own. Changing it later does not
// touch paths that were set by name.
void PanelRoutes::setTokenRefusalForm(const QString& path, RefusalForm form) {
  if (path.isEmpty()) {
    defaultRefusalForm_ = form;
  } else {
    refusalForms_.insert(path, form);
  }
}

void PanelRoutes::resetTokenRefusalForms() {
  defaultRefusalForm_ = RefusalForm::BackendCode;
  refusalForms_.clear();
}

// The form set for the path wins over the default. With HttpStatus a missing, invalid or expired
// token gives 401 and a user who is gone gives 403; otherwise the status is 200 and only the code
// in the body tells the client.
HttpReply PanelRoutes::refusal(const QString& path, int code, const QString& msg) const {
  const int status = refusalForms_.value(path, defaultRefusalForm_) == RefusalForm::HttpStatus
                         ? (code == kCodeUserGone ? 403 : 401)
                         : 200;
  return HttpReply::json(failure(code, msg), status);
}

// The token must come exactly as it was issued: a scheme word in front of it ("Bearer ") makes it
// a token this server never issued, as on the real panel.
PanelRoutes::Session PanelRoutes::authenticate(const HttpRequest& request) {
  // Each way out sets either the rejection or the account, so a caller must look at the rejection
  // before it uses the account.
  Session session;
  const QByteArray token = request.header("Authorization");
  if (token.isEmpty()) {
    session.rejection = refusal(request.path, kCodeTokenMissing, "Unauthorized");
    return session;
  }
  const auto payload = JwtToken::verify(token, state_.jwtSecret());
  if (!payload) {
    session.rejection = refusal(request.path, kCodeTokenInvalid, "Invalid token");
    return session;
  }
  const qint64 now = PanelState::nowSeconds();
  // The account is looked up on each request, so disabling it also stops tokens issued earlier.
  // This comes before the expiry check, so an expired token of a disabled user is answered with
  // 40005 and not 40004.
  PanelState::Account* account = state_.accountById(payload->value("UserId").toInteger());
  if (account == nullptr || !account->enabled) {
    session.rejection = refusal(request.path, kCodeUserGone, "Invalid access");
    return session;
  }
  // Three things count as expired: the time has run out, the session was ended by expireToken(),
  // or the account's generation has moved on. A token of generation 2 is refused once the account
  // is at 3.
  if (payload->value("exp").toInteger() <= now ||
      state_.expiredSessions().contains(payload->value("SessionId").toString()) ||
      payload->value("Generation").toInt() < account->tokenGeneration) {
    session.rejection = refusal(request.path, kCodeTokenExpired, "Token expired");
    return session;
  }
  session.account = account;
  return session;
}

// Returns nothing for a path that is not served, which leaves the answer to the caller. A known
// path with the wrong method gets a 405 instead.
std::optional<HttpReply> PanelRoutes::handle(const HttpRequest& request) {
  const QString& path = request.path;
  const QByteArray& method = request.method;
  // Returns nothing when the method fits, so a value here is the refusal to send.
  auto expect = [&](const char* wanted) -> std::optional<HttpReply> {
    if (method == wanted) return std::nullopt;
    HttpReply reply = HttpReply::json(failure(405, "Method Not Allowed"), 405);
    // HTTP requires a 405 reply to name the methods that the resource does accept.
    reply.setHeader("Allow", wanted);
    return reply;
  };
  // Runs the handler only for the right method, so a wrong one changes nothing.
  auto route = [&](const char* wanted, auto&& handler) -> HttpReply {
    if (auto refusal = expect(wanted)) return *refusal;
    return handler();
  };

  // Documents and downloads.
  if (path == "/tavlo.json") return route("GET", [&] { return remoteConfig(); });
  if (path == "/version.json") return route("GET", [&] { return versionDocument(); });
  if (path == "/subscription-plans.json") {
    return route("GET", [&] { return HttpReply::json(state_.presentationDocument()); });
  }
  if (path == "/download/" + installerName()) {
    return route("GET", [&] { return HttpReply::text(installer_, "application/octet-stream"); });
  }
  if (path == "/download/" + installerName() + ".sig") {
    // Signed for the release the version document offers now.
    return route("GET", [&] {
      const QString version = state_.versionDocument().value("latest_version").toString();
      return HttpReply::text(installerSignature(version), "text/plain");
    });
  }
  if (path == "/logs/upload") return route("PUT", [&] { return logUpload(request); });
  if (path == "/" || path == "/payment/return" || path.startsWith("/chat/embed")) {
    const QString title = path == "/payment/return" ? QStringLiteral("Payment finished")
                          : path == "/"             ? QStringLiteral("Tavlo development site")
                                        : QStringLiteral("Tavlo development support chat");
    return route("GET", [&] {
      return HttpReply::text(htmlPage(title, "<p>Served by the development panel.</p>"),
                             "text/html; charset=utf-8");
    });
  }
  if (path == "/en/docs/terms-of-service" || path == "/en/docs/privacy-policy") {
    const QString title = path.endsWith("terms-of-service") ? QStringLiteral("Terms of Service")
                                                            : QStringLiteral("Privacy Policy");
    return route("GET", [&] {
      return HttpReply::text(
          htmlPage(title, "<p>Placeholder document served by the development panel.</p>"),
          "text/html; charset=utf-8");
    });
  }
  // Does not go through route() because the page takes GET and its confirmation takes POST;
  // paymentPage() checks the method itself.
  if (path.startsWith("/pay/")) return paymentPage(request);

  // Panel API without a session.
  if (path == "/v1/auth/login") return route("POST", [&] { return loginEmail(request); });
  if (path == "/v1/auth/login/telephone")
    return route("POST", [&] { return loginTelephone(request); });
  if (path == "/v1/auth/register")
    return route("POST", [&] { return registerAccount(request, false); });
  if (path == "/v1/auth/register/telephone") {
    return route("POST", [&] { return registerAccount(request, true); });
  }
  if (path == "/v1/auth/reset") return route("POST", [&] { return resetPassword(request, false); });
  if (path == "/v1/auth/reset/telephone")
    return route("POST", [&] { return resetPassword(request, true); });
  if (path == "/v1/common/send_code")
    return route("POST", [&] { return sendCode(request, false); });
  if (path == "/v1/common/send_sms_code")
    return route("POST", [&] { return sendCode(request, true); });
  if (path == "/v1/common/check_verification_code")
    return route("POST", [&] { return checkCode(request); });
  if (path == "/v1/common/site/config") {
    return route("GET", [&] { return HttpReply::json(envelope(state_.siteConfig())); });
  }
  // Needs no session: the token in the query picks the subscription.
  if (path == "/api/subscribe") return route("GET", [&] { return subscriptionContent(request); });

  // Panel API with a session.
  static const QHash<QString, const char*> kSessionRoutes{
      {"/v1/public/user/info", "GET"},
      {"/v1/public/user/subscribe", "GET"},
      {"/v1/public/subscribe/list", "GET"},
      {"/v1/public/subscribe/claim_free", "POST"},
      {"/v1/public/portal/payment-method", "GET"},
      {"/v1/public/portal/order/checkout", "POST"},
      {"/v1/public/order/pre", "POST"},
      {"/v1/public/order/purchase", "POST"},
      {"/v1/public/order/renewal", "POST"},
      {"/v1/public/order/reset", "POST"},
      {"/v1/public/order/detail", "GET"},
      {"/v1/public/announcement/list", "GET"},
  };
  const auto sessionRoute = kSessionRoutes.constFind(path);
  // Unknown paths leave before authentication, so they are not answered with a token refusal.
  if (sessionRoute == kSessionRoutes.constEnd()) return std::nullopt;
  // The method is checked before the token, so a wrong method gets 405 even when no token was
  // sent.
  if (auto wrongMethod = expect(sessionRoute.value())) return wrongMethod;
  Session session = authenticate(request);
  if (session.rejection) return session.rejection;
  // Without a rejection authenticate() has set the account, so the pointer is not null here.
  PanelState::Account& account = *session.account;

  if (path == "/v1/public/user/info") return userInfo(account);
  if (path == "/v1/public/user/subscribe") return userSubscriptions(account);
  if (path == "/v1/public/subscribe/list") {
    const QJsonArray plans = state_.catalogPlans();
    return HttpReply::json(envelope(QJsonObject{{"list", plans}, {"total", plans.size()}}));
  }
  if (path == "/v1/public/subscribe/claim_free") return claimFree(account);
  if (path == "/v1/public/portal/payment-method") {
    return HttpReply::json(envelope(QJsonObject{{"list", state_.paymentMethods()}}));
  }
  if (path == "/v1/public/portal/order/checkout") return checkout(request, account);
  if (path == "/v1/public/order/pre") return orderQuote(request, account);
  // The last argument is the order type: 1 for a purchase, 2 for a renewal and 3 for a traffic
  // reset. orderCreate() reads different body fields for each.
  if (path == "/v1/public/order/purchase") return orderCreate(request, account, 1);
  if (path == "/v1/public/order/renewal") return orderCreate(request, account, 2);
  if (path == "/v1/public/order/reset") return orderCreate(request, account, 3);
  if (path == "/v1/public/order/detail") return orderDetail(request, account);
  // The one path left from kSessionRoutes. A path added to that table needs its own line above
  // this one, or it is answered with the announcements.
  return announcementList(request);
}

// The API, log and subscription-plan hosts are named, as in production, so the program finds them
// through its own resolver. The payment return page is opened by the user's browser, which does
// not know the development zone, so it keeps the address.
HttpReply PanelRoutes::remoteConfig() const {
  // Falls back to the numeric address when no named one has been set, so the document still holds
  // usable hosts.
  const QString named = namedBaseUrl_.isEmpty() ? baseUrl_ : namedBaseUrl_;
  return HttpReply::json(QJsonObject{
      {"api_domains", QJsonArray{QUrl(named).authority()}},
      {"version_url", QJsonArray{baseUrl_ + "/version.json"}},
      {"log_upload_url", QJsonArray{named + "/logs/upload"}},
      {"payment_return_url", QJsonArray{baseUrl_ + "/payment/return"}},
      {"subscription_plan_url", QJsonArray{named + "/subscription-plans.json"}},
  });
}

HttpReply PanelRoutes::versionDocument() const {
  // Only the two version numbers come from the state. The URLs are built from baseUrl_, so they
  // lead back to this server on whatever port it has.
  const QJsonObject version = state_.versionDocument();
  return HttpReply::json(QJsonObject{
      {"min_version", version.value("min_version")},
      {"latest_version", version.value("latest_version")},
      {"download_urls", QJsonObject{{"linux", baseUrl_ + "/download/" + installerName()}}},
      {"update_url", baseUrl_ + "/"},
  });
}

// The last step of each login and registration. Each call issues a new token and leaves the
// account's generation alone, so signing in again does not end earlier sessions.
HttpReply PanelRoutes::signedIn(const PanelState::Account& account, const QString& how) {
  log(QStringLiteral("signed in user %1 by %2").arg(account.id).arg(how));
  return HttpReply::json(envelope(QJsonObject{
      {"token", QString::fromLatin1(issueToken(account.id, state_.tokenTtlSeconds()))}}));
}

HttpReply PanelRoutes::loginEmail(const HttpRequest& request) {
  const QJsonObject body = request.jsonBody();
  PanelState::Account* account = state_.accountByEmail(body.value("email").toString());
  if (account == nullptr) return HttpReply::json(failure(kCodeNoSuchUser, "User does not exist"));
  // Checked before the password, so a disabled user is told so even when the password is wrong.
  if (!account->enabled) return HttpReply::json(failure(kCodeUserDisabled, "User is disabled"));
  if (account->password != body.value("password").toString()) {
    return HttpReply::json(failure(kCodeWrongPassword, "Incorrect password"));
  }
  return signedIn(*account, "email");
}

HttpReply PanelRoutes::loginTelephone(const HttpRequest& request) {
  const QJsonObject body = request.jsonBody();
  // Read from the site configuration on each request. A missing key anywhere on the way gives
  // false, so telephone login is off unless it is switched on.
  if (!state_.siteConfig()
           .value("auth")
           .toObject()
           .value("mobile")
           .toObject()
           .value("enable")
           .toBool()) {
    return HttpReply::json(failure(kCodeBadRequest, "Telephone login is not enabled"));
  }
  if (body.value("telephone_area_code").toString() != kArea) {
    return HttpReply::json(failure(kCodeBadRequest, "Unsupported telephone area code"));
  }
  const QString telephone = body.value("telephone").toString();
  PanelState::Account* account = state_.accountByTelephone(telephone);
  if (account == nullptr) return HttpReply::json(failure(kCodeNoSuchUser, "User does not exist"));
  if (!account->enabled) return HttpReply::json(failure(kCodeUserDisabled, "User is disabled"));
  const QString code = body.value("telephone_code").toString();
  // Tests for the field and not for its content, so an empty password counts as given and is
  // compared below. When both a code and a password are sent, both have to be right.
  const bool hasPassword = body.contains("password");
  if (code.isEmpty() && !hasPassword) {
    return HttpReply::json(failure(kCodeBadRequest, "Password or verification code required"));
  }
  // The right code is not enough: one must also have been sent to this number as type 2, the type
  // for accounts that exist.
  if (!code.isEmpty() && (code != state_.smsCode() || !state_.codeWasSent(kArea + telephone, 2))) {
    return HttpReply::json(failure(kCodeVerifyCode, "Verification code error"));
  }
  if (hasPassword && account->password != body.value("password").toString()) {
    return HttpReply::json(failure(kCodeWrongPassword, "Incorrect password"));
  }
  return signedIn(*account, code.isEmpty() ? "telephone and password" : "telephone and code");
}

// One body for both kinds of registration. The checks run from the identifier through code and
// password to the invite, and the account is added only after the last one, so a refused request
// creates nothing.
HttpReply PanelRoutes::registerAccount(const HttpRequest& request, bool telephone) {
  const QJsonObject body = request.jsonBody();
  const QString email = body.value("email").toString();
  const QString number = body.value("telephone").toString();
  const QString password = body.value("password").toString();
  if (telephone) {
    if (!state_.siteConfig()
             .value("auth")
             .toObject()
             .value("mobile")
             .toObject()
             .value("enable")
             .toBool()) {
      return HttpReply::json(failure(kCodeBadRequest, "Telephone registration is not enabled"));
    }
    if (body.value("telephone_area_code").toString() != kArea || number.isEmpty()) {
      return HttpReply::json(failure(kCodeBadRequest, "Invalid telephone number"));
    }
    // sendCode() makes the same check, but the number may have been registered between the sending
    // of the code and this request.
    if (state_.accountByTelephone(number)) {
      return HttpReply::json(failure(kCodeAccountExists, "Telephone number already registered"));
    }
  } else {
    if (!email.contains('@'))
      return HttpReply::json(failure(kCodeBadRequest, "Invalid email address"));
    if (state_.accountByEmail(email)) {
      return HttpReply::json(failure(kCodeAccountExists, "Email already registered"));
    }
  }
  // Must match the key that sendCode() noted: area code and number for a telephone, the bare
  // address for e-mail.
  const QString account = telephone ? kArea + number : email;
  const QString expected = telephone ? state_.smsCode() : state_.emailCode();
  // Type 1 marks a code sent for a new account, so one sent for a password reset does not pass
  // here.
  if (body.value("code").toString() != expected || !state_.codeWasSent(account, 1)) {
    return HttpReply::json(failure(kCodeVerifyCode, "Verification code error"));
  }
  if (password.size() < 6) {
    return HttpReply::json(failure(kCodeBadRequest, "Password must be at least 6 characters"));
  }
  // Stays 0 when no invite is sent. A field that is present is always looked up, and a code that
  // matches no account refuses the registration instead of being dropped.
  qint64 refererId = 0;
  if (body.contains("invite")) {
    const PanelState::Account* referer = state_.accountByReferCode(body.value("invite").toString());
    if (referer == nullptr) return HttpReply::json(failure(kCodeBadRequest, "Invalid invite code"));
    refererId = referer->id;
  }
  // The identifier that was not used is stored empty, and userInfo() leaves empty ones out of the
  // login methods.
  PanelState::Account& created = state_.addAccount(
      telephone ? QString() : email, telephone ? number : QString(), password, refererId);
  return signedIn(created, telephone ? "telephone registration" : "email registration");
}

HttpReply PanelRoutes::resetPassword(const HttpRequest& request, bool telephone) {
  const QJsonObject body = request.jsonBody();
  const QString number = body.value("telephone").toString();
  const QString email = body.value("email").toString();
  if (telephone && body.value("telephone_area_code").toString() != kArea) {
    return HttpReply::json(failure(kCodeBadRequest, "Unsupported telephone area code"));
  }
  PanelState::Account* account =
      telephone ? state_.accountByTelephone(number) : state_.accountByEmail(email);
  if (account == nullptr) return HttpReply::json(failure(kCodeNoSuchUser, "User does not exist"));
  const QString expected = telephone ? state_.smsCode() : state_.emailCode();
  // Type 2 is the kind sendCode() grants only to an existing account, so a registration code
  // cannot reset a password.
  if (body.value("code").toString() != expected ||
      !state_.codeWasSent(telephone ? kArea + number : email, 2)) {
    return HttpReply::json(failure(kCodeVerifyCode, "Verification code error"));
  }
  const QString password = body.value("password").toString();
  if (password.size() < 6) {
    return HttpReply::json(failure(kCodeBadRequest, "Password must be at least 6 characters"));
  }
  account->password = password;
  log(QStringLiteral("password reset for user %1").arg(account->id));
  return HttpReply::json(envelope(QJsonValue::Null));
}

HttpReply PanelRoutes::sendCode(const HttpRequest& request, bool sms) {
  const QJsonObject body = request.jsonBody();
  const int type = body.value("type").toInt();
  // A missing or non-numeric type reads as 0 and is refused here. Type 1 is for registering and
  // type 2 for an account that exists.
  if (type != 1 && type != 2) return HttpReply::json(failure(kCodeBadRequest, "Invalid code type"));
  QString account;
  bool exists = false;
  if (sms) {
    if (body.value("telephone_area_code").toString() != kArea ||
        body.value("telephone").toString().isEmpty()) {
      return HttpReply::json(failure(kCodeBadRequest, "Invalid telephone number"));
    }
    account = kArea + body.value("telephone").toString();
    exists = state_.accountByTelephone(body.value("telephone").toString()) != nullptr;
  } else {
    account = body.value("email").toString();
    if (!account.contains('@'))
      return HttpReply::json(failure(kCodeBadRequest, "Invalid email address"));
    exists = state_.accountByEmail(account) != nullptr;
  }
  // The two types need opposite answers: a registration code is refused for a known account, a
  // type 2 code for an unknown one.
  if (type == 1 && exists) {
    return HttpReply::json(failure(kCodeAccountExists, sms ? "Telephone number already registered"
                                                           : "Email already registered"));
  }
  if (type == 2 && !exists) return HttpReply::json(failure(kCodeNoSuchUser, "User does not exist"));
  // This note is what codeWasSent() looks for later; without it even the right code is refused.
  // Nothing is delivered from here, so the log line below is where a developer reads the code.
  state_.noteCodeSent(account, type);
  log(QStringLiteral("%1 code for %2 (type %3): %4")
          .arg(sms ? "SMS" : "e-mail", account)
          .arg(type)
          .arg(sms ? state_.smsCode() : state_.emailCode()));
  return HttpReply::json(envelope(QJsonObject{{"status", true}}));
}

HttpReply PanelRoutes::checkCode(const HttpRequest& request) {
  const QJsonObject body = request.jsonBody();
  const QString method = body.value("method").toString();
  // Any method other than "mobile" selects the e-mail code here, but the test below passes only
  // the two known names.
  const QString expected = method == "mobile" ? state_.smsCode() : state_.emailCode();
  const bool passed =
      (method == "mobile" || method == "email") && body.value("code").toString() == expected &&
      state_.codeWasSent(body.value("account").toString(), body.value("type").toInt());
  if (!passed) {
    // failure() leaves "data" null; it is replaced so that the client finds a status of false in
    // the place where a success has true.
    QJsonObject reply = failure(kCodeVerifyCode, "Verification code error");
    reply.insert("data", QJsonObject{{"status", false}});
    return HttpReply::json(reply);
  }
  return HttpReply::json(envelope(QJsonObject{{"status", true}}));
}

HttpReply PanelRoutes::userInfo(const PanelState::Account& account) const {
  // Holds one entry for each identifier the account has, so an account registered by telephone
  // alone lists only "mobile".
  QJsonArray methods;
  if (!account.email.isEmpty()) {
    methods.append(QJsonObject{
        {"auth_type", "email"}, {"auth_identifier", account.email}, {"verified", true}});
  }
  if (!account.telephone.isEmpty()) {
    methods.append(QJsonObject{{"auth_type", "mobile"},
                               {"auth_identifier", kArea + account.telephone},
                               {"verified", true}});
  }
  return HttpReply::json(envelope(QJsonObject{
      {"id", account.id},
      {"avatar", ""},
      {"balance", account.balance},
      {"commission", 0},
      {"referral_percentage", 10},
      {"only_first_purchase", true},
      {"gift_amount", account.giftAmount},
      {"telegram", 0},
      {"refer_code", account.referCode},
      {"referer_id", account.refererId},
      {"enable", account.enabled},
      {"is_admin", false},
      {"enable_balance_notify", false},
      {"enable_login_notify", false},
      {"enable_subscribe_notify", false},
      {"enable_trade_notify", false},
      {"auth_methods", methods},
      {"user_devices", QJsonArray{}},
      {"rules", QJsonArray{}},
      {"created_at", account.createdAt},
      {"updated_at", account.createdAt},
      {"deleted_at", QJsonValue::Null},
  }));
}

HttpReply PanelRoutes::userSubscriptions(const PanelState::Account& account) {
  QJsonArray list;
  for (const PanelState::Subscription* sub : state_.subscriptionsOf(account.id)) {
    list.append(state_.subscriptionJson(*sub));
  }
  return HttpReply::json(envelope(QJsonObject{{"list", list}, {"total", list.size()}}));
}

HttpReply PanelRoutes::subscriptionContent(const HttpRequest& request) {
  const PanelState::Subscription* sub =
      state_.subscriptionByToken(request.query.queryItemValue("token", QUrl::FullyDecoded));
  // Answered as plain text with a real 404, not as an envelope, since this route delivers a
  // document and not an API result.
  if (sub == nullptr) return HttpReply::text("subscription not found\n", "text/plain", 404);
  // The normal body is the links, one per line, encoded as base64 as a whole.
  HttpReply reply = HttpReply::text(subscriptionBytes_ > 0 ? filledContent(sub->links)
                                                          : sub->links.join('\n').toUtf8().toBase64(),
                                    "text/plain; charset=utf-8");
  // Carries the traffic counters and the expiry beside the links, so a client can show usage
  // without a session.
  reply.setHeader("Subscription-Userinfo",
                  QStringLiteral("upload=%1; download=%2; total=%3; expire=%4")
                      .arg(sub->upload)
                      .arg(sub->download)
                      .arg(sub->traffic)
                      .arg(sub->expireTime)
                      .toLatin1());
  return reply;
}

// Numbered copies of the links ("#HK-VIP-01" becomes "#HK-VIP-01-7" in the seventh round), as
// many rounds as fill the body to about subscriptionBytes_ after base64.
QByteArray PanelRoutes::filledContent(const QStringList& links) const {
  // Base64 turns 3 bytes into 4, so the target is scaled down first: 1000 bytes asked for give 750
  // plain bytes, which encode to 1000.
  const qint64 plainBytes = subscriptionBytes_ / 4 * 3;
  QByteArray plain;
  plain.reserve(plainBytes + 1024);
  // Without the test for an empty list the loop would never end, because no round would add
  // anything.
  for (int round = 1; !links.isEmpty() && plain.size() < plainBytes; ++round) {
    for (const QString& link : links) {
      plain += link.toUtf8() + '-' + QByteArray::number(round) + '\n';
      // Tested after a whole line is added, so no link is cut in half and the content runs over by
      // less than one line. The extra 1024 bytes reserved above leave room for that.
      if (plain.size() >= plainBytes) break;
    }
  }
  return plain.toBase64();
}

HttpReply PanelRoutes::claimFree(PanelState::Account& account) {
  const qint64 now = PanelState::nowSeconds();
  // A user with a paid plan in force cannot take the free one.
  for (const PanelState::Subscription* sub : state_.subscriptionsOf(account.id)) {
    // An expiry of 0 means that the subscription does not run out.
    const bool active = sub->expireTime == 0 || sub->expireTime > now;
    // A trial does not count as paid, and neither does the free plan itself, so holders of either
    // can still claim.
    if (active && sub->planId != state_.freePlanId() && !sub->isTryOut) {
      return HttpReply::json(envelope(QJsonObject{{"success", false}, {"remaining_time", 0}}));
    }
  }
  const qint64 waited = now - account.freeClaimedAt;
  // A claim time of 0 means never claimed, so the first claim does not wait. With a cooldown of
  // 3600 seconds and a claim 600 seconds ago, 3000 remain.
  if (account.freeClaimedAt > 0 && waited < state_.freeClaimCooldownSeconds()) {
    const qint64 remaining = state_.freeClaimCooldownSeconds() - waited;
    QJsonObject reply =
        failure(kCodeBadRequest, QStringLiteral("Please wait %1 seconds").arg(remaining));
    reply.insert("data", QJsonObject{{"success", false}});
    return HttpReply::json(reply);
  }
  PanelState::Subscription* freeSub = nullptr;
  // An existing free subscription is reused, even when it has run out, so repeated claims do not
  // pile up entries.
  for (PanelState::Subscription* sub : state_.subscriptionsOf(account.id)) {
    if (sub->planId == state_.freePlanId()) freeSub = sub;
  }
  if (freeSub == nullptr) {
    freeSub = &state_.addSubscription(account.id, state_.freePlanId(), 0,
                                      state_.freeClaimDurationSeconds());
  } else {
    // The new period counts from now and is not added to time that is left. The counters and the
    // finish mark are cleared too, so the renewed plan starts with no traffic used.
    freeSub->expireTime = now + state_.freeClaimDurationSeconds();
    freeSub->finishedAt = 0;
    freeSub->download = 0;
    freeSub->upload = 0;
    freeSub->status = 1;
    freeSub->updatedAt = now;
  }
  // Set only once the claim has gone through, so a refused attempt does not restart the cooldown.
  account.freeClaimedAt = now;
  log(QStringLiteral("free plan claimed by user %1").arg(account.id));
  return HttpReply::json(envelope(
      QJsonObject{{"success", true}, {"remaining_time", state_.freeClaimCooldownSeconds()}}));
}

HttpReply PanelRoutes::orderQuote(const HttpRequest& request, const PanelState::Account&) {
  const QJsonObject body = request.jsonBody();
  // Only calculates: no order is stored. orderCreate() runs the same calculation again for a
  // purchase, so the client's copy of the price is not used.
  const PanelState::Quote quote =
      state_.quote(state_.plan(body.value("subscribe_id").toInt()), body.value("quantity").toInt(),
                   body.value("payment").toInt(), body.value("coupon").toString());
  if (!quote.error.isEmpty()) return HttpReply::json(failure(kCodeBadRequest, quote.error));
  return HttpReply::json(envelope(QJsonObject{{"price", quote.price},
                                              {"amount", quote.amount},
                                              {"discount", quote.discount},
                                              {"gift_amount", 0},
                                              {"coupon", quote.coupon},
                                              {"coupon_discount", quote.couponDiscount},
                                              {"fee_amount", quote.feeAmount}}));
}

// Prices the order on the server and stores it as a new order. Payment is a separate step, made
// through checkout() with the order number returned here.
HttpReply PanelRoutes::orderCreate(const HttpRequest& request, const PanelState::Account& account,
                                   int type) {
  const QJsonObject body = request.jsonBody();
  PanelState::Order order;
  order.userId = account.id;
  order.type = type;
  order.paymentId = body.value("payment").toInt();
  PanelState::Quote quote;
  if (type == 1) {
    order.planId = body.value("subscribe_id").toInt();
    order.quantity = body.value("quantity").toInt();
    quote = state_.quote(state_.plan(order.planId), order.quantity, order.paymentId,
                         body.value("coupon").toString());
  } else {
    const PanelState::Subscription* sub =
        state_.subscriptionById(body.value("user_subscribe_id").toInteger());
    // Another user's subscription gets the same answer as one that does not exist, so the reply
    // does not reveal which numbers are in use.
    if (sub == nullptr || sub->userId != account.id) {
      return HttpReply::json(failure(kCodeNotFound, "Subscription does not exist"));
    }
    // For a renewal or a reset the plan comes from the subscription, and a plan named in the body
    // is ignored.
    order.planId = sub->planId;
    order.userSubscribeId = sub->id;
    QJsonObject plan = state_.plan(sub->planId);
    if (type == 2) {
      order.quantity = body.value("quantity").toInt();
      // Changes only this local copy, so the plan stays off sale in the catalog.
      plan.insert("sell", true);  // a plan taken off sale can still be renewed by its holders
      quote = state_.quote(plan, order.quantity, order.paymentId, body.value("coupon").toString());
    } else {
      // A reset has neither quantity nor coupon, so only the plan and the payment method decide
      // its price.
      quote = state_.resetQuote(plan, order.paymentId);
    }
  }
  if (!quote.error.isEmpty()) return HttpReply::json(failure(kCodeBadRequest, quote.error));
  // The amounts are copied into the order, so checkout() charges what was quoted now even if the
  // plan's price changes later.
  order.price = quote.price;
  order.amount = quote.amount;
  order.discount = quote.discount;
  order.couponDiscount = quote.couponDiscount;
  order.feeAmount = quote.feeAmount;
  order.coupon = quote.coupon;
  // The order number is read from the stored order that addOrder() returns; the local one is never
  // given a number here.
  const PanelState::Order& created = state_.addOrder(order);
  log(QStringLiteral("order %1 created (type %2, amount %3)")
          .arg(created.orderNo)
          .arg(type)
          .arg(created.amount));
  return HttpReply::json(envelope(QJsonObject{{"order_no", created.orderNo}}));
}

HttpReply PanelRoutes::checkout(const HttpRequest& request, PanelState::Account& account) {
  const QJsonObject body = request.jsonBody();
  PanelState::Order* order = state_.orderByNo(body.value("orderNo").toString());
  if (order == nullptr || order->userId != account.id) {
    return HttpReply::json(failure(kCodeNotFound, "Order does not exist"));
  }
  // Status 1 means waiting for payment. Refusing any other status keeps an order from being
  // charged twice.
  if (order->status != 1)
    return HttpReply::json(failure(kCodeBadRequest, "Order is not pending payment"));
  const QJsonObject method = state_.paymentMethod(order->paymentId);
  // A balance payment is finished within this request. Any other platform gets the address of the
  // payment page and stays pending until it is confirmed there.
  if (method.value("platform").toString().compare("balance", Qt::CaseInsensitive) == 0) {
    // Checked before the deduction, so a balance that is too small stays as it was and the order
    // can still be paid later.
    if (account.balance < order->amount)
      return HttpReply::json(failure(kCodeBadRequest, "Insufficient balance"));
    account.balance -= order->amount;
    state_.completeOrder(*order);
    log(QStringLiteral("order %1 paid from balance").arg(order->orderNo));
    return HttpReply::json(envelope(QJsonObject{{"type", "balance"}}));
  }
  // Kept with the order because the payment page is opened without a session and needs it later
  // for its link back.
  order->returnUrl = body.value("returnUrl").toString();
  return HttpReply::json(envelope(
      QJsonObject{{"type", "url"}, {"checkout_url", baseUrl_ + "/pay/" + order->orderNo}}));
}

HttpReply PanelRoutes::orderDetail(const HttpRequest& request, const PanelState::Account& account) {
  const PanelState::Order* order =
      state_.orderByNo(request.query.queryItemValue("order_no", QUrl::FullyDecoded));
  // An order of another user is reported as missing, as in checkout().
  if (order == nullptr || order->userId != account.id) {
    return HttpReply::json(failure(kCodeNotFound, "Order does not exist"));
  }
  return HttpReply::json(envelope(state_.orderJson(*order)));
}

HttpReply PanelRoutes::announcementList(const HttpRequest& request) const {
  const bool popupOnly = request.query.queryItemValue("popup") == "true";
  // A missing or unreadable page reads as 0 and becomes page 1. The size is kept between 1 and
  // 100, so 500 gives 100 and a missing size gives 1.
  const int page = qMax(1, request.query.queryItemValue("page").toInt());
  const int size = qBound(1, request.query.queryItemValue("size").toInt(), 100);
  QJsonArray matching;
  for (const QJsonValue& value : state_.announcements()) {
    if (!popupOnly || value.toObject().value("popup").toBool()) matching.append(value);
  }
  QJsonArray pageItems;
  // Page 3 with size 10 starts at index 20. The cast widens the product before it can overflow an
  // int, and a page past the end gives an empty list.
  for (qsizetype i = qsizetype(page - 1) * size; i < matching.size() && pageItems.size() < size;
       ++i) {
    pageItems.append(matching.at(i));
  }
  // The total counts all matches and not just this page, so the client can tell whether more pages
  // follow.
  return HttpReply::json(
      envelope(QJsonObject{{"announcements", pageItems}, {"total", matching.size()}}));
}

HttpReply PanelRoutes::logUpload(const HttpRequest& request) {
  // One of the two headers has to be present. Unlike the account routes, this one reports its
  // errors with a real HTTP 400.
  const bool byPhone = !request.header("X-Auth-Phone").isEmpty();
  if (!byPhone && request.header("X-Auth-Email").isEmpty()) {
    return HttpReply::json(failure(kCodeBadRequest, "Missing X-Auth-Email or X-Auth-Phone"), 400);
  }
  if (request.body.isEmpty()) return HttpReply::json(failure(kCodeBadRequest, "Empty upload"), 400);
  PanelState::Upload upload;
  // The id comes from the state and not from the list's length, which stops growing once old
  // uploads are dropped.
  upload.id = state_.nextUploadId();
  upload.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
  upload.path = request.path;
  upload.headers = request.headers;
  upload.body = request.body;
  state_.uploads().append(upload);
  // Keep memory bounded on a long-running development server.
  while (state_.uploads().size() > 50) state_.uploads().removeFirst();
  log(QStringLiteral("log upload %1: %2 bytes").arg(upload.id).arg(upload.body.size()));
  return HttpReply::json(envelope(QJsonObject{{"id", upload.id}, {"size", upload.body.size()}}));
}

HttpReply PanelRoutes::paymentPage(const HttpRequest& request) {
  // Matches "/pay/A1" and "/pay/A1/confirm"; the second group is empty for the plain page. Any
  // other form finds no order and ends in the 404 below.
  static const QRegularExpression kPattern(QStringLiteral("^/pay/([0-9A-Za-z]+)(/confirm)?$"));
  const QRegularExpressionMatch match = kPattern.match(request.path);
  PanelState::Order* order = match.hasMatch() ? state_.orderByNo(match.captured(1)) : nullptr;
  if (order == nullptr) {
    return HttpReply::text(htmlPage("Order not found", ""), "text/html; charset=utf-8", 404);
  }
  const bool confirm = !match.captured(2).isEmpty();
  // The confirmation takes only POST, so merely opening its address in a browser does not pay the
  // order.
  if (confirm && request.method != "POST") return HttpReply::text("", "text/plain", 405);
  if (!confirm && request.method != "GET") return HttpReply::text("", "text/plain", 405);
  // Sending the form again for a paid order skips this step and just shows the finished page, so
  // the order is not completed twice.
  if (confirm && order->status == 1) {
    state_.completeOrder(*order);
    log(QStringLiteral("order %1 marked paid on the checkout page").arg(order->orderNo));
  }
  const QString plan = state_.plan(order->planId).value("name").toString();
  // Amounts are whole hundredths: 1250 is shown as "12.50".
  QByteArray body = "<p>Order " + htmlEscape(order->orderNo) + ": " + htmlEscape(plan) +
                    ", amount " + QByteArray::number(order->amount / 100.0, 'f', 2) + "</p>";
  // The status is read again after a confirmation, so the same request that pays goes on to the
  // finished page.
  if (order->status == 1) {
    body += "<form method=\"post\" action=\"/pay/" + htmlEscape(order->orderNo) +
            "/confirm\"><button type=\"submit\">Pay now (development)</button></form>";
    return HttpReply::text(htmlPage("Development checkout", body), "text/html; charset=utf-8");
  }
  body += "<p>Status " + QByteArray::number(order->status) + ": paid.</p>";
  const QUrl back(order->returnUrl);
  // Only web addresses become a link, because the address came from the checkout request and
  // another scheme, such as "javascript:", could run code when clicked. An order without a return
  // address gets no link.
  if (back.isValid() && (back.scheme() == "https" || back.scheme() == "http")) {
    body += "<p><a href=\"" + htmlEscape(back.toString()) + "\">Return to Tavlo</a></p>";
  }
  return HttpReply::text(htmlPage("Payment complete", body), "text/html; charset=utf-8");
}
