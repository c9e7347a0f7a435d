/*
 * Tests how DNS settings are read from NetworkManager, compared with the target servers, changed
 * and rolled back. Small functions are checked directly, while evaluateAdapters runs against the
 * fake connection table, read-only or with changes allowed by its last argument. The read-only
 * cases feed in raw query text to probe the parser. The changing cases make chosen commands fail
 * and then compare the recorded command lines and the table with what a complete, a rolled back or
 * a partly rolled back change should leave.
 */
#include <QtTest>

#include "dns/systemDnsNetworkManager.h"
#include "fakeNetworkManager.h"

using namespace SystemDns;

namespace {

const QString kU1 = QStringLiteral("11111111-2222-3333-4444-555555555555");
const QString kU2 = QStringLiteral("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
// The order matters: the same servers the other way round do not count as configured.
const QStringList kTarget4{QStringLiteral("223.5.5.5"), QStringLiteral("223.6.6.6")};
const QStringList kTarget6{QStringLiteral("2400:3200::1"), QStringLiteral("2400:3200:baba::1")};

// The full line as the fake records it, so the order of the options and of the four settings is
// part of the check.
const QString kModifyU1 = QStringLiteral("--escape no --wait 15 connection modify uuid ") + kU1 +
                          QStringLiteral(
                              " ipv4.dns 223.5.5.5,223.6.6.6 ipv4.ignore-auto-dns yes"
                              " ipv6.dns 2400:3200::1,2400:3200:baba::1 ipv6.ignore-auto-dns yes");

// One connection already pointed at the targets in both families.
void configure(FakeNetworkManager::Connection& c) {
  c.ipv4Dns = kTarget4;
  c.ipv6Dns = kTarget6;
  c.ipv4Ignore = QStringLiteral("yes");
  c.ipv6Ignore = QStringLiteral("yes");
  c.defaultRoute6 = QStringLiteral("yes");
  FakeNetworkManager::settle(c);
}

// Builds query output with IPv6 switched off and the default route on IPv4, so the outcome of a
// row depends on the IPv4 values passed in. The arguments are put into the reply as they are,
// which lets a row supply malformed ones.
QByteArray queryText(const QString& type, const QString& device, const QString& ipv4Method,
                     const QString& ipv4Dns, const QString& ipv4Ignore) {
  return QStringLiteral(
             "connection.type:%1\nGENERAL.DEVICES:%2\nGENERAL.DEFAULT:yes\nGENERAL.DEFAULT6:no\n"
             "ipv4.method:%3\nipv4.dns:%4\nipv4.ignore-auto-dns:%5\nipv6.method:ignore\n"
             "ipv6.dns:\nipv6.ignore-auto-dns:no\n")
      .arg(type, device, ipv4Method, ipv4Dns, ipv4Ignore)
      .toUtf8();
}

}  // namespace

class TestSystemDnsNetworkManager : public QObject {
  Q_OBJECT

 private slots:
  // The global options come before the command itself. The fake cuts off exactly these four
  // arguments, so a change in their number must be made there too.
  void commandShape() {
    const Command command =
        nmcliCommand({QStringLiteral("device"), QStringLiteral("reapply"), QStringLiteral("eth0")});
    QCOMPARE(command.program, QStringLiteral("nmcli"));
    QCOMPARE(command.arguments.join(u' '),
             QStringLiteral("--escape no --wait 15 device reapply eth0"));
    QCOMPARE(command.environment, (QMap<QString, QString>{{"LC_ALL", "C"}}));
    QCOMPARE(command.timeoutMs, 15000);
  }

  void addressLists_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("addresses");
    QTest::newRow("empty") << "" << false << true << QStringList{};
    // nmcli can print "--" where a value is empty, so it reads as an empty list and not as a bad
    // address.
    QTest::newRow("placeholder") << "--" << false << true << QStringList{};
    // Blanks, bars and semicolons all separate addresses, and the order of the text is kept.
    QTest::newRow("mixed separators") << "223.5.5.5 | 223.6.6.6;192.0.2.1" << false << true
                                      << QStringList{"223.5.5.5", "223.6.6.6", "192.0.2.1"};
    // Addresses come back in their short form, so two spellings of one address compare as equal
    // later.
    QTest::newRow("long form normalised")
        << "2400:3200:0:0:0:0:0:1" << true << true << QStringList{"2400:3200::1"};
    QTest::newRow("wrong family") << "2400:3200::1" << false << false << QStringList{};
    // Parsing fails at the second entry but leaves the first in the list, so a caller must look at
    // the return value before using the addresses.
    QTest::newRow("not an address")
        << "223.5.5.5,example.invalid" << false << false << QStringList{"223.5.5.5"};
  }
  void addressLists() {
    QFETCH(QString, text);
    QFETCH(bool, ipv6);
    QFETCH(bool, ok);
    QFETCH(QStringList, addresses);
    QStringList parsed;
    QCOMPARE(parseDnsList(text, ipv6 ? Family::IPv6 : Family::IPv4, parsed), ok);
    QCOMPARE(parsed, addresses);
  }

  void matching_data() {
    QTest::addColumn<QStringList>("configured");
    QTest::addColumn<QStringList>("effective");
    QTest::addColumn<bool>("ignoreAuto");
    QTest::addColumn<bool>("matches");
    QTest::newRow("targets") << kTarget4 << kTarget4 << true << true;
    QTest::newRow("swapped order")
        << QStringList{"223.6.6.6", "223.5.5.5"} << kTarget4 << true << false;
    // The right servers are not enough: while automatic DNS is on, the next lease could add
    // others.
    QTest::newRow("auto dns still on") << kTarget4 << kTarget4 << false << false;
    // The stored settings match, but the device really uses a third server, so the adapter is not
    // configured.
    QTest::newRow("device lists an extra server")
        << kTarget4 << (kTarget4 + QStringList{"192.0.2.53"}) << true << false;
  }
  void matching() {
    QFETCH(QStringList, configured);
    QFETCH(QStringList, effective);
    QFETCH(bool, ignoreAuto);
    QFETCH(bool, matches);
    Adapter adapter;
    adapter.ipv4Enabled = true;
    adapter.ipv4Default = true;
    adapter.ipv4Servers = configured;
    adapter.ipv4Effective = effective;
    adapter.ipv4IgnoreAutoDns = ignoreAuto;
    QCOMPARE(isConfigured(adapter, Platform::Linux), matches);
    // The copy takes over the row's IPv4 values, including those that do not match, and must pass
    // in each row because IPv4 is now off.
    Adapter ipv6 = adapter;
    ipv6.ipv4Enabled = false;  // a family that is off places no condition
    ipv6.ipv6Enabled = true;
    // The first address is in its long form and still matches the target 2400:3200::1, since the
    // comparison does not depend on spelling.
    ipv6.ipv6Servers = {"2400:3200:0:0:0:0:0:1", "2400:3200:baba::1"};
    ipv6.ipv6IgnoreAutoDns = true;
    QVERIFY(isConfigured(ipv6, Platform::Linux));
  }

  // One connection with the given query output; what the read-only evaluation makes of it.
  void inspection_data() {
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("inspected");
    // The base case that later rows damage in one place each. The rows copy it before calling
    // replace, which edits a QByteArray in place.
    const QByteArray good = queryText("802-3-ethernet", "eth0", "auto", "", "no");
    QTest::newRow("pending") << good << "needs_configuration"
                             << "" << 1;
    // Carriage returns must not end up in the values, where "no\r" would be an invalid ignore
    // flag.
    QTest::newRow("crlf line ends")
        << QByteArray(good).replace("\n", "\r\n") << "needs_configuration"
        << "" << 1;
    // The device reply set up in inspection lists both targets, so together with the stored
    // servers and the flag "yes" nothing is left to change.
    QTest::newRow("already configured")
        << queryText("802-11-wireless", "eth0", "manual", "223.5.5.5,223.6.6.6", "yes")
        << "already_configured"
        << "" << 1;
    // A skipped connection is not an error: it is left out of the inspected count, and with no
    // other connection the result is no_active_adapter.
    QTest::newRow("vpn skipped") << queryText("vpn", "tun0", "auto", "", "no")
                                 << "no_active_adapter"
                                 << "" << 0;
    // GENERAL.DEFAULT6 is already "no" in the base text, so after this replacement neither family
    // has the default route.
    QTest::newRow("no default route")
        << QByteArray(good).replace("GENERAL.DEFAULT:yes", "GENERAL.DEFAULT:no")
        << "no_active_adapter"
        << "" << 0;
    // IPv4 is disabled here and the base text has IPv6 at "ignore", so there is no family left to
    // configure.
    QTest::newRow("both families off")
        << queryText("802-3-ethernet", "eth0", "disabled", "", "no") << "no_active_adapter"
        << "" << 0;
    QTest::newRow("device placeholder")
        << queryText("802-11-wireless", "--", "auto", "", "no") << "failed"
        << "networkmanager_inspection_invalid" << 0;
    // The device name becomes an argument of later nmcli calls, where a leading dash would be
    // taken as an option.
    QTest::newRow("device read as an option")
        << queryText("802-3-ethernet", "-h", "auto", "", "no") << "failed"
        << "networkmanager_inspection_invalid" << 0;
    // Settings are applied to one device per connection, so a list of two is refused instead of
    // picking one of them.
    QTest::newRow("two devices") << queryText("802-3-ethernet", "eth0,eth1", "auto", "", "no")
                                 << "failed"
                                 << "networkmanager_inspection_invalid" << 0;
    // A value outside the known set makes the inspection invalid; it is not treated as a family
    // that is switched off.
    QTest::newRow("unknown method")
        << queryText("802-3-ethernet", "eth0", "magic", "", "no") << "failed"
        << "networkmanager_inspection_invalid" << 0;
    QTest::newRow("bad ignore flag")
        << queryText("802-3-ethernet", "eth0", "auto", "", "maybe") << "failed"
        << "networkmanager_inspection_invalid" << 0;
    QTest::newRow("bad address") << queryText("802-3-ethernet", "eth0", "auto", "2400:3200::1",
                                              "no")
                                 << "failed"
                                 << "networkmanager_inspection_invalid" << 0;
    // The repeated line has the same value as the first and is refused all the same, so there is
    // no question of which one counts.
    QTest::newRow("repeated key") << good + "ipv4.method:auto\n"
                                  << "failed"
                                  << "networkmanager_inspection_invalid" << 0;
    QTest::newRow("line without colon") << good + "garbage\n"
                                        << "failed"
                                        << "networkmanager_inspection_invalid" << 0;
    // Drops the whole line, unlike an empty "ipv6.dns:", which is valid and means no servers.
    QTest::newRow("missing key") << QByteArray(good).replace("ipv6.dns:\n", "") << "failed"
                                 << "networkmanager_inspection_invalid" << 0;
    // The key stays and its value becomes empty, which is refused for the connection type.
    QTest::newRow("missing type") << QByteArray(good).replace("802-3-ethernet", "") << "failed"
                                  << "networkmanager_inspection_invalid" << 0;
  }
  void inspection() {
    QFETCH(QByteArray, query);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    QFETCH(int, inspected);
    FakeNetworkManager nm;
    nm.add(kU1, QStringLiteral("eth0"));
    nm.rawQuery.insert(kU1, query);
    // The device already reports the targets, so in the pending row the need for a change comes
    // from the stored settings alone.
    nm.rawDevice.insert(QStringLiteral("IP4.DNS eth0"), "223.5.5.5 | 223.6.6.6\n");
    const Result result = evaluateAdapters(Platform::Linux, nm.executor(), false);
    QCOMPARE(result.status, status);
    QCOMPARE(result.detail, detail);
    QCOMPARE(result.inspected, inspected);
    QCOMPARE(result.changeNeeded, status == QLatin1String("needs_configuration"));
    // The blanks around the word make it match the command itself in the joined line. A read-only
    // evaluation must not write, whatever it finds.
    QVERIFY(nm.commandsContaining(QStringLiteral(" modify ")).isEmpty());
    QVERIFY(nm.commandsContaining(QStringLiteral(" reapply ")).isEmpty());
  }

  void listingFailures_data() {
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("nmcli missing") << false << kU1 << "unsupported"
                                   << "networkmanager_unavailable";
    QTest::newRow("not a uuid") << true << "not-a-uuid"
                                << "failed"
                                << "networkmanager_inspection_invalid";
  }
  // Changes are allowed here, yet both cases must stop at the listing with no connection
  // inspected.
  void listingFailures() {
    QFETCH(bool, available);
    QFETCH(QString, uuid);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    FakeNetworkManager nm;
    nm.available = available;
    nm.add(uuid, QStringLiteral("eth0"));
    const Result result = evaluateAdapters(Platform::Linux, nm.executor(), true);
    QCOMPARE(result.status, status);
    QCOMPARE(result.detail, detail);
    QCOMPARE(result.inspected, 0);
  }

  // Separates a query that fails, reported as inspection_failed, from output that arrives but
  // cannot be read, reported as inspection_invalid.
  void failingQueryAndUnsupportedPlatform() {
    FakeNetworkManager nm;
    nm.add(kU1, QStringLiteral("eth0"));
    nm.failQuery.insert(kU1);
    const Result failedQuery = evaluateAdapters(Platform::Linux, nm.executor(), true);
    QCOMPARE(failedQuery.status, QStringLiteral("failed"));
    QCOMPARE(failedQuery.detail, QStringLiteral("networkmanager_inspection_failed"));
    // Clears the record so that the last check of this test sees just the commands of the Windows
    // and Unsupported calls, of which there must be none.
    nm.commands.clear();

    FakeNetworkManager broken;
    broken.add(kU1, QStringLiteral("eth0"));
    broken.rawDevice.insert(QStringLiteral("IP4.DNS eth0"), "not-an-address");
    QCOMPARE(evaluateAdapters(Platform::Linux, broken.executor(), false).detail,
             QStringLiteral("networkmanager_inspection_invalid"));

    // An empty listing is a valid answer, so the result is no_active_adapter and not a failure.
    FakeNetworkManager none;
    const Result empty = evaluateAdapters(Platform::Linux, none.executor(), true);
    QCOMPARE(empty.status, QStringLiteral("no_active_adapter"));
    QCOMPARE(empty.inspected, 0);

    const Result windows = evaluateAdapters(Platform::Windows, nm.executor(), true);
    QCOMPARE(windows.status, QStringLiteral("unsupported"));
    QCOMPARE(evaluateAdapters(Platform::Unsupported, nm.executor(), true).status,
             QStringLiteral("unsupported"));
    QVERIFY(nm.commands.isEmpty());
  }

  void appliesAndVerifiesTwoAdapters() {
    FakeNetworkManager nm;
    // The reference from add is used at once, before the next add can move the connection.
    nm.add(kU1, QStringLiteral("eth0")).defaultRoute6 = QStringLiteral("yes");
    nm.add(kU2, QStringLiteral("wlan0")).type = QStringLiteral("802-11-wireless");
    FakeNetworkManager::Connection& vpn =
        nm.add(QStringLiteral("99999999-2222-3333-4444-555555555555"), QStringLiteral("tun0"));
    vpn.type = QStringLiteral("vpn");

    const Result result = evaluateAdapters(Platform::Linux, nm.executor(), true);
    QCOMPARE(result.status, QStringLiteral("configured"));
    QCOMPARE(result.detail, QString());
    QCOMPARE(result.inspected, 2);
    QCOMPARE(result.changed, 2);
    QVERIFY(!result.changeNeeded);
    QVERIFY2(nm.commands.contains(kModifyU1), qPrintable(nm.commands.join(u'\n')));
    QVERIFY(nm.commands.contains(QStringLiteral("--escape no --wait 15 device reapply eth0")));
    QVERIFY(nm.commands.contains(QStringLiteral("--escape no --wait 15 device reapply wlan0")));
    // The VPN is queried by its UUID, so its device name would appear only if the device were read
    // or reapplied.
    QVERIFY(nm.commandsContaining(QStringLiteral("tun0")).isEmpty());
    QCOMPARE(nm.lastProgram, QStringLiteral("nmcli"));
    QCOMPARE(nm.lastEnvironment.value(QStringLiteral("LC_ALL")), QStringLiteral("C"));
    // The fake updates this list on reapply, so the match shows that the modify came first and the
    // reapply after it.
    QCOMPARE(nm.byUuid(kU2)->effectiveIpv4, kTarget4);

    // Run again: nothing left to do, and nothing is written.
    nm.commands.clear();
    QCOMPARE(evaluateAdapters(Platform::Linux, nm.executor(), true).status,
             QStringLiteral("already_configured"));
    QVERIFY(nm.commandsContaining(QStringLiteral(" modify ")).isEmpty());
  }

  // Two adapters are to be changed and the second one fails, so both must return to what they had,
  // the last one changed first.
  void rollsBackInReverseOrder() {
    FakeNetworkManager nm;
    FakeNetworkManager::Connection& first = nm.add(kU1, QStringLiteral("eth0"));
    first.ipv4Dns = {QStringLiteral("192.0.2.10")};
    first.ipv4Ignore = QStringLiteral("yes");
    // Brings the device in line with the edited settings, so that the copy taken below is a
    // consistent state to return to.
    FakeNetworkManager::settle(first);
    nm.add(kU2, QStringLiteral("eth1"));
    // Fails the reapply of the change; the count is then 0, so the reapply during the restore goes
    // through.
    nm.failReapply.insert(QStringLiteral("eth1"), 1);
    // A copy by value, which the later changes to the table do not reach.
    const QList<FakeNetworkManager::Connection> before = nm.connections;

    const Result result = evaluateAdapters(Platform::Linux, nm.executor(), true);
    QCOMPARE(result.status, QStringLiteral("failed"));
    QCOMPARE(result.detail, QStringLiteral("apply_failed_previous_settings_restored"));
    QCOMPARE(result.changed, 0);
    QVERIFY(result.changeNeeded);

    const QStringList modifies = nm.commandsContaining(QStringLiteral(" modify "));
    // Two changes and two restores: kU1, kU2, kU2, kU1.
    QCOMPARE(modifies.size(), 4);
    QVERIFY(modifies[0].contains(kU1) && modifies[1].contains(kU2));
    // Restores: the failing adapter first, with its saved values (an empty list clears).
    QCOMPARE(modifies[2], QStringLiteral("--escape no --wait 15 connection modify uuid ") + kU2 +
                              QStringLiteral(" ipv4.dns  ipv4.ignore-auto-dns no ipv6.dns "
                                             " ipv6.ignore-auto-dns no"));
    // The first adapter gets back its own server and its flag "yes", not the defaults of a new
    // connection.
    QCOMPARE(modifies[3], QStringLiteral("--escape no --wait 15 connection modify uuid ") + kU1 +
                              QStringLiteral(" ipv4.dns 192.0.2.10 ipv4.ignore-auto-dns yes"
                                             " ipv6.dns  ipv6.ignore-auto-dns no"));
    for (int i = 0; i < before.size(); ++i) {
      QCOMPARE(nm.connections[i].ipv4Dns, before[i].ipv4Dns);
      QCOMPARE(nm.connections[i].ipv4Ignore, before[i].ipv4Ignore);
      // Checks the servers in use as well, which return only if the restore also reapplies the
      // device.
      QCOMPARE(nm.connections[i].effectiveIpv4, before[i].effectiveIpv4);
    }
  }

  void outsideChangeIsLeftAlone() {
    FakeNetworkManager nm;
    nm.add(kU1, QStringLiteral("eth0"));
    nm.add(kU2, QStringLiteral("eth1"));
    nm.failReapply.insert(QStringLiteral("eth1"), 1);
    // Someone rewrites the first connection right after our change to the second.
    nm.afterCommand = [&nm](const QStringList& arguments) {
      // Looks up the words with value(), which gives an empty string for an index past the end, so
      // shorter commands do no harm. The command word is at index 1 because the global options are
      // already cut off.
      if (arguments.value(1) == QLatin1String("modify") && arguments.value(3) == kU2) {
        nm.byUuid(kU1)->ipv4Dns = {QStringLiteral("192.0.2.99")};
      }
    };
    const Result result = evaluateAdapters(Platform::Linux, nm.executor(), true);
    QCOMPARE(result.status, QStringLiteral("partial_failure"));
    QCOMPARE(result.detail, QStringLiteral("apply_failed_rollback_incomplete_or_external_change"));
    // The first adapter still counts as changed, since its previous settings were not brought
    // back.
    QCOMPARE(result.changed, 1);
    QVERIFY(result.changeNeeded);
    // The second was put back; the first, changed by someone else, was not written again.
    const QStringList modifies = nm.commandsContaining(QStringLiteral(" modify "));
    // One change for each adapter and one restore for the second. A fourth modify would overwrite
    // the outside change.
    QCOMPARE(modifies.size(), 3);
    QVERIFY(modifies[2].contains(kU2));
    QCOMPARE(nm.byUuid(kU1)->ipv4Dns, QStringList{QStringLiteral("192.0.2.99")});
  }

  void failedRestoreIsPartial() {
    FakeNetworkManager nm;
    nm.add(kU1, QStringLiteral("eth0"));
    // With one failure the restore would succeed and the status would be "failed"; the second
    // failure makes it partial.
    nm.failReapply.insert(QStringLiteral("eth0"), 2);  // the change and its restore
    const Result result = evaluateAdapters(Platform::Linux, nm.executor(), true);
    QCOMPARE(result.status, QStringLiteral("partial_failure"));
    QCOMPARE(result.changed, 0);
  }

  void laterAdaptersAreNotTouched() {
    FakeNetworkManager nm;
    nm.add(kU1, QStringLiteral("eth0"));
    nm.add(kU2, QStringLiteral("eth1"));
    // Fails before the first adapter is written, and the count is then used up, so a later modify
    // of it would go through.
    nm.failModify.insert(kU1, 1);
    const Result result = evaluateAdapters(Platform::Linux, nm.executor(), true);
    QCOMPARE(result.status, QStringLiteral("failed"));
    QCOMPARE(result.detail, QStringLiteral("apply_failed_previous_settings_restored"));
    // In a query the UUID comes last, and in a modify the settings follow it, so this text finds
    // writes to the second adapter and ignores reads.
    QVERIFY(nm.commandsContaining(kU2 + QStringLiteral(" ipv4.dns")).isEmpty());
  }

  // Reaches the configured state through the table, with servers in both families, where the
  // inspection rows use raw text with IPv6 off.
  void alreadyConfiguredIsNotPending() {
    FakeNetworkManager nm;
    configure(nm.add(kU1, QStringLiteral("eth0")));
    const Result result = evaluateAdapters(Platform::Linux, nm.executor(), false);
    QCOMPARE(result.status, QStringLiteral("already_configured"));
    QCOMPARE(result.inspected, 1);
    QVERIFY(!result.changeNeeded);
  }
};

QTEST_GUILESS_MAIN(TestSystemDnsNetworkManager)
#include "tst_systemDnsNetworkManager.moc"
