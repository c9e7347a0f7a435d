/*
 * Judges a panel's JSON envelope and reads two small typed replies out of it. The verdicts work on
 * the raw message and a strictly read code, while the text handed on for display passes through
 * the length bound first. The readers fill defaults first and overwrite them with what has the
 * expected type. Nothing is kept between calls.
 */
#include "dariro/apiReplies.h"

#include <QJsonValue>
#include <array>
#include <cmath>
#include <limits>

#include "utils/textCost.h"

namespace {

QString textOf(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

}  // namespace

int backendCode(const QJsonObject& reply) {
  const QJsonValue value = reply.value(QLatin1String("code"));
  // A code sent as text, such as "200", is no number here and gives -1, so isBackendSuccess
  // refuses it even beside a success message.
  if (!value.isDouble()) return -1;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::trunc(number) != number) return -1;
  if (number < std::numeric_limits<qint32>::min() || number > std::numeric_limits<qint32>::max())
    return -1;
  return static_cast<int>(number);
}

bool isSuccessMessage(const QString& text) { return text == QLatin1String("success"); }

QString backendMessage(const QJsonObject& reply) {
  return boundedPlainText(textOf(reply.value(QLatin1String("msg"))), kMessageBound);
}

bool isBackendSuccess(const QJsonObject& reply) {
  if (!isSuccessMessage(textOf(reply.value(QLatin1String("msg"))))) return false;
  // A code that is present but unreadable becomes -1 and fails; the message decides alone just
  // when the key is absent.
  if (reply.contains(QLatin1String("code"))) return backendCode(reply) == 200;
  return true;
}

bool isAuthError(const QJsonObject& reply) {
  const int code = backendCode(reply);
  if (code >= 40002 && code <= 40005) return true;
  // Another code settles the matter, even an unreadable one, so the phrases below serve replies
  // without a code.
  if (reply.contains(QLatin1String("code"))) return false;
  static const std::array<QString, 7> kPhrases = {QStringLiteral("unauthorized"),
                                                  QStringLiteral("token expired"),
                                                  QStringLiteral("invalid token"),
                                                  QStringLiteral("invalid access"),
                                                  QStringLiteral("user token is expired"),
                                                  QStringLiteral("请先登录"),
                                                  QStringLiteral("请先登陆")};
  // Trimming and lowering let "Token Expired " match, but the comparison is of the whole text:
  // "token expired today" does not.
  const QString message = textOf(reply.value(QLatin1String("msg"))).trimmed().toLower();
  for (const QString& phrase : kPhrases) {
    if (message == phrase) return true;
  }
  return false;
}

namespace API {

SendCodeResponse SendCodeResponse::fromJson(const QJsonObject& reply) {
  SendCodeResponse response;
  response.msg = backendMessage(reply);
  const QJsonObject data = reply.value(QLatin1String("data")).toObject();
  response.status = data.value(QLatin1String("status")).toBool(false);
  if (data.contains(QLatin1String("code"))) {
    const QJsonValue code = data.value(QLatin1String("code"));
    // Null counts as absent and leaves the optional empty, while a value of another type, such as
    // a number, gives an empty string.
    if (!code.isNull()) response.code = textOf(code);
  }
  return response;
}

LoginResponse LoginResponse::fromJson(const QJsonObject& reply) {
  LoginResponse response;
  response.msg = backendMessage(reply);
  response.token =
      textOf(reply.value(QLatin1String("data")).toObject().value(QLatin1String("token")));
  return response;
}

}  // namespace API
