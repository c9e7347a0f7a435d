// The installer signature: a ".sig" reply, and the release it must name. Input lines: the offered
// version, the running version, the installer's SHA-256 in hex, then the reply body. Nothing but
// a signature of exactly that release and digest, for a release newer than the running one, is
// accepted; a message names one release and one digest only.
#include <sodium.h>

#include "fuzzSupport.h"
#include "version/installerSignature.h"
#include "version/versionChecker.h"

namespace {

struct KeyPair {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
};

// The corpus's signatures are made with this key (seed bytes 1 to 32).
const KeyPair& keys() {
  static const KeyPair pair = [] {
    KeyPair made{};
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i + 1);
    if (sodium_init() < 0) fuzzFailure(__FILE__, __LINE__, "sodium_init");
    crypto_sign_seed_keypair(made.publicKey, made.secretKey, seed);
    return made;
  }();
  return pair;
}

QByteArray raw(const unsigned char* bytes, size_t size) {
  return QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(size));
}

QByteArray sign(const QByteArray& message) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       static_cast<unsigned long long>(message.size()), keys().secretKey);
  return raw(signature, sizeof signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input = fuzzBytes(data, size);
  const QList<QByteArray> lines = input.split('\n');
  const QString offered = QString::fromUtf8(lines.value(0));
  const QString running = QString::fromUtf8(lines.value(1));
  const QByteArray digest = QByteArray::fromHex(lines.value(2));
  const qsizetype bodyAt =
      lines.value(0).size() + lines.value(1).size() + lines.value(2).size() + 3;
  const QByteArray body = input.mid(bodyAt);
  const QByteArray publicKey = raw(keys().publicKey, crypto_sign_PUBLICKEYBYTES);
  const bool newer = VersionChecker::compareVersions(offered, running) > 0;

  const std::optional<QByteArray> signature = InstallerSignature::decodeSignature(body);
  FUZZ_CHECK(!signature || signature->size() == crypto_sign_BYTES);

  const QByteArray message = InstallerSignature::signedMessage(offered, digest);
  if (!message.isEmpty()) {
    // Three lines, the version and the digest each in exactly one place.
    FUZZ_CHECK(digest.size() == crypto_hash_sha256_BYTES);
    FUZZ_CHECK(message.count('\n') == 3 && message.endsWith('\n'));
    const QList<QByteArray> parts = message.split('\n');
    FUZZ_CHECK(parts.at(0) == "tavlo-installer-signature-v1");
    FUZZ_CHECK(parts.at(1) == "version=" + offered.toUtf8());
    FUZZ_CHECK(parts.at(2) == "sha256=" + digest.toHex());
  }

  if (signature &&
      InstallerSignature::verifyRelease(*signature, publicKey, offered, running, digest)) {
    FUZZ_CHECK(newer && !message.isEmpty());
    FUZZ_CHECK(crypto_sign_verify_detached(
                   reinterpret_cast<const unsigned char*>(signature->constData()),
                   reinterpret_cast<const unsigned char*>(message.constData()),
                   static_cast<unsigned long long>(message.size()), keys().publicKey) == 0);
  }

  // A real signature of this release is accepted exactly when the release may be installed, and
  // never for another digest or another release text.
  if (!message.isEmpty()) {
    const QByteArray good = sign(message);
    FUZZ_CHECK(InstallerSignature::verifyRelease(good, publicKey, offered, running, digest) ==
               newer);
    QByteArray otherDigest = digest;
    otherDigest[0] = char(otherDigest.at(0) ^ 1);
    FUZZ_CHECK(!InstallerSignature::verifyRelease(good, publicKey, offered, running, otherDigest));
    const QString otherRelease = offered + QStringLiteral(".1");
    FUZZ_CHECK(!InstallerSignature::verifyRelease(good, publicKey, otherRelease, running, digest));
  }
  return 0;
}
