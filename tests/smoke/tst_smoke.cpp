/*
 * Checks that the test process runs under a redirected home directory and that the build carries a
 * 40-character revision.
 */
#include <QtTest>

#include "buildConfig.h"

class SmokeTest : public QObject {
  Q_OBJECT
 private slots:
  void isolatedHome() {
    QVERIFY(qEnvironmentVariable("HOME").contains(QStringLiteral("tavlo-test.")));
    QCOMPARE(QString::fromLatin1(BuildConfig::kBuildRevision).size(), 40);
  }
};

QTEST_GUILESS_MAIN(SmokeTest)
#include "tst_smoke.moc"
