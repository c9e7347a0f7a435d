#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// Reading of encrypted log files with the recipient's secret key. Never part of the program:
// used by the logdecrypt tool and by the tests.
namespace LogDecryption {

struct Record {
  QString source;    // outer "source"
  QString keyId;     // outer "key_id"
  QByteArray plain;  // the decrypted inner JSON, exactly as sealed
  QString message;   // inner "message"
};

struct File {
  bool exists = false;
  bool headerValid = false;  // the first 44 bytes are the store's header line
  bool endsWithNewline = false;
  int undecryptableLines = 0;  // lines that are not valid JSON or do not open with the key
  QList<Record> records;       // in file order
};

// The 32-byte secret key from its base64 text (blanks around it ignored); empty when invalid.
QByteArray decodeSecretKey(const QByteArray& base64);

// Reads a base64 secret key file; empty when unreadable or invalid.
QByteArray readSecretKeyFile(const QString& path);

// Opens one record line (with or without its line feed); nothing when it does not open.
std::optional<Record> openRecordLine(const QByteArray& line, const QByteArray& secretKey);

// Reads and opens every record line of a log file.
File readLogFile(const QString& path, const QByteArray& secretKey);

}  // namespace LogDecryption
