#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <optional>

// HS256 JSON Web Tokens, enough for the session tokens the panel hands out.
namespace JwtToken {

QByteArray sign(const QJsonObject& payload, const QByteArray& secret);
// The payload when the token is well formed and its signature matches; expiry is not judged here.
std::optional<QJsonObject> verify(const QByteArray& token, const QByteArray& secret);

}  // namespace JwtToken
