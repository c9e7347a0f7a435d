#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "appWindowFixture.h"
#include "dariro/announcementHandler.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "fakeXdgOpen.h"
#include "testEnvironment.h"
#include "version/appUpdater.h"
#include "version/versionChecker.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

const QString kInstallerPath = QStringLiteral("/download/tavlo-linux-installer.run");

int requestsTo(DevPanelProcess& panel, const QString& path) {
  return int(panel.control("GET", QStringLiteral("/_control/requests?path=") + path)
                 .body.object()
                 .value(QStringLiteral("requests"))
                 .toArray()
                 .size());
}

// Replaces the panel's reply on a path for good.
bool scriptReply(DevPanelProcess& panel, QJsonObject script) {
  script.insert(QStringLiteral("sticky"), true);
  return panel.control("POST", QStringLiteral("/_control/script"), script).status == 200;
}

QStringList releaseFolders() {
  return QDir(AppUpdater::updatesDirectory())
      .entryList({QStringLiteral("release-*")}, QDir::AllEntries | QDir::System | QDir::Hidden);
}

}  // namespace

// The update from the real window against the development panel, which serves the marker
// installer signed with the test seed: official site, "Update To Latest Version", Download.
class UpdateFromWindowTest : public QObject {
  Q_OBJECT

  FakeXdgOpen browser;  // nothing reaches a browser
  QTemporaryDir scratch;
  QString marker;
  // The window's update and announcement dialogs (their slots), and how often both were open.
  QObject* updateSlot = nullptr;
  QObject* announcementSlot = nullptr;
  int bothShown = 0;

  bool startPanel(DevPanelProcess& panel) {
    panel.setQuietVersionDocument(false);
    panel.setExtraArguments(
        {QStringLiteral("--installer"), QStringLiteral(TAVLO_MARKER_INSTALLER)});
    return panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY));
  }

  // The real window, active (an update installs at once only then), with the start-up offer
  // closed and the update dialog opened again from the official-site section.
  static QObject* openOfferFromOfficialSite(AppWindowFixture& app) {
    QObject* dialog = nullptr;
    [&] {
      QVERIFY(app.load());
      QTRY_VERIFY_WITH_TIMEOUT((app.window()->requestActivate(),
                                QGuiApplication::applicationState() == Qt::ApplicationActive),
                               10000);
      QVERIFY(app.versionCheckAnswered());
      QTRY_VERIFY_WITH_TIMEOUT((dialog = app.openedPopup(QStringLiteral("appUpdateDialog"))),
                               20000);
      QVERIFY(!app.saveScreenshot(QStringLiteral("update-offer.png")).isEmpty());
      QVERIFY(QMetaObject::invokeMethod(dialog, "close"));
      QTRY_VERIFY(!dialog->property("visible").toBool());
      app.click(app.visibleItem(QStringLiteral("menuButton")));
      auto* overlay = app.window()->findChild<QQuickItem*>(QStringLiteral("menuOverlay"));
      QTRY_COMPARE(overlay->x(), 0.0);
      app.click(app.visibleItem(QStringLiteral("officialSiteButton")));
      QTRY_COMPARE(overlay->x(), -overlay->width());
      QQuickItem* button = app.visibleItem(QStringLiteral("checkUpdateButton"));
      QVERIFY(button);
      QCOMPARE(button->property("text").toString(), QStringLiteral("Update To Latest Version"));
      app.click(button);
      QTRY_VERIFY(dialog->property("opened").toBool());
    }();
    return QTest::currentTestFailed() ? nullptr : dialog;
  }

 public slots:
  void noteDialogs() {
    if (updateSlot->property("shown").toBool() && announcementSlot->property("shown").toBool())
      ++bothShown;
  }

 private slots:
  void initTestCase() {
    QVERIFY(browser.isValid());
    TestEnvironment::prepareProgramProcess();
    marker = scratch.filePath(QStringLiteral("installer-ran"));
    qputenv("TAVLO_TEST_INSTALLER_MARKER", QFile::encodeName(marker));
  }

  // A start with the session of the last run, an update on offer and the panel's pop-up
  // announcement: the offer opens first and alone, the announcement only after the offer is
  // closed, and the click that closes the offer closes nothing else.
  void startupOfferThenAnnouncement() {
    DevPanelProcess panel;
    panel.setQuietAnnouncements(false);
    QVERIFY2(startPanel(panel), qPrintable(panel.error()));
    AuthHandler* auth = AuthHandler::instance();
    QVERIFY(auth->login(QStringLiteral("alice@tavlo.test"), QStringLiteral("Passw0rd!")));
    const auto signOut = qScopeGuard([auth] { auth->logout(); });

    AppWindowFixture app;
    QVERIFY(app.load());
    updateSlot = app.window()->findChild<QObject*>(QStringLiteral("appUpdateDialogSlot"));
    announcementSlot = app.window()->findChild<QObject*>(QStringLiteral("announcementDialogSlot"));
    QVERIFY(updateSlot && announcementSlot);
    const auto forget = qScopeGuard([this] {
      disconnect(updateSlot, nullptr, this, nullptr);
      disconnect(announcementSlot, nullptr, this, nullptr);
      updateSlot = announcementSlot = nullptr;
    });
    bothShown = 0;
    QVERIFY(connect(updateSlot, SIGNAL(shownChanged()), this, SLOT(noteDialogs())));
    QVERIFY(connect(announcementSlot, SIGNAL(shownChanged()), this, SLOT(noteDialogs())));
    QSignalSpy updateChanges(updateSlot, SIGNAL(shownChanged()));
    QSignalSpy announcementChanges(announcementSlot, SIGNAL(shownChanged()));

    QObject* offer = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((offer = app.openedPopup(QStringLiteral("appUpdateDialog"))), 20000);
    QVERIFY(!announcementSlot->property("shown").toBool());
    // The pop-up list arrives and its wait runs out while the offer is open.
    QObject* openTimer = app.window()->findChild<QObject*>(QStringLiteral("announcementOpenTimer"));
    QVERIFY(openTimer);
    QTRY_VERIFY_WITH_TIMEOUT(AnnouncementHandler::instance()->popupAnnouncementCount() > 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!openTimer->property("running").toBool(), 5000);
    QVERIFY2(!announcementSlot->property("shown").toBool(),
             "the announcement opened over the update offer");
    QVERIFY(!app.saveScreenshot(QStringLiteral("startup-offer.png")).isEmpty());

    app.click(app.visibleItem(QStringLiteral("updateLeftButton")));
    QTRY_VERIFY(!updateSlot->property("shown").toBool());
    QVERIFY(!announcementSlot->property("shown").toBool());
    QObject* announcement = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((announcement = app.openedPopup(QStringLiteral("announcementDialog"))),
                             5000);
    QVERIFY(!updateSlot->property("shown").toBool());
    QVERIFY(!app.saveScreenshot(QStringLiteral("startup-announcement.png")).isEmpty());
    QCOMPARE(updateChanges.size(), 2);
    QCOMPARE(announcementChanges.size(), 1);
    QCOMPARE(bothShown, 0);
    QVERIFY(QMetaObject::invokeMethod(announcement, "close"));
  }

  // Refusals first: the successful run leaves its installer's folder behind, as it should.
  void refusedInstallers_data() {
    QTest::addColumn<QString>("scriptedPath");
    QTest::addColumn<QString>("scriptedBody");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("installerRequests");
    QTest::addColumn<QString>("failureText");
    const QString invalid = QStringLiteral(
        "The downloaded installer is not a valid update for this app. Please try again later.");
    QTest::newRow("signature missing")
        << kInstallerPath + ".sig"
        << "" << 404 << 0 << QStringLiteral("The download failed. Please try again.");
    QTest::newRow("installer of other bytes")
        << kInstallerPath << QString(QChar(0x7f)) + "ELF" + QString(60, QLatin1Char('z')) << 200
        << 1 << invalid;
  }
  void refusedInstallers() {
    QFETCH(QString, scriptedPath);
    QFETCH(QString, scriptedBody);
    QFETCH(int, status);
    QFETCH(int, installerRequests);
    QFETCH(QString, failureText);
    DevPanelProcess panel;
    QVERIFY2(startPanel(panel), qPrintable(panel.error()));
    QVERIFY(
        scriptReply(panel, {{"path", scriptedPath}, {"status", status}, {"body", scriptedBody}}));

    AppWindowFixture app;
    QObject* dialog = openOfferFromOfficialSite(app);
    QVERIFY(dialog);
    app.click(app.visibleItem(QStringLiteral("updateRightButton")));
    QQuickItem* failure = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((failure = app.visibleItem(QStringLiteral("updateFailure"))), 20000);
    QCOMPARE(failure->property("text").toString(), failureText);
    QVERIFY(!app.saveScreenshot(QStringLiteral("update-failure.png")).isEmpty());
    QCOMPARE(requestsTo(panel, kInstallerPath + ".sig"), 1);
    QCOMPARE(requestsTo(panel, kInstallerPath), installerRequests);
    QCOMPARE(releaseFolders(), QStringList());
    QVERIFY(!QFile::exists(marker));
    QCOMPARE(app.quitRequests(), 0);
  }

  void installsThroughTheWindow() {
    DevPanelProcess panel;
    QVERIFY2(startPanel(panel), qPrintable(panel.error()));
    // The panel's own installer (and so its signature), sent in pieces so the download takes a
    // moment.
    QFile installer(QStringLiteral(TAVLO_MARKER_INSTALLER));
    QVERIFY(installer.open(QIODevice::ReadOnly));
    QVERIFY(
        scriptReply(panel, {{"path", kInstallerPath},
                            {"body_base64", QString::fromLatin1(installer.readAll().toBase64())},
                            {"chunk_bytes", 128 * 1024},
                            {"chunk_delay_ms", 30}}));
    AppWindowFixture app;
    QObject* dialog = openOfferFromOfficialSite(app);
    QVERIFY(dialog);
    auto* updater = qobject_cast<AppUpdater*>(
        qmlEngine(app.window())->rootContext()->contextProperty("appUpdater").value<QObject*>());
    QVERIFY(updater);
    // Every GUI test of the run shares one X display, so another test's window may hold the
    // focus when the download ends; the postponement for an inactive application has its own
    // unit test.
    updater->setApplicationActiveForTesting([] { return true; });

    // The dialog's percentage at each step of the download; one screenshot while it downloads.
    QStringList percentages;
    bool downloadShot = false;
    const QMetaObject::Connection progress =
        connect(updater, &AppUpdater::progressChanged, this, [&] {
          QQuickItem* percentage = app.visibleItem(QStringLiteral("updatePercentage"));
          if (!percentage) return;
          const QString text = percentage->property("text").toString();
          if (percentages.isEmpty() || percentages.last() != text) percentages << text;
          if (!downloadShot) {
            downloadShot = !app.saveScreenshot(QStringLiteral("update-download.png")).isEmpty();
          }
        });
    AppWindowFixture::runInApplicationLoop([&] {
      app.click(app.visibleItem(QStringLiteral("updateRightButton")));
      QTRY_COMPARE_WITH_TIMEOUT(app.quitRequests(), 1, 30000);
    });
    disconnect(progress);
    QCOMPARE(app.quitRequests(), 1);
    QCOMPARE(updater->state(), QStringLiteral("installing"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    QVERIFY2(percentages.size() >= 2, qPrintable(percentages.join(' ')));
    QCOMPARE(percentages.last(), QStringLiteral("100%"));
    for (qsizetype i = 1; i < percentages.size(); ++i) {
      QVERIFY2(percentages.at(i - 1).chopped(1).toInt() < percentages.at(i).chopped(1).toInt(),
               qPrintable(percentages.join(' ')));
    }
    QVERIFY(downloadShot);
    QCOMPARE(requestsTo(panel, kInstallerPath + ".sig"), 1);
    QCOMPARE(requestsTo(panel, kInstallerPath), 1);
  }
};

QTEST_MAIN(UpdateFromWindowTest)
#include "tst_updateFromWindow.moc"
