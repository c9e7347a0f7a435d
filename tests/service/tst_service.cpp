// The service object: its meta-object face, construction, selection, diagnostics and the
// controller push, with the stand-in core linked.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include "../core/coreTestKit.h"
#include "app/appSettings.h"
#include "network/routeState.h"
#include "service/serviceRouting.h"
#include "serviceTestKit.h"

using namespace ServiceTestKit;

class ServiceObjectTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the first test. The application data path is built from these names, and the
  // tests plant files there, so they have to be set before the first service or path lookup.
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  }
  // Runs before each test and each data row. With both account flags true a selected subscription
  // passes the connection guard; guardReason() shows that either flag being false is enough to
  // refuse.
  void init() { ServiceRouting::setAccountStateForTesting(true, true); }
  // Runs after each test, also after a failed one. Setting an invalid QVariant removes the dynamic
  // property; left in place, it would make the services of later tests report that they are
  // connecting.
  void cleanup() {
    ServiceRouting::clearTestingOverrides();
    QCoreApplication::instance()->setProperty("elevationHandoffPending", QVariant());
  }

  // Pins the names and their order as whole lists, so adding, removing, renaming or moving a
  // property, signal or slot of the service fails here until the list is changed too.
  void metaObjectOrder() {
    service s(nullptr);
    const QMetaObject* mo = s.metaObject();
    QStringList properties;
    QStringList writable;
    // Starting at the offset leaves out what QObject itself declares, such as objectName.
    for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
      properties << QString::fromLatin1(mo->property(i).name());
      if (mo->property(i).isWritable()) writable << properties.last();
    }
    QCOMPARE(properties, QStringList({"isConnected",
                                      "isConnecting",
                                      "isDisconnecting",
                                      "connectionTransitionActive",
                                      "connectionCleanupRequired",
                                      "isExiting",
                                      "proxyTags",
                                      "selectedSubscription",
                                      "connectedSubscription",
                                      "connectedSubscriptionId",
                                      "connectedSubscriptionIdString",
                                      "selectedProxy",
                                      "autoRoute",
                                      "tunEnabled",
                                      "hasPrivileges",
                                      "canRequestPrivileges",
                                      "elevationExplanation",
                                      "usesNativeVpnApi",
                                      "requiresPasswordInput",
                                      "isUploadingLogs",
                                      "localProxyPort",
                                      "privilegeFailureReason"}));
    // The other properties are read-only through the meta-object and change only through calls on
    // the service.
    QCOMPARE(writable, QStringList{"tunEnabled"});
    QStringList signalList;
    QStringList slotList;
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
      const QMetaMethod m = mo->method(i);
      const QString sig = QString::fromLatin1(m.methodSignature());
      if (m.methodType() == QMetaMethod::Signal) signalList << sig;
      if (m.methodType() == QMetaMethod::Slot) slotList << sig;
      // A Q_INVOKABLE function that is not a slot would be reported as Method. None is allowed, so
      // the two lists together cover every callable entry; the signature is printed to name an
      // offender.
      QVERIFY2(m.methodType() != QMetaMethod::Method, qPrintable(sig));
    }
    QCOMPARE(signalList,
             QStringList({"isUploadingLogsChanged()", "logUploadSucceeded()",
                          "logUploadFailed(QString,int)", "isConnectedChanged()",
                          "connectionTransitionChanged()", "connectionCleanupRequiredChanged()",
                          "applicationExitStateChanged()", "applicationExitBlocked()",
                          "proxyTagsChanged()", "selectedSubscriptionChanged()",
                          "connectedSubscriptionChanged()", "selectedProxyChanged()",
                          "autoRouteChanged()", "tunEnabledChanged()", "hasPrivilegesChanged()",
                          "localProxyPortChanged()", "pendingConnectionResumeStarted(QString)",
                          "connectionFailed(QString)", "privilegeFailureReasonChanged()"}));
    // moc gives a function with default arguments one further entry for each shorter call,
    // directly after the full one. That is how the three forms of preparePendingConnection appear,
    // from three arguments down to one.
    QCOMPARE(slotList,
             QStringList({"ToggleConnection()", "forceDisconnect(QString)", "forceDisconnect()",
                          "LoadSubscription(QString)", "selectProxy(QString)",
                          "selectProxyAuto(QString)", "selectSubscription(QString)",
                          "selectSubscriptionRoute(QString,QString,bool)", "requestPrivileges()",
                          "requestPrivilegesWithPassword(QString)",
                          "preparePendingConnection(QString,QString,bool)",
                          "preparePendingConnection(QString,QString)",
                          "preparePendingConnection(QString)", "clearPendingConnection()",
                          "resumePendingConnection()", "moveApplicationToBackground()",
                          "uploadLogs()", "recordConnectionFailurePopup(QString,QString)",
                          "checkTunnelInstallation()"}));
    // The count includes inherited enumerators and the offset is the number of those, so a
    // difference of 0 means the service registers no enum of its own.
    QCOMPARE(mo->enumeratorCount() - mo->enumeratorOffset(), 0);
    // There is no isConnectingChanged signal in the list above: a binding on isConnecting is
    // refreshed by the shared transition signal.
    QCOMPARE(mo->property(mo->indexOfProperty("isConnecting")).notifySignal().name(),
             QByteArray("connectionTransitionChanged"));
  }

  // Two services live side by side to show that the secret belongs to the object and is not a
  // constant of the process. The other values are those of a service on which nothing has been
  // called yet.
  void initialStateAndSecret() {
    service a(nullptr);
    service b(nullptr);
    // 64 lowercase hex digits are 32 bytes; an uppercase digit or a shorter text fails the match.
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    QVERIFY(hex64.match(a.controllerBearerSecret()).hasMatch());
    QVERIFY(a.controllerBearerSecret() != b.controllerBearerSecret());
    QCOMPARE(a.controllerAddress(), QStringLiteral("127.0.0.1:24601"));
    QCOMPARE(a.getLocalProxyPort(), 1080);
    QCOMPARE(a.usesNativeVpnApi(), false);
    QCOMPARE(a.requiresPasswordInput(), true);
    QCOMPARE(a.connectedSubscriptionIdString(), QString());
    QVERIFY(a.elevationExplanation().startsWith(QStringLiteral("TUN mode requires")));
    // The preference's default (true) is the start value.
    QCOMPARE(a.tunEnabled(), true);
  }

  // The property is set before the service exists and no connect is requested, so the connecting
  // state can come only from the property. cleanup() removes it again.
  void elevationPendingMirror() {
    QCoreApplication::instance()->setProperty("elevationHandoffPending", true);
    service s(nullptr);
    QVERIFY(s.isConnecting());
    QVERIFY(s.connectionTransitionActive());
    // No selection while an elevated instance takes over.
    installSubscription(QStringLiteral("/api/subscribe?token=tkn-elevation-9f1c"),
                        {ssLink("HK-VIP-02")});
    // The subscription is installed and its node is eligible, so the connection state is what is
    // left to refuse the selection; the reason code below confirms it.
    QVERIFY(!s.selectSubscription(QStringLiteral("/api/subscribe?token=tkn-elevation-9f1c")));
    QCOMPARE(
        diagnostics(QStringLiteral("operation_rejected")).last().value("reasonCode").toString(),
        QStringLiteral("connection_state_guard"));
  }

  void legacyCleanup_data() {
    QTest::addColumn<bool>("urlForm");
    QTest::newRow("older URL-based pending connection") << true;
    QTest::newRow("current pending connection") << false;
  }
  // The constructor is expected to drop the old keys and files in both rows. The pending
  // connection survives only in its current form: when the URL key is present, the other four
  // pending keys go with it.
  void legacyCleanup() {
    QFETCH(bool, urlForm);
    {
      // The block ends this settings object, after a sync, before the service is built, so the
      // service meets values that are already stored.
      QSettings settings = appSettings();
      settings.beginGroup(QStringLiteral("Service"));
      settings.setValue(QStringLiteral("clashSecret"), QStringLiteral("old"));
      settings.setValue(QStringLiteral("runtimeVersion"), 3);
      // This key is all that differs between the two rows.
      if (urlForm) settings.setValue(QStringLiteral("pendingConnectSubscription"), "/x");
      settings.setValue(QStringLiteral("pendingConnectSubscriptionId"), 7);
      settings.setValue(QStringLiteral("pendingConnectUserId"), "42");
      settings.setValue(QStringLiteral("pendingConnectOutbound"), "HK-VIP-02");
      settings.setValue(QStringLiteral("pendingConnectAuto"), false);
      settings.endGroup();
      settings.sync();
    }
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // QFile creates no folders, so the data folder and its db folder must exist before the two
    // files can be opened for writing.
    QDir().mkpath(data + QStringLiteral("/db"));
    for (const QString& name : {QStringLiteral("config.json"), QStringLiteral("db/app.db")}) {
      QFile f(data + QLatin1Char('/') + name);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("{}");
    }
    // Construction alone has to do the cleanup; nothing else is called on the service.
    service s(nullptr);
    QVERIFY(!QFile::exists(data + QStringLiteral("/config.json")));
    QVERIFY(!QFile::exists(data + QStringLiteral("/db/app.db")));
    QSettings settings = appSettings();
    settings.beginGroup(QStringLiteral("Service"));
    QVERIFY(!settings.contains(QStringLiteral("clashSecret")));
    QVERIFY(!settings.contains(QStringLiteral("runtimeVersion")));
    QVERIFY(!settings.contains(QStringLiteral("pendingConnectSubscription")));
    // With urlForm true each key must be gone (contains is false and so is !urlForm); with urlForm
    // false each must still be there.
    for (const char* key : {"pendingConnectSubscriptionId", "pendingConnectUserId",
                            "pendingConnectOutbound", "pendingConnectAuto"}) {
      QCOMPARE(settings.contains(QLatin1String(key)), !urlForm);
      // Removed by hand because the second row leaves the keys stored, and services built by later
      // tests would find a pending connection.
      settings.remove(QLatin1String(key));
    }
  }

  // A legacy file that cannot be removed stays, and its record names it and the reason.
  void legacyFileThatStaysIsLogged() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Creates a folder named config.json with a folder inside it. Removing it as a file fails,
    // which gives the constructor a legacy entry it cannot get rid of.
    QVERIFY(QDir().mkpath(data + QStringLiteral("/config.json/held")));
    { service s(nullptr); }
    QVERIFY(QFileInfo(data + QStringLiteral("/config.json")).isDir());
    const QStringList records =
        LogCapture::flushAndReadAll().filter(QStringLiteral("Cannot remove legacy"));
    // The folder goes before the records are checked: a failing QVERIFY returns from the test at
    // once and would leave it for the tests that follow.
    QVERIFY(QDir(data + QStringLiteral("/config.json")).removeRecursively());
    QVERIFY(!records.isEmpty());
    // The record ends with the file name and, with no separator between them, the system's own
    // text for the error.
    QVERIFY2(records.last().endsWith(
                 QStringLiteral("[Service][Config]: Cannot remove legacy configuration file:"
                                "config.jsonIs a directory")),
             qPrintable(records.last()));
  }

  // Walks the guard through its answers on one service: nothing selected, usable, account refused,
  // update installing. An empty string means that connecting is allowed.
  void guardReason() {
    service s(nullptr);
    // Nothing selected: no usable subscription.
    QCOMPARE(s.connectionGuardReason(), QStringLiteral("subscription_unavailable"));
    const QString url = QStringLiteral("/api/subscribe?token=tkn-guard-4411");
    installSubscription(url, {ssLink("HK-VIP-02")});
    QVERIFY(s.selectSubscription(url));
    QCOMPARE(s.connectionGuardReason(), QString());
    // The two account flags are switched off one at a time, to show that each of them alone blocks
    // the connection with the same code.
    ServiceRouting::setAccountStateForTesting(false, true);
    QCOMPARE(s.connectionGuardReason(), QStringLiteral("subscription_verify_failed"));
    ServiceRouting::setAccountStateForTesting(true, false);
    QCOMPARE(s.connectionGuardReason(), QStringLiteral("subscription_verify_failed"));
    // The account state is still the refused one from above, so this also fixes the precedence: an
    // update being installed is reported before an account problem.
    s.setUpdateInstalling(true);
    QCOMPARE(s.connectionGuardReason(), QStringLiteral("application_exiting"));
    // The connect button refuses nothing visibly while an update installs: no signal at all.
    QSignalSpy failed(&s, &service::connectionFailed);
    QSignalSpy transition(&s, &service::connectionTransitionChanged);
    s.ToggleConnection();
    QCOMPARE(failed.count(), 0);
    QCOMPARE(transition.count(), 0);
    s.setUpdateInstalling(false);
    // Signed out: the press is refused with the guard's reason code.
    ServiceRouting::setAccountStateForTesting(false, false);
    s.ToggleConnection();
    // The spy has been counting since before the silent press, so 1 in total means that only this
    // second press was reported.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), QStringLiteral("subscription_verify_failed"));
  }

  // Follows one service through a first selection, the same selection again, a manual route, a
  // refused route and two resets. SignalOrder notes each signal by name, and the list is cleared
  // between steps so that each comparison covers one step.
  void selectSubscriptionSignalsAndState() {
    const QString url = QStringLiteral("/api/subscribe?token=tkn-select-7a21");
    installSubscription(url,
                        {ssLink("HK-VIP-02"), ssLink("JP-VIP-1", 11), ssLink("US-FREE-1", 12)});
    service s(nullptr);
    SignalOrder order(&s);
    QVERIFY(s.selectSubscriptionRoute(url, QStringLiteral("JP-VIP-1"), false));
    // SignalOrder also listens for autoRouteChanged and the connection signals, so an exact match
    // of three names says as well that none of those was sent.
    QCOMPARE(order.names, QStringList({"proxyTagsChanged", "selectedSubscriptionChanged",
                                       "selectedProxyChanged"}));
    // The expected tags are computed from the stored outbounds with the routing filter, so this
    // checks that the service applies that filter rather than fixing a list of names.
    QCOMPARE(s.getProxyTags(), ServiceRouting::tierEligibleTags(
                                   url, SubscriptionHandler::instance()->outboundsFor(url).tags));
    QCOMPARE(s.getSelectedProxy(), QStringLiteral("JP-VIP-1"));
    QCOMPARE(s.configuredDefaultRoute(), QStringLiteral("JP-VIP-1"));
    // The core opens its controller from this part of the document, and the service must use the
    // same address and secret to reach it; if the two differed, its requests would be refused or
    // go nowhere.
    const QJsonObject api =
        s.currentConfigDocument().value("experimental").toObject().value("clash_api").toObject();
    QCOMPARE(api.value("external_controller").toString(), s.controllerAddress());
    QCOMPARE(api.value("secret").toString(), s.controllerBearerSecret());

    // The same choice again changes nothing visible.
    order.names.clear();
    QVERIFY(s.selectSubscriptionRoute(url, QStringLiteral("JP-VIP-1"), false));
    QCOMPARE(order.names, QStringList());

    // A manual route while disconnected rebuilds the document for it.
    QVERIFY(s.selectProxy(QStringLiteral("HK-VIP-02")));
    // Tags and subscription stay as they are, so only the proxy signal is sent.
    QCOMPARE(order.names, QStringList({"selectedProxyChanged"}));
    QCOMPARE(s.configuredDefaultRoute(), QStringLiteral("HK-VIP-02"));
    QVERIFY(!s.selectProxy(QStringLiteral("XX-VIP-9")));
    QCOMPARE(
        diagnostics(QStringLiteral("operation_rejected")).last().value("reasonCode").toString(),
        QStringLiteral("tag_not_in_snapshot"));

    // The session moved on: the loaded subscription is forgotten, signals for what was set.
    order.names.clear();
    // Taken before the reset, which must raise the generation by exactly one, although it sends
    // three signals.
    const quint64 before = s.connectionGeneration();
    s.resetSubscriptionSnapshot();
    QCOMPARE(s.connectionGeneration(), before + 1);
    QCOMPARE(order.names, QStringList({"proxyTagsChanged", "selectedSubscriptionChanged",
                                       "selectedProxyChanged"}));
    QVERIFY(s.getProxyTags().isEmpty());
    QVERIFY(s.currentConfigDocument().isEmpty());
    // Nothing left: a second reset is a no-op.
    s.resetSubscriptionSnapshot();
    QCOMPARE(s.connectionGeneration(), before + 1);
  }

  // The tag column also chooses the call: an empty tag means selectSubscription, "<empty>" means a
  // route request with an empty string, and any other text is passed on as the route.
  void selectionRefusals_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not loaded") << "/api/subscribe?token=tkn-missing-3c44"
                                << ""
                                << "select_subscription"
                                << "subscription_config_not_loaded";
    QTest::newRow("no outbounds") << "/api/subscribe?token=tkn-nolinks-8d13"
                                  << ""
                                  << "select_subscription"
                                  << "subscription_has_no_outbounds";
    QTest::newRow("route not eligible") << "/api/subscribe?token=tkn-select-5b02"
                                        << "XX-VIP-9"
                                        << "select_subscription"
                                        << "no_selectable_default_route";
    QTest::newRow("empty requested route") << "/api/subscribe?token=tkn-select-5b02"
                                           << "<empty>"
                                           << "select_subscription_route"
                                           << "empty_requested_route";
  }
  void selectionRefusals() {
    QFETCH(QString, url);
    QFETCH(QString, tag);
    QFETCH(QString, operation);
    QFETCH(QString, reason);
    // Runs again for each row under the same URL: every call adds another panel record, but the
    // outbounds stored for the URL are replaced.
    installSubscription(QStringLiteral("/api/subscribe?token=tkn-select-5b02"),
                        {ssLink("HK-VIP-02")});
    // Stores an entry with nothing in it. This is what separates "no outbounds" from "not loaded",
    // whose URL has no entry at all.
    SubscriptionHandler::instance()->setOutbounds(
        QStringLiteral("/api/subscribe?token=tkn-nolinks-8d13"), {});
    service s(nullptr);
    QSignalSpy tags(&s, &service::proxyTagsChanged);
    // The literal "<empty>" is tested first, since it would otherwise be sent on as a route name.
    const bool ok = tag == QLatin1String("<empty>")
                        ? s.selectSubscriptionRoute(url, QString(), false)
                    : tag.isEmpty() ? s.selectSubscription(url)
                                    : s.selectSubscriptionRoute(url, tag, false);
    QVERIFY(!ok);
    // A refusal must leave the service untouched: no tags signal and still no selected
    // subscription.
    QCOMPARE(tags.count(), 0);
    QVERIFY(s.getSelectedSubscription().isEmpty());
    // Keeps the stored texts beside the parsed records. QJsonObject orders its keys when it is
    // written out, so the comparison at the end holds only if the stored text was already sorted
    // and compact.
    QStringList raw;
    const QList<QJsonObject> records = diagnostics(QStringLiteral("operation_rejected"), &raw);
    const QJsonObject last = records.last();
    QCOMPARE(last.value("operation").toString(), operation);
    QCOMPARE(last.value("reasonCode").toString(), reason);
    // The generation is a quint64, and a JSON number read as a double is exact only up to 2^53; as
    // a string it keeps every digit.
    QVERIFY(last.value("generation").isString());
    QVERIFY(last.value("disconnectGeneration").isString());
    // A missing field would read as 0 here, so the comparison also proves that the field is
    // present.
    QCOMPARE(last.value("elapsedMs").toInt(), -1);
    QVERIFY(!last.contains("exiting"));
    QVERIFY(last.contains("controller"));  // full detail
    // The URL carries the subscription token: never stored in the clear.
    QVERIFY(!LogCapture::anyRecordContains(QStringLiteral("tkn-missing-3c44")));
    // Stored compact with its keys in ascending order.
    QCOMPARE(raw.last(), QString::fromUtf8(QJsonDocument(last).toJson(QJsonDocument::Compact)));
  }

  void tierEligibleRoutes_data() {
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("eligible");
    QTest::newRow("vip node") << "HK-VIP-02" << true;
    QTest::newRow("free node") << "US-FREE-1" << true;
    QTest::newRow("standard node") << "US-01" << true;
    QTest::newRow("game group") << "SG-Game-1" << false;
    QTest::newRow("unreadable with VIP") << "~~VIP~~" << true;
  }
  // A static call with nothing but the tag, so no service or installed subscription is involved.
  // Of the five tags only the game group is refused; one that does not follow the usual pattern
  // still passes.
  void tierEligibleRoutes() {
    QFETCH(QString, tag);
    QFETCH(bool, eligible);
    QCOMPARE(service::isTierEligibleRoute(tag), eligible);
  }

  // Takes the whole path from an HTTP body to the config document. The body holds seven entries,
  // of which two survive, and the refused ones must show up neither in the tags nor in the
  // document.
  void loadSubscriptionFromContentUrl() {
    // Besides two usable nodes: a link the decoder cannot read, a scheme it does not take, and
    // nodes that would take the selector's and the direct route's tags.
    const QByteArray content =
        (ssLink("HK-VIP-05") + QStringLiteral("\nvmess://abc\nnot a link\n") +
         QStringLiteral("socks://192.0.2.20:1080#SOCKS-1\n") + ssLink("proxy", 17) + u'\n' +
         ssLink("direct", 18) + u'\n' + ssLink("JP-VIP-06", 16))
            .toUtf8()
            .toBase64();
    CoreTestKit::OriginServer origin(content);
    QVERIFY(origin.isListening());
    // The server picks its port at run time, so the URL has to be put together here; the same text
    // is later the key for looking up the stored outbounds.
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/subscribe?token=tkn-load-2f3e")
                            .arg(origin.serverPort());
    service s(nullptr);
    SignalOrder order(&s);
    // The results are read straight after the call, without waiting: the load has finished when it
    // returns.
    s.LoadSubscription(url);
    QCOMPARE(s.getProxyTags(), QStringList({"HK-VIP-05", "JP-VIP-06"}));
    QCOMPARE(s.getSelectedSubscription(), url);
    // No route was asked for, so the first usable entry of the body is taken.
    QCOMPARE(s.getSelectedProxy(), QStringLiteral("HK-VIP-05"));
    // The stored outbounds are already filtered, so a later selection of this URL cannot bring a
    // refused node back.
    QCOMPARE(SubscriptionHandler::instance()->outboundsFor(url).tags,
             QStringList({"HK-VIP-05", "JP-VIP-06"}));
    // One load sends the tags signal twice, both times before the subscription and proxy signals,
    // so a listener has to cope with the repeat.
    QCOMPARE(order.names, QStringList({"proxyTagsChanged", "proxyTagsChanged",
                                       "selectedSubscriptionChanged", "selectedProxyChanged"}));
    const QStringList records = LogCapture::flushAndReadAll();
    for (const char* refusal : {"code=invalid_proxy_uri scheme=vmess",
                                "code=invalid_proxy_uri scheme=unsupported",
                                "code=reserved_tag scheme=ss"})
      QVERIFY2(!records.filter(QString::fromLatin1(refusal)).isEmpty(), refusal);
    // The document names each tag once: the selector and the direct route stay the document's.
    const QJsonArray outbounds = s.currentConfigDocument().value("outbounds").toArray();
    QStringList tags;
    for (const QJsonValue& outbound : outbounds) tags << outbound["tag"].toString();
    QCOMPARE(tags, QStringList({"HK-VIP-05", "JP-VIP-06", "proxy", "direct"}));

    // Entries add up; a tag held already is replaced, never named twice.
    s.LoadSubscription(url);
    QCOMPARE(s.getProxyTags(), QStringList({"HK-VIP-05", "JP-VIP-06"}));
    // Two nodes plus the selector and the direct route make 4; adding the nodes a second time
    // would make 6.
    QCOMPARE(s.currentConfigDocument().value("outbounds").toArray().size(), 4);

    // An unreachable address changes nothing.
    const quint16 closed = CoreTestKit::freePort();
    s.LoadSubscription(QStringLiteral("http://127.0.0.1:%1/api/subscribe?token=tkn-x").arg(closed));
    QCOMPARE(s.getSelectedSubscription(), url);
    // The failed load shows in the log, while the selection stays on the URL that worked.
    QVERIFY(LogCapture::flushAndReadAll()
                .filter(QStringLiteral("[Service][LoadSubscription]: Connection error"))
                .size() >= 1);
  }

  // A body of unusable lines writes a bounded number of records, and says how many it dropped.
  void loadSubscriptionBoundsItsRefusalRecords() {
    // One usable node comes first, so the load itself succeeds and the 500 bad lines after it
    // (bad0 to bad499) are merely refused entries.
    QString body = ssLink("HK-VIP-07");
    for (int i = 0; i < 500; ++i) body += QStringLiteral("\nvmess://bad%1").arg(i);
    CoreTestKit::OriginServer origin(body.toUtf8().toBase64());
    QVERIFY(origin.isListening());
    const QString refusal = QStringLiteral("[Subscription][Parse]: code=invalid_proxy_uri");
    // Other tests in this process write records with the same code, so only the difference from
    // this count belongs to the load below.
    const int before = LogCapture::flushAndReadAll().filter(refusal).size();
    service s(nullptr);
    s.LoadSubscription(QStringLiteral("http://127.0.0.1:%1/api/subscribe?token=tkn-many-5b1c")
                           .arg(origin.serverPort()));
    QCOMPARE(s.getProxyTags(), QStringList({"HK-VIP-07"}));
    const QStringList records = LogCapture::flushAndReadAll();
    // Of 500 refusals 20 are logged one by one. The other 480 appear only in the single summary
    // record, which still gives the full count of 500.
    QCOMPARE(records.filter(refusal).size() - before, 20);
    QCOMPARE(records.filter(QStringLiteral("rejectedEntries=500 skippedEntries=0 loggedRejections=20"))
                 .size(),
             1);
  }

  void tunnelModeSwitch() {
    const QString url = QStringLiteral("/api/subscribe?token=tkn-tunnel-1d0a");
    installSubscription(url, {ssLink("HK-VIP-02")});
    service s(nullptr);
    QVERIFY(s.selectSubscription(url));
    QSignalSpy changed(&s, &service::tunEnabledChanged);
    // Setting the value it already has must be a no-op, so the signal count stays at 0.
    s.setTunEnabled(s.tunEnabled());
    QCOMPARE(changed.count(), 0);
    s.setTunEnabled(false);
    QCOMPARE(changed.count(), 1);
    // The document is read without selecting again: switching the mode has to rebuild it for the
    // subscription already chosen.
    const QJsonArray inbounds = s.currentConfigDocument().value("inbounds").toArray();
    for (const QJsonValue& inbound : inbounds)
      QVERIFY(inbound.toObject().value("type").toString() != QLatin1String("tun"));
  }

  // Logs two events with the same Normal detail, one of them with an "error" field, to show which
  // context the service adds by itself.
  void diagnosticContext() {
    service s(nullptr);
    // The caller's field has the same name as one the service fills in, but holds a text instead
    // of a bool.
    s.logConnectionEvent(QStringLiteral("probe_plain"), {{"connected", "caller"}},
                         service::ConnectionDiagnosticDetail::Normal);
    s.logConnectionEvent(QStringLiteral("probe_error"), {{"error", "boom"}},
                         service::ConnectionDiagnosticDetail::Normal);
    const QJsonObject plain = diagnostics(QStringLiteral("probe_plain")).last();
    const QJsonObject withError = diagnostics(QStringLiteral("probe_error")).last();
    QVERIFY(!plain.contains("controller"));
    // toBool(true) returns true for anything that is not a bool, so the caller's text "caller"
    // would fail here; only the service's own false passes.
    QCOMPARE(plain.value("connected").toBool(true), false);  // the service's own value wins
    // The error field alone brings in the full detail, though Normal was asked for.
    QVERIFY(withError.contains("controller"));
    QVERIFY(withError.contains("authenticated"));
    QCOMPARE(plain.value("native").toObject().value("reporting").toString(),
             QStringLiteral("singbox_status"));
  }

  void controllerPushAgainstCore() {
    CoreTestKit::Knobs knobs;
    const QString url = QStringLiteral("/api/subscribe?token=tkn-push-6e90");
    installSubscription(url, {ssLink("HK-VIP-01"), ssLink("HK-VIP-02", 11)});
    service s(nullptr);
    // Switched off before the selection, so the document the core is started with has no tun
    // inbound.
    s.setTunEnabled(false);
    QVERIFY(s.selectSubscriptionRoute(url, QStringLiteral("HK-VIP-01"), false));
    QSignalSpy connectedSpy(&s, &service::isConnectedChanged);
    s.ToggleConnection();
    // The core's start runs on its own thread, so the state is polled with events being processed,
    // for up to 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected(), 10000);
    // Drops the requests recorded while connecting, so that the single record expected below can
    // only come from the route change.
    knobs.clearRecords();

    s.setTimingsForTesting(service::defaultTimings());
    QVERIFY(s.selectProxy(QStringLiteral("HK-VIP-02")));
    // Read without waiting: selectProxy() returns only after the controller has received the
    // request.
    const QList<QJsonObject> records = knobs.records();
    QCOMPARE(records.size(), 1);
    const QJsonObject put = records.first();
    QCOMPARE(put.value("method").toString(), QStringLiteral("PUT"));
    // The path names the selector by its tag in the document, "proxy", and the body names the
    // member it should switch to.
    QCOMPARE(put.value("path").toString(), QStringLiteral("/proxies/proxy"));
    QCOMPARE(QJsonDocument::fromJson(put.value("body").toString().toUtf8()).object(),
             QJsonObject({{"name", "HK-VIP-02"}}));
    const QJsonObject headers = put.value("headers").toObject();
    // HTTP header names ignore case but a QJsonObject lookup does not, so the keys are compared
    // one by one. A missing header gives an empty string, which fails the comparisons below.
    auto header = [&](const QString& name) {
      for (auto it = headers.begin(); it != headers.end(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value().toString();
      return QString();
    };
    QCOMPARE(header("authorization"), QStringLiteral("Bearer ") + s.controllerBearerSecret());
    QVERIFY(QRegularExpression(QStringLiteral("^Bearer [0-9a-f]{64}$"))
                .match(header("authorization"))
                .hasMatch());
    QCOMPARE(header("content-type"), QStringLiteral("application/json"));
    const QJsonObject result = diagnostics(QStringLiteral("selector_result")).last();
    QCOMPARE(result.value("request").toObject().value("result").toString(),
             QStringLiteral("accepted"));
    QCOMPARE(result.value("request").toObject().value("outbound").toString(),
             QStringLiteral("HK-VIP-02"));
    QCOMPARE(s.getSelectedProxy(), QStringLiteral("HK-VIP-02"));

    // A tag outside the snapshot sends nothing.
    knobs.clearRecords();
    // Only HK-VIP-01 and HK-VIP-02 are installed. The timeout of 0 plays no part, as the tag is
    // turned down before a request is made.
    QVERIFY(!s.pushProxySelection(QStringLiteral("JP-VIP-9"), true, 0));
    QCOMPARE(knobs.records().size(), 0);
    QCOMPARE(diagnostics(QStringLiteral("selector_result"))
                 .last()
                 .value("request")
                 .toObject()
                 .value("result")
                 .toString(),
             QStringLiteral("tag_not_in_snapshot"));

    // A controller answering with an error status: "failed" with that status.
    QJsonObject forced{{"controllerStatus", 404}};
    // Stays in force for every controller request until the knobs are set back to empty.
    knobs.set(forced);
    // This tag is in the snapshot, so the request does go out and the failure comes from the
    // answer. The 3000 passed here must turn up as timeoutMs in the record.
    QVERIFY(!s.pushProxySelection(QStringLiteral("HK-VIP-01"), true, 3000));
    const QJsonObject failed = diagnostics(QStringLiteral("selector_result")).last();
    QCOMPARE(failed.value("request").toObject().value("httpStatus").toInt(), 404);
    QCOMPARE(failed.value("request").toObject().value("timeoutMs").toInt(), 3000);
    // Lets the controller answer normally again before the disconnect that follows.
    knobs.set({});

    // The state is checked right after the call, so the disconnect must be complete when it
    // returns.
    s.forceDisconnect(QStringLiteral("user_disconnect"));
    QVERIFY(!s.isConnected());
    // Checked last, when the secret has been through the document, the request headers and a
    // failed request: no stored record of any of these steps may contain it.
    QVERIFY(!LogCapture::anyRecordContains(s.controllerBearerSecret()));
  }
};

QTEST_GUILESS_MAIN(ServiceObjectTest)
#include "tst_service.moc"
