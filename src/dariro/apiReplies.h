#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// Judging a panel reply envelope ({"code", "msg", "data"}). Pure functions, never throw.

// The reply's "code" when it is a whole number in the signed 32-bit range, else -1.
int backendCode(const QJsonObject& reply);
// "msg" is exactly "success" and "code" is absent or 200.
bool isBackendSuccess(const QJsonObject& reply);
// The reply says the session token was refused (codes 40002-40005, or no code and a known phrase).
bool isAuthError(const QJsonObject& reply);
// Exactly the success word: case-sensitive, untrimmed.
bool isSuccessMessage(const QString& text);
// The reply's "msg" when it is a string, else empty; bounded as a message (kMessageBound of
// utils/textCost.h), since a failure shows it: a panel's message costs the window no more than a
// few sentences. Every message read from a panel reply is read by this function.
QString backendMessage(const QJsonObject& reply);

// Shown when a session check could not be completed; shared by every panel client.
inline const QString kVerificationUnavailableText =
    QStringLiteral("Session verification temporarily unavailable. Please try again.");

namespace API {

// Reply of "/v1/common/send_code" and "/v1/common/send_sms_code".
struct SendCodeResponse {
  QString msg;
  bool status = false;
  std::optional<QString> code;

  static SendCodeResponse fromJson(const QJsonObject& reply);
};

// Reply of the sign-in and registration requests.
struct LoginResponse {
  QString msg;
  QString token;

  static LoginResponse fromJson(const QJsonObject& reply);
};

}  // namespace API
