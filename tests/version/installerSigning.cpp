/*
 * Builds the signatures that the update tests serve beside their installers. A version and a
 * SHA-256 digest are put into a short text message, and the Ed25519 signature of that message is
 * returned in Base64; an installer's bytes reach it only through their digest. Whole and streamed
 * installers therefore share signMessage().
 */
#include "installerSigning.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QFile>

#include "testEnvironment.h"

namespace InstallerSigning {

namespace {

const unsigned char* bytes(const QByteArray& data) {
  return reinterpret_cast<const unsigned char*>(data.constData());
}

}  // namespace

QByteArray testSeed() {
  QFile file(TestEnvironment::fixturesDir() + QStringLiteral("/keys/test-update-signing.seed.b64"));
  file.open(QIODevice::ReadOnly);
  return QByteArray::fromBase64(file.readAll().trimmed());
}

// Takes the raw digest, not its hex form: 32 bytes become 64 lowercase digits here.
QByteArray releaseMessage(const QString& version, const QByteArray& sha256) {
  return QByteArrayLiteral("tavlo-installer-signature-v1\n") + "version=" + version.toUtf8() +
         "\n" + "sha256=" + sha256.toHex() + "\n";
}

QByteArray signMessage(const QByteArray& message, const QByteArray& seed) {
  // libsodium gets no length with the seed and reads a fixed number of bytes, so a seed of another
  // size ends here with an empty result.
  if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES) return {};
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key, secret, bytes(seed));
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, bytes(message),
                       static_cast<unsigned long long>(message.size()), secret);
  sodium_memzero(secret, sizeof secret);
  return QByteArray(reinterpret_cast<const char*>(signature), sizeof signature).toBase64();
}

QByteArray signature(const QByteArray& installer, const QString& version, const QByteArray& seed) {
  return signMessage(
      releaseMessage(version, QCryptographicHash::hash(installer, QCryptographicHash::Sha256)),
      seed);
}

QByteArray streamedSignature(qint64 length, const Source& source, const QString& version) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  for (qint64 offset = 0; offset < length;) {
    const QByteArray piece = source(offset, qMin<qint64>(1 << 20, length - offset));
    // A source that runs dry before `length` ends the loop; the signature then covers the bytes it
    // gave.
    if (piece.isEmpty()) break;
    hash.addData(piece);
    offset += piece.size();
  }
  return signMessage(releaseMessage(version, hash.result()));
}

QByteArray publicKey(const QByteArray& seed) {
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key, secret, bytes(seed));
  sodium_memzero(secret, sizeof secret);
  return QByteArray(reinterpret_cast<const char*>(key), sizeof key).toBase64();
}

QByteArray installerPiece(qint64 offset, qint64 maxBytes) {
  constexpr qint64 kMiB = 1024 * 1024;
  // The whole piece takes the letter of its first byte's MiB, 27 MiB giving 'b' (27 % 26 = 1), so
  // pieces should not cross a MiB boundary if readers are to see the same bytes.
  QByteArray piece(maxBytes, char('a' + (offset / kMiB) % 26));
  if (offset == 0)
    piece.replace(0, 4,
                  QByteArray("\x7f"
                             "ELF",
                             4));
  return piece;
}

}  // namespace InstallerSigning
