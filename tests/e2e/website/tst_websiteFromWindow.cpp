#include <QtQml/qqmlextensionplugin.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "appWindowFixture.h"
#include "devPanelProcess.h"
#include "fakeXdgOpen.h"
#include "network/remoteConfig.h"
#include "slowdown.h"
#include "testEnvironment.h"
#include "version/versionChecker.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

QString textOf(const AppWindowFixture& app, const QString& objectName) {
  QQuickItem* item = app.visibleItem(objectName);
  return item ? item->property("text").toString()
              : QStringLiteral("<%1 not shown>").arg(objectName);
}

QObject* popup(const AppWindowFixture& app, const QString& objectName) {
  return app.window()->findChild<QObject*>(objectName);
}

// What zbarimg reads from an image: the decoded text of its one symbol.
QString decodeQr(const QString& imagePath) {
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), imagePath});
  if (!zbar.waitForFinished(20000)) return QStringLiteral("<zbarimg did not finish>");
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

QStringList requestedPaths(DevPanelProcess& panel) {
  QStringList paths;
  const QJsonArray entries = panel.control("GET", QStringLiteral("/_control/requests"))
                                 .body.object()
                                 .value(QStringLiteral("requests"))
                                 .toArray();
  for (const QJsonValue& entry : entries) {
    paths << entry.toObject().value(QStringLiteral("path")).toString();
  }
  return paths;
}

}  // namespace

// The version check in the real window against the development panel: the start-up offer, the
// official-site section with its QR code, the about dialog's legal links, the version blocker, and
// what "Open Website" says as the desktop's opener ends.
class WebsiteFromWindowTest : public QObject {
  Q_OBJECT

  FakeXdgOpen browser;  // records what the window opens in the browser
  // The official-site section that the opener rows share, made by the first of them.
  std::unique_ptr<DevPanelProcess> sitePanel;
  std::unique_ptr<AppWindowFixture> siteApp;

  // The panel's own version document, or, with `minimum` given, one that names the panel's
  // site and installer with these versions.
  bool startPanel(DevPanelProcess& panel, const QString& minimum = {}, const QString& latest = {}) {
    panel.setQuietVersionDocument(false);
    if (!panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY))) return false;
    if (minimum.isEmpty()) return true;
    const QJsonObject document{
        {"min_version", minimum},
        {"latest_version", latest},
        {"update_url", panel.origin() + "/"},
        {"download_urls",
         QJsonObject{{"linux", panel.origin() + "/download/tavlo-linux-installer.run"}}}};
    return panel
               .control("POST", QStringLiteral("/_control/script"),
                        {{"path", "/version.json"}, {"sticky", true}, {"body", document}})
               .status == 200;
  }

  static void openMenu(AppWindowFixture& app) {
    app.click(app.visibleItem(QStringLiteral("menuButton")));
    QQuickItem* overlay = app.window()->findChild<QQuickItem*>(QStringLiteral("menuOverlay"));
    QTRY_COMPARE(overlay->x(), 0.0);
  }

 private slots:
  void initTestCase() {
    QVERIFY(browser.isValid());
    TestEnvironment::prepareProgramProcess();
  }

  void init() {
    browser.clearOpenedUrls();
    browser.setExitStatus(0);
    browser.setMissing(false);
  }

  void cleanupTestCase() {
    siteApp.reset();
    sitePanel.reset();
  }

  void officialSiteAndAbout() {
    DevPanelProcess panel;
    QVERIFY2(startPanel(panel), qPrintable(panel.error()));

    QElapsedTimer clock;
    clock.start();
    qint64 configArrivedMs = -1;
    qint64 checkFinishedMs = -1;
    QObject watcher;
    RemoteConfig::instance()->ensureLoaded(&watcher, [&] { configArrivedMs = clock.elapsed(); });
    connect(VersionChecker::instance(), &VersionChecker::checkFinished, &watcher,
            [&] { checkFinishedMs = clock.elapsed(); });

    AppWindowFixture app;
    QVERIFY(app.load());
    QTRY_VERIFY_WITH_TIMEOUT(app.startupCurtainLifted(), 20000);
    int askedAgain = 0;
    QVERIFY(app.versionCheckAnswered(&askedAgain));
    QVERIFY(checkFinishedMs >= 0 && configArrivedMs >= 0);
    qInfo("remote configuration arrived at %lld ms, version check finished at %lld ms",
          configArrivedMs, checkFinishedMs);
    // The check waited for the configuration, then asked the panel once and was answered: no
    // attempt before the configuration, no retry of its own (a check the program said got no
    // answer in time, on a starved machine, is asked again by the test).
    QVERIFY(checkFinishedMs >= configArrivedMs);
    QVERIFY(VersionChecker::instance()->metadataFetchSucceeded());
    const QStringList paths = requestedPaths(panel);
    const qsizetype versionAsks = paths.count(QStringLiteral("/version.json"));
    QVERIFY2(versionAsks >= 1 && versionAsks <= 1 + askedAgain, qPrintable(paths.join(u' ')));
    QVERIFY(paths.indexOf(QStringLiteral("/tavlo.json")) >= 0);
    QVERIFY(paths.indexOf(QStringLiteral("/tavlo.json")) <
            paths.indexOf(QStringLiteral("/version.json")));

    // The panel offers 1.6.3: the window opens the offer by itself.
    QObject* updateDialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((updateDialog = app.openedPopup(QStringLiteral("appUpdateDialog"))),
                             5000);
    QSignalSpy offers(updateDialog, SIGNAL(opened()));
    QVERIFY(VersionChecker::instance()->updateAvailable());
    QVERIFY(QMetaObject::invokeMethod(updateDialog, "close"));
    QTRY_VERIFY(!updateDialog->property("visible").toBool());

    openMenu(app);
    app.click(app.visibleItem(QStringLiteral("officialSiteButton")));
    QQuickItem* overlay = app.window()->findChild<QQuickItem*>(QStringLiteral("menuOverlay"));
    QTRY_COMPARE(overlay->x(), -overlay->width());
    QTRY_VERIFY(app.visibleItem(QStringLiteral("checkUpdateButton")) != nullptr);
    QCOMPARE(textOf(app, QStringLiteral("versionLine")), QStringLiteral("Current version: 1.6.2"));
    QCOMPARE(textOf(app, QStringLiteral("checkUpdateButton")),
             QStringLiteral("Update To Latest Version"));
    QCOMPARE(textOf(app, QStringLiteral("addressLine")),
             QStringLiteral("Official Website: ") + panel.address());

    QQuickItem* frame = app.visibleItem(QStringLiteral("qrFrame"));
    QQuickItem* image = app.visibleItem(QStringLiteral("qrImage"));
    QVERIFY(frame && image);
    QTRY_COMPARE(image->property("status").toInt(), 1);  // Image.Ready
    const QString screenshot = app.saveScreenshot(QStringLiteral("website-official-site.png"));
    QVERIFY(!screenshot.isEmpty());
    const QRectF frameRect = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
    const qreal ratio = app.window()->devicePixelRatio();
    const QImage frameImage =
        QImage(screenshot)
            .copy(QRectF(frameRect.topLeft() * ratio, frameRect.size() * ratio).toAlignedRect());
    const QString framePath =
        QFileInfo(screenshot).dir().filePath(QStringLiteral("website-qr-frame.png"));
    QVERIFY(frameImage.save(framePath));
    QCOMPARE(decodeQr(framePath), panel.origin() + QStringLiteral("/"));

    app.click(app.visibleItem(QStringLiteral("checkUpdateButton")));
    QTRY_COMPARE(offers.size(), 1);
    QVERIFY(QMetaObject::invokeMethod(updateDialog, "close"));
    QTRY_VERIFY(!updateDialog->property("visible").toBool());

    openMenu(app);
    app.click(app.visibleItem(QStringLiteral("versionTap")));
    QTRY_VERIFY(app.openedPopup(QStringLiteral("aboutDialog")));
    QVERIFY(!app.saveScreenshot(QStringLiteral("website-about-dialog.png")).isEmpty());
    app.click(app.visibleItem(QStringLiteral("termsRow")));
    const QString terms = panel.origin() + QStringLiteral("/en/docs/terms-of-service");
    QTRY_COMPARE(browser.openedUrls(), QStringList{terms});

    // The link lands on a page of the panel.
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(terms)));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    reply->deleteLater();
  }

  // A document that requires 9.0.0 covers the window with the blocker; its download button opens
  // the update dialog when the release can be installed, else the website.
  void requiredUpdate_data() {
    QTest::addColumn<QString>("latest");
    QTest::addColumn<bool>("installable");
    QTest::newRow("release 9.0.0 with its installer") << "9.0.0" << true;
    QTest::newRow("release older than the minimum") << "1.6.3" << false;
  }
  void requiredUpdate() {
    QFETCH(QString, latest);
    QFETCH(bool, installable);
    DevPanelProcess panel;
    QVERIFY2(startPanel(panel, QStringLiteral("9.0.0"), latest), qPrintable(panel.error()));

    QSignalSpy checked(VersionChecker::instance(), &VersionChecker::checkFinished);
    AppWindowFixture app;
    QVERIFY(app.load());
    QTRY_VERIFY_WITH_TIMEOUT(checked.size() >= 1, 20000 * TestEnvironment::kSlowdown);
    QVERIFY(app.versionCheckAnswered());
    QTRY_VERIFY(app.visibleItem(QStringLiteral("versionBlocker")) != nullptr);
    QCOMPARE(textOf(app, QStringLiteral("blockerDetails")),
             QStringLiteral("Current version: 1.6.2\nMinimum supported: 9.0.0"));
    QCOMPARE(VersionChecker::instance()->latestVersion(), installable ? latest : QString());
    if (installable) {
      QVERIFY(!app.saveScreenshot(QStringLiteral("website-version-blocker.png")).isEmpty());
    }

    // The session never starts behind the blocker.
    const QStringList paths = requestedPaths(panel);
    QVERIFY(paths.contains(QStringLiteral("/version.json")));
    QVERIFY(!paths.contains(QStringLiteral("/v1/auth/login")));
    QVERIFY(!paths.contains(QStringLiteral("/v1/public/user/info")));

    app.click(app.visibleItem(QStringLiteral("downloadButton")));
    if (installable) {
      QTRY_VERIFY(app.openedPopup(QStringLiteral("appUpdateDialog")));
      QCOMPARE(browser.openedUrls(), QStringList());
      return;
    }
    QVERIFY(!popup(app, QStringLiteral("appUpdateDialog")));
    QTRY_COMPARE(browser.openedUrls(), QStringList{panel.origin() + QStringLiteral("/")});

    // No tray in the fixture: the exit button asks the application to quit, once.
    AppWindowFixture::runInApplicationLoop(
        [&] { app.click(app.visibleItem(QStringLiteral("exitButton"))); });
    QCOMPARE(app.quitRequests(), 1);
  }

  // "Open Website" as the desktop's opener ends: one that ends with an error (xdg-open's status
  // for a desktop without a browser) or by a signal, or none on the PATH, is told with the
  // failure banner; one that ends well is not. Judged once the program's opener has told the end.
  void openWebsiteSaysWhenNothingOpensIt_data() {
    QTest::addColumn<int>("exitStatus");  // -1: killed; -2: no xdg-open on the PATH
    QTest::addColumn<bool>("told");
    QTest::newRow("no browser: exit status 3") << 3 << true;
    QTest::newRow("opened: exit status 0") << 0 << false;
    QTest::newRow("killed by a signal") << -1 << true;
    QTest::newRow("no xdg-open on the PATH") << -2 << true;
  }
  void openWebsiteSaysWhenNothingOpensIt() {
    QFETCH(int, exitStatus);
    QFETCH(bool, told);
    if (!siteApp) {
      sitePanel = std::make_unique<DevPanelProcess>();
      QVERIFY2(startPanel(*sitePanel), qPrintable(sitePanel->error()));
      siteApp = std::make_unique<AppWindowFixture>();
      QVERIFY(siteApp->load());
      QTRY_VERIFY_WITH_TIMEOUT(siteApp->startupCurtainLifted(), 20000);
      QVERIFY(siteApp->versionCheckAnswered());
      // The panel offers 1.6.3: the offer opens by itself first.
      QObject* offer = nullptr;
      QTRY_VERIFY_WITH_TIMEOUT((offer = siteApp->openedPopup(QStringLiteral("appUpdateDialog"))),
                               5000);
      QVERIFY(QMetaObject::invokeMethod(offer, "close"));
      QTRY_VERIFY(!offer->property("visible").toBool());
      openMenu(*siteApp);
      siteApp->click(siteApp->visibleItem(QStringLiteral("officialSiteButton")));
      QQuickItem* menu = siteApp->window()->findChild<QQuickItem*>(QStringLiteral("menuOverlay"));
      QTRY_COMPARE(menu->x(), -menu->width());
      QVERIFY(siteApp->waitUntilUsable());
    }
    AppWindowFixture& app = *siteApp;
    auto report = qScopeGuard(
        [&app] { app.reportIfTestFailed(QStringLiteral("website-opener-failure.png")); });
    QQuickItem* banner = app.window()->findChild<QQuickItem*>(QStringLiteral("websiteFlash"));
    QVERIFY(banner);
    banner->setProperty("title", QString());
    banner->setProperty("message", QString());
    QObject* opener =
        qmlEngine(app.window())->rootContext()->contextProperty("urlOpener").value<QObject*>();
    QVERIFY(opener);
    QSignalSpy ended(opener, SIGNAL(finished(int, bool)));
    browser.setExitStatus(exitStatus == -2 ? 0 : exitStatus);
    browser.setMissing(exitStatus == -2);

    app.click(app.visibleItem(QStringLiteral("openSiteButton")));
    if (exitStatus == -2) {
      QCOMPARE(ended.size(), 0);  // told at once
    } else {
      QTRY_VERIFY2_WITH_TIMEOUT(ended.size() == 1, qPrintable(browser.openedUrls().join(u' ')),
                                20000);
      QCOMPARE(ended.at(0).at(1).toBool(), !told);
      QCOMPARE(browser.openedUrls(), QStringList{sitePanel->origin() + QStringLiteral("/")});
    }
    // The page heard the end before this test did.
    QCOMPARE(banner->property("title").toString(),
             told ? QStringLiteral("The link could not be opened") : QString());
    QCOMPARE(banner->property("message").toString(),
             told ? QStringLiteral("No web browser answered on this desktop. Set a default "
                                   "browser and try again.")
                  : QString());
  }
};

QTEST_MAIN(WebsiteFromWindowTest)
#include "tst_websiteFromWindow.moc"
