#pragma once

#include <QJsonObject>
#include <QString>

#include "network/networkRequest.h"

// One builder per panel endpoint of the account session, so each request can be compared with
// its contract line by line. Paths are relative: the API sender puts the chosen endpoint in.
namespace AuthRequests {

// Every telephone number is one of this calling area.
inline const QString kAreaCode = QStringLiteral("86");

// Compact JSON of one object; keys come out in ascending order.
QByteArray compactJson(const QJsonObject& object);

// First IPv4 address of an interface that is up, running and not loopback; else "127.0.0.1".
QString forwardedForAddress();

// "email" or "mobile": how the request names the account.
void addIdentityHeaders(NetworkRequest& request, const QString& loginType);

NetworkRequest emailLogin(const QString& email, const QString& password);
// The telephone sign-in: "telephone_code" always present, "password" only when non-empty.
NetworkRequest telephoneLogin(const QString& telephone, const QString& password,
                              const QString& code);
// The credential test of requestPhoneLoginCode: no "telephone_code", "password" always present.
NetworkRequest telephoneLoginTest(const QString& telephone, const QString& password);
// The silent re-sign-in: "password" always present, no "telephone_code".
NetworkRequest telephoneRelogin(const QString& telephone, const QString& password);

NetworkRequest userInfo(const QString& token);
NetworkRequest siteConfig();

// type 1: registration; 2: password reset and telephone sign-in.
NetworkRequest sendEmailCode(const QString& email, int type);
NetworkRequest sendSmsCode(const QString& telephone, int type);
NetworkRequest checkEmailCode(const QString& email, const QString& code, int type);
NetworkRequest checkPhoneCode(const QString& telephone, const QString& code, int type);

NetworkRequest registerEmail(const QString& email, const QString& password, const QString& code,
                             const QString& inviteCode);
NetworkRequest registerTelephone(const QString& telephone, const QString& password,
                                 const QString& code, const QString& inviteCode);

NetworkRequest resetEmail(const QString& email, const QString& password, const QString& code);
NetworkRequest resetTelephone(const QString& telephone, const QString& password,
                              const QString& code);

}  // namespace AuthRequests
