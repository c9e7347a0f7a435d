#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// Signing of test installers with the test update-signing seed
// (tests/fixtures/keys/test-update-signing.seed.b64), as a release is signed: the message names
// the release and the installer's SHA-256, written out here on its own so that a fault in the
// program's message is caught. Installers far too large to hold are hashed in pieces.
namespace InstallerSigning {

using Source = std::function<QByteArray(qint64 offset, qint64 maxBytes)>;

// The release the tests offer.
inline const QString kOfferedVersion = QStringLiteral("1.6.3");

QByteArray testSeed();
// "tavlo-installer-signature-v1\nversion=<version>\nsha256=<hex>\n"
QByteArray releaseMessage(const QString& version, const QByteArray& sha256);
// Base64 of the detached signature of `message` made with `seed`.
QByteArray signMessage(const QByteArray& message, const QByteArray& seed = testSeed());
// Base64 of the signature of the release `version` with `installer` as its installer.
QByteArray signature(const QByteArray& installer, const QString& version = kOfferedVersion,
                     const QByteArray& seed = testSeed());
// The same for an installer of `length` bytes that `source` produces.
QByteArray streamedSignature(qint64 length, const Source& source,
                             const QString& version = kOfferedVersion);
// A large streamed installer's bytes at `offset`: an ELF mark, then a letter per MiB.
QByteArray installerPiece(qint64 offset, qint64 maxBytes);
// Base64 of the public key of `seed`.
QByteArray publicKey(const QByteArray& seed);

}  // namespace InstallerSigning
