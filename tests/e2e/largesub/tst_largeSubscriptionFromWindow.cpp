#include <QtQml/qqmlextensionplugin.h>

#include <QQuickItem>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include "../store/storeWindowKit.h"
#include "appWindowFixture.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "largeSubscription.h"
#include "slowdown.h"
#include "subscription/subscription.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

// A subscription of 10 MiB (about 82,000 links) on the main road: the window signs in and the
// connect page loads both of the account's subscriptions, each downloaded through the program's
// own resolver and local SOCKS5 proxy, within the download's 15 s transfer timeout and while the
// window keeps drawing.
class LargeSubscriptionFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  qsizetype links = 0;

 private slots:
  void initTestCase() {
    QVERIFY2(StoreWindowKit::startPanel(panel, QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
    const QByteArray content = largeSubscriptionContent(0, 10 * 1024 * 1024);
    links = QByteArray::fromBase64(content).count('\n');
    const DevPanelProcess::ControlReply scripted = panel.control(
        "POST", QStringLiteral("/_control/script"),
        QJsonObject{
            {"path", "/api/subscribe"}, {"body", QString::fromLatin1(content)}, {"sticky", true}});
    QCOMPARE(scripted.status, 200);
  }

  void loadsThroughTheLocalProxy() {
    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure = qScopeGuard(
        [&app] { app.reportIfTestFailed(QStringLiteral("large-subscription-failure.png")); });
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    QSignalSpy failures(subscriptions, &SubscribeHandler::fetchFailed);
    QVERIFY(app.signInFromView(QStringLiteral("alice@tavlo.test")));
    // The wait only catches a hang: the contents are decoded at the background's lowered
    // priority, which a busy machine starves. (A QTRY wait would go on to three times its bound
    // before failing, past Qt Test's own five minutes for a test function.)
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   return subscriptions->hasFetchedNodes() && !subscriptions->isLoading() ||
                          !failures.isEmpty();
                 },
                 200000 * TestEnvironment::kSlowdown),
             "the subscriptions did not load within 200 s");
    QVERIFY2(failures.isEmpty(), qPrintable(failures.value(0).value(0).toString()));
    QCOMPARE(subscriptions->subscriptionCount(), 2);

    const QStringList urls = SubscriptionHandler::instance()->subscriptionNames();
    QCOMPARE(urls.size(), 2);
    for (const QString& url : urls)
      QCOMPARE(SubscriptionHandler::instance()->outboundsFor(url).size(), links);

    // The plan card is shown, not the empty state.
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("heroPanel")) != nullptr, 10000);
  }
};

QTEST_MAIN(LargeSubscriptionFromWindowTest)
#include "tst_largeSubscriptionFromWindow.moc"
