// The in-app update's signature check against a loopback TLS fake server: what a release's
// signature covers, and how the ".sig" reply decides whether the downloaded installer is kept.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QTest>
#include <memory>
#include <optional>

#include "installerSigning.h"
#include "slowdown.h"
#include "stopOnceBusy.h"
#include "updaterTestKit.h"
#include "version/appUpdater.h"
#include "version/installerSignature.h"
#include "version/versionChecker.h"

using namespace UpdaterTestKit;

class TestUpdateSignature : public Fixture {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(start()); }

  void init() { server.clearLog(); }

  void cleanup() { QDir(AppUpdater::updatesDirectory()).removeRecursively(); }

  // What a signature covers, byte for byte as the README gives it, and which releases it lets
  // in: only the one it names, with the installer it names, newer than the running program.
  void releaseVerification_data() {
    QTest::addColumn<QString>("signedVersion");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("running");
    QTest::addColumn<bool>("sameDigest");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the offered release") << "1.6.3"
                                         << "1.6.3"
                                         << "1.6.2" << true << true;
    QTest::newRow("pre-release text") << "2.0.0-rc1+7"
                                      << "2.0.0-rc1+7"
                                      << "1.6.2" << true << true;
    QTest::newRow("signed for another release") << "1.6.4"
                                                << "1.6.3"
                                                << "1.6.2" << true << false;
    QTest::newRow("same number, other text") << "1.7.0"
                                             << "1.7"
                                             << "1.6.2" << true << false;
    QTest::newRow("other installer bytes") << "1.6.3"
                                           << "1.6.3"
                                           << "1.6.2" << false << false;
    QTest::newRow("the running release") << "1.6.2"
                                         << "1.6.2"
                                         << "1.6.2" << true << false;
    QTest::newRow("an older release") << "1.5.0"
                                      << "1.5.0"
                                      << "1.6.2" << true << false;
    QTest::newRow("not a version") << "latest"
                                   << "latest"
                                   << "1.6.2" << true << false;
  }
  void releaseVerification() {
    QFETCH(QString, signedVersion);
    QFETCH(QString, offered);
    QFETCH(QString, running);
    QFETCH(bool, sameDigest);
    QFETCH(bool, accepted);
    const QByteArray installer = elf(1000);
    const QByteArray digest = QCryptographicHash::hash(installer, QCryptographicHash::Sha256);
    const QByteArray checked =
        sameDigest ? digest : QCryptographicHash::hash(installer + "x", QCryptographicHash::Sha256);
    const std::optional<QByteArray> signature =
        InstallerSignature::decodeSignature(InstallerSigning::signature(installer, signedVersion));
    const std::optional<QByteArray> key = InstallerSignature::decodePublicKey(
        InstallerSigning::publicKey(InstallerSigning::testSeed()));
    QVERIFY(signature && key);
    QCOMPARE(InstallerSignature::verifyRelease(*signature, *key, offered, running, checked),
             accepted);
    if (VersionChecker::parseVersion(offered)) {
      QCOMPARE(InstallerSignature::signedMessage(offered, digest),
               InstallerSigning::releaseMessage(offered, digest));
    }
    QCOMPARE(InstallerSignature::signedMessage(" 1.6.3", digest), QByteArray());
    QCOMPARE(InstallerSignature::signedMessage("1.6.3\nsha256=00", digest), QByteArray());
  }

  // The ".sig" reply and what it signs. A signature that cannot be fetched fails the download;
  // one that is fetched but does not sign this release and installer refuses the package.
  void signatures_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("errorKey");
    QTest::addColumn<QString>("reason");
    const QString invalid = QStringLiteral("update_invalid_package");
    QTest::newRow("good signature") << "good"
                                    << ""
                                    << "";
    QTest::newRow("no signature file") << "404"
                                       << "update_download_failed"
                                       << "Signature HTTP 404: ";
    QTest::newRow("signature server closes the connection") << "closed"
                                                            << "update_download_failed"
                                                            << "Signature HTTP 0: ";
    QTest::newRow("empty signature") << "empty" << invalid << "Signature missing";
    QTest::newRow("not base64") << "text" << invalid << "Signature invalid";
    QTest::newRow("63 bytes") << "short" << invalid << "Signature invalid";
    QTest::newRow("longer than 4096 bytes") << "long" << invalid << "Signature invalid";
    QTest::newRow("over other bytes") << "other bytes" << invalid << "Signature invalid";
    QTest::newRow("by another key") << "other key" << invalid << "Signature invalid";
    QTest::newRow("signed for an older release")
        << "older release" << invalid << "Signature invalid";
    QTest::newRow("over the installer's bytes alone")
        << "bytes alone" << invalid << "Signature invalid";
    QTest::newRow("empty built-in key") << "no key" << invalid << "No update signing key";
    QTest::newRow("malformed built-in key") << "bad key" << invalid << "No update signing key";
  }
  void signatures() {
    QFETCH(QString, kind);
    QFETCH(QString, errorKey);
    QFETCH(QString, reason);
    const QString marker = scratch.filePath(QStringLiteral("marker-") + kind);
    qputenv("TAVLO_TEST_INSTALLER_MARKER", QFile::encodeName(marker));
    const QByteArray installer = markerInstaller();
    QByteArray signature;
    if (kind == "404" || kind == "closed")
      signature = "-";
    else if (kind == "empty")
      signature = "  \n";
    else if (kind == "text")
      signature = "not a signature, not base64 !!";
    else if (kind == "short")
      signature = QByteArray(63, 's').toBase64();
    else if (kind == "long")
      signature = InstallerSigning::signature(installer) + QByteArray(4097, ' ');
    else if (kind == "other bytes")
      signature = InstallerSigning::signature(installer + "x");
    else if (kind == "other key")
      signature = InstallerSigning::signature(installer, InstallerSigning::kOfferedVersion,
                                              QByteArray(32, '\x07'));
    else if (kind == "older release")
      signature = InstallerSigning::signature(installer, QStringLiteral("1.6.1"));
    else if (kind == "bytes alone")
      signature = InstallerSigning::signMessage(installer);
    const QString address = serve(octets(installer), signature);
    if (kind == "closed") {
      FakeHttpServer::Response dropped;
      dropped.dropConnection = true;
      server.route("GET", QUrl(address).path() + ".sig", dropped);
    }
    offer(address);
    // Active: an accepted installer would start at once, and write the marker.
    std::unique_ptr<AppUpdater> updater = makeUpdater(nullptr, kind != "good");
    if (kind == "no key") updater->setSigningKeyForTesting(QByteArray());
    if (kind == "bad key") updater->setSigningKeyForTesting("c2hvcnQ=");

    updater->downloadUpdate();
    QVERIFY(settles(*updater));
    if (errorKey.isEmpty()) {
      QCOMPARE(updater->state(), QStringLiteral("ready"));
      QCOMPARE(requestsTo(address), 1);
      return;
    }
    QCOMPARE(updater->state(), QStringLiteral("idle"));
    QCOMPARE(updater->errorKey(), errorKey);
    const QString last = updaterLines().last();
    QVERIFY2(last.contains("[Updater]: " + errorKey + " " + reason), qPrintable(last));
    QCOMPARE(releaseFolders(), QStringList());
    // A missing or unusable signature costs no installer download.
    const bool fetched = kind == "other bytes" || kind == "other key" || kind == "older release" ||
                         kind == "bytes alone";
    QCOMPARE(requestsTo(address), fetched ? 1 : 0);
    const qsizetype signatureRequests = server.requestsTo(QUrl(address).path() + ".sig").size();
    if (kind == "closed") {
      QVERIFY(signatureRequests >= 1);  // Qt may send a GET again on a closed connection
    } else {
      QCOMPARE(signatureRequests, kind.endsWith("key") && kind != "other key" ? 0 : 1);
    }
    QVERIFY(!QFile::exists(marker));
  }

  // The installer's digest is a background job: a stop (the program's end) asked while it reads
  // (16 buffers in) ends it at the next read, with no digest.
  void digestStopsBetweenReads() {
    QTemporaryFile file;
    QVERIFY(file.open());
    QVERIFY(file.resize(qint64(1) << 30));  // sparse: reads cost the hashing alone
    std::optional<QByteArray> digest = QByteArray("not taken");
    const qint64 read = 256 * 1024;  // the digest reads the file a buffer at a time
    const TestEnvironment::StoppedWork afterStop = TestEnvironment::stopOnceBusy(
        [&] { digest = InstallerSignature::fileDigest(file.handle()); },
        TestEnvironment::passing("hashing an installer", 16 * read), read);
    QVERIFY2(afterStop.stopped, "the digest was done before it was stopped");
    QVERIFY2(afterStop.within, qPrintable(afterStop.account));
    QVERIFY(!digest);
  }
};

QTEST_GUILESS_MAIN(TestUpdateSignature)
#include "tst_updateSignature.moc"
