/*
 * Runs the DNS helper as a whole and checks its exit code together with the traces it leaves: the
 * lock file, the questions sent to the DNS server and the nmcli commands. The cases pin down an
 * order of steps: lock first, then the reachability check, then the adapters, with a failed step
 * keeping the later ones from starting. Each test gets a fresh DNS server and an empty connection
 * table from init, while the temporary folder is shared, so a test must not leave behind a lock
 * path that would block the next one.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>

#include "dns/systemDnsHelper.h"
#include "fakeDnsServer.h"
#include "fakeNetworkManager.h"
#include "testEnvironment.h"

using namespace SystemDns;

namespace {

// Used both as the name the helper looks up and as the name the DNS server has an answer for, so
// the two cannot drift apart.
const QString kHost = QStringLiteral("reachability.tavlo.test");
const QString kU1 = QStringLiteral("11111111-2222-3333-4444-555555555555");

}  // namespace

// The helper run with its machine-facing pieces injected: a lock file in a temporary folder, a
// loopback DNS server in place of the public resolvers, and the fake nmcli table.
class TestSystemDnsHelper : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  FakeDnsServer* dns = nullptr;
  FakeNetworkManager nm;

  // Needs a started DNS server, so call it after init. Calls within one test give the same lock
  // path, server and connection table, which lets a second run meet the state the first one left.
  HelperSetup setup() {
    HelperSetup setup;
    setup.lockPath = dir.filePath(QStringLiteral("system-dns.lock"));
    setup.reachabilityHost = kHost;
    setup.resolverServers = {dns->server()};
    setup.reachabilityTimeoutMs = 2000;
    setup.executor = nm.executor();
    return setup;
  }

 private slots:
  // Runs before each test function and again for each of its data rows.
  void init() {
    // The helper core checks for root before anything else; the built-in set-up and the exit-code
    // table need no root.
    const QByteArray name = QTest::currentTestFunction();
    if (::geteuid() != 0 && name != "builtInSetup" && name != "outcomeCodes") {
      QSKIP("the helper core checks for root first; this case needs a root test run");
    }
    QVERIFY(dir.isValid());
    // Assigns into the same object, so its address, which the executors hold, does not change.
    nm = FakeNetworkManager();
    dns = new FakeDnsServer(this);
    QVERIFY(dns->start());
    // With this answer in place the resolver counts as reachable; a test that wants the opposite
    // overrides it with setResponse.
    dns->setAddresses(kHost, {QHostAddress(QStringLiteral("192.0.2.1"))});
  }
  void cleanup() {
    delete dns;
    dns = nullptr;
  }

  void builtInSetup() {
    const HelperSetup built = defaultHelperSetup();
    QCOMPARE(built.lockPath, QStringLiteral("/run/appclient-system-dns.lock"));
    QCOMPARE(built.reachabilityTimeoutMs, 5000);
    QCOMPARE(built.reachabilityHost, QStringLiteral("reachability.tavlo.test"));  // dev preset
    QVERIFY(built.executor);
  }

  // The second run finds the settings of the first in the same table, so it reports that they are
  // already configured.
  void configuresAndKeepsTheLockFile() {
    nm.add(kU1, QStringLiteral("eth0"));
    QCOMPARE(runSystemDnsHelper(setup()), int(kHelperConfigured));
    QVERIFY(!dns->questions().isEmpty());
    const QFileInfo lock(setup().lockPath);
    QVERIFY(lock.isFile());
    QCOMPARE(lock.ownerId(), 0u);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(lock.filePath()).constData(), &info), 0);
    // The mask leaves the permission bits and drops the file type, so exactly 0600 is expected,
    // with no access for group or others.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    // The lock was released, and the next run takes it again.
    QCOMPARE(runSystemDnsHelper(setup()), int(kHelperAlreadyConfigured));
    const int fd = ::open(QFile::encodeName(lock.filePath()).constData(), O_RDWR);
    QVERIFY(fd >= 0);
    // A flock belongs to one opening of the file, so this new descriptor would be refused even
    // within the same process if the helper still held its lock. LOCK_NB makes that a failure
    // instead of a hang.
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }

  void unreachableResolversChangeNothing_data() {
    QTest::addColumn<bool>("drop");
    QTest::newRow("refused answer") << false;
    QTest::newRow("no answer before the deadline") << true;
  }
  void unreachableResolversChangeNothing() {
    QFETCH(bool, drop);
    FakeDnsServer::Response response;
    // Response code 5 is REFUSED in DNS. In the second row the server sends nothing, so the wait
    // must end through the time limit.
    response.rcode = 5;
    response.drop = drop;
    dns->setResponse(kHost, FakeDnsServer::kTypeA, response);
    // Both address types get the bad response, since a good answer to either question could make
    // the resolver look reachable.
    dns->setResponse(kHost, FakeDnsServer::kTypeAaaa, response);
    nm.add(kU1, QStringLiteral("eth0"));
    HelperSetup shortSetup = setup();
    shortSetup.reachabilityTimeoutMs = 400;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(runSystemDnsHelper(shortSetup), int(kHelperResolversUnreachable));
    QVERIFY(timer.elapsed() < HelperSetup().reachabilityTimeoutMs);  // the short limit held
    // The table has an adapter that could be changed, so an empty command list shows that the run
    // stopped before asking nmcli anything.
    QVERIFY2(nm.commands.isEmpty(), qPrintable(nm.commands.join(u'\n')));
  }

  void lockProblems_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("held by another run") << "held";
    QTest::newRow("symbolic link") << "link";
    QTest::newRow("owned by another user") << "foreign";
    QTest::newRow("a folder") << "folder";
    QTest::newRow("folder missing") << "missing";
  }
  // Puts one obstacle at the lock path and expects the same exit code for each, with neither a DNS
  // question nor an nmcli command sent.
  void lockProblems() {
    QFETCH(QString, kind);
    nm.add(kU1, QStringLiteral("eth0"));
    HelperSetup lockSetup = setup();
    const QByteArray path = QFile::encodeName(lockSetup.lockPath);
    const QString target = dir.filePath(QStringLiteral("link-target"));
    int holder = -1;
    if (kind == QLatin1String("held")) {
      // Stays open during the helper's run, because closing the descriptor would release the lock.
      holder = ::open(path.constData(), O_RDWR | O_CREAT, 0600);
      QVERIFY(holder >= 0);
      QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
    } else if (kind == QLatin1String("link")) {
      // The link points at a file that does not exist. If the helper followed it while creating
      // the lock, the target would appear, which the check on target below would catch.
      QVERIFY(QFile::link(target, lockSetup.lockPath));
    } else if (kind == QLatin1String("foreign")) {
      if (!TestEnvironment::canActAsOtherUsers()) QSKIP(TestEnvironment::otherUsersSkipReason());
      QFile file(lockSetup.lockPath);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.close();
      QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
    } else if (kind == QLatin1String("folder")) {
      QVERIFY(QDir().mkdir(lockSetup.lockPath));
    } else {
      // The parent folder is not there, so the lock file cannot be created.
      lockSetup.lockPath = dir.filePath(QStringLiteral("absent/system-dns.lock"));
    }
    QCOMPARE(runSystemDnsHelper(lockSetup), int(kHelperLockUnavailable));
    QVERIFY(dns->questions().isEmpty());
    QVERIFY(nm.commands.isEmpty());
    QVERIFY(!QFileInfo::exists(target));
    if (holder >= 0) {
      ::close(holder);
    }
    // One call removes a file or link and the other an empty folder; the one that does not fit
    // simply fails. The next row needs the path free.
    QFile::remove(lockSetup.lockPath);
    QDir().rmdir(lockSetup.lockPath);
  }

  void outcomeCodes_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("code");
    QTest::newRow("configured") << "configured"
                                << "" << 0;
    QTest::newRow("already") << "already_configured"
                             << "" << 8;
    QTest::newRow("no adapter") << "no_active_adapter"
                                << "" << 9;
    QTest::newRow("unsupported") << "unsupported"
                                 << "networkmanager_unavailable" << 2;
    QTest::newRow("unreachable") << "app_dns_fallback"
                                 << "configured_resolvers_unreachable" << 10;
    QTest::newRow("partial") << "partial_failure"
                             << "apply_failed_rollback_incomplete_or_external_change" << 4;
    // The status alone does not settle the code: "failed" gives 7 when the previous settings were
    // restored and 3 when the inspection was invalid.
    QTest::newRow("restored") << "failed"
                              << "apply_failed_previous_settings_restored" << 7;
    QTest::newRow("inspection invalid") << "failed"
                                        << "networkmanager_inspection_invalid" << 3;
    QTest::newRow("needs configuration") << "needs_configuration"
                                         << "" << 3;
  }
  void outcomeCodes() {
    QFETCH(QString, status);
    QFETCH(QString, detail);
    QFETCH(int, code);
    Result outcome;
    outcome.status = status;
    outcome.detail = detail;
    QCOMPARE(helperExitCode(outcome), code);
  }

  // The evaluation's outcomes reach the exit code through the whole run.
  void evaluationOutcomes_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("code");
    QTest::newRow("nmcli missing") << "missing" << 2;
    QTest::newRow("invalid listing") << "invalid" << 3;
    QTest::newRow("no active adapter") << "none" << 9;
    QTest::newRow("restored after a failed change") << "restored" << 7;
  }
  // The scenario "none" has no branch of its own: the table stays empty, so no adapter is found
  // and the code is 9.
  void evaluationOutcomes() {
    QFETCH(QString, scenario);
    QFETCH(int, code);
    if (scenario == QLatin1String("missing")) {
      nm.available = false;
    } else if (scenario == QLatin1String("invalid")) {
      nm.add(QStringLiteral("not-a-uuid"), QStringLiteral("eth0"));
    } else if (scenario == QLatin1String("restored")) {
      nm.add(kU1, QStringLiteral("eth0"));
      // One failure is used up by the change, so the reapply of the restore succeeds and the code
      // is 7. A second failure would leave the restore incomplete.
      nm.failReapply.insert(QStringLiteral("eth0"), 1);
    }
    QCOMPARE(runSystemDnsHelper(setup()), code);
  }
};

QTEST_GUILESS_MAIN(TestSystemDnsHelper)
#include "tst_systemDnsHelper.moc"
