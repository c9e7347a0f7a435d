/*
 * Checks that an installer and the release it claims to be were signed with a given key. Base64
 * text is first turned into raw bytes of an exact length, fileDigest hashes the installer through
 * its open descriptor, and verifyRelease rebuilds the signed message from version and digest
 * before libsodium checks the signature. Failures come back as an empty result or false, without a
 * reason.
 */
#include "version/installerSignature.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "utils/backgroundWork.h"
#include "version/versionChecker.h"

namespace InstallerSignature {

QUrl signatureUrl(const QUrl& installerUrl) {
  QUrl url = installerUrl;
  url.setFragment(QString());
  // The path is read and set back in percent-encoded form, so existing escapes survive:
  // "/a%20b.run?x=1" becomes "/a%20b.run.sig?x=1".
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
  // Clean base64 of another length is refused too, because libsodium reads a fixed number of bytes
  // from these buffers.
  if (!decoded || decoded.decoded.size() != size) return std::nullopt;
  return decoded.decoded;
}

const unsigned char* bytes(const QByteArray& data) {
  return reinterpret_cast<const unsigned char*>(data.constData());
}

}  // namespace

std::optional<QByteArray> decodeSignature(const QByteArray& body) {
  return decodeExactly(body, crypto_sign_BYTES);
}

std::optional<QByteArray> decodePublicKey(const QByteArray& base64Key) {
  return decodeExactly(base64Key, crypto_sign_PUBLICKEYBYTES);
}

QByteArray signedMessage(const QString& version, const QByteArray& sha256) {
  // parseVersion trims its input, so " 1.2" would pass it; comparing with the trimmed text keeps
  // such a version out of the message.
  if (sha256.size() != crypto_hash_sha256_BYTES || version != version.trimmed() ||
      !VersionChecker::parseVersion(version)) {
    return {};
  }
  return "tavlo-installer-signature-v1\nversion=" + version.toUtf8() +
         "\nsha256=" + sha256.toHex() + '\n';
}

std::optional<QByteArray> fileDigest(int fd) {
  if (fd < 0 || sodium_init() < 0) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // A read and its hashing cost about a millisecond: a stop is seen between two.
  std::vector<unsigned char> buffer(256 * 1024);
  for (off_t offset = 0;;) {
    backgroundWorkPasses("hashing an installer", offset);
    if (backgroundStopRequested()) return std::nullopt;
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    // An interrupted read leaves the offset alone, so the same block is read again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    offset += got;
  }
  QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
  crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

bool verifyRelease(const QByteArray& signature, const QByteArray& publicKey,
                   const QString& offeredVersion, const QString& runningVersion,
                   const QByteArray& sha256) {
  if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      sodium_init() < 0) {
    return false;
  }
  // An older or the same release, even one signed for real, is never installed over this one.
  if (VersionChecker::compareVersions(offeredVersion, runningVersion) <= 0) return false;
  const QByteArray message = signedMessage(offeredVersion, sha256);
  if (message.isEmpty()) return false;
  return crypto_sign_verify_detached(bytes(signature), bytes(message),
                                     static_cast<unsigned long long>(message.size()),
                                     bytes(publicKey)) == 0;
}

}  // namespace InstallerSignature
