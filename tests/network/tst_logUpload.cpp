// The log upload: archive selection and format, identity headers, outcomes over the pool.
#include <unistd.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <thread>

#include "fakeHttpServer.h"
#include "hostileEntry.h"
#include "logger/encryptedLogStorage.h"
#include "logger/logUpload.h"
#include "logger/logging.h"
#include "network/remoteConfig.h"
#include "networkTestLog.h"
#include "schedulerWait.h"
#include "slowdown.h"
#include "stopOnceBusy.h"
#include "testEnvironment.h"

namespace {

// The archive copies a log file a read at a time, of this many bytes.
constexpr qint64 kArchiveRead = 256 * 1024;

QByteArray recordLine(const char* source, QByteArray data = QByteArray(48, 'k').toBase64(),
                      const char* keyId = "753e8082ca71dc6a") {
  return "{\"data\":\"" + data + "\",\"key_id\":\"" + keyId + "\",\"source\":\"" + source + "\"}\n";
}

void writeFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(content);
}

QByteArray gunzip(const QByteArray& data) {
  z_stream stream{};
  inflateInit2(&stream, 16 + MAX_WBITS);
  QByteArray out;
  char buffer[65536];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  stream.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, static_cast<qsizetype>(sizeof(buffer) - stream.avail_out));
  }
  inflateEnd(&stream);
  return rc == Z_STREAM_END ? out : QByteArray();
}

struct TarMember {
  QString name;
  QByteArray content;
  bool checksumOk = false;
};

QList<TarMember> untar(const QByteArray& tar) {
  QList<TarMember> members;
  qsizetype offset = 0;
  while (offset + 512 <= tar.size() && tar.at(offset) != '\0') {
    QByteArray header = tar.mid(offset, 512);
    TarMember member;
    member.name = QString::fromUtf8(header.constData());
    const qsizetype size = header.mid(124, 11).toLongLong(nullptr, 8);
    const quint32 stored = header.mid(148, 6).toUInt(nullptr, 8);
    header.replace(148, 8, QByteArray(8, ' '));
    quint32 sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    member.checksumOk = sum == stored && header.mid(257, 6) == QByteArray("ustar\0", 6);
    member.content = tar.mid(offset + 512, size);
    members.append(member);
    offset += 512 + (size + 511) / 512 * 512;
  }
  return members;
}

}  // namespace

class TestLogUpload : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    TestEnvironment::trustDevelopmentCa();
    QVERIFY(server.listen());
    server.route("PUT", "/up", FakeHttpServer::text(200, "ok"));
  }
  void init() {
    dir.emplace();
    EncryptedLogStorageTesting::reset(dir->path());
    RemoteConfig::resetInstanceForTesting({});
    RemoteConfig::instance()->logUploadUrls().setEndpoints({server.url("/up").toString()});
    setLogUploadIdentityProviderForTesting([] {
      return LogUploadIdentity{{}, "user@example.invalid"};
    });
    server.clearLog();
  }

  void uploadsValidFilesInSourceOrder() {
    const QByteArray header(encryptedLogHeader);
    writeFile(path("log.txt.enc.1"), header + recordLine("app"));
    writeFile(path("log.txt.enc"), header + recordLine("app") + recordLine("app"));
    writeFile(path("kernel.log.enc"),
              header + recordLine("kernel") + "not json\n" + recordLine("kernel"));
    writeFile(path("stdout.log.enc"), header + recordLine("app"));
    writeFile(path("stderr.log.enc.1"), header);
    writeFile(path("stderr.log.enc"), header + recordLine("stderr") + "{\"partial");
    // What is not a log file of ours is left out without a byte read: the upload never waits.
    HostileEntries entries;
    QVERIFY(entries.make(HostileEntry::Fifo, path("kernel.log.enc.1")));
    QVERIFY(entries.make(HostileEntry::LinkElsewhere, path("stdout.log.enc.1")));

    std::optional<QPair<LogUploadOutcome, int>> outcome;
    QObject context;
    uploadLogs(&context,
               [&outcome](LogUploadOutcome o, int seconds) { outcome.emplace(o, seconds); });
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 5000);
    QCOMPARE(outcome->first, LogUploadOutcome::Uploaded);

    const QList<FakeHttpServer::Request> puts = server.requestsTo("/up");
    QCOMPARE(puts.size(), 1);
    QCOMPARE(puts[0].method, QByteArray("PUT"));
    QCOMPARE(puts[0].header("X-Auth-Email"), QByteArray("user@example.invalid"));
    QVERIFY(!puts[0].hasHeader("X-Auth-Phone"));
    QVERIFY(!puts[0].hasHeader("Content-Type"));
    QVERIFY(puts[0].body.startsWith(QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10)));

    const QByteArray tar = gunzip(puts[0].body);
    QVERIFY(tar.endsWith(QByteArray(1024, '\0')));
    QCOMPARE(tar.size() % 512, 0);
    const QList<TarMember> members = untar(tar);
    QStringList names;
    for (const TarMember& member : members) {
      names << member.name;
      QVERIFY(member.checksumOk);
    }
    QCOMPARE(names, (QStringList{"log.txt.enc.1", "log.txt.enc", "stderr.log.enc"}));
    QVERIFY(!entries.rescued());
    QCOMPARE(members[0].content, header + recordLine("app"));
    QVERIFY(members[1].content.startsWith(header + recordLine("app") + recordLine("app")));
    QCOMPARE(members[2].content, header + recordLine("stderr"));
  }

  void recordLineRules_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("accepted");
    const QByteArray good = QByteArray(48, 'k').toBase64();
    QTest::newRow("valid") << recordLine("kernel") << true;
    QTest::newRow("other source") << recordLine("app") << false;
    QTest::newRow("upper-case key id") << recordLine("kernel", good, "753E8082CA71DC6A") << false;
    QTest::newRow("short data") << recordLine("kernel", QByteArray(47, 'k').toBase64()) << false;
    QTest::newRow("url-safe character")
        << recordLine("kernel", QByteArray(50, '\xfb').toBase64(QByteArray::Base64UrlEncoding))
        << false;
    QTest::newRow("missing padding")
        << recordLine("kernel", QByteArray(49, 'k').toBase64(QByteArray::OmitTrailingEquals))
        << false;
    QTest::newRow("line break in data")
        << recordLine("kernel", good.left(8) + "\\n" + good.mid(8)) << false;
    QTest::newRow("fourth member")
        << QByteArray("{\"data\":\"" + good +
                      "\",\"key_id\":\"753e8082ca71dc6a\",\"source\":\"kernel\",\"x\":1}\n")
        << false;
  }
  void recordLineRules() {
    QFETCH(QByteArray, line);
    QFETCH(bool, accepted);
    writeFile(path("kernel.log.enc"), QByteArray(encryptedLogHeader) + line);
    const QList<TarMember> members = untar(gunzip(buildLogUploadArchive()));
    bool found = false;
    for (const TarMember& member : members) {
      found = found || member.name == QLatin1String("kernel.log.enc");
    }
    QCOMPARE(found, accepted);
  }

  // The archive is built as a background job: a stop asked wherever it is (copying the files
  // while it holds the store, checking their records, compressing) ends it within a stretch of
  // its work, with nothing to send. Files whose first record is refused are left out at once:
  // copying them is then all the job does; records whose data never repeats make compressing
  // most of it. The stop comes at a point of that work, as its marks count it, with much of that
  // stretch still ahead: half-way into the fourth of the eight files of 2 MiB it copies, into the
  // second whose records it checks, half-way through the 16 MiB it compresses.
  void archiveStopsWhereverItIs_data() {
    QTest::addColumn<QByteArray>("source");  // of the records, for every file
    QTest::addColumn<bool>("varied");        // each record's data drawn at random
    QTest::addColumn<QByteArray>("point");
    QTest::addColumn<int>("nth");
    QTest::addColumn<qint64>("done");
    const qint64 mib = 1024 * 1024;
    QTest::newRow("copying the files")
        << QByteArray("other") << false << QByteArray("copying log files") << 4 << mib;
    QTest::newRow("checking the records")
        << QByteArray() << false << QByteArray("checking log records") << 2 << mib / 16;
    QTest::newRow("compressing") << QByteArray() << true << QByteArray("compressing logs") << 1
                                 << 8 * mib;
  }
  void archiveStopsWhereverItIs() {
    QFETCH(QByteArray, source);
    QFETCH(bool, varied);
    QFETCH(QByteArray, point);
    QFETCH(int, nth);
    QFETCH(qint64, done);
    QByteArray data(48, Qt::Uninitialized);
    for (size_t i = 0; i < logSources.size(); ++i) {
      const char* from = source.isEmpty() ? logSources[i] : source.constData();
      QByteArray content(encryptedLogHeader);
      QByteArray line = recordLine(from);
      while (content.size() + line.size() <= kMaxEncryptedLogFileBytes) {
        content += line;
        if (!varied) continue;
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), 12);
        line = recordLine(from, data.toBase64());
      }
      const QByteArray name(encryptedLogFiles[i]);
      writeFile(path((name + ".1").constData()), content);
      writeFile(path(name.constData()), content);
    }
    QByteArray archive("not built");
    const TestEnvironment::StoppedWork afterStop = TestEnvironment::stopOnceBusy(
        [&archive] { archive = buildLogUploadArchive(); },
        TestEnvironment::passing(point.constData(), done, nth), kArchiveRead);
    QVERIFY2(afterStop.stopped, "the archive was done before it was stopped");
    QVERIFY2(afterStop.within, qPrintable(afterStop.account));
    QVERIFY(archive.isEmpty());
  }

  void telephoneIdentityAndRateLimit() {
    writeFile(path("stderr.log.enc"), QByteArray(encryptedLogHeader) + recordLine("stderr"));
    setLogUploadIdentityProviderForTesting([] {
      return LogUploadIdentity{"13800000000", "user@example.invalid"};
    });
    FakeHttpServer::Response limited = FakeHttpServer::text(429, "");
    limited.header("Retry-After", "120");
    server.route("PUT", "/limited", limited);
    RemoteConfig::instance()->logUploadUrls().setEndpoints({server.url("/limited").toString()});
    std::optional<QPair<LogUploadOutcome, int>> outcome;
    uploadLogs(nullptr,
               [&outcome](LogUploadOutcome o, int seconds) { outcome.emplace(o, seconds); });
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 5000);
    QCOMPARE(outcome->first, LogUploadOutcome::RateLimited);
    QCOMPARE(outcome->second, 120);
    const FakeHttpServer::Request put = server.requestsTo("/limited").value(0);
    QCOMPARE(put.header("X-Auth-Phone"), QByteArray("13800000000"));
    QCOMPARE(put.header("X-Auth-Phone-Area"), QByteArray("86"));
    QVERIFY(!put.hasHeader("X-Auth-Email"));
  }

  void gatewayErrorMovesToTheNextUrl() {
    writeFile(path("stderr.log.enc"), QByteArray(encryptedLogHeader) + recordLine("stderr"));
    server.route("PUT", "/busy", FakeHttpServer::text(503, ""));
    EndpointPool& pool = RemoteConfig::instance()->logUploadUrls();
    pool.setEndpoints({server.url("/busy").toString(), server.url("/up").toString()});
    pool.prefer(server.url("/busy").toString());
    std::optional<LogUploadOutcome> outcome;
    uploadLogs(nullptr, [&outcome](LogUploadOutcome o, int) { outcome = o; });
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 5000);
    QCOMPARE(*outcome, LogUploadOutcome::Uploaded);
    QCOMPARE(server.requestsTo("/busy").size(), 1);
    QCOMPARE(server.requestsTo("/up").size(), 1);
  }

  // While another writer holds the log lock, the upload waits on a worker thread: the caller goes
  // on at once, and writers of other threads still get through. Once the lock is free, the
  // records that waited meanwhile are written and sent too.
  void uploadWaitsForTheLockWithoutStoppingAnyone() {
    const int held = acquireEncryptedLogLock(dir->path(), 0);
    QVERIFY(held >= 0);
    auto release = qScopeGuard([held] { ::close(held); });
    std::optional<LogUploadOutcome> outcome;
    QObject context;
    uploadLogs(&context, [&outcome](LogUploadOutcome o, int) { outcome = o; });
    QVERIFY(!outcome.has_value());

    // A writer held up by the upload's wait would get through only once the upload had given up
    // on the lock, and the upload would then fail.
    QString writing;
    std::thread([&] {
      OwnTime own;
      appendEncryptedLogRecord("stdout", QStringLiteral("while it waits"));
      own.elapsedMs();
      writing = own.describe();
    }).join();
    qInfo("the writer took %s", qPrintable(writing));
    QCoreApplication::processEvents();
    QVERIFY(!outcome.has_value());  // still within its 2000 ms for the lock
    release.dismiss();
    ::close(held);

    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 5000);
    QCOMPARE(*outcome, LogUploadOutcome::Uploaded);
    const QList<TarMember> members = untar(gunzip(server.requestsTo("/up").value(0).body));
    QCOMPARE(members.size(), 1);
    QCOMPARE(members[0].name, QStringLiteral("stdout.log.enc"));
    QCOMPARE(members[0].content.count('\n'), 2);  // the header and the record
  }

  // A message raised on the thread that holds the store for reading is dropped, as one raised
  // inside a writer is, instead of waiting forever for the mutex that thread holds.
  void messageWhileTheStoreIsHeldDoesNotHang() {
    qInstallMessageHandler(qtMessageHandler);
    auto restore = qScopeGuard([] { qInstallMessageHandler(nullptr); });
    {
      EncryptedLogStorageReader reader(kOpenLockBudgetMs);
      QVERIFY(reader.locked());
      qWarning("raised while the log upload reads the files");
    }
    appendEncryptedLogRecord("app", QStringLiteral("after"));
    QVERIFY(QFile::exists(path("log.txt.enc")));
  }

  void nothingToSendOrNobodySignedIn() {
    NetworkTestLog log;
    std::optional<LogUploadOutcome> outcome;
    uploadLogs(nullptr, [&outcome](LogUploadOutcome o, int) { outcome = o; });
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 5000);
    QCOMPARE(*outcome, LogUploadOutcome::NoLogs);
    QVERIFY(log.contains(QStringLiteral("uploadLogs: no encrypted logs available for upload")));

    writeFile(path("stderr.log.enc"), QByteArray(encryptedLogHeader) + recordLine("stderr"));
    setLogUploadIdentityProviderForTesting([] { return LogUploadIdentity{}; });
    outcome.reset();
    uploadLogs(nullptr, [&outcome](LogUploadOutcome o, int) { outcome = o; });
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 5000);
    QCOMPARE(*outcome, LogUploadOutcome::NotLoggedIn);
    QVERIFY(log.contains(QStringLiteral("uploadLogs: no logged-in user; skipping upload")));
    QVERIFY(server.requests().isEmpty());
  }

 private:
  QString path(const char* name) const { return dir->path() + u'/' + QLatin1String(name); }

  FakeHttpServer server;
  std::optional<QTemporaryDir> dir;
};

QTEST_GUILESS_MAIN(TestLogUpload)
#include "tst_logUpload.moc"
