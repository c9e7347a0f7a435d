// The pending connection across an elevated restart, the tunnel-mode switch, the privilege
// requests, the automatic route choice, the log upload and the failure-message record.

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "../core/coreTestKit.h"
#include "../platform/installationTree.h"
#include "app/appSettings.h"
#include "fakeHttpServer.h"
#include "logger/logUpload.h"
#include "network/remoteConfig.h"
#include "platform/privilege_linux.h"
#include "service/serviceRouting.h"
#include "serviceTestKit.h"
#include "testEnvironment.h"

using namespace ServiceTestKit;

namespace {

// pendingRecord() looks for five keys, while writePendingRecord() stores four. The extra one,
// "pendingConnectSubscription", lets a test store a value under it and see that the service
// removed it, so a complete record counts 4 entries, not 5.
const QStringList kPendingKeys{"pendingConnectSubscription", "pendingConnectSubscriptionId",
                               "pendingConnectUserId", "pendingConnectOutbound",
                               "pendingConnectAuto"};

// Copies only the keys that exist, so a key stored with an empty value still counts and an empty
// map means that no key is left. QVariantMap sorts by key, so keys() comes out in alphabetical
// order, not in the order of kPendingKeys.
QVariantMap pendingRecord() {
  QSettings settings = appSettings();
  settings.beginGroup(QStringLiteral("Service"));
  QVariantMap out;
  for (const QString& key : kPendingKeys)
    if (settings.contains(key)) out.insert(key, settings.value(key));
  return out;
}

// Writes the settings directly instead of going through preparePendingConnection(), so a case can
// store an id or a route that no installed subscription has, such as id 987654 or route
// "JP-VIP-9".
void writePendingRecord(qint64 id, const QString& user, const QString& tag, bool automatic) {
  QSettings settings = appSettings();
  settings.beginGroup(QStringLiteral("Service"));
  settings.setValue(QStringLiteral("pendingConnectSubscriptionId"), id);
  settings.setValue(QStringLiteral("pendingConnectUserId"), user);
  settings.setValue(QStringLiteral("pendingConnectOutbound"), tag);
  settings.setValue(QStringLiteral("pendingConnectAuto"), automatic);
  settings.endGroup();
  settings.sync();
}

// Searches from the newest record backwards and skips rejections of other operations, so the
// latest reason for this operation wins. An empty string means that the operation has no rejection
// on record.
QString lastRejection(const QString& operation) {
  const QList<QJsonObject> records = diagnostics(QStringLiteral("operation_rejected"));
  for (qsizetype i = records.size() - 1; i >= 0; --i)
    if (records.at(i).value("operation").toString() == operation)
      return records.at(i).value("reasonCode").toString();
  return QString();
}

// Writes an executable shell script.
void writeScript(const QString& path, const QByteArray& body) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write("#!/bin/sh\n" + body);
  // Closed before anything runs the script: the bytes must have left the buffer, and Linux refuses
  // to execute a file that is still open for writing.
  file.close();
  QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

}  // namespace

// Each test builds its own service, but much of what the service consults belongs to the process:
// the testing overrides of Privilege and ServiceRouting, the validation snapshot, a property of
// the application object and the "Service" settings group. init() and cleanup() bring these to a
// known state, and a test that changes anything beyond them has to put it back itself.
class ServiceSlotsTest : public QObject {
  Q_OBJECT

  int urlCounter = 0;
  // One server listens for the whole run. The upload rows stay apart because each registers its
  // own path and counts only the requests to that path.
  FakeHttpServer logSink;

  // Rebuilt for each test, since a test may change the modes inside the tree, as the refusal of an
  // untrusted installation does.
  std::unique_ptr<InstallationTree> installation;

  // The counter makes each call return a new address, "tkn-slots-1w8" and then "tkn-slots-2w8", so
  // a subscription installed by one test or data row is not the one another selects.
  QString freshUrl() {
    return QStringLiteral("/api/subscribe?token=tkn-slots-%1w8").arg(++urlCounter);
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY(logSink.listen());
  }
  void init() {
    // No case may reach the real pkexec or sudo: tools are found only where a case puts them.
    Privilege::setSearchPathForTesting(QStringList{});
    // The program elevated is one installed as root would install it.
    installation = std::make_unique<InstallationTree>(QStringLiteral(TAVLO_INSTALLED_PROGRAM),
                                                      QStringLiteral(TAVLO_CORE_STANDIN),
                                                      QStringLiteral(TAVLO_CORE_DEPENDENCY));
    installation->trust();
    // User 1001 is the owner that the pending records are written for. The refusal cases move away
    // from it by signing in 1002, an empty user id or nobody.
    ServiceRouting::setAccountStateForTesting(true, true, QStringLiteral("1001"));
    service::setTimingsForTesting(service::defaultTimings());
  }
  // QTest calls this after a failed test too, so a case that returned early at a QVERIFY does not
  // pass its overrides on to the next one.
  void cleanup() {
    // The tree is forgotten while it still exists and destroyed only afterwards.
    InstallationTree::forget();
    installation.reset();
    ServiceRouting::clearTestingOverrides();
    Privilege::setNetAdminCapabilityForTesting(std::nullopt);
    Privilege::setSearchPathForTesting(QStringList{});
    // An invalid QVariant removes the dynamic property altogether, which is the state before any
    // hand-off, instead of leaving a false value behind.
    QCoreApplication::instance()->setProperty("elevationHandoffPending", QVariant());
    setValidationSnapshot(std::nullopt);
    QSettings settings = appSettings();
    // Removing the group deletes every key below it, so neither a pending record nor another value
    // stored there reaches the next test.
    settings.remove(QStringLiteral("Service"));
  }

  // ---- Pending connection ------------------------------------------------------------------

  void preparePendingRecord_data() {
    QTest::addColumn<QString>("tag");
    QTest::addColumn<int>("form");  // arguments given: 3, 2 or 1
    QTest::addColumn<bool>("storedAuto");
    QTest::newRow("automatic route") << "HK-VIP-02" << 3 << true;
    // The three-argument call passes true for the automatic flag in this row as well, yet false
    // must be stored: without a tag there is no automatically chosen route to remember.
    QTest::newRow("empty tag never automatic") << "" << 3 << false;
    QTest::newRow("url and tag") << "HK-VIP-01" << 2 << false;
    QTest::newRow("url only") << "" << 1 << false;
  }
  void preparePendingRecord() {
    QFETCH(QString, tag);
    QFETCH(int, form);
    QFETCH(bool, storedAuto);
    const QString url = freshUrl();
    const API::UserSubscribeItem item =
        installSubscription(url, {ssLink("HK-VIP-01"), ssLink("HK-VIP-02", 11)});
    service s(nullptr);
    {
      // A value under the older key is planted first. The exact key list compared below does not
      // contain it, so the test passes only if preparing the new record also removes this one.
      QSettings settings = appSettings();
      settings.setValue(QStringLiteral("Service/pendingConnectSubscription"), url);
    }
    // The three forms check the default arguments: leaving out the flag stores false, and leaving
    // out the tag stores an empty outbound that is still present as a key.
    if (form == 3) s.preparePendingConnection(url, tag, true);
    if (form == 2) s.preparePendingConnection(url, tag);
    if (form == 1) s.preparePendingConnection(url);
    const QVariantMap record = pendingRecord();
    QCOMPARE(record.keys(), QStringList({"pendingConnectAuto", "pendingConnectOutbound",
                                         "pendingConnectSubscriptionId", "pendingConnectUserId"}));
    // The record identifies the subscription by its panel id and not by its address, so resuming
    // has to look the address up again.
    QCOMPARE(record.value("pendingConnectSubscriptionId").toLongLong(), item.id);
    QCOMPARE(record.value("pendingConnectUserId").toString(), QStringLiteral("1001"));
    QCOMPARE(record.value("pendingConnectOutbound").toString(), tag);
    QCOMPARE(record.value("pendingConnectAuto").toBool(), storedAuto);
  }

  void preparePendingRefused() {
    const QString url = freshUrl();
    installSubscription(url, {ssLink("HK-VIP-02")});
    service s(nullptr);
    // An older record is in place before the first call, so that "left alone" (4 entries) and
    // "removed" (none) can be told apart.
    writePendingRecord(5, QStringLiteral("1001"), QStringLiteral("HK-VIP-02"), false);
    // While an update installs nothing changes, not even an older record.
    s.setUpdateInstalling(true);
    s.preparePendingConnection(QStringLiteral("/api/subscribe?token=tkn-unknown-1"));
    QCOMPARE(pendingRecord().size(), 4);
    s.setUpdateInstalling(false);
    // A subscription the panel does not know: the older record goes too.
    s.preparePendingConnection(QStringLiteral("/api/subscribe?token=tkn-unknown-1"));
    QVERIFY(pendingRecord().isEmpty());
    QVERIFY(!LogCapture::flushAndReadAll()
                 .filter(QStringLiteral("[Service] Pending connection rejected: verified account "
                                        "and subscription required"))
                 .isEmpty());
    // Nobody with a user id is signed in.
    ServiceRouting::setAccountStateForTesting(true, true, QString());
    // The address is a known one here, so only the missing user id can be the cause of the
    // refusal. The record is already empty at this point; the check shows that nothing new was
    // written.
    s.preparePendingConnection(url, QStringLiteral("HK-VIP-02"), false);
    QVERIFY(pendingRecord().isEmpty());
  }

  void resumeRefusals_data() {
    // An empty failure means a silent refusal: with no record or nobody signed in, resuming
    // returns false without connectionFailed. The other rows expect exactly one such signal, with
    // this text as its first argument.
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("failure");
    QTest::newRow("no record") << "none"
                               << "";
    QTest::newRow("signed out") << "signed out"
                                << "";
    QTest::newRow("another user") << "other user"
                                  << "subscription_verify_failed";
    QTest::newRow("subscription gone") << "unknown id"
                                       << "subscription_verify_failed";
    QTest::newRow("plan expired") << "expired"
                                  << "subscription_expired";
  }
  void resumeRefusals() {
    QFETCH(QString, record);
    QFETCH(QString, failure);
    const QString url = freshUrl();
    service s(nullptr);
    API::UserSubscribeItem item = installSubscription(url, {ssLink("HK-VIP-02")});
    // Sixty seconds in the past is clearly expired, whatever second the check runs in. The changed
    // item has to be published through the snapshot, because item is only this test's copy.
    if (record == QLatin1String("expired")) {
      item.expire_time = QDateTime::currentSecsSinceEpoch() - 60;
      setValidationSnapshot(item);
    }
    // The expired plan takes this path too and still gets its four keys: preparing accepts it, and
    // the refusal comes only when the connection is resumed.
    if (record != QLatin1String("none")) {
      s.preparePendingConnection(url, QStringLiteral("HK-VIP-02"), true);
      QCOMPARE(pendingRecord().size(), 4);
    }
    // The account changes only after the record was written, so the record still names user 1001
    // while 1002 is signed in.
    if (record == QLatin1String("other user"))
      ServiceRouting::setAccountStateForTesting(true, true, QStringLiteral("1002"));
    if (record == QLatin1String("signed out"))
      ServiceRouting::setAccountStateForTesting(false, false, QString());
    if (record == QLatin1String("unknown id"))
      writePendingRecord(987654, QStringLiteral("1001"), QString(), false);
    // The spies are created after the setup, so signals sent while the record and the account were
    // arranged are not counted.
    QSignalSpy failed(&s, &service::connectionFailed);
    QSignalSpy started(&s, &service::pendingConnectionResumeStarted);
    QVERIFY(!s.resumePendingConnection());
    // A record is good for one attempt. A refused one is removed as well, so the same failure
    // cannot come back at the next start.
    QVERIFY(pendingRecord().isEmpty());
    QCOMPARE(started.count(), 0);
    QCOMPARE(failed.count(), failure.isEmpty() ? 0 : 1);
    if (!failure.isEmpty()) QCOMPARE(failed.first().first().toString(), failure);
    QVERIFY(!s.connectionTransitionActive());
  }

  void resumeConnectsWithAnEligibleRoute() {
    // Declared before the service and therefore destroyed after it, so the knobs are in place for
    // as long as the service can use the core.
    CoreTestKit::Knobs knobs;
    const QString url = freshUrl();
    const API::UserSubscribeItem item =
        installSubscription(url, {ssLink("HK-VIP-01"), ssLink("HK-VIP-02", 11)});
    service s(nullptr);
    s.setTunEnabled(false);
    // Stored as automatic with a route that has left the subscription since.
    writePendingRecord(item.id, QStringLiteral("1001"), QStringLiteral("JP-VIP-9"), true);
    QSignalSpy started(&s, &service::pendingConnectionResumeStarted);
    // True means only that the attempt has begun. The record is already used up at this point,
    // while the connection itself is awaited further down.
    QVERIFY(s.resumePendingConnection());
    QVERIFY(pendingRecord().isEmpty());
    QCOMPARE(started.count(), 1);
    // The stored record held only the id, so the address in the signal shows that the service
    // found the subscription again from it.
    QCOMPARE(started.first().first().toString(), url);
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 10000);
    // Either installed route will do, because the test does not fix which one the automatic choice
    // takes. What matters is that the vanished "JP-VIP-9" was replaced and the automatic flag
    // kept.
    QVERIFY(QStringList({"HK-VIP-01", "HK-VIP-02"}).contains(s.getSelectedProxy()));
    QVERIFY(s.getAutoRoute());
    QCOMPARE(s.getConnectedSubscriptionId(), item.id);

    // While connected a stored request is used up and refused.
    writePendingRecord(item.id, QStringLiteral("1001"), QString(), false);
    QVERIFY(!s.resumePendingConnection());
    QVERIFY(pendingRecord().isEmpty());
    QCOMPARE(started.count(), 1);
    s.forceDisconnect(QStringLiteral("user_disconnect"));
    // Checked without waiting: when the core confirms its stop at the first attempt,
    // forceDisconnect() has cleared the connected flag by the time it returns.
    QVERIFY(!s.isConnected());
  }

  // ---- Tunnel mode ---------------------------------------------------------------------------

  void tunnelModeSwitch_data() {
    QTest::addColumn<bool>("capability");
    QTest::addColumn<bool>("handoffPending");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("rejection");
    QTest::newRow("capable, routes loaded") << true << false << true << "";
    QTest::newRow("capable, nothing loaded") << true << false << false << "";
    QTest::newRow("no capability") << false << false << true << "privileges_required";
    QTest::newRow("no capability, nothing loaded")
        << false << false << false << "privileges_required";
    // The capability is present in this row, so the pending hand-off is the only thing that can
    // refuse the switch, and the reason must name the state guard.
    QTest::newRow("hand-off pending") << true << true << true << "connection_state_guard";
  }
  void tunnelModeSwitch() {
    QFETCH(bool, capability);
    QFETCH(bool, handoffPending);
    QFETCH(bool, loaded);
    QFETCH(QString, rejection);
    Privilege::setNetAdminCapabilityForTesting(capability);
    const QString url = freshUrl();
    installSubscription(url, {ssLink("HK-VIP-01"), ssLink("HK-VIP-02", 11)});
    service s(nullptr);
    // The capability is granted just for this step, so that every row starts in local-proxy mode,
    // and is then set back to the row's value before the switch under test.
    Privilege::setNetAdminCapabilityForTesting(true);
    s.setTunEnabled(false);
    Privilege::setNetAdminCapabilityForTesting(capability);
    QVERIFY(!s.tunEnabled());
    if (loaded) QVERIFY(s.selectSubscriptionRoute(url, QStringLiteral("HK-VIP-02"), false));
    // Kept for the refused rows, which must leave the whole core document unchanged and not merely
    // the flag.
    const QJsonObject before = s.currentConfigDocument();
    if (handoffPending) QCoreApplication::instance()->setProperty("elevationHandoffPending", true);
    // Created after the setup, so the selection of the route above does not show up in the
    // recorded order.
    SignalOrder order(&s);
    QSignalSpy tun(&s, &service::tunEnabledChanged);

    // Goes through the Qt property by name and not through setTunEnabled(), so it also checks that
    // the property is declared and writable, as a QML binding needs it.
    s.setProperty("tunEnabled", true);

    const QJsonArray inbounds = s.currentConfigDocument().value("inbounds").toArray();
    if (!rejection.isEmpty()) {
      QVERIFY(!s.tunEnabled());
      QCOMPARE(tun.count(), 0);
      QCOMPARE(order.names, QStringList());
      QCOMPARE(lastRejection(QStringLiteral("set_tunnel_mode")), rejection);
      QCOMPARE(s.currentConfigDocument(), before);
      return;
    }
    QVERIFY(s.tunEnabled());
    QCOMPARE(tun.count(), 1);
    QCOMPARE(order.names, QStringList());  // same route, same flag: only the mode changed
    if (loaded) {
      QVERIFY(!inbounds.isEmpty());
      QCOMPARE(inbounds.first().toObject().value("tag").toString(), QStringLiteral("tun-in"));
      QCOMPARE(s.configuredDefaultRoute(), QStringLiteral("HK-VIP-02"));
      // And back to the local proxy: the tunnel inbound is gone.
      s.setTunEnabled(false);
      // Two signals in all, one for switching on and one for switching back.
      QCOMPARE(tun.count(), 2);
      for (const QJsonValue& inbound : s.currentConfigDocument().value("inbounds").toArray())
        QVERIFY(inbound.toObject().value("tag").toString() != QLatin1String("tun-in"));
    } else {
      // The mode is remembered even with no subscription loaded, but there are no routes to build
      // a document from, so it stays empty.
      QVERIFY(s.currentConfigDocument().isEmpty());
    }
  }

  // ---- Privileges ----------------------------------------------------------------------------

  void requestPrivilegesGuardAndShortcuts() {
    // The directory stays empty throughout the test, so the tool lookup has a place to search and
    // finds nothing there.
    QTemporaryDir tools;
    Privilege::setSearchPathForTesting(QStringList{tools.path()});
    service s(nullptr);
    QSignalSpy changed(&s, &service::hasPrivilegesChanged);

    // Guarded: false at once, nothing asked, nothing logged.
    Privilege::setNetAdminCapabilityForTesting(true);
    // The capability is granted at the same time. Without the guard both requests would take the
    // shortcut for an already capable program and return true, so false can only come from the
    // guard.
    QCoreApplication::instance()->setProperty("elevationHandoffPending", true);
    // The captured log may already hold such lines, so the test compares counts before and after
    // instead of expecting none.
    const int linesBefore =
        LogCapture::flushAndReadAll().filter("[Service][RequestPrivileges").size();
    QVERIFY(!s.requestPrivileges());
    QVERIFY(!s.requestPrivilegesWithPassword(QStringLiteral("n0t-logged-pw")));
    QCOMPARE(LogCapture::flushAndReadAll().filter("[Service][RequestPrivileges").size(),
             linesBefore);
    QCoreApplication::instance()->setProperty("elevationHandoffPending", false);

    // Already capable: true without any tool and without a change signal.
    QVERIFY(s.requestPrivileges());
    QVERIFY(s.requestPrivilegesWithPassword(QStringLiteral("n0t-logged-pw")));
    QCOMPARE(changed.count(), 0);
    QVERIFY(!LogCapture::flushAndReadAll()
                 .filter(QStringLiteral(
                     "[Service][RequestPrivileges]: Already have elevated privileges"))
                 .isEmpty());

    // No elevation tool installed.
    Privilege::setNetAdminCapabilityForTesting(false);
    // The missing tool is known before any request is made, so a caller can ask this first.
    QVERIFY(!s.canRequestPrivileges());
    QVERIFY(!s.requestPrivileges());
    QCOMPARE(changed.count(), 0);
    QVERIFY(!LogCapture::flushAndReadAll()
                 .filter(QStringLiteral(
                     "[Service][RequestPrivileges]: Cannot request elevation on this platform"))
                 .isEmpty());
  }

  // A program that others could change is never given the capability: no tool runs, and the
  // reason is published for the window.
  void untrustedInstallationIsRefused() {
    QTemporaryDir tools;
    const QString calls = tools.filePath(QStringLiteral("calls"));
    for (const char* tool : {"pkexec", "sudo", "setcap"}) {
      writeScript(tools.filePath(QString::fromLatin1(tool)),
                  "echo \"$0\" >> '" + calls.toUtf8() + "'\nexit 0\n");
    }
    Privilege::setSearchPathForTesting(QStringList{tools.path()});
    Privilege::setNetAdminCapabilityForTesting(false);
    // Mode 0777 lets every user write to the library directory, which is enough to refuse the
    // installation although the program file itself was not touched.
    QVERIFY(InstallationTree::setMode(installation->path("opt/tavlo/lib"), 0777));
    service s(nullptr);
    QSignalSpy reason(&s, &service::privilegeFailureReasonChanged);
    // Asked before the password dialog opens: the reason, with nothing run.
    QCOMPARE(s.checkTunnelInstallation(), QStringLiteral("tunnel_installation_untrusted"));
    QCOMPARE(s.privilegeFailureReason(), QStringLiteral("tunnel_installation_untrusted"));
    QCOMPARE(reason.count(), 1);
    QVERIFY(!s.requestPrivileges());
    QCOMPARE(s.privilegeFailureReason(), QStringLiteral("tunnel_installation_untrusted"));
    // The signal reports changes only: the check has already set this reason, so the refused
    // request repeats it without a second signal.
    QCOMPARE(reason.count(), 1);
    QVERIFY(!s.requestPrivilegesWithPassword(QStringLiteral("pw")));
    QCOMPARE(s.privilegeFailureReason(), QStringLiteral("tunnel_installation_untrusted"));
    QVERIFY(!QFile::exists(calls));
    QVERIFY(!LogCapture::flushAndReadAll()
                 .filter(QStringLiteral("[Service][RequestPrivileges]: Tunnel mode needs a "
                                        "program only root can change: "))
                 .isEmpty());

    // Installed properly, the next check or request clears the reason.
    QVERIFY(InstallationTree::setMode(installation->path("opt/tavlo/lib"), 0755));
    QCOMPARE(s.checkTunnelInstallation(), QString());
    QCOMPARE(s.privilegeFailureReason(), QString());
    QVERIFY(!QFile::exists(calls));
    Privilege::setNetAdminCapabilityForTesting(true);
    QVERIFY(s.requestPrivileges());
    QCOMPARE(s.privilegeFailureReason(), QString());
    // Two changes in total, the reason being set and then cleared. The later successful request
    // finds it already empty and adds none.
    QCOMPARE(reason.count(), 2);
  }

  void elevationRestartsAndExits() {
    // pkexec and setcap that succeed without touching anything; the restart starts a stand-in.
    QTemporaryDir tools;
    writeScript(tools.filePath(QStringLiteral("pkexec")), "exit 0\n");
    writeScript(tools.filePath(QStringLiteral("setcap")), "exit 0\n");
    Privilege::setSearchPathForTesting(QStringList{tools.path()});
    Privilege::setNetAdminCapabilityForTesting(false);
    Privilege::setRestartProgramForTesting(QStringLiteral(TAVLO_RESTART_HELPER));
    Privilege::setTimeoutsForTesting(0, 5000);
    const QString result = tools.filePath(QStringLiteral("handoff.json"));
    qputenv("TAVLO_TEST_HANDOFF_RECORD", result.toUtf8());
    // An absolute path, as the program names its instance socket.
    QCoreApplication::instance()->setProperty("singleInstanceServerName",
                                              tools.filePath(QStringLiteral("instance")));
    service s(nullptr);
    QSignalSpy changed(&s, &service::hasPrivilegesChanged);
    QSignalSpy transition(&s, &service::connectionTransitionChanged);
    bool granted = false;
    // The request is queued so that it runs inside exec(). A quit asked for before the loop runs
    // would have no effect, and the loop would then last until the watchdog.
    QTimer::singleShot(0, &s, [&] { granted = s.requestPrivileges(); });
    QTimer watchdog;
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    // Exit code 99 marks a loop that the watchdog had to end, so a hang fails the comparison with
    // 0 instead of blocking the run.
    watchdog.start(15000);
    // The old instance quits once the new one took over, through the service's exit sequence.
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(granted);
    QCOMPARE(changed.count(), 1);
    QVERIFY(s.isExiting());
    QVERIFY(transition.count() >= 2);  // the hand-off became pending, then the exit began
    // The flag stays set during the exit, so the old instance does not look ready for a new
    // connection while it closes. cleanup() removes it.
    QVERIFY(QCoreApplication::instance()->property("elevationHandoffPending").toBool());
    // The stand-in writes its record after it read the answer, which may be after the old
    // instance quit.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(result), 5000);
    QFile file(result);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject handoff = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(handoff.value("answer").toString(), QStringLiteral("accepted\n"));
    QVERIFY(handoff.value("arguments").toArray().contains(QStringLiteral("--tun-enabled")));
    // Compared with the very last record: the service must report nothing more after it has
    // declared itself ready to exit.
    QCOMPARE(diagnostics().last().value("event").toString(),
             QStringLiteral("application_exit_ready"));

    // cleanup() does not cover the restart program, the timeouts, the socket name or the
    // environment variable, so they are put back here for the tests that follow.
    Privilege::setRestartProgramForTesting(QString());
    Privilege::setTimeoutsForTesting(0, 0);
    QCoreApplication::instance()->setProperty("singleInstanceServerName", QVariant());
    qunsetenv("TAVLO_TEST_HANDOFF_RECORD");
  }

  void passwordGoesOnlyToTheElevationTool() {
    // A sudo that reads the password from its input and refuses it, as for a wrong password.
    QTemporaryDir tools;
    const QString received = tools.filePath(QStringLiteral("received"));
    // read -r keeps backslashes as they are and printf '%s' adds no line break, so the file holds
    // exactly the line that arrived and can be compared with the password as a whole. The exit
    // code 1 makes the request fail.
    writeScript(tools.filePath(QStringLiteral("sudo")),
                "read -r line\nprintf '%s' \"$line\" > '" + received.toUtf8() +
                    "'\necho 'Sorry, try again.' >&2\nexit 1\n");
    writeScript(tools.filePath(QStringLiteral("setcap")), "exit 0\n");
    Privilege::setSearchPathForTesting(QStringList{tools.path()});
    Privilege::setNetAdminCapabilityForTesting(false);
    service s(nullptr);
    QSignalSpy changed(&s, &service::hasPrivilegesChanged);
    const QString password = QStringLiteral("Tr0ub4dor&3-secret");
    QVERIFY(!s.requestPrivilegesWithPassword(password));
    QCOMPARE(changed.count(), 0);
    // Shows that the password really reached the tool. Only then does its absence from the log say
    // anything.
    QFile file(received);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), password);
    // (The fixture's share links use the outbound password "pass", which redaction masks in
    // every stored word; match the rest of the line.)
    QVERIFY(!LogCapture::flushAndReadAll()
                 .filter(QStringLiteral("Requesting privilege elevation with"))
                 .isEmpty());
    // Searches every captured record and not only those of the request, so a copy logged elsewhere
    // would fail the test too.
    QVERIFY(!LogCapture::anyRecordContains(password));
  }

  // ---- Automatic route -----------------------------------------------------------------------

  void selectProxyAutoRefusals_data() {
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("transition");
    QTest::addColumn<QString>("reason");
    // The rows with two causes fix the order of the checks: an unknown tag is reported first, then
    // a route not open to automatic choice, then the running transition. "XX-VIP-9" during a
    // transition therefore gives tag_not_in_snapshot and not connection_state_guard.
    QTest::newRow("unknown tag during a transition") << "XX-VIP-9" << true << "tag_not_in_snapshot";
    QTest::newRow("manual-only route during a transition")
        << "US-01" << true << "route_not_auto_eligible";
    QTest::newRow("automatic route during a transition")
        << "HK-VIP-01" << true << "connection_state_guard";
    QTest::newRow("manual-only route") << "US-01" << false << "route_not_auto_eligible";
  }
  void selectProxyAutoRefusals() {
    QFETCH(QString, tag);
    QFETCH(bool, transition);
    QFETCH(QString, reason);
    const QString url = freshUrl();
    installSubscription(url, {ssLink("HK-VIP-01"), ssLink("HK-VIP-02", 11), ssLink("US-01", 12)});
    service s(nullptr);
    QVERIFY(s.selectSubscriptionRoute(url, QStringLiteral("HK-VIP-02"), false));
    // "US-01" is a listed route that can be picked by hand, so its refusal below is about
    // eligibility and not about a missing tag.
    QVERIFY(s.getProxyTags().contains(QStringLiteral("US-01")));
    // A pending hand-off counts as a transition, which gives the test that state without starting
    // a core.
    if (transition) QCoreApplication::instance()->setProperty("elevationHandoffPending", true);
    SignalOrder order(&s);
    QVERIFY(!s.selectProxyAuto(tag));
    QCOMPARE(order.names, QStringList());
    QCOMPARE(lastRejection(QStringLiteral("select_proxy_auto")), reason);
    QCOMPARE(
        diagnostics(QStringLiteral("operation_rejected")).last().value("requestedRoute").toString(),
        tag);
    QCOMPARE(s.configuredDefaultRoute(), QStringLiteral("HK-VIP-02"));
  }

  void selectProxyAutoWhileIdleAndConnected() {
    CoreTestKit::Knobs knobs;
    const QString url = freshUrl();
    installSubscription(url, {ssLink("HK-VIP-01"), ssLink("HK-VIP-02", 11)});
    service s(nullptr);
    s.setTunEnabled(false);
    QVERIFY(s.selectSubscriptionRoute(url, QStringLiteral("HK-VIP-02"), false));
    SignalOrder order(&s);
    QVERIFY(s.selectProxyAuto(QStringLiteral("HK-VIP-01")));
    // The setup chose "HK-VIP-02" by hand, so both the flag and the route change here, and the
    // flag is announced first. Later, with the automatic flag already on, a switch announces only
    // the route.
    QCOMPARE(order.names, QStringList({"autoRouteChanged", "selectedProxyChanged"}));
    QCOMPARE(s.configuredDefaultRoute(), QStringLiteral("HK-VIP-01"));
    QVERIFY(s.getAutoRoute());
    // The same automatic route again: accepted, nothing changes.
    order.names.clear();
    QVERIFY(s.selectProxyAuto(QStringLiteral("HK-VIP-01")));
    QCOMPARE(order.names, QStringList());

    s.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 10000);
    // Drops the requests made while connecting, so that the count of 1 below covers the switch
    // alone.
    knobs.clearRecords();
    order.names.clear();
    QVERIFY(s.selectProxyAuto(QStringLiteral("HK-VIP-02")));
    QCOMPARE(order.names, QStringList({"selectedProxyChanged"}));
    QCOMPARE(knobs.records().size(), 1);
    QCOMPARE(QJsonDocument::fromJson(knobs.records().first().value("body").toString().toUtf8())
                 .object()
                 .value("name")
                 .toString(),
             QStringLiteral("HK-VIP-02"));
    // Pushed like every route push: with the verification flag and the default timeout.
    const QJsonObject pushed =
        diagnostics(QStringLiteral("selector_result")).last().value("request").toObject();
    QCOMPARE(pushed.value("outbound").toString(), QStringLiteral("HK-VIP-02"));
    QCOMPARE(pushed.value("startupVerification").toBool(false), true);
    QCOMPARE(pushed.value("timeoutMs").toInt(-1), 0);
    // A controller refusing the switch: false, the route stays.
    knobs.set({{"controllerStatus", 400}});
    // The local state follows the controller: the new route is taken over only after the
    // controller accepted it, so a refusal leaves "HK-VIP-02" selected and nothing has to be
    // undone.
    QVERIFY(!s.selectProxyAuto(QStringLiteral("HK-VIP-01")));
    QCOMPARE(s.getSelectedProxy(), QStringLiteral("HK-VIP-02"));
    knobs.set({});

    // A disconnect that finishes while the switch is in flight: its transition stays open until
    // the push returns, then ends with one signal.
    knobs.set({{"controllerDelayMs", 300}});
    QSignalSpy transition(&s, &service::connectionTransitionChanged);
    bool disconnectingDuringPush = false;
    // The push waits in an event loop of its own, so this timer fires inside selectProxyAuto(). At
    // 50 ms of a 300 ms delay the disconnect starts with about 250 ms left before the answer.
    QTimer::singleShot(50, &s, [&] {
      s.forceDisconnect(QStringLiteral("user_disconnect"));
      // Sampled inside the callback, because the transition has already ended when
      // selectProxyAuto() returns and could no longer be seen.
      disconnectingDuringPush = s.isDisconnecting();
    });
    QVERIFY(!s.selectProxyAuto(QStringLiteral("HK-VIP-01")));
    QVERIFY(disconnectingDuringPush);
    QVERIFY(!s.isConnected());
    QVERIFY(!s.isDisconnecting());
    // One signal for the start of the disconnect and one for its end. A third would mean that the
    // transition was closed both by the stop and by the returning push.
    QCOMPARE(transition.count(), 2);
    QVERIFY(!s.getAutoRoute());
  }

  // ---- Log upload and failure records ----------------------------------------------------------

  void uploadLogsOutcomes_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("reason");  // empty: succeeded
    QTest::addColumn<int>("seconds");
    QTest::newRow("uploaded") << 200 << QByteArray() << true << "" << 0;
    QTest::newRow("rate limited") << 429 << QByteArray("30") << true << "rate_limited" << 30;
    // The server sends Retry-After here as well, but 0 seconds are expected: the header counts for
    // status 429 and is ignored for other failures.
    QTest::newRow("server error") << 500 << QByteArray("30") << true << "failed" << 0;
    QTest::newRow("nobody signed in") << 200 << QByteArray() << false << "not_logged_in" << 0;
  }
  void uploadLogsOutcomes() {
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    QFETCH(bool, signedIn);
    QFETCH(QString, reason);
    QFETCH(int, seconds);
    // The row name is part of the path, for example "/logs/upload-uploaded", so the request count
    // of one row is not raised by another.
    const QString path = QStringLiteral("/logs/upload-%1").arg(QTest::currentDataTag());
    FakeHttpServer::Response response = FakeHttpServer::text(status, "");
    if (!retryAfter.isEmpty()) response.header("Retry-After", retryAfter);
    logSink.route("PUT", path, response);
    // The reset comes before the endpoint is set, because the endpoint has to go into the instance
    // that the upload will use.
    RemoteConfig::resetInstanceForTesting({});
    RemoteConfig::instance()->logUploadUrls().setEndpoints({logSink.url(path).toString()});
    // signedIn is captured by value, so the provider does not depend on a local variable of this
    // test while it stays installed.
    setLogUploadIdentityProviderForTesting([signedIn] {
      return signedIn ? LogUploadIdentity{{}, QStringLiteral("alice@example.invalid")}
                      : LogUploadIdentity{};
    });
    // Something to send: the records written so far, on disk.
    LogCapture::flushAndReadAll();

    service s(nullptr);
    QSignalSpy uploading(&s, &service::isUploadingLogsChanged);
    QSignalSpy succeeded(&s, &service::logUploadSucceeded);
    QSignalSpy failed(&s, &service::logUploadFailed);
    s.uploadLogs();
    // Without an identity the upload may already be over when uploadLogs() returns, so the running
    // state is checked only for the signed-in rows.
    if (signedIn) {
      QVERIFY(s.isUploadingLogs());
      // A second press while the first upload runs does nothing.
      s.uploadLogs();
      QCOMPARE(uploading.count(), 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!s.isUploadingLogs(), 10000);
    // Two changes in every row, on and off again: the refusal for a missing sign-in passes through
    // the uploading state too, though no request reaches the server.
    QCOMPARE(uploading.count(), 2);
    QCOMPARE(logSink.requestsTo(path).size(), signedIn ? 1 : 0);
    if (reason.isEmpty()) {
      QCOMPARE(succeeded.count(), 1);
      QCOMPARE(failed.count(), 0);
    } else {
      QCOMPARE(succeeded.count(), 0);
      QCOMPARE(failed.count(), 1);
      QCOMPARE(failed.first().at(0).toString(), reason);
      QCOMPARE(failed.first().at(1).toInt(), seconds);
    }
    // The provider belongs to the process and cleanup() does not reset it, so it is removed here.
    setLogUploadIdentityProviderForTesting({});
  }

  // Needs no connection: the call writes the source and the reason code as given into a record of
  // its own, together with the controller state.
  void failurePopupRecord() {
    service s(nullptr);
    s.recordConnectionFailurePopup(QStringLiteral("connect_preparation"),
                                   QStringLiteral("tunnel_mode_rejected"));
    const QJsonObject record = diagnostics(QStringLiteral("failure_popup")).last();
    QCOMPARE(record.value("source").toString(), QStringLiteral("connect_preparation"));
    QCOMPARE(record.value("reasonCode").toString(), QStringLiteral("tunnel_mode_rejected"));
    QVERIFY(record.contains("controller"));  // full detail
  }
};

// Creates a QCoreApplication without a GUI, which the timers, the settings and the exec() call in
// the tests rely on. The .moc include after it is needed because the Q_OBJECT class is defined in
// a source file and not in a header.
QTEST_GUILESS_MAIN(ServiceSlotsTest)
#include "tst_serviceSlots.moc"
