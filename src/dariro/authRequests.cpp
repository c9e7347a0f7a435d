/*
 * Builds the HTTP requests for the panel's account calls: sign-in, account details, site
 * configuration, verification codes, registration and password reset. Each public builder puts its
 * arguments into a JSON body or a header and returns a NetworkRequest by value, leaving the
 * sending and the reading of the reply to the caller. The private helpers post and get set the
 * path and timeout, and addIdentityHeaders then marks a finished request with its login type. No
 * session state is held here, so tokens, passwords and codes must be passed in on each call.
 */
#include "dariro/authRequests.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QUrl>

#include "utils/appIdentity.h"
#include "utils/utils.h"

namespace AuthRequests {

namespace {

const QByteArray kJson = QByteArrayLiteral("application/json");

// The path becomes a URL without scheme or host, so it has to be combined with the panel's base
// address before the request can go out. The body is serialized here, so later changes to the JSON
// object do not reach the request.
NetworkRequest post(const char* path, const QJsonObject& body) {
  NetworkRequest request = postRequest(QUrl(QString::fromLatin1(path)));
  request.body = compactJson(body);
  request.contentType = kJson;
  // In milliseconds, so 15 seconds; get uses the same limit.
  request.transferTimeoutMs = 15000;
  request.attemptTimeoutMs = 0;
  return request;
}

NetworkRequest get(const char* path) {
  NetworkRequest request;
  request.method = QByteArrayLiteral("GET");
  request.url = QUrl(QString::fromLatin1(path));
  request.transferTimeoutMs = 15000;
  request.attemptTimeoutMs = 0;
  return request;
}

}  // namespace

// QJsonObject keeps its keys sorted, so the bytes do not depend on the order in which a builder
// lists the fields: type 1 followed by email "a" gives {"email":"a","type":1}.
QByteArray compactJson(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Returns the first IPv4 address found in the order the system lists its interfaces. It is the
// machine's own interface address, so behind a router it is typically a private one such as
// 192.168.1.20.
QString forwardedForAddress() {
  const auto interfaces = QNetworkInterface::allInterfaces();
  for (const QNetworkInterface& iface : interfaces) {
    const auto flags = iface.flags();
    if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
        flags.testFlag(QNetworkInterface::IsLoopBack)) {
      continue;
    }
    // An interface with only IPv6 addresses yields nothing here, and the search moves on to the
    // next one.
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) return entry.ip().toString();
    }
  }
  // Reached when no running interface other than loopback has an IPv4 address, for example
  // offline, so the header still gets a value.
  return QStringLiteral("127.0.0.1");
}

// The address is looked up when the request is built, so a request kept across a network change
// still carries the old one.
void addIdentityHeaders(NetworkRequest& request, const QString& loginType) {
  request.rawHeaders[QByteArrayLiteral("X-Original-Forwarded-For")] =
      forwardedForAddress().toUtf8();
  request.rawHeaders[QByteArrayLiteral("User-Agent")] = userAgentText().toUtf8();
  request.rawHeaders[QByteArrayLiteral("Login-Type")] = loginType.toUtf8();
}

NetworkRequest emailLogin(const QString& email, const QString& password) {
  NetworkRequest request =
      post("/v1/auth/login", {{"email", email}, {"identifier", email}, {"password", password}});
  addIdentityHeaders(request, QStringLiteral("email"));
  return request;
}

NetworkRequest telephoneLogin(const QString& telephone, const QString& password,
                              const QString& code) {
  QJsonObject body{{"telephone", telephone},
                   {"telephone_area_code", kAreaCode},
                   {"identifier", telephone},
                   {"telephone_code", code}};
  // An empty password leaves the key out instead of sending an empty string, which allows a
  // sign-in by code alone. The code is sent even when empty.
  if (!password.isEmpty()) body.insert(QStringLiteral("password"), password);
  NetworkRequest request = post("/v1/auth/login/telephone", body);
  addIdentityHeaders(request, QStringLiteral("mobile"));
  return request;
}

NetworkRequest telephoneLoginTest(const QString& telephone, const QString& password) {
  return telephoneRelogin(telephone, password);
}

// Differs from telephoneLogin in that the body has no telephone_code key at all and the password
// is included even if empty.
NetworkRequest telephoneRelogin(const QString& telephone, const QString& password) {
  NetworkRequest request = post("/v1/auth/login/telephone", {{"telephone", telephone},
                                                             {"telephone_area_code", kAreaCode},
                                                             {"identifier", telephone},
                                                             {"password", password}});
  addIdentityHeaders(request, QStringLiteral("mobile"));
  return request;
}

NetworkRequest userInfo(const QString& token) {
  NetworkRequest request = get("/v1/public/user/info");
  // The panel takes the bare token, without a scheme word.
  request.rawHeaders[QByteArrayLiteral("Authorization")] = token.toUtf8();
  return request;
}

NetworkRequest siteConfig() { return get("/v1/common/site/config"); }

// The type goes into the body unchanged, so choosing the right value for the flow is up to the
// caller.
NetworkRequest sendEmailCode(const QString& email, int type) {
  return post("/v1/common/send_code", {{"email", email}, {"type", type}});
}

NetworkRequest sendSmsCode(const QString& telephone, int type) {
  return post("/v1/common/send_sms_code",
              {{"telephone", telephone}, {"telephone_area_code", kAreaCode}, {"type", type}});
}

NetworkRequest checkEmailCode(const QString& email, const QString& code, int type) {
  return post("/v1/common/check_verification_code",
              {{"method", "email"}, {"account", email}, {"code", code}, {"type", type}});
}

NetworkRequest checkPhoneCode(const QString& telephone, const QString& code, int type) {
  // This endpoint takes one account string, so the area code is joined directly to the number,
  // with no separator: an area code of "49" and the number "151" would give "49151". The other
  // telephone requests send the two as separate fields.
  return post(
      "/v1/common/check_verification_code",
      {{"method", "mobile"}, {"account", kAreaCode + telephone}, {"code", code}, {"type", type}});
}

NetworkRequest registerEmail(const QString& email, const QString& password, const QString& code,
                             const QString& inviteCode) {
  QJsonObject body{{"email", email},
                   {"identifier", email},
                   {"password", password},
                   {"domain", QString::fromUtf8(AppIdentity::kDisplayName)},
                   {"code", code}};
  // The invite key is present only when a code was entered, so an empty inviteCode registers
  // without one.
  if (!inviteCode.isEmpty()) body.insert(QStringLiteral("invite"), inviteCode);
  NetworkRequest request = post("/v1/auth/register", body);
  addIdentityHeaders(request, QStringLiteral("email"));
  return request;
}

NetworkRequest registerTelephone(const QString& telephone, const QString& password,
                                 const QString& code, const QString& inviteCode) {
  QJsonObject body{{"telephone", telephone},
                   {"telephone_area_code", kAreaCode},
                   {"identifier", telephone},
                   {"password", password},
                   {"domain", QString::fromUtf8(AppIdentity::kDisplayName)},
                   {"code", code}};
  if (!inviteCode.isEmpty()) body.insert(QStringLiteral("invite"), inviteCode);
  NetworkRequest request = post("/v1/auth/register/telephone", body);
  addIdentityHeaders(request, QStringLiteral("mobile"));
  return request;
}

NetworkRequest resetEmail(const QString& email, const QString& password, const QString& code) {
  return post("/v1/auth/reset",
              {{"email", email}, {"identifier", email}, {"password", password}, {"code", code}});
}

NetworkRequest resetTelephone(const QString& telephone, const QString& password,
                              const QString& code) {
  // The verification code travels with the new password in the same request, so the caller has to
  // keep the code until this step.
  NetworkRequest request = post("/v1/auth/reset/telephone", {{"telephone", telephone},
                                                             {"telephone_area_code", kAreaCode},
                                                             {"identifier", telephone},
                                                             {"password", password},
                                                             {"code", code}});
  addIdentityHeaders(request, QStringLiteral("mobile"));
  return request;
}

}  // namespace AuthRequests
