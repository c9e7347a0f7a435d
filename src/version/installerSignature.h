#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

// The detached Ed25519 signature that must accompany every update installer: base64 of 64 bytes,
// served at the installer's address with ".sig" appended to its path.
namespace InstallerSignature {

// Longest signature reply that is read at all.
inline constexpr qint64 kMaxReplyBytes = 4096;

// The installer's address with ".sig" appended to its path; query kept, fragment dropped.
QUrl signatureUrl(const QUrl& installerUrl);
// The 64 signature bytes of a reply body (surrounding white space allowed); nothing for an empty,
// non-base64 or wrong-length body.
std::optional<QByteArray> decodeSignature(const QByteArray& body);
// The 32 key bytes of a base64 public key; nothing for an empty or malformed key.
std::optional<QByteArray> decodePublicKey(const QByteArray& base64Key);
// True when the whole file verifies against the signature and key. Reads the file through a
// memory mapping, so a large installer costs no heap; safe on any thread.
bool verifyFile(const QString& path, const QByteArray& signature, const QByteArray& publicKey);

}  // namespace InstallerSignature
