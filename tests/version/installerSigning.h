#pragma once

#include <QByteArray>
#include <functional>

// Signing of test installers with the test update-signing seed
// (tests/fixtures/keys/test-update-signing.seed.b64), including installers far too large to hold:
// a streamed body is read twice, in pieces, to make the same Ed25519 signature that
// crypto_sign_detached makes over the whole message.
namespace InstallerSigning {

using Source = std::function<QByteArray(qint64 offset, qint64 maxBytes)>;

QByteArray testSeed();
// Base64 of the detached signature of `message` made with `seed` (default: the test seed).
QByteArray signature(const QByteArray& message, const QByteArray& seed = testSeed());
// Base64 of the detached signature of the `length` bytes that `source` produces.
QByteArray streamedSignature(qint64 length, const Source& source,
                             const QByteArray& seed = testSeed());
// Base64 of the public key of `seed`.
QByteArray publicKey(const QByteArray& seed);

}  // namespace InstallerSigning
