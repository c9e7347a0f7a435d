#include "version/installerSignature.h"

#include <sodium.h>

#include <QFile>

namespace InstallerSignature {

QUrl signatureUrl(const QUrl& installerUrl) {
  QUrl url = installerUrl;
  url.setFragment(QString());
  url.setPath(installerUrl.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::TolerantMode);
  return url;
}

namespace {

// Exactly `size` bytes of strict base64 (surrounding white space allowed).
std::optional<QByteArray> decodeExactly(const QByteArray& base64, qsizetype size) {
  const QByteArray text = base64.trimmed();
  if (text.isEmpty()) return std::nullopt;
  const QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != size) return std::nullopt;
  return decoded.decoded;
}

}  // namespace

std::optional<QByteArray> decodeSignature(const QByteArray& body) {
  return decodeExactly(body, crypto_sign_BYTES);
}

std::optional<QByteArray> decodePublicKey(const QByteArray& base64Key) {
  return decodeExactly(base64Key, crypto_sign_PUBLICKEYBYTES);
}

bool verifyFile(const QString& path, const QByteArray& signature, const QByteArray& publicKey) {
  if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      sodium_init() < 0) {
    return false;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() <= 0) return false;
  const qint64 size = file.size();
  uchar* bytes = file.map(0, size);
  if (bytes == nullptr) return false;
  const bool valid = crypto_sign_verify_detached(
                         reinterpret_cast<const unsigned char*>(signature.constData()), bytes,
                         static_cast<unsigned long long>(size),
                         reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
  file.unmap(bytes);
  return valid;
}

}  // namespace InstallerSignature
