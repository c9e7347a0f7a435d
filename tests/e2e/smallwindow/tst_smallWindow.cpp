#include <QtQml/qqml.h>
#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "fakeXdgOpen.h"
#include "fakeHttpServer.h"
#include "testEnvironment.h"
#include "windowFrames.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

// Collects the visible items of a tree (popups live on the window's overlay, in the same tree).
void collect(QQuickItem* item, QList<QQuickItem*>& out) {
  if (!item->isVisible() || item->opacity() <= 0.0) return;
  out.append(item);
  for (QQuickItem* child : item->childItems()) collect(child, out);
}

// Texts whose content is wider than the item that holds them: they run past it.
QStringList overflowingTexts(QQuickWindow* window) {
  QList<QQuickItem*> items;
  collect(window->contentItem(), items);
  QStringList problems;
  for (QQuickItem* item : std::as_const(items)) {
    if (qstrcmp(item->metaObject()->className(), "QQuickText") != 0 || item->width() <= 0) continue;
    const qreal contentWidth = item->property("contentWidth").toReal();
    if (contentWidth > item->width() + 1.0)
      problems.append(QStringLiteral("%1 \"%2\": %3 wide in %4")
                          .arg(item->objectName(), item->property("text").toString().left(40))
                          .arg(contentWidth)
                          .arg(item->width()));
  }
  return problems;
}

QRectF sceneRect(QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

}  // namespace

// The program's window at the minimum size of 360 by 560, in both themes: every section shows
// without a text running past its item, and every dialog and drawer of the finished pages lies
// inside the window, the store's checkout and payment overlay included. Screenshots go to
// <build>/Testing/screenshots.
class SmallWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  FakeXdgOpen browser;  // records what the window opens in the browser

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
    QVERIFY(browser.isValid());
  }

  void walk_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }

  void walk() {
    QFETCH(bool, dark);
    const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
    AppWindowFixture app;
    QVERIFY(app.load());
    QQuickWindow* window = app.window();
    QQmlEngine* engine = qmlEngine(window);
    QVERIFY(engine);
    QTRY_VERIFY_WITH_TIMEOUT(app.startupCurtainLifted(), 20000);
    setTheme(engine, dark);
    window->resize(360, 560);
    QTRY_COMPARE(window->width(), 360);
    QTRY_COMPARE(window->height(), 560);

    QVERIFY(AuthHandler::instance()->login(QStringLiteral("alice@tavlo.test"),
                                           QStringLiteral("Passw0rd!")));
    QQuickItem* shell = window->findChild<QQuickItem*>(QStringLiteral("mainContent"));
    QVERIFY(shell);
    QTRY_COMPARE_WITH_TIMEOUT(shell->property("authPage").toString(), QString(), 10000);
    SubscribeHandler::instance()->fetchNodes();
    QTRY_VERIFY_WITH_TIMEOUT(SubscribeHandler::instance()->hasFetchedNodes(), 15000);

    // The sections; the official site (6) is another page's work.
    for (int section : {0, 1, 2, 3, 4, 5}) {
      shell->setProperty("currentSection", section);
      settle(window);
      const QStringList problems = overflowingTexts(window);
      QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
      app.saveScreenshot(QStringLiteral("small-%1-section%2.png").arg(theme).arg(section));
    }
    shell->setProperty("currentSection", 0);
    settle(window);

    QObject* page = window->findChild<QObject*>(QStringLiteral("subscriptionsPage"));
    QVERIFY(page);
    QQuickWindow* w = window;
    struct Step {
      QString name;
      std::function<void()> open;
      std::function<void()> close;
    };
    const QList<Step> steps = {
        {"messageDialog",
         [w] {
           call(w,
                "showMessage(\"Notice\", \"A message that takes several lines of text to say what "
                "it has to say.\")");
         },
         [w] { call(w, "messageDialog.close()"); }},
        {"announcementDialog",
         [w] {
           call(w,
                "showAnnouncementDialog({ id: 3, title: \"A title long enough to wrap onto two "
                "lines\", content: \"<p>Body</p>\" })");
         },
         [w] { call(w, "announcementDialog.close()"); }},
        {"closeChoiceOverlay", [w] { call(w, "openCloseChoiceOverlay()"); },
         [w] { call(w, "dismissCloseChoiceOverlay()"); }},
        {"appUpdateDialog", [w] { call(w, "appUpdateDialog.showUpdate()"); },
         [w] { call(w, "appUpdateDialog.close()"); }},
        {"elevationDialog", [page] { call(page, "elevationDialog.open()"); },
         [page] { QMetaObject::invokeMethod(popup(page, "elevationDialog"), "close"); }},
        {"vipUpgradeDialog", [page] { QMetaObject::invokeMethod(page, "showVipUpgradePrompt"); },
         [page] { QMetaObject::invokeMethod(popup(page, "vipUpgradeDialog"), "close"); }},
        {"noRemainingTrafficDialog",
         [page] { QMetaObject::invokeMethod(page, "showNoRemainingTraffic"); },
         [page] { QMetaObject::invokeMethod(popup(page, "noRemainingTrafficDialog"), "close"); }},
    };
    for (const Step& step : steps) {
      step.open();
      QObject* dialog = window->findChild<QObject*>(step.name);
      QVERIFY2(dialog, qPrintable(step.name));
      QTRY_VERIFY2(dialog->property("opened").toBool(), qPrintable(step.name));
      settle(window);
      auto* item = qobject_cast<QQuickItem*>(dialog->property("contentItem").value<QObject*>());
      QVERIFY(item && item->parentItem());
      const QRectF box = sceneRect(item->parentItem());
      QVERIFY2(QRectF(0, 0, 360, 560).adjusted(-0.5, -0.5, 0.5, 0.5).contains(box),
               qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                              .arg(step.name)
                              .arg(box.x())
                              .arg(box.y())
                              .arg(box.width())
                              .arg(box.height())));
      if (step.name == QLatin1String("elevationDialog")) {
        auto* submit = window->findChild<QQuickItem*>(QStringLiteral("submitButton"));
        QVERIFY(submit);
        QVERIFY(QRectF(0, 0, 360, 560).contains(sceneRect(submit)));
      }
      const QStringList problems = overflowingTexts(window);
      QVERIFY2(problems.isEmpty(), qPrintable(step.name + ": " + problems.join('\n')));
      app.saveScreenshot(QStringLiteral("small-%1-%2.png").arg(theme, step.name));
      step.close();
      QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    // The drawers: the side menu and the route picker.
    shell->setProperty("showingMenu", true);
    settle(window);
    QVERIFY(overflowingTexts(window).isEmpty());
    app.saveScreenshot(QStringLiteral("small-%1-menu.png").arg(theme));
    shell->setProperty("showingMenu", false);
    // The page under the menu shows again once the menu starts to slide away.
    QQuickItem* entry = nullptr;
    QTRY_VERIFY((entry = app.visibleItem(QStringLiteral("nodeSelectorArea"))) != nullptr);
    // Below the fold of the smallest window: the entry's own click signal, as a tap gives it.
    QVERIFY(QMetaObject::invokeMethod(entry->parentItem(), "clicked"));
    QTRY_VERIFY(page->property("nodePickerOpen").toBool());
    settle(window);
    const QStringList pickerProblems = overflowingTexts(window);
    QVERIFY2(pickerProblems.isEmpty(), qPrintable(pickerProblems.join('\n')));
    app.saveScreenshot(QStringLiteral("small-%1-routePicker.png").arg(theme));
    QMetaObject::invokeMethod(page, "closeNodePicker");
    QTRY_VERIFY(!page->property("nodePickerOpen").toBool());

    walkTheStore(app, shell, theme);
    AuthHandler::instance()->logout();
  }

  // An announcement whose body tries every way to make the window fetch from a server: nothing
  // reaches the server, the text shows, a web link opens and a script link does not.
  void announcementFetchesNothing() {
    FakeHttpServer server(FakeHttpServer::Transport::Http);
    QVERIFY(server.listen());
    const QString base = server.origin();
    AppWindowFixture app;
    QVERIFY(app.load());
    QQuickWindow* window = app.window();
    QTRY_VERIFY_WITH_TIMEOUT(app.startupCurtainLifted(), 20000);
    const QString body = "<p>Still shown.<<img>img src=\"" + base + "/a.png\"> <im<img>g src=\"" +
                         base + "/b.png\"></p><p style=\"background:url(" + base +
                         "/c.png)\">Styled.</p>"
                         "<p style=\"background-image:&#117;rl(" +
                         base +
                         "/d.png)\">Encoded.</p>"
                         "<table background=\"" +
                         base +
                         "/e.png\"><tr><td>Cell.</td></tr></table>"
                         "<p><a href=\"" +
                         base + "/news\">news</a> <a href=\"javascript:alert(1)\">script</a></p>";
    QVariantMap item{{"id", 9}, {"title", "Tricks"}, {"content", body}};
    QMetaObject::invokeMethod(window, "showAnnouncementDialog", Q_ARG(QVariant, item));
    QObject* dialog = window->findChild<QObject*>(QStringLiteral("announcementDialog"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    auto* content = window->findChild<QQuickItem*>(QStringLiteral("announcementContent"));
    QVERIFY(content);
    settle(window);
    app.saveScreenshot(QStringLiteral("announcement-tricks.png"));
    const QString shown = content->property("text").toString();
    for (const char* text : {"Still shown.", "Styled.", "Encoded.", "Cell."})
      QVERIFY2(shown.contains(QLatin1String(text)), text);

    // A remote image asked for after the body: the engine's manager refuses it (one line,
    // scheme and host), and by then the body's own requests would have gone before it.
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(QStringLiteral(
            "refused a request of the interface: scheme=http host=127\\.0\\.0\\.1$")));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^qrc:/probe/Probe\\.qml:")));
    QQmlComponent probe(qmlEngine(window));
    probe.setData(("import QtQuick\nImage { source: \"" + base + "/probe.png\" }").toUtf8(),
                  QUrl(QStringLiteral("qrc:/probe/Probe.qml")));
    std::unique_ptr<QObject> image(probe.create());
    QVERIFY2(image, qPrintable(probe.errorString()));
    QTRY_COMPARE(image->property("status").toInt(), 3);  // Image.Error
    settle(window);
    QCOMPARE(server.connectionCount(), 0);
    QVERIFY(server.requests().isEmpty());

    browser.clearOpenedUrls();
    QMetaObject::invokeMethod(content, "linkActivated", Q_ARG(QString, "javascript:alert(1)"));
    QMetaObject::invokeMethod(content, "linkActivated", Q_ARG(QString, base + "/news"));
    QTRY_COMPARE(browser.openedUrls(), QStringList{base + "/news"});
  }

 private:
  // The store's no-refund dialog, its checkout drawer with a coupon and the payment overlay,
  // each inside the smallest window, with the drawer's total in view.
  void walkTheStore(AppWindowFixture& app, QQuickItem* shell, const QString& theme) {
    QQuickWindow* window = app.window();
    const QRectF inside = QRectF(0, 0, 360, 560).adjusted(-0.5, -0.5, 0.5, 0.5);
    const auto within = [&](QQuickItem* item, const char* name) {
      QVERIFY2(item, name);
      const QRectF box = sceneRect(item);
      QVERIFY2(inside.contains(box), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                                    .arg(QLatin1String(name))
                                                    .arg(box.x())
                                                    .arg(box.y())
                                                    .arg(box.width())
                                                    .arg(box.height())));
    };
    const auto noOverflow = [&](const char* step) {
      const QStringList problems = overflowingTexts(window);
      QVERIFY2(problems.isEmpty(), qPrintable(QLatin1String(step) + ": " + problems.join('\n')));
    };
    // The button that ends a step lies inside the window and no text runs past its item; then
    // a screenshot. False once the walk has failed.
    const auto stepShown = [&](const char* step, QQuickItem* button, const char* buttonName) {
      within(button, buttonName);
      if (QTest::currentTestFailed()) return false;
      noOverflow(step);
      app.saveScreenshot(QStringLiteral("small-%1-%2.png").arg(theme, QLatin1String(step)));
      return !QTest::currentTestFailed();
    };

    shell->setProperty("currentSection", 1);
    QObject* store = window->findChild<QObject*>(QStringLiteral("storePage"));
    QVERIFY(store);
    QTRY_VERIFY_WITH_TIMEOUT(store->property("catalogPlanOptions").toList().size() > 1, 20000);
    QVERIFY(app.waitUntilUsable());
    call(store, "selectPlanOption(catalogPlanOptions[1])");
    QObject* dialog = nullptr;
    QTRY_VERIFY((dialog = app.openedPopup(QStringLiteral("noRefundDialog"))));
    settle(window);
    auto* policy = qobject_cast<QQuickItem*>(dialog->property("contentItem").value<QObject*>());
    QVERIFY(policy && policy->parentItem());
    within(policy->parentItem(), "noRefundDialog");
    QQuickItem* understand = app.visibleItem(QStringLiteral("noRefundUnderstandButton"));
    if (!stepShown("noRefundDialog", understand, "noRefundUnderstandButton")) return;
    app.click(understand);

    // WeChat adds a fee and the coupon a discount: the breakdown is at its longest.
    QObject* drawer = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((drawer = app.openedPopup(QStringLiteral("purchaseDrawer"))), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(store->property("checkoutPreviewValid").toBool(), 10000);
    call(store, "purchaseDrawer.paymentSelected(2)");
    QTRY_VERIFY_WITH_TIMEOUT(store->property("checkoutPreviewValid").toBool(), 10000);
    call(store, "applyCoupon(\"WELCOME10\")");
    QTRY_COMPARE_WITH_TIMEOUT(store->property("appliedCoupon").toString(), QString("WELCOME10"),
                              10000);
    QVERIFY(store->property("displayedFee").toDouble() > 0);
    QVERIFY(store->property("displayedDiscount").toDouble() > 0);
    settle(window);
    auto* sheet = qobject_cast<QQuickItem*>(drawer->property("contentItem").value<QObject*>());
    QVERIFY(sheet && sheet->parentItem());
    within(sheet->parentItem(), "purchaseDrawer");
    for (const char* name :
         {"subtotalRow", "planDiscountRow", "discountRow", "feeRow", "totalRow"}) {
      auto* item = sheet->findChild<QQuickItem*>(QString::fromLatin1(name));
      within(item, name);
      if (QTest::currentTestFailed()) return;
      QVERIFY2(item->isVisible(), name);
    }
    auto* submit = sheet->findChild<QQuickItem*>(QStringLiteral("submitButton"));
    if (!stepShown("purchaseDrawer", submit, "submitButton")) return;

    // The order, its link opened, and the overlay that waits for the payment.
    browser.clearOpenedUrls();
    app.click(submit);
    QTRY_COMPARE_WITH_TIMEOUT(store->property("paymentState").toString(), QString("waiting"),
                              15000);
    QTRY_COMPARE(browser.openedUrls().size(), 1);
    // The drawer slides away over the overlay; until it is gone its modal layer takes presses.
    QTRY_VERIFY(!drawer->property("visible").toBool());
    settle(window);
    QQuickItem* overlay = app.visibleItem(QStringLiteral("paymentOverlay"));
    within(overlay, "paymentOverlay");
    QQuickItem* back = app.visibleItem(QStringLiteral("paymentReturnButton"));
    if (!stepShown("paymentOverlay", back, "paymentReturnButton")) return;
    app.click(back);
    QTRY_VERIFY(!store->property("paymentOverlayOpen").toBool());
    shell->setProperty("currentSection", 0);
  }

  static QObject* popup(QObject* page, const char* name) {
    return page->findChild<QObject*>(QString::fromLatin1(name));
  }

  // Evaluates `expression` where `scope` was declared (its ids and members).
  static void call(QObject* scope, const char* expression) {
    QQmlExpression run(qmlContext(scope), scope, QString::fromLatin1(expression));
    run.evaluate();
    QVERIFY2(!run.hasError(), qPrintable(run.error().toString()));
  }

  static void setTheme(QQmlEngine* engine, bool dark) {
    QQmlComponent reader(engine);
    reader.setData("import QtQml\nimport appclient\nQtObject { property var theme: Theme }",
                   QUrl(QStringLiteral("qrc:/probe/ThemeReader.qml")));
    std::unique_ptr<QObject> holder(reader.create());
    QVERIFY2(holder, qPrintable(reader.errorString()));
    auto* theme = holder->property("theme").value<QObject*>();
    QVERIFY(theme);
    theme->setProperty("darkMode", dark);
  }

  // Two frames: bindings, layouts and the first paint of what just opened are done.
  static void settle(QQuickWindow* window) {
    for (int i = 0; i < 2; ++i) drawNextFrame(window, 2000);
  }
};

QTEST_MAIN(SmallWindowTest)
#include "tst_smallWindow.moc"
