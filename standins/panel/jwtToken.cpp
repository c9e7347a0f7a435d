/*
 * Creates and checks compact tokens of the form header.payload.signature. Both directions share
 * signature(), an HMAC-SHA256 over the first two parts in their encoded form, and verify() decodes
 * the payload only after that signature has matched.
 */
#include "jwtToken.h"

#include <QJsonDocument>
#include <QMessageAuthenticationCode>

namespace JwtToken {
namespace {

// JWT uses the URL alphabet without "=" padding; both directions need the same options.
constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray signature(const QByteArray& signingInput, const QByteArray& secret) {
  return QMessageAuthenticationCode::hash(signingInput, secret, QCryptographicHash::Sha256)
      .toBase64(kBase64Url);
}

}  // namespace

QByteArray sign(const QJsonObject& payload, const QByteArray& secret) {
  const QByteArray header = QByteArray(R"({"alg":"HS256","typ":"JWT"})").toBase64(kBase64Url);
  const QByteArray body =
      QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64(kBase64Url);
  const QByteArray signingInput = header + '.' + body;
  return signingInput + '.' + signature(signingInput, secret);
}

std::optional<QJsonObject> verify(const QByteArray& token, const QByteArray& secret) {
  const QList<QByteArray> parts = token.split('.');
  if (parts.size() != 3) {
    return std::nullopt;
  }
  // Computed over the text as received, so the JSON need not be serialized again to identical
  // bytes.
  const QByteArray expected = signature(parts.at(0) + '.' + parts.at(1), secret);
  // Constant-time comparison: the signature is the only thing standing between a caller and
  // another user's session.
  if (expected.size() != parts.at(2).size()) {
    return std::nullopt;
  }
  unsigned char diff = 0;
  for (qsizetype i = 0; i < expected.size(); ++i) {
    // OR gathers differences from every position, so the loop runs to the end wherever the first
    // mismatch is.
    diff |= static_cast<unsigned char>(expected.at(i) ^ parts.at(2).at(i));
  }
  if (diff != 0) {
    return std::nullopt;
  }
  const auto decoded = QByteArray::fromBase64Encoding(parts.at(1), kBase64Url);
  if (!decoded) {
    return std::nullopt;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(*decoded);
  if (!doc.isObject()) {
    return std::nullopt;
  }
  return doc.object();
}

}  // namespace JwtToken
