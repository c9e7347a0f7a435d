/*
 * Finds the folder of the encrypted logs, flushes what is queued and decrypts the files of one
 * source or of all of them with the fixture key. A source name leads to a file path, and the path
 * to records. The flushing variants fill in the application names before they flush.
 */
#include "logCapture.h"

#include <QCoreApplication>
#include <mutex>

#include "logger/encryptedLogStorage.h"
#include "logger/nativeLogCapture.h"
#include "testEnvironment.h"

namespace {

void ensureApplicationNames() {
  if (!QCoreApplication::instance()) return;
  if (QCoreApplication::organizationName().isEmpty())
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  // Qt falls back to the executable's name while none is set, so that value counts as unset too.
  if (QCoreApplication::applicationName().isEmpty() ||
      QCoreApplication::applicationName() ==
          QCoreApplication::applicationFilePath().section(u'/', -1))
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
}

}  // namespace

QByteArray LogCapture::testSecretKey() {
  static const QByteArray key = LogDecryption::readSecretKeyFile(
      TestEnvironment::fixturesDir() + QStringLiteral("/keys/test-log-recipient.secret.b64"));
  return key;
}

QString LogCapture::logDirectory() {
  EncryptedLogStorage& storage = encryptedLogStorage();
  {
    // This lock ends with the block, so it is not held while the storage is opened below.
    std::lock_guard<std::mutex> locker(storage.mutex);
    if (!storage.directory.isEmpty()) return storage.directory;
  }
  ensureApplicationNames();
  openEncryptedLogStorage();
  std::lock_guard<std::mutex> locker(storage.mutex);
  return storage.directory;
}

QString LogCapture::logFilePath(const QString& source) {
  const QString directory = logDirectory();
  if (directory.isEmpty()) return {};
  // The two arrays run in parallel: the index of a source's name is also the index of its file. An
  // unknown name gives an empty path, and so no records.
  for (size_t i = 0; i < logSources.size(); ++i) {
    if (source == QLatin1String(logSources[i]))
      return directory + u'/' + QLatin1String(encryptedLogFiles[i]);
  }
  return {};
}

QList<LogDecryption::Record> LogCapture::readRecords(const QString& source) {
  const QString path = logFilePath(source);
  if (path.isEmpty()) return {};
  QList<LogDecryption::Record> records;
  for (const QString& file : {path + QStringLiteral(".1"), path})
    records += LogDecryption::readLogFile(file, testSecretKey()).records;
  return records;
}

QList<LogDecryption::Record> LogCapture::flushAndReadRecords(const QString& source) {
  ensureApplicationNames();
  flushLogsOnQuit();
  return readRecords(source);
}

QStringList LogCapture::flushAndReadAll(const QString& source) {
  QStringList messages;
  for (const auto& record : flushAndReadRecords(source)) messages.append(record.message);
  return messages;
}

bool LogCapture::anyRecordContains(const QString& text) {
  ensureApplicationNames();
  // One flush serves the whole search; the loop then uses the reader that does not flush.
  flushLogsOnQuit();
  for (const char* source : logSources) {
    for (const auto& record : readRecords(QLatin1String(source))) {
      if (record.message.contains(text) || QString::fromUtf8(record.plain).contains(text))
        return true;
    }
  }
  return false;
}
