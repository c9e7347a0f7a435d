#include <unistd.h>

#include <QtTest>

#include "testEnvironment.h"

namespace {

QString programPath() { return TestEnvironment::buildDir() + QStringLiteral("/src/main/tavlo"); }

// Runs the real program's helper mode where it cannot change this machine: a fresh mount and
// network namespace, /run replaced by an empty tmpfs (the lock file lands there), /usr/bin (and
// with it /bin) hidden so neither nmcli nor pkexec exists, and no network but a loopback that is
// down. Prints "ready" once all of that is in place, then "rc=<code> lock=<yes|no>".
const char kScript[] = R"sh(
set -e
program="$1"; mode="$2"
mount -t tmpfs -o mode=0755 tavlo-run /run
mkdir /run/tools
cp /usr/bin/setpriv /run/tools/
if [ "$mode" = held ]; then
  exec 9>/run/appclient-system-dns.lock
  flock -n 9
fi
mount -t tmpfs -o mode=0755 tavlo-bin /usr/bin
[ -L /bin ] || mount -t tmpfs -o mode=0755 tavlo-bin /bin
echo ready
set +e
if [ "$mode" = nobody ]; then
  /run/tools/setpriv --reuid=65534 --regid=65534 --clear-groups "$program" --configure-system-dns
else
  "$program" --configure-system-dns
fi
rc=$?
if [ -e /run/appclient-system-dns.lock ]; then lock=yes; else lock=no; fi
echo "rc=$rc lock=$lock"
)sh";

}  // namespace

class TestSystemDnsProgram : public QObject {
  Q_OBJECT

 private slots:
  void helperMode_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("lock");
    QTest::newRow("unprivileged user") << "nobody" << 5 << "no";
    QTest::newRow("root, resolvers unreachable") << "root" << 10 << "yes";
    QTest::newRow("root, lock held") << "held" << 6 << "yes";
  }
  void helperMode() {
    QFETCH(QString, mode);
    QFETCH(int, code);
    QFETCH(QString, lock);
    QVERIFY2(QFileInfo(programPath()).isExecutable(), qPrintable(programPath()));
    if (::geteuid() != 0) {
      QSKIP("needs root to build the private namespaces");
    }
    if (mode == QLatin1String("nobody") && !TestEnvironment::canActAsOtherUsers()) {
      QSKIP(TestEnvironment::otherUsersSkipReason());
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral("/usr/bin/unshare"),
                  {QStringLiteral("--mount"), QStringLiteral("--net"),
                   QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("--"),
                   QStringLiteral("/bin/sh"), QStringLiteral("-c"), QString::fromLatin1(kScript),
                   QStringLiteral("sh"), programPath(), mode});
    QElapsedTimer timer;
    timer.start();
    QVERIFY(process.waitForFinished(20000));
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    if (!output.startsWith(QLatin1String("ready"))) {
      QSKIP(qPrintable(QStringLiteral("no private namespaces here: ") +
                       QString::fromUtf8(process.readAllStandardError())));
    }
    QCOMPARE(output.trimmed(), QStringLiteral("ready\nrc=%1 lock=%2").arg(code).arg(lock));
    // The unreachable case fails fast: the loopback is down, and the test is bounded anyway.
    QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));
  }
};

QTEST_GUILESS_MAIN(TestSystemDnsProgram)
#include "tst_systemDnsProgram.moc"
