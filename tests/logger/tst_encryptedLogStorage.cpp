/*
 * Drives the encrypted log store through its append call and checks the outcome twice over: as raw
 * bytes on disk, and as messages recovered with the test secret key. The store keeps process-wide
 * state, so init() points it at a new temporary folder before each test and data row. Trouble is
 * made with real means: a child process that holds the lock, a file size limit, files renamed or
 * replaced between records. Records that cannot be written wait in a queue or are only counted,
 * and it takes a later append to bring them or their count to disk, which is why many tests end
 * with one more record.
 */
#include <sodium.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>
#include <vector>

#include "fileSizeLimit.h"
#include "hostileEntry.h"
#include "logCapture.h"
#include "logger/encryptedLogStorage.h"
#include "testEnvironment.h"

namespace {

// This id also stands as a literal in the patterns and expected texts of fileFormatByteForByte(),
// so another test key means changing it in both places.
const QByteArray kTestKeyId = "753e8082ca71dc6a";

// A missing or unreadable file gives the same empty array as an empty file; tests that need to
// tell them apart ask QFile::exists().
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE return from this helper only: a failure is recorded, but the calling test
// goes on.
void writeFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(content), content.size());
}

// Returns just the messages that could be opened. It ignores the header check and the count of
// undecryptable lines, so tests that care about damage call readLogFile() themselves.
QStringList messagesOf(const QString& path) {
  QStringList messages;
  for (const auto& record : LogDecryption::readLogFile(path, LogCapture::testSecretKey()).records)
    messages.append(record.message);
  return messages;
}

// Another process (flock(1)) holding the store's advisory lock until release().
class ForeignLockHolder {
 public:
  explicit ForeignLockHolder(const QString& directory) {
    // flock takes the lock before it starts the shell, so "locked" on the output proves the lock
    // is held. The shell then blocks in "read" and keeps it.
    process.start(
        QStringLiteral("flock"),
        {QStringLiteral("--exclusive"), directory + QStringLiteral("/encrypted-logs.lock"),
         QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo locked; read line")});
    // The wait ends without success after 5 seconds of silence or when the child exits early, for
    // example because it cannot run; `locked` then stays false.
    while (process.waitForReadyRead(5000)) {
      if (process.readAllStandardOutput().contains("locked")) {
        locked = true;
        break;
      }
    }
  }
  ~ForeignLockHolder() { release(); }
  // Waits for the child to end, so the lock is free by the time the next append tries it. Calling
  // it twice is fine: the destructor runs it again after an explicit release and returns at once.
  void release() {
    if (process.state() == QProcess::NotRunning) return;
    process.closeWriteChannel();  // "read" ends, the process exits, the lock goes with it
    process.waitForFinished(5000);
  }
  QProcess process;
  // The constructor cannot report failure, so a test must check this before it relies on the lock
  // being held.
  bool locked = false;
};

}  // namespace

class EncryptedLogStorageTest : public QObject {
  Q_OBJECT

  QScopedPointer<QTemporaryDir> folder;
  QString dir() const { return folder->path(); }
  // Records of "app" have this file name of their own; those of "stdout" and "stderr" go to
  // "<source>.log.enc".
  QString appFile() const { return dir() + QStringLiteral("/log.txt.enc"); }

 private slots:
  void init() {
    folder.reset(new QTemporaryDir);
    QVERIFY(folder->isValid());
    // keySelfCheck() leaves other keys behind when a check in it fails, so the built-in key is put
    // back before each test. The reset after it makes the store let go of the previous folder,
    // which is deleted by then.
    EncryptedLogStorageTesting::restoreBuiltInKey();
    EncryptedLogStorageTesting::reset(dir());
  }

  void fileFormatByteForByte() {
    appendEncryptedLogRecord("app", QStringLiteral("first \"quoted\" ✓"));
    const QByteArray content = readFile(appFile());
    QVERIFY(content.startsWith(encryptedLogHeader));
    QCOMPARE(QByteArray(encryptedLogHeader).size(), 44);
    // The header's own line end lies within its 44 bytes, so what follows begins directly with the
    // "{" of the first record.
    const QList<QByteArray> lines = content.mid(44).split('\n');
    QCOMPARE(lines.size(), 2);  // one record line and the empty rest after its line feed
    QVERIFY(lines.at(1).isEmpty());
    // The pattern is anchored at both ends: extra keys, another key order or any white space in
    // the line fails it.
    const QRegularExpression shape(QStringLiteral(
        R"RX(^\{"data":"([A-Za-z0-9+/]+=*)","key_id":"753e8082ca71dc6a","source":"app"\}$)RX"));
    const auto match = shape.match(QString::fromLatin1(lines.at(0)));
    QVERIFY2(match.hasMatch(), lines.at(0).constData());

    const auto record = LogDecryption::openRecordLine(lines.at(0), LogCapture::testSecretKey());
    QVERIFY(record);
    QCOMPARE(record->plain,
             QByteArray("{\"key_id\":\"753e8082ca71dc6a\",\"message\":\"first \\\"quoted\\\" ✓\","
                        "\"source\":\"app\",\"version\":1}"));
    const QByteArray sealed = QByteArray::fromBase64(match.captured(1).toLatin1());
    // A libsodium sealed box is 48 bytes longer than its content: a 32-byte ephemeral public key
    // and a 16-byte authentication tag.
    QCOMPARE(sealed.size(), record->plain.size() + 48);
  }

  // The sealed text is the toolkit's own compact JSON of the record, whatever the characters
  // (escapes, UTF-8, surrogates that UTF-8 cannot carry), and its base64 pads every length.
  void sealedTextIsCompactJson_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("quotes and backslashes") << QStringLiteral(R"(say "hi" \ back\slash \")");
    QTest::newRow("control characters") << QStringLiteral("a\b\f\n\r\t\v\x01\x1f\x7f z");
    QTest::newRow("non-ASCII") << QStringLiteral("é 中文 € ✓ \u2028 \u00a0");
    QTest::newRow("surrogate pair") << QStringLiteral("smile \U0001F600 end");
    QTest::newRow("lone high surrogate") << QString(QChar(0xD83D)) + QStringLiteral(" x");
    QTest::newRow("lone low surrogate") << QStringLiteral("x ") + QChar(0xDE00) + u'y';
    QTest::newRow("high surrogate at the end") << QStringLiteral("x") + QChar(0xD83D);
    // A null string must still give a record, with "" as its message.
    QTest::newRow("empty") << QString();
    // Three lengths in a row: the sealed box's size takes each remainder of division by 3.
    QTest::newRow("length 1") << QStringLiteral("x");
    // With "x" the sealed JSON is 73 bytes and its box 121, which leaves remainder 1 and ends in
    // "==". "xx" gives 122 and one "=", "xxx" gives 123 and no padding.
    QTest::newRow("length 2") << QStringLiteral("xx");
    QTest::newRow("length 3") << QStringLiteral("xxx");
  }

  void sealedTextIsCompactJson() {
    QFETCH(QString, text);
    // Builds the line without touching the store or a file. It ends in a line feed, which is
    // chopped off below because openRecordLine() is given lines without one.
    const QByteArray line = buildSealedLogRecord("stderr", text);
    QVERIFY(line.endsWith("\"}\n"));
    const QByteArray data =
        QJsonDocument::fromJson(line).object().value(u"data").toString().toLatin1();
    // Qt's default decoding skips characters outside the alphabet and does not insist on padding,
    // so decoding alone would prove little. Encoding the result again must give the identical
    // text.
    QCOMPARE(QByteArray::fromBase64(data).toBase64(), data);
    const auto record = LogDecryption::openRecordLine(line.chopped(1), LogCapture::testSecretKey());
    QVERIFY(record);
    // QJsonObject keeps its keys sorted, so the order of this list does not matter; the hand-built
    // record has to write its keys in that sorted order.
    const QJsonObject expected{{QStringLiteral("key_id"), QString::fromLatin1(kTestKeyId)},
                               {QStringLiteral("message"), text},
                               {QStringLiteral("source"), QStringLiteral("stderr")},
                               {QStringLiteral("version"), 1}};
    QCOMPARE(record->plain, QJsonDocument(expected).toJson(QJsonDocument::Compact));
  }

  void sourcesGoToTheirFiles() {
    appendEncryptedLogRecord("app", QStringLiteral("to app"));
    appendEncryptedLogRecord("kernel", QStringLiteral("to kernel"));
    appendEncryptedLogRecord("stdout", QStringLiteral("to stdout"));
    appendEncryptedLogRecord("stderr", QStringLiteral("to stderr"));
    // Source names are matched with their case: this one is not "stdout", and
    // readRecords("stdout") below must find a single record.
    appendEncryptedLogRecord("STDOUT", QStringLiteral("unknown source"));
    for (const char* source : {"kernel", "stdout", "stderr"}) {
      const auto records = LogCapture::readRecords(QLatin1String(source));
      QCOMPARE(records.size(), 1);
      QCOMPARE(records.first().source, QLatin1String(source));
      QCOMPARE(records.first().message, QStringLiteral("to ") + QLatin1String(source));
    }
    // The record under an unknown source is counted and reported at the next flush.
    appendEncryptedLogRecord("app", QStringLiteral("later"));
    // The notice stands where the loss came to light: behind what was already in the file and
    // ahead of the record whose append caused the flush.
    QCOMPARE(
        messagesOf(appFile()),
        (QStringList{
            QStringLiteral("to app"),
            QStringLiteral("[Logging]: dropped 1 records while encrypted storage was unavailable"),
            QStringLiteral("later")}));
  }

  void secretsAreRedactedInStoredRecords() {
    appendEncryptedLogRecord(
        "app",
        QStringLiteral(
            R"(import vless://u@192.0.2.5:443#n {"password":"hunter2"} )"
            R"(Authorization: Bearer t0k3n lan 192.168.1.4 wan 198.51.100.20 v6 2001:db8::7)"));
    const QStringList messages = messagesOf(appFile());
    QCOMPARE(messages.size(), 1);
    // The private LAN address stays readable while the other addresses are replaced. The JSON
    // fragment keeps its key and quotes, and both words after "Authorization:" are replaced one by
    // one.
    QCOMPARE(
        messages.first(),
        QStringLiteral(
            R"(import [redacted VPN URI] {"password":"[redacted]"} )"
            R"(Authorization: [redacted] [redacted] lan 192.168.1.4 wan [redacted address] v6 [redacted address])"));
    QVERIFY(!readFile(appFile()).contains("hunter2"));
  }

  void longRecordsAreTruncated() {
    // The limit counts UTF-16 units and is inclusive. One unit more and the text is cut to the
    // limit before the marker is added, so the stored message ends up longer than the limit by the
    // marker's length.
    const QString exact(kMaxLogMessageUnits, u'a');
    appendEncryptedLogRecord("app", exact);
    appendEncryptedLogRecord("app", exact + u'b');
    const QStringList messages = messagesOf(appFile());
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0), exact);
    QCOMPARE(messages.at(1), exact + QStringLiteral(" [record truncated]"));
  }

  void rotation_data() {
    QTest::addColumn<QString>("existing");  // how the existing file is made
    QTest::addColumn<bool>("rotates");
    QTest::newRow("empty file gets header") << "empty" << false;
    QTest::newRow("line reaching exactly the limit is appended") << "fits" << false;
    QTest::newRow("one byte more rotates") << "fitsPlusOne" << true;
    QTest::newRow("file at the limit rotates") << "full" << true;
    QTest::newRow("damaged header rotates") << "badHeader" << true;
    QTest::newRow("foreign file shorter than the header rotates") << "shortForeign" << true;
    // A record cut short (a crash or a full disk) is cut off; the older generation stays.
    QTest::newRow("last record cut short") << "noNewline" << false;
    QTest::newRow("header cut short") << "short" << false;
  }

  void rotation() {
    QFETCH(QString, existing);
    QFETCH(bool, rotates);
    const QString text = QStringLiteral("rotation probe");
    // Sealing the same text twice gives different bytes but the same length, so this size also
    // holds for the line the store writes below.
    const qint64 lineSize = buildSealedLogRecord("app", text).size();
    // Makes a file of exactly `size` bytes that ends in a line feed, so it does not pass for one
    // with a record cut short. `size` must exceed the header's 44 bytes, or there is no last
    // filler byte to set; filled(200) holds 156 bytes of filler.
    auto filled = [](qint64 size) {
      QByteArray content(encryptedLogHeader);
      QByteArray filler(size - content.size(), 'x');
      filler.back() = '\n';
      return content + filler;
    };
    QByteArray before;
    if (existing == u"empty") before = QByteArray();
    // File and new line together come to exactly kMaxEncryptedLogFileBytes, which is still
    // allowed; the next row is one byte over.
    if (existing == u"fits") before = filled(kMaxEncryptedLogFileBytes - lineSize);
    if (existing == u"fitsPlusOne") before = filled(kMaxEncryptedLogFileBytes - lineSize + 1);
    if (existing == u"full") before = filled(kMaxEncryptedLogFileBytes);
    if (existing == u"badHeader")
      before = QByteArray("{\"format\":\"other\"}\n") + QByteArray(40, 'y') + '\n';
    // Shorter than the header, like the "short" row, but not a beginning of it. That difference
    // decides between rotating the file away and completing the header in place.
    if (existing == u"shortForeign") before = "[log]";
    QByteArray kept = before;  // what stays of it in front of the new line
    if (existing == u"noNewline") {
      kept = filled(200);
      before = kept + "partial record";
    }
    if (existing == u"short") before = "{\"format\"";
    // In these two rows the store has to write the header itself, so the result starts with the
    // whole header instead of with `before`.
    if (existing == u"short" || existing == u"empty") kept = encryptedLogHeader;
    const QByteArray older = "older generation\n";
    writeFile(appFile(), before);
    // A file already in the ".1" place shows whether a rotation took place: rotating replaces it,
    // since one older generation is kept, and every other case must leave it untouched.
    writeFile(appFile() + QStringLiteral(".1"), older);

    appendEncryptedLogRecord("app", text);
    const QByteArray after = readFile(appFile());
    if (rotates) {
      QCOMPARE(readFile(appFile() + QStringLiteral(".1")), before);
      QCOMPARE(after.size(), 44 + lineSize);
    } else {
      QCOMPARE(readFile(appFile() + QStringLiteral(".1")), older);
      QVERIFY(after.startsWith(kept));
      QCOMPARE(after.size(), kept.size() + lineSize);
      QVERIFY(after.size() <= kMaxEncryptedLogFileBytes);
    }
    QVERIFY(after.startsWith(encryptedLogHeader));
    // The filler is no valid record and yields no message, so only the last message is compared.
    QCOMPARE(messagesOf(appFile()).last(), text);
  }

  // Old versions' plain-text logs go with the first record; no run of this version writes them
  // again, so later records spend nothing on them.
  void legacyPlainFilesAreDeletedOnce() {
    const QStringList legacy{"log.txt", "kernel.log", "stdout.log", "stderr.log"};
    for (const QString& name : legacy) writeFile(dir() + u'/' + name, "plain secret\n");
    // One record of a single source is enough to remove the plain files of all four.
    appendEncryptedLogRecord("stdout", QStringLiteral("x"));
    for (const QString& name : legacy) QVERIFY(!QFile::exists(dir() + u'/' + name));
    writeFile(dir() + QStringLiteral("/log.txt"), "made later\n");
    appendEncryptedLogRecord("app", QStringLiteral("y"));
    QVERIFY(QFile::exists(dir() + QStringLiteral("/log.txt")));
  }

  // The files stay open between records, yet what other processes of the user do to them in
  // between is followed: a record another writer appended stays whole before ours, a file it
  // rotated away keeps its records, and a lock file removed and made anew is the one locked.
  void filesChangedBetweenRecordsAreFollowed() {
    appendEncryptedLogRecord("app", QStringLiteral("one"));
    {
      QFile file(appFile());
      QVERIFY(file.open(QIODevice::Append));
      // The file object writes out its buffer when the scope closes, so this line is on disk
      // before the store appends "two".
      file.write(buildSealedLogRecord("app", QStringLiteral("another writer")));
    }
    appendEncryptedLogRecord("app", QStringLiteral("two"));
    QCOMPARE(messagesOf(appFile()),
             (QStringList{QStringLiteral("one"), QStringLiteral("another writer"),
                          QStringLiteral("two")}));

    // A descriptor the store still has open follows the renamed file. Unless the store compares it
    // with what the path names now, "three" would land in ".1" and make four records there.
    QVERIFY(QFile::rename(appFile(), appFile() + QStringLiteral(".1")));
    appendEncryptedLogRecord("app", QStringLiteral("three"));
    QCOMPARE(messagesOf(appFile()), QStringList{QStringLiteral("three")});
    QCOMPARE(messagesOf(appFile() + QStringLiteral(".1")).size(), 3);

    // A file cut back to its last whole record by another run is appended to where it ends.
    const QByteArray whole = readFile(appFile());
    // The same file is truncated and rewritten, so only its length and end have changed. The
    // fragment without a line feed must go, or "four" would be glued to it and be unreadable.
    writeFile(appFile(), whole + "{\"data\":\"cut");
    appendEncryptedLogRecord("app", QStringLiteral("four"));
    QCOMPARE(messagesOf(appFile()), (QStringList{QStringLiteral("three"), QStringLiteral("four")}));

    const QString lockPath = dir() + QStringLiteral("/encrypted-logs.lock");
    // The store may still hold the deleted lock file open. A lock on that one would shut nobody
    // out, as other processes open the path and get a new file.
    QVERIFY(QFile::remove(lockPath));
    ForeignLockHolder holder(dir());  // locks the lock file the path names now
    QVERIFY(holder.locked);
    // This record must wait in the queue, so the file still has two messages until the holder lets
    // go and "six" brings both out.
    appendEncryptedLogRecord("app", QStringLiteral("five"));
    QCOMPARE(messagesOf(appFile()).size(), 2);
    holder.release();
    appendEncryptedLogRecord("app", QStringLiteral("six"));
    QCOMPARE(messagesOf(appFile()), (QStringList{QStringLiteral("three"), QStringLiteral("four"),
                                                 QStringLiteral("five"), QStringLiteral("six")}));
  }

  // Whatever a user puts in the place of a log file or the lock file while the store keeps them
  // open, the store neither blocks nor writes through it: the entry is moved aside, the file
  // made anew, and a record says so (a regular file too large is rotated away as before).
  void entryInAFilesPlace_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");
    // Each kind of entry is tried in each of the three places, as the store opens its log files
    // and its lock file separately.
    for (const char* name : {"log.txt.enc", "stdout.log.enc", "encrypted-logs.lock"})
      for (const auto& [kind, kindName] : HostileEntry::kinds())
        QTest::addRow("%s at %s", kindName, name) << int(kind) << QString::fromLatin1(name);
  }
  void entryInAFilesPlace() {
    QFETCH(int, kind);
    QFETCH(QString, name);
    // Writing to both files first makes sure the store has them and the lock file open before one
    // of them is replaced.
    appendEncryptedLogRecord("app", QStringLiteral("before"));
    appendEncryptedLogRecord("stdout", QStringLiteral("before"));
    const QString path = dir() + u'/' + name;
    QVERIFY(QFile::remove(path));
    HostileEntries entries;
    QVERIFY(entries.make(HostileEntry::Kind(kind), path, kMaxEncryptedLogFileBytes));

    // The first round meets the entry, the second shows that the new file goes on working. Both
    // sources are written, since an entry in the lock file's place affects them both.
    for (const char* text : {"after", "later"}) {
      appendEncryptedLogRecord("app", QString::fromLatin1(text));
      appendEncryptedLogRecord("stdout", QString::fromLatin1(text));
    }
    QVERIFY(!entries.rescued());
    QVERIFY(!encryptedLogRecordsWaiting());
    const QStringList app = messagesOf(appFile());
    QVERIFY2(app.endsWith(QStringLiteral("later")), qPrintable(app.join(u'\n')));
    QVERIFY(
        messagesOf(dir() + QStringLiteral("/stdout.log.enc")).endsWith(QStringLiteral("later")));
    // Notices go to the app file even when the entry took the place of the stdout or lock file.
    // Four appends follow the replacement, yet the entry may be reported only once.
    const QStringList notices =
        app.filter(QStringLiteral("[Logging]: ") + path + QStringLiteral(" was "));
    const bool aRegularFile = kind == HostileEntry::OverBound;
    QCOMPARE(notices.size(), aRegularFile ? 0 : 1);
    if (!aRegularFile)
      QVERIFY2(notices.first().endsWith(QStringLiteral("; moved to ") + path +
                                        QStringLiteral(".refused")),
               qPrintable(notices.first()));
    if (kind == HostileEntry::LinkElsewhere)
      QCOMPARE(readFile(entries.elsewherePath()), HostileEntries::elsewhereContent());
  }

  void recordsQueueWhileAnotherWriterHoldsTheLock() {
    appendEncryptedLogRecord("app", QStringLiteral("one"));
    ForeignLockHolder holder(dir());
    QVERIFY(holder.locked);
    appendEncryptedLogRecord("app", QStringLiteral("two"));
    appendEncryptedLogRecord("stdout", QStringLiteral("three"));
    // The append returns without waiting for the lock. The queue is in memory only: nothing new is
    // in the app file, and the stdout file has not even been created.
    QCOMPARE(messagesOf(appFile()), QStringList{QStringLiteral("one")});
    QVERIFY(!QFile::exists(dir() + QStringLiteral("/stdout.log.enc")));
    holder.release();
    // Releasing the lock writes nothing by itself. This append flushes the queue for both sources,
    // oldest first, and then adds its own record.
    appendEncryptedLogRecord("app", QStringLiteral("four"));
    QCOMPARE(messagesOf(appFile()),
             (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("four")}));
    QCOMPARE(messagesOf(dir() + QStringLiteral("/stdout.log.enc")),
             QStringList{QStringLiteral("three")});
  }

  void overflowLeavesOneDroppedNotice() {
    ForeignLockHolder holder(dir());
    QVERIFY(holder.locked);
    // Base64 turns 60,000 characters into about 80,000 bytes, so 20 records need some 1.6 million
    // bytes against the queue's 1,048,576.
    const int count = 20;  // each ~80 KiB sealed: well over the 1 MiB queue
    for (int i = 0; i < count; ++i)
      appendEncryptedLogRecord(
          "app", QStringLiteral("r%1 ").arg(i, 2, 10, QChar(u'0')) + QString(60000, u'z'));
    QVERIFY(!QFile::exists(appFile()));
    holder.release();
    appendEncryptedLogRecord("app", QStringLiteral("tail"));

    const QStringList messages = messagesOf(appFile());
    const QRegularExpression notice(QStringLiteral(
        R"(^\[Logging\]: dropped (\d+) records while encrypted storage was unavailable$)"));
    QCOMPARE(messages.filter(notice).size(), 1);
    const int dropped = notice.match(messages.first()).captured(1).toInt();
    QVERIFY(dropped > 0);
    QCOMPARE(messages.size(), 1 + (count - dropped) + 1);
    // The queue gives up its oldest records. With 7 dropped, r07 to r19 follow the notice in
    // order, r07 at index 1, and the file holds 1 + 13 + 1 messages.
    for (int i = dropped; i < count; ++i)
      QVERIFY(messages.at(1 + i - dropped)
                  .startsWith(QStringLiteral("r%1 ").arg(i, 2, 10, QChar(u'0'))));
    QCOMPARE(messages.last(), QStringLiteral("tail"));
  }

  // A full disk (here: the file size limit) cuts writes short. Nothing written before is lost,
  // the files stay readable, and once writing works again the queued records follow a notice of
  // how many the queue could not keep.
  void fullDiskLosesNoEarlierRecord() {
    for (int i = 0; i < 3; ++i) appendEncryptedLogRecord("app", QStringLiteral("older %1").arg(i));
    // Renaming by hand makes an older generation with known records; the next append starts a new
    // current file.
    QVERIFY(QFile::rename(appFile(), appFile() + QStringLiteral(".1")));
    for (int i = 0; i < 3; ++i) appendEncryptedLogRecord("app", QStringLiteral("early %1").arg(i));
    const QByteArray olderBefore = readFile(appFile() + QStringLiteral(".1"));
    const QByteArray currentBefore = readFile(appFile());

    const int count = 20;  // each ~80 KiB sealed: well over the 1 MiB queue
    auto bigText = [](int i) {
      return QStringLiteral("full %1 ").arg(i, 2, 10, QChar(u'0')) + QString(60000, u'z');
    };
    {
      FileSizeLimit limit(currentBefore.size() + 100);  // room for part of a record only
      QVERIFY(limit.applied);
      for (int i = 0; i < count; ++i) {
        appendEncryptedLogRecord("app", bigText(i));
        // Checked after every failed append: the part of the line that did fit must be cut off
        // again, leaving the file byte for byte as it was.
        QCOMPARE(readFile(appFile()), currentBefore);
      }
    }
    // A write that fails must not be taken for a file that is full: a rotation here would have
    // overwritten the older generation.
    QCOMPARE(readFile(appFile() + QStringLiteral(".1")), olderBefore);
    appendEncryptedLogRecord("app", QStringLiteral("space is back"));

    QCOMPARE(messagesOf(appFile() + QStringLiteral(".1")),
             (QStringList{QStringLiteral("older 0"), QStringLiteral("older 1"),
                          QStringLiteral("older 2")}));
    const auto read = LogDecryption::readLogFile(appFile(), LogCapture::testSecretKey());
    QVERIFY(read.headerValid && read.endsWithNewline);
    QCOMPARE(read.undecryptableLines, 0);
    QStringList messages;
    for (const auto& record : read.records) messages.append(record.message);
    QCOMPARE(messages.mid(0, 3), (QStringList{QStringLiteral("early 0"), QStringLiteral("early 1"),
                                              QStringLiteral("early 2")}));
    const QRegularExpression notice(QStringLiteral(
        R"(^\[Logging\]: dropped (\d+) records while encrypted storage was unavailable$)"));
    // Index 3 comes right after the three early records: the notice precedes the queued records it
    // speaks of.
    const auto match = notice.match(messages.at(3));
    QVERIFY2(match.hasMatch(), qPrintable(messages.at(3)));
    const int dropped = match.captured(1).toInt();
    QVERIFY(dropped > 0 && dropped < count);
    QCOMPARE(messages.size(), 3 + 1 + (count - dropped) + 1);
    // Whole texts are compared, so these 60,008 units must stay within kMaxLogMessageUnits or the
    // truncation marker would break the comparison.
    for (int i = dropped; i < count; ++i) QCOMPARE(messages.at(4 + i - dropped), bigText(i));
    QCOMPARE(messages.last(), QStringLiteral("space is back"));
  }

  void keySelfCheck_data() {
    QTest::addColumn<QByteArray>("keyBase64");
    QTest::addColumn<QByteArray>("keyId");
    QTest::addColumn<bool>("usable");
    const QByteArray testKey = readFile(TestEnvironment::fixturesDir() +
                                        QStringLiteral("/keys/test-log-recipient.public.b64"))
                                   .trimmed();
    const QByteArray zeroPoint(32, '\0');
    QTest::newRow("test key") << testKey << kTestKeyId << true;
    QTest::newRow("wrong key id") << testKey << QByteArray("0000000000000000") << false;
    // The id is computed from the same bytes, so it matches, and the row can only be refused
    // because of the key itself. The 31-byte row works the same way.
    QTest::newRow("low-order point") << zeroPoint.toBase64() << logKeyIdOf(zeroPoint) << false;
    // The "*" is outside the base64 alphabet. A lenient decoder would skip it, so the key text has
    // to be decoded strictly.
    QTest::newRow("not base64") << QByteArray("PcxBdA5Pm4xtK4BpnDbbL6x44F5eQmKKIaDp06RMhi*=")
                                << kTestKeyId << false;
    QTest::newRow("31 bytes") << QByteArray(31, 'k').toBase64() << logKeyIdOf(QByteArray(31, 'k'))
                              << false;
  }

  void keySelfCheck() {
    QFETCH(QByteArray, keyBase64);
    QFETCH(QByteArray, keyId);
    QFETCH(bool, usable);
    EncryptedLogStorageTesting::setRecipientKey(keyBase64, keyId);
    QCOMPARE(EncryptedLogStorageTesting::keyUsable(), usable);
    // Without a usable key the texts are neither written in some other form nor kept for later;
    // only their number survives.
    appendEncryptedLogRecord("app", QStringLiteral("one"));
    appendEncryptedLogRecord("app", QStringLiteral("two"));
    QCOMPARE(QFile::exists(appFile()), usable);
    if (usable) return;
    // Once a usable key is back, the lost records are reported by count.
    EncryptedLogStorageTesting::restoreBuiltInKey();
    appendEncryptedLogRecord("app", QStringLiteral("three"));
    QCOMPARE(
        messagesOf(appFile()),
        (QStringList{
            QStringLiteral("[Logging]: dropped 2 records while encrypted storage was unavailable"),
            QStringLiteral("three")}));
  }

  // Writers on several threads: every record lands whole, each thread's records in its order.
  void concurrentWriters() {
    // Even threads write to the app file and odd ones to the stdout file, so two threads compete
    // for each file and all four for the store.
    const int threads = 4;
    const int perThread = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < perThread; ++i)
          appendEncryptedLogRecord(t % 2 ? "stdout" : "app",
                                   QStringLiteral("t%1 #%2").arg(t).arg(i));
      });
    }
    for (auto& writer : writers) writer.join();
    // The number expected next from each thread. A lost, doubled or swapped record shows at the
    // first mismatch.
    QList<int> next(threads, 0);
    int total = 0;
    for (const QString& file : {appFile(), dir() + QStringLiteral("/stdout.log.enc")}) {
      const auto read = LogDecryption::readLogFile(file, LogCapture::testSecretKey());
      QVERIFY(read.headerValid && read.endsWithNewline);
      QCOMPARE(read.undecryptableLines, 0);
      for (const auto& record : read.records) {
        // "t2 #17" becomes "2 #17" and then the parts "2" and "17".
        const QStringList parts = record.message.mid(1).split(QStringLiteral(" #"));
        const int t = parts.at(0).toInt();
        QCOMPARE(parts.at(1).toInt(), next[t]);
        ++next[t];
        ++total;
      }
    }
    // Records missing from the end of a thread's run would leave no gap in its numbers; only the
    // total of 600 reveals them.
    QCOMPARE(total, threads * perThread);
  }

  // An elevated run hands the folders and files it creates to the real user, so that user's later
  // normal runs can still open them. Needs root to change owners.
  void elevatedRunHandsFilesToTheRealUser() {
    const uint nobody = 65534;
    if (!TestEnvironment::canActAsOtherUsers()) QSKIP(TestEnvironment::otherUsersSkipReason());
    // Both names become part of the AppDataLocation path, so the store has an organization folder
    // and an application folder below it to hand over.
    QCoreApplication::setOrganizationName(QStringLiteral("tavloElevated"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    // Reset without a folder: the next record has nowhere to go yet and must be written once
    // openEncryptedLogStorage() has found the place.
    EncryptedLogStorageTesting::reset();
    EncryptedLogStorageTesting::simulateElevatedRun(true, nobody, nobody);
    appendEncryptedLogRecord("app", QStringLiteral("queued before the folder is known"));
    openEncryptedLogStorage();
    appendEncryptedLogRecord("stderr", QStringLiteral("elevated"));
    // Switched off before the first check, because a failing check leaves the function and would
    // leave the simulation on for the tests after it.
    EncryptedLogStorageTesting::simulateElevatedRun(false);
    const QString logDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The list includes the parent folder, since a folder left to root there could keep the user
    // from creating anything beside the log folder.
    for (const QString& path :
         {QFileInfo(logDir).path(), logDir, logDir + QStringLiteral("/encrypted-logs.lock"),
          logDir + QStringLiteral("/log.txt.enc"), logDir + QStringLiteral("/stderr.log.enc")}) {
      const QFileInfo info(path);
      QVERIFY2(info.exists(), qPrintable(path));
      QCOMPARE(info.ownerId(), nobody);
      QCOMPARE(info.groupId(), nobody);
    }
  }

  void builtInKeyIsTheTestKey() {
    // The other tests open records with the test secret key, which works only while the program is
    // built with the matching public key.
    QCOMPARE(logKeyIdOf(logRecipientPublicKey()), kTestKeyId);
    QVERIFY(EncryptedLogStorageTesting::keyUsable());
  }
};

QTEST_GUILESS_MAIN(EncryptedLogStorageTest)
#include "tst_encryptedLogStorage.moc"
