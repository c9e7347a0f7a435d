// Start-up's open-file limit: raised to the hard limit, and one record when that fails.
#include <sys/resource.h>

#include <QtTest>
#include <cerrno>

#include "logCapture.h"
#include "main/openFileLimit.h"

class OpenFileLimitTest : public QObject {
  Q_OBJECT

  static rlimit current() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
  }

  // A soft limit below the hard one, as a desktop session hands it over.
  static void lowerSoftLimit() {
    rlimit limit = current();
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max - 1, 256);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }

 private slots:
  void raisesTheSoftLimitToTheHardOne() {
    if (current().rlim_max < 2) QSKIP("no room below the hard limit");
    lowerSoftLimit();
    QVERIFY(raiseOpenFileLimit());
    QCOMPARE(current().rlim_cur, current().rlim_max);
    // Already at the hard limit: nothing to do, and no record.
    const qsizetype before = LogCapture::flushAndReadAll().size();
    QVERIFY(raiseOpenFileLimit());
    QCOMPARE(LogCapture::flushAndReadAll().size(), before);
  }

  void failureLeavesOneRecord() {
    if (current().rlim_max < 2) QSKIP("no room below the hard limit");
    lowerSoftLimit();
    const rlim_t soft = current().rlim_cur;
    const qsizetype before = LogCapture::flushAndReadAll().size();
    QVERIFY(!raiseOpenFileLimit([](const rlimit&) {
      errno = EPERM;
      return -1;
    }));
    QCOMPARE(current().rlim_cur, soft);
    const QStringList added = LogCapture::flushAndReadAll().mid(before);
    QCOMPARE(added.size(), 1);
    QVERIFY2(added.first().contains(
                 QStringLiteral("[Main][Limits]: open-file limit stays at %1 of ").arg(soft)),
             qPrintable(added.first()));
  }
};

QTEST_GUILESS_MAIN(OpenFileLimitTest)
#include "tst_openFileLimit.moc"
