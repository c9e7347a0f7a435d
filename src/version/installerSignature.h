#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

// The detached Ed25519 signature that must accompany every update installer: base64 of 64 bytes,
// served at the installer's address with ".sig" appended to its path. It signs a short message
// that names the release and the installer's SHA-256 (signedMessage), so a signed installer
// cannot be offered as another release.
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

// What a release's signature covers, three lines each ending in "\n":
//   "tavlo-installer-signature-v1", "version=" + the version text, "sha256=" + 64 lower-case hex
// digits of the installer's SHA-256. Empty when `version` is not a version text (a blank or a
// line break could otherwise make two releases read alike) or the digest is not 32 bytes.
QByteArray signedMessage(const QString& version, const QByteArray& sha256);
// SHA-256 of everything behind the open file `fd`, read from offset 0 with pread (the offset
// of `fd` is left alone); nothing when it cannot be read, or when its background job is asked to
// stop (between two reads of 1 MiB). Safe on any thread.
std::optional<QByteArray> fileDigest(int fd);
// True when `signature` by `publicKey` (raw bytes) signs the release `offeredVersion` with an
// installer of digest `sha256`, and that release is newer than `runningVersion`.
bool verifyRelease(const QByteArray& signature, const QByteArray& publicKey,
                   const QString& offeredVersion, const QString& runningVersion,
                   const QByteArray& sha256);

}  // namespace InstallerSignature
