/*
 * Checks small helpers used across the program: the user agent text, build constants, a lenient
 * Base64 decoder, the data folder, a descriptor holder and the reading of the net-admin
 * capability. The decoder and the capability parser are pure functions driven by tables of rows,
 * while the others are tried against the real process and file system. Application names and
 * XDG_DATA_HOME are shared by the whole process, so the tests that change them set them back for
 * those that follow.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <fcntl.h>
#include <unistd.h>

#include "platform/privilege_linux.h"
#include "utils/appIdentity.h"
#include "utils/fdCloser.h"
#include "utils/utils.h"

class SharedHelpersTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  }

  void userAgentIgnoresLocaleAndApplicationNames() {
    const QString expected = QStringLiteral("Tavlo VPN/1.6.2 (linux)");
    QCOMPARE(userAgentText(), expected);
    QCoreApplication::setApplicationName(QStringLiteral("other"));
    QCoreApplication::setApplicationVersion(QStringLiteral("9.9"));
    // This locale writes numbers with Arabic-Indic digits, so a version formatted through the
    // default locale would no longer match.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    QCOMPARE(userAgentText(), expected);
    QLocale::setDefault(QLocale::c());
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  }

  void identityConstants() {
    // The size is checked as well because $ in the pattern also matches before a final line feed,
    // which would let 41 characters through.
    QCOMPARE(QByteArray(AppIdentity::kBuildRevision).size(), 40);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$"))
                .match(QString::fromLatin1(AppIdentity::kBuildRevision))
                .hasMatch());
    QCOMPARE(AppIdentity::kVersionCode, 900);
  }

  void decodeBase64_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("padded") << QByteArray("aGVsbG8=") << QByteArray("hello");
    QTest::newRow("line feed, no padding") << QByteArray("aGVs\nbG8") << QByteArray("hello");
    QTest::newRow("crlf and blanks") << QByteArray(" aGVs\r\n bG8 ") << QByteArray("hello");
    // What follows the first = is valid Base64 for " extra", so a decoder that merely skipped the
    // = would return more than "hello".
    QTest::newRow("stops at first =") << QByteArray("aGVsbG8=IGV4dHJh") << QByteArray("hello");
    QTest::newRow("no alphabet character") << QByteArray("!!! \n*") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
    // The explicit length is needed: built from a plain C string, the expected value would end at
    // its first zero byte.
    QTest::newRow("zero bytes kept") << QByteArray("AAB4") << QByteArray("\0\0x", 3);
    QTest::newRow("high bytes") << QByteArray("/+8=") << QByteArray("\xff\xef", 2);
    // URL-safe characters are not in the alphabet: they are dropped, shifting what follows.
    QTest::newRow("url-safe dropped") << QByteArray("-_8=") << QByteArray();
    QTest::newRow("url-safe skipped") << QByteArray("a-GVs_bG8") << QByteArray("hello");
    // Only w is left, and its six bits are too few for a byte. Read as URL-safe text, the same
    // input would give the byte ff.
    QTest::newRow("url-safe shifts") << QByteArray("_w==") << QByteArray();
    // Seven characters carry 42 bits: five bytes and two spare bits. 8 is 111100 and 9 is 111101,
    // so they differ only in the spare bits and both end in "o".
    QTest::newRow("trailing bits dropped") << QByteArray("aGVsbG9") << QByteArray("hello");
  }

  void decodeBase64() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    const std::string out = decodeBase64ToStdString(std::string_view(input.constData(), input.size()));
    QCOMPARE(QByteArray(out.data(), static_cast<qsizetype>(out.size())), expected);
  }

  void appDataDirectoryIsCreatedOnDemand() {
    const QString expected = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/tavlo/tavlo");
    // Nothing that runs earlier may call appDataDirectory(), or the folder would already be there
    // and its creation would go untested. The second call below covers the folder that exists.
    QVERIFY(!QFileInfo::exists(expected));
    QCOMPARE(appDataDirectory(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(appDataDirectory(), expected);
  }

  void appDataDirectoryThrowsWhenItCannotBeCreated() {
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // A regular file where a parent folder is needed makes creation fail even for root, whom
    // read-only permissions would not stop.
    const QString blocker = qEnvironmentVariable("TAVLO_TEST_TMP") + QStringLiteral("/not-a-folder");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("XDG_DATA_HOME", QFile::encodeName(blocker));
    // The outcome is kept in a flag because a failing QVERIFY returns at once, which would leave
    // the variable pointing at the blocker.
    bool threw = false;
    try {
      appDataDirectory();
    } catch (const std::runtime_error& error) {
      threw = QByteArray(error.what()) == "Failed to create app data directory";
    }
    qputenv("XDG_DATA_HOME", saved);
    QVERIFY(threw);
  }

  void fdCloserClosesOnRelease() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    {
      FdHolder holder = makeFdHolder(fd);
      QCOMPARE(*holder, fd);
      // F_GETFD only asks about the descriptor, and fails once it is closed. The check after the
      // block holds as long as nothing else opens a file in between and receives the same number.
      QVERIFY(::fcntl(fd, F_GETFD) != -1);
    }
    QCOMPARE(::fcntl(fd, F_GETFD), -1);
    { FdHolder unusable = makeFdHolder(-1); }  // must not touch descriptor -1
  }

  void netAdminCapability_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("expected");
    // The permitted set here has bit 12 on, so the rows below that expect false also show that it
    // is not mistaken for the effective set.
    const QByteArray head = "Name:\ttavlo\nUmask:\t0022\nCapInh:\t0000000000000000\n"
                            "CapPrm:\t0000000000001000\n";
    // Hex 1000 is 1 << 12, and 12 is the number of CAP_NET_ADMIN on Linux.
    QTest::newRow("bit 12 set") << head + "CapEff:\t0000000000001000\nCapBnd:\t0\n" << true;
    QTest::newRow("full set") << head + "CapEff:\t000001ffffffffff\n" << true;
    // 2fff has bits 0 to 11 and bit 13 on, leaving out just bit 12, so a test for a nonzero or
    // large enough value would wrongly pass.
    QTest::newRow("other bits only") << head + "CapEff:\t0000000000002fff\n" << false;
    QTest::newRow("empty set") << head + "CapEff:\t0000000000000000\n" << false;
    QTest::newRow("blanks around") << head + "CapEff:   1000  \n" << true;
    QTest::newRow("no CapEff line") << head << false;
    QTest::newRow("not hex") << head + "CapEff:\tzz001000\n" << false;
    QTest::newRow("empty value") << head + "CapEff:\n" << false;
    QTest::newRow("empty text") << QByteArray() << false;
    // Only the effective set counts, not the permitted or bounding sets.
    QTest::newRow("permitted only") << QByteArray("CapPrm:\t1000\nCapEff:\t0\n") << false;
  }

  void netAdminCapability() {
    QFETCH(QByteArray, status);
    QFETCH(bool, expected);
    QCOMPARE(Privilege::netAdminInStatus(status), expected);
  }

  void netAdminCapabilityOfThisProcess() {
    // Root, or whatever this thread's own status says.
    QFile file(QStringLiteral("/proc/thread-self/status"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The answer depends on who runs the test, so it is worked out here with the parser that the
    // rows above check. Linux keeps capabilities per thread, hence the thread's own status file.
    const bool expected = ::geteuid() == 0 || Privilege::netAdminInStatus(file.readAll());
    QCOMPARE(Privilege::hasNetAdminCapability(), expected);
  }
};

QTEST_GUILESS_MAIN(SharedHelpersTest)
#include "tst_sharedHelpers.moc"
