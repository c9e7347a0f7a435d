/*
 * Makes one change of route in a running window and checks it from three sides: the picker, the
 * connection and the requests recorded at the core's controller. Sign-in, node fetch and
 * connecting go through the handlers, while the tab and the row are really clicked. The tag
 * selected before the click decides which row counts as another country. The tag selected after it
 * must agree with the clicked row and with the body of the PUT.
 */
#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QtTest>

#include "../../core/coreTestKit.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "service/service.h"
#include "testEnvironment.h"
#include "appWindowFixture.h"
#include "devPanelProcess.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

// Delegates of repeaters and lists are in the item tree only, not among the QObject children.
void collectItems(QQuickItem* item, const QRegularExpression& name, QList<QQuickItem*>& out) {
  // A hidden item is still walked, but isVisible() is false for everything below it as well, so
  // nothing under it is added.
  if (name.match(item->objectName()).hasMatch() && item->isVisible()) out.append(item);
  for (QQuickItem* child : item->childItems()) collectItems(child, name, out);
}

QList<QQuickItem*> visibleItems(QQuickWindow* window, const QString& pattern) {
  QList<QQuickItem*> out;
  collectItems(window->contentItem(), QRegularExpression(pattern), out);
  return out;
}

}  // namespace

// Connected through the stand-in core, the user opens the route picker of the real window and
// clicks another country: the running core's selector is switched through its controller.
class RoutePickerFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  void switchesToAnotherCountry() {
    // Declared before the window fixture, so it is destroyed after it and outlives the connection
    // made here.
    CoreTestKit::Knobs knobs;
    AppWindowFixture app;
    QVERIFY(app.load());
    QQuickWindow* window = app.window();
    service* connection = app.connection();
    QVERIFY(app.shownShell());

    // Signed in and connected through the back end, as the connect page would do it.
    AuthHandler* auth = AuthHandler::instance();
    QVERIFY(auth->login(QStringLiteral("alice@tavlo.test"), QStringLiteral("Passw0rd!")));
    QVERIFY(app.waitUntilSignedIn());
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    subscriptions->fetchNodes();
    QTRY_VERIFY_WITH_TIMEOUT(subscriptions->hasFetchedNodes(), 15000);
    // Stays -1 when no subscription is of the vip tier; otherwise the loop stops at the first one.
    int index = -1;
    for (int i = 0; index < 0 && i < subscriptions->subscriptionCount(); ++i) {
      if (subscriptions->subscriptionTier(i) == QLatin1String("vip")) index = i;
    }
    QVERIFY(index >= 0);
    const QString url = subscriptions->subscriptionUrlAt(index);
    connection->setTunEnabled(false);
    QVERIFY(connection->selectSubscription(url));
    connection->ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(connection->isConnected(), 15000);
    const QString before = connection->getSelectedProxy();

    QQuickItem* page = window->findChild<QQuickItem*>(QStringLiteral("subscriptionsPage"));
    QVERIFY(page && page->isVisible());
    // The arguments go as QVariant because that is how an untyped QML function takes them; with
    // another type the lookup fails and invokeMethod returns false.
    QVERIFY(QMetaObject::invokeMethod(page, "openNodePicker", Q_ARG(QVariant, index),
                                      Q_ARG(QVariant, url)));
    QVERIFY(page->property("nodePickerOpen").toBool());
    QQuickItem* picker = window->findChild<QQuickItem*>(QStringLiteral("nodePickerPage"));
    QVERIFY(picker);
    // The tab and the row are clicked only once the picker is opaque and at its resting place.
    QTRY_COMPARE(picker->opacity(), 1.0);
    QTRY_COMPARE(picker->x(), 0.0);

    QQuickItem* vipTab = app.visibleItem(QStringLiteral("routeGroupTab-vip"));
    QVERIFY(vipTab);
    app.click(vipTab);
    QTRY_COMPARE(page->property("nodePickerGroup").toString(), QStringLiteral("vip"));

    // A row of a country other than the live route's.
    const QString liveCluster =
        subscriptions->routeGroupForTag(before).value(QStringLiteral("clusterKey")).toString();
    // A key is the country, "::" and the group: "de::vip" gives "de" here.
    const QString liveCountry = liveCluster.section(QStringLiteral("::"), 0, 0);
    QQuickItem* target = nullptr;
    QString targetKey;
    QTRY_VERIFY(!visibleItems(window, QStringLiteral("^nodePickerRow-")).isEmpty());
    for (QQuickItem* row : visibleItems(window, QStringLiteral("^nodePickerRow-"))) {
      const QString key = row->objectName().mid(QStringLiteral("nodePickerRow-").size());
      // Both ends of the key count: with "de" live, "de::vip" is passed over for its country and
      // "fr::vip" is taken.
      if (row->isVisible() && key.endsWith(QStringLiteral("::vip")) &&
          key.section(QStringLiteral("::"), 0, 0) != liveCountry) {
        target = row;
        targetKey = key;
        break;
      }
    }
    QVERIFY2(target, qPrintable(QStringLiteral("no other VIP country than ") + liveCountry));
    QVERIFY(!app.saveScreenshot(QStringLiteral("route-picker-window.png")).isEmpty());

    // Drops what connecting recorded, so that the PUT counted below can only come from the click.
    knobs.clearRecords();
    // The string form of the signal is needed, as QQuickItem itself declares no showMessage.
    QSignalSpy messages(page, SIGNAL(showMessage(QString, QString)));
    QElapsedTimer clock;
    clock.start();
    app.click(target);
    const qint64 clickMs = clock.elapsed();
    QTRY_VERIFY2_WITH_TIMEOUT(
        !page->property("nodePickerOpen").toBool(),
        qPrintable(QStringLiteral("%1 -> %2 in %3 ms, messages %4, records %5")
                       .arg(before, targetKey)
                       .arg(clickMs)
                       .arg(messages.size())
                       .arg(knobs.records().size())),
        15000);
    const QString after = connection->getSelectedProxy();
    QVERIFY(after != before);
    QCOMPARE(subscriptions->routeGroupForTag(after).value(QStringLiteral("clusterKey")).toString(),
             targetKey);
    QVERIFY(!connection->getAutoRoute());

    // Other requests to the controller may be among the records; exactly one PUT may be, so a
    // switch sent twice fails too.
    QList<QJsonObject> puts;
    for (const QJsonObject& record : knobs.records()) {
      if (record.value(QStringLiteral("event")).toString() == QLatin1String("controller") &&
          record.value(QStringLiteral("method")).toString() == QLatin1String("PUT"))
        puts.append(record);
    }
    QCOMPARE(puts.size(), 1);
    QCOMPARE(puts.first().value(QStringLiteral("path")).toString(),
             QStringLiteral("/proxies/proxy"));
    // The record keeps the body as text. Text that is not JSON gives an empty object, and the name
    // compared below is then empty.
    const QJsonObject body =
        QJsonDocument::fromJson(puts.first().value(QStringLiteral("body")).toString().toUtf8())
            .object();
    QCOMPARE(body.value(QStringLiteral("name")).toString(), after);

    // Opened again, the picker marks the new route as the live one.
    QTRY_VERIFY(picker->opacity() == 0.0);
    QVERIFY(QMetaObject::invokeMethod(page, "openNodePicker", Q_ARG(QVariant, index),
                                      Q_ARG(QVariant, url)));
    // No tab is clicked this time: the picker must be on the vip group as soon as it opens.
    QCOMPARE(page->property("nodePickerGroup").toString(), QStringLiteral("vip"));
    QTRY_COMPARE(picker->opacity(), 1.0);
    QQuickItem* active = nullptr;
    // The assignment is repeated on each try, so the pointer is set once the row exists and is
    // visible.
    QTRY_VERIFY((active = app.visibleItem(QStringLiteral("nodePickerRow-") + targetKey)));
    QVERIFY(active->property("isActiveNode").toBool());
    QVERIFY(!app.saveScreenshot(QStringLiteral("route-picker-switched.png")).isEmpty());
    QVERIFY(QMetaObject::invokeMethod(page, "closeNodePicker"));
    connection->forceDisconnect(QStringLiteral("user_disconnect"));
    // Logging out waits until the connection is really down.
    QTRY_VERIFY_WITH_TIMEOUT(!connection->isConnected(), 10000);
    auth->logout();
  }
};

QTEST_MAIN(RoutePickerFromWindowTest)
#include "tst_routePickerFromWindow.moc"
