#pragma once

#include <QJsonObject>
#include <QString>

#include "dariro/apiReplies.h"
#include "logger/diagnostics.h"
#include "logger/logger.h"
#include "network/networkError.h"
#include "network/networkResult.h"

// What the session object's source files share (authHandler.cpp, authSessionRestore.cpp): the
// login types, the claims read from a token and small readers of replies and failures.
namespace AuthShared {

inline const QString kEmailLogin = QStringLiteral("email");
inline const QString kMobileLogin = QStringLiteral("mobile");

struct JwtPayload {
  qint64 expiresAt = 0;
  QString userId;
};

// Reads the claims the client needs; the signature is the panel's business, not ours.
JwtPayload readJwtPayload(const QString& token);

inline QString cutMessage(const QString& text) { return text.left(1024); }

inline void logAuthRecovery(const QString& event, quint64 generation, QJsonObject details) {
  details.insert(QStringLiteral("event"), event);
  details.insert(QStringLiteral("sessionGeneration"), QString::number(generation));
  Logger() << logPrefix(u"AuthHandler", u"RecoveryDiagnostic") << diagnosticJson(details);
}

inline QString messageOf(const QJsonObject& reply) { return backendMessage(reply); }

inline QString rawErrorText(const NetworkError& error) { return QString::fromUtf8(error.what()); }

// Why the sign-in form shows a kept account signed out: the secret store that holds its password
// and token could not be read.
inline const QString kKeyringUnreachableText = QStringLiteral(
    "The keyring could not be reached, so your saved sign-in was not restored. It stays saved "
    "there.");

// What the sign-in form says of a sign-in request that failed.
inline QString signInFailureText(const NetworkError& error) {
  if (error.httpStatus == 401 || error.httpStatus == 403) return kVerificationUnavailableText;
  return userErrorMessage(error);
}

inline QJsonObject replyOf(const NetworkResult& result) { return result.json().object(); }

}  // namespace AuthShared
