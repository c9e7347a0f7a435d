#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "logDecryption.h"

// Lets a test read back what the program stored in its encrypted logs, decrypted with the test
// recipient key (tests/fixtures/keys/test-log-recipient.secret.b64; the dev preset seals to it).
//
//   Logger() << "[AuthHandler] password=" << password;
//   const QStringList app = LogCapture::flushAndReadAll();            // source "app"
//   QVERIFY(!LogCapture::anyRecordContains(password));                  // every source
//
// flushAndReadAll() first drains captured stdout/stderr and writes every queued record (with the
// store's 2000 ms lock budget). The store needs to know its folder: that happens once an
// application object exists with organisation and application names; when the names are still
// empty, LogCapture sets both to "tavlo" as the program does. Records come oldest first, the
// older generation (".1") before the current file.
class LogCapture {
 public:
  // Decrypted messages ("message" of each record) of one source: "app", "kernel", "stdout",
  // "stderr".
  static QStringList flushAndReadAll(const QString& source = QStringLiteral("app"));

  // Like flushAndReadAll, with every field of each record.
  static QList<LogDecryption::Record> flushAndReadRecords(
      const QString& source = QStringLiteral("app"));

  // Reads without flushing.
  static QList<LogDecryption::Record> readRecords(const QString& source = QStringLiteral("app"));

  // Flushes, then true when any record of any source contains the text.
  static bool anyRecordContains(const QString& text);

  // The folder the store writes into (resolving it if needed); empty when it cannot be known.
  static QString logDirectory();

  // The 32-byte test secret key.
  static QByteArray testSecretKey();

  // The current file and the older generation of a source in the log folder.
  static QString logFilePath(const QString& source);
};
