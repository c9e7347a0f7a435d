#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include "../../core/coreTestKit.h"
#include "../store/storeWindowKit.h"
#include "app/appConfig.h"
#include "appWindowFixture.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "service/service.h"
#include "subscription/nodeTags.h"
#include "subscription/subscription.h"
#include "utils/textCost.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

using namespace StoreWindowKit;

namespace {

constexpr int kFiller = 4000;
const QString kGrin = QString::fromUtf8("\U0001F600");

void collectItems(QQuickItem* item, const QRegularExpression& name, QList<QQuickItem*>& out) {
  if (!item->isVisible()) return;
  if (name.match(item->objectName()).hasMatch()) out.append(item);
  for (QQuickItem* child : item->childItems()) collectItems(child, name, out);
}

QList<QQuickItem*> visibleItems(QQuickWindow* window, const QString& pattern) {
  QList<QQuickItem*> out;
  collectItems(window->contentItem(), QRegularExpression(pattern), out);
  return out;
}

// Every text the window shows costs no more than the bounds allow: whatever a text item holds
// fits the largest bound, and a text holding the panel's long names (the filler emoji) is a
// name, within the name's bound. Returns the first text that does not, or "".
QString firstCostlyText(QQuickItem* item) {
  if (!item->isVisible()) return {};
  if (item->inherits("QQuickText")) {
    const QString text = item->property("text").toString();
    const bool name = text.contains(kGrin);
    const PlainTextBound& bound = name ? kNameBound : kDescriptionBound;
    if (text.size() > bound.characters + 1 || pictureCount(text) > bound.pictures)
      return item->objectName() + ": " + text.left(80);
  }
  for (QQuickItem* child : item->childItems()) {
    const QString costly = firstCostlyText(child);
    if (!costly.isEmpty()) return costly;
  }
  return {};
}

// The texts of the visible items matching `pattern` (or of their child `childName`).
QStringList textsOf(QQuickWindow* window, const QString& pattern, const QString& childName = {}) {
  QStringList texts;
  for (QQuickItem* item : visibleItems(window, pattern)) {
    QObject* holder = childName.isEmpty() ? item : item->findChild<QObject*>(childName);
    if (holder) texts.append(holder->property("text").toString());
  }
  return texts;
}

}  // namespace

// The panel names every plan and route with 4,000 emoji ("--long-names"): the window shows each
// name short and apart from the others, and still connects by the whole route tag.
class LongNamesFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

 private slots:
  void initTestCase() {
    panel.setExtraArguments({QStringLiteral("--long-names"), QString::number(kFiller)});
    QVERIFY2(startPanel(panel, QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  // The route picker's tabs and rows show short names that tell the routes apart; the chosen
  // route is connected and remembered by its whole tag.
  void routePicker() {
    CoreTestKit::Knobs knobs;
    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure = qScopeGuard(
        [&app] { app.reportIfTestFailed(QStringLiteral("long-names-picker-failure.png")); });
    AppConfig::instance()->setTunEnabled(false);
    QVERIFY(app.signInFromView(QStringLiteral("alice@tavlo.test")));
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    QTRY_VERIFY_WITH_TIMEOUT(subscriptions->hasFetchedNodes() && !subscriptions->isLoading(),
                             20000);
    QVERIFY(app.waitUntilUsable());
    QQuickItem* page = app.window()->findChild<QQuickItem*>(QStringLiteral("subscriptionsPage"));
    QQuickItem* entry = app.visibleItem(QStringLiteral("nodeSelectorButton"));
    QVERIFY(page && entry);
    app.click(entry);
    QTRY_VERIFY(page->property("nodePickerOpen").toBool() &&
                !visibleItems(app.window(), QStringLiteral("^nodePickerRow-")).isEmpty());

    // Every group is a tab of its own, every country a row of its own, none alike.
    const QStringList tabs = textsOf(app.window(), QStringLiteral("^routeGroupTab-"),
                                     QStringLiteral("routeGroupTabLabel"));
    QVERIFY2(tabs.size() >= 2, qPrintable(tabs.join(u'|')));
    QCOMPARE(QSet<QString>(tabs.begin(), tabs.end()).size(), tabs.size());
    for (QQuickItem* tab : visibleItems(app.window(), QStringLiteral("^routeGroupTab-"))) {
      // (The strip scrolls: a tab may lie past the window's edge or under its scroll buttons.)
      QMetaObject::invokeMethod(tab, "clicked");
      QTRY_COMPARE(QStringLiteral("routeGroupTab-") + page->property("nodePickerGroup").toString(),
                   tab->objectName());
      QTRY_VERIFY(!visibleItems(app.window(), QStringLiteral("^nodePickerRow-")).isEmpty());
      const QStringList rows = textsOf(app.window(), QStringLiteral("^nodePickerRow-"),
                                       QStringLiteral("nodePickerName"));
      QCOMPARE(QSet<QString>(rows.begin(), rows.end()).size(), rows.size());
      for (const QString& row : rows) QVERIFY2(row.contains(kGrin), qPrintable(row));
      QCOMPARE(firstCostlyText(app.window()->contentItem()), QString());
    }

    QVERIFY(!app.saveScreenshot(QStringLiteral("long-names-picker.png")).isEmpty());

    // A route chosen in the picker goes to the core and into the settings whole.
    QQuickItem* row = nullptr;
    for (QQuickItem* candidate : visibleItems(app.window(), QStringLiteral("^nodePickerRow-")))
      if (!row && candidate->property("routeEnabled").toBool()) row = candidate;
    QVERIFY(row);
    const QString key = row->objectName().mid(QStringLiteral("nodePickerRow-").size());
    QCOMPARE(routeGroupNameOfKey(key).count(kGrin), kFiller);
    QQuickItem* area = row->findChild<QQuickItem*>(QStringLiteral("nodePickerMouseArea"));
    QVERIFY(area);
    app.click(area);
    service* connection = app.connection();
    QTRY_VERIFY_WITH_TIMEOUT(connection->isConnected() && !connection->connectionTransitionActive(),
                             30000);
    const QString tag = connection->getSelectedProxy();
    QCOMPARE(tag.count(kGrin), 2 * kFiller);
    QVERIFY(SubscriptionHandler::instance()
                ->outboundsFor(connection->getConnectedSubscription())
                .tags.contains(tag));
    QCOMPARE(subscriptions->routeGroupForTag(tag).value(QStringLiteral("clusterKey")).toString(),
             key);
    QCOMPARE(
        subscriptions->rememberedClusterForSubscription(connection->getConnectedSubscription()),
        key);
    QTRY_VERIFY(!page->property("nodePickerOpen").toBool());
    QCOMPARE(firstCostlyText(app.window()->contentItem()), QString());
    QVERIFY(app.pressPowerUntil(false));
    QVERIFY(signOut(app));
  }

  // The store's renewal and its catalogue show the plans' names short and apart.
  void store() {
    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure = qScopeGuard(
        [&app] { app.reportIfTestFailed(QStringLiteral("long-names-store-failure.png")); });
    QVERIFY(app.signInFromView(QStringLiteral("alice@tavlo.test")));
    QVERIFY(openSection(app, 1));
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("storePlanSection-2")) != nullptr,
                             20000);
    QVERIFY(app.waitUntilUsable());
    QCOMPARE(firstCostlyText(app.window()->contentItem()), QString());
    QVERIFY(signOut(app));

    QVERIFY(app.signInFromView(QStringLiteral("free@tavlo.test")));
    QVERIFY(openSection(app, 1));
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("storePlanTabs")) != nullptr, 20000);
    QVERIFY(app.waitUntilUsable());
    // The VIP group: two plans whose names differ at their start.
    QTRY_VERIFY(app.visibleItem(QStringLiteral("storePlanSection-3")) != nullptr);
    const QStringList titles = textsOf(app.window(), QStringLiteral("^storePlanSection-"),
                                       QStringLiteral("storePlanSectionTitle"));
    QVERIFY2(titles.size() >= 2, qPrintable(titles.join(u'|')));
    QCOMPARE(QSet<QString>(titles.begin(), titles.end()).size(), titles.size());
    for (const QString& title : titles) QVERIFY2(title.contains(kGrin), qPrintable(title));
    QCOMPARE(firstCostlyText(app.window()->contentItem()), QString());
    QVERIFY(!app.saveScreenshot(QStringLiteral("long-names-store.png")).isEmpty());
    QVERIFY(signOut(app));
  }
};

QTEST_MAIN(LongNamesFromWindowTest)
#include "tst_longNamesFromWindow.moc"
