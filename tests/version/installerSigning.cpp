#include "installerSigning.h"

#include <sodium.h>

#include <QFile>
#include <cstring>

#include "testEnvironment.h"

namespace InstallerSigning {

namespace {

const unsigned char* bytes(const QByteArray& data) {
  return reinterpret_cast<const unsigned char*>(data.constData());
}

void hashMessage(crypto_hash_sha512_state* state, qint64 length, const Source& source) {
  for (qint64 offset = 0; offset < length;) {
    const QByteArray piece = source(offset, qMin<qint64>(1 << 20, length - offset));
    if (piece.isEmpty()) return;
    crypto_hash_sha512_update(state, bytes(piece), piece.size());
    offset += piece.size();
  }
}

}  // namespace

QByteArray testSeed() {
  QFile file(TestEnvironment::fixturesDir() + QStringLiteral("/keys/test-update-signing.seed.b64"));
  file.open(QIODevice::ReadOnly);
  return QByteArray::fromBase64(file.readAll().trimmed());
}

QByteArray signature(const QByteArray& message, const QByteArray& seed) {
  return streamedSignature(
      message.size(),
      [&message](qint64 offset, qint64 maxBytes) { return message.mid(offset, maxBytes); }, seed);
}

QByteArray publicKey(const QByteArray& seed) {
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key, secret, bytes(seed));
  return QByteArray(reinterpret_cast<const char*>(key), sizeof key).toBase64();
}

QByteArray streamedSignature(qint64 length, const Source& source, const QByteArray& seed) {
  if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES) return {};
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key, secret, bytes(seed));
  // Ed25519 (RFC 8032): the expanded seed gives the scalar `a` and the nonce prefix.
  unsigned char expanded[64];
  crypto_hash_sha512(expanded, bytes(seed), seed.size());
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;

  crypto_hash_sha512_state state;
  unsigned char digest[64];
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, expanded + 32, 32);
  hashMessage(&state, length, source);
  crypto_hash_sha512_final(&state, digest);
  unsigned char r[32];
  crypto_core_ed25519_scalar_reduce(r, digest);
  unsigned char signature[64];
  crypto_scalarmult_ed25519_base_noclamp(signature, r);

  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, signature, 32);
  crypto_hash_sha512_update(&state, key, sizeof key);
  hashMessage(&state, length, source);
  crypto_hash_sha512_final(&state, digest);
  unsigned char k[32];
  crypto_core_ed25519_scalar_reduce(k, digest);

  unsigned char wide[64] = {};
  std::memcpy(wide, expanded, 32);
  unsigned char a[32];
  crypto_core_ed25519_scalar_reduce(a, wide);
  unsigned char ka[32];
  crypto_core_ed25519_scalar_mul(ka, k, a);
  crypto_core_ed25519_scalar_add(signature + 32, r, ka);
  sodium_memzero(expanded, sizeof expanded);
  sodium_memzero(secret, sizeof secret);
  return QByteArray(reinterpret_cast<const char*>(signature), sizeof signature).toBase64();
}

}  // namespace InstallerSigning
