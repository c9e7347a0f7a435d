/*
 * Turns an encrypted log file back into records: the content is split at line feeds, and each
 * line's JSON envelope yields a base64 sealed box that is opened with the recipient's secret key.
 * Failures come back as empty values or as a count, so one damaged line does not stop the reading
 * of those after it.
 */
#include "logDecryption.h"

#include <sodium.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace LogDecryption {

namespace {
constexpr char kHeader[] = "{\"format\":\"varn-encrypted-log\",\"version\":1}\n";
// sizeof counts the terminating NUL, so 45 - 1 gives the 44 bytes compared with the file.
constexpr qsizetype kHeaderSize = sizeof(kHeader) - 1;
}  // namespace

QByteArray decodeSecretKey(const QByteArray& base64) {
  const auto result =
      QByteArray::fromBase64Encoding(base64.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!result || result.decoded.size() != crypto_box_SECRETKEYBYTES) return {};
  return result.decoded;
}

QByteArray readSecretKeyFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return decodeSecretKey(file.readAll());
}

std::optional<Record> openRecordLine(const QByteArray& line, const QByteArray& secretKey) {
  if (sodium_init() < 0 || secretKey.size() != crypto_box_SECRETKEYBYTES) return std::nullopt;
  // Malformed JSON gives an empty object, whose absent data decodes to 0 bytes and fails the size
  // check below.
  const QJsonObject outer = QJsonDocument::fromJson(line.trimmed()).object();
  const auto sealed = QByteArray::fromBase64Encoding(outer.value(u"data").toString().toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
  if (!sealed || sealed.decoded.size() < qsizetype(crypto_box_SEALBYTES)) return std::nullopt;

  // Opening a sealed box takes both keys, so the public one is derived from the secret.
  unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
  const auto* secret = reinterpret_cast<const unsigned char*>(secretKey.constData());
  crypto_scalarmult_base(publicKey, secret);
  // A seal adds 48 bytes, so 100 sealed bytes leave 52; the check above keeps this size from going
  // negative.
  QByteArray plain(sealed.decoded.size() - qsizetype(crypto_box_SEALBYTES), Qt::Uninitialized);
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                           reinterpret_cast<const unsigned char*>(sealed.decoded.constData()),
                           (unsigned long long)sealed.decoded.size(), publicKey, secret) != 0)
    return std::nullopt;

  Record record;
  record.source = outer.value(u"source").toString();
  record.keyId = outer.value(u"key_id").toString();
  record.plain = plain;
  record.message = QJsonDocument::fromJson(plain).object().value(u"message").toString();
  return record;
}

File readLogFile(const QString& path, const QByteArray& secretKey) {
  File result;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return result;
  result.exists = true;
  const QByteArray content = file.readAll();
  result.headerValid = content.startsWith(QByteArrayView(kHeader, kHeaderSize));
  result.endsWithNewline = content.endsWith('\n');
  const QList<QByteArray> lines = content.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QByteArray& line = lines.at(i);
    // Without a valid header the first line is tried as a record and, unless empty, is counted
    // when it does not open.
    if (i == 0 && result.headerValid) continue;
    if (line.isEmpty()) continue;
    if (auto record = openRecordLine(line, secretKey))
      result.records.append(*record);
    else
      ++result.undecryptableLines;
  }
  return result;
}

}  // namespace LogDecryption
