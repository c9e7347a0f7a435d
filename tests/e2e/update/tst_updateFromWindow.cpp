#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "appWindowFixture.h"
#include "devPanelProcess.h"
#include "qmlTestHarness.h"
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

  QmlTestHarness urls;  // nothing reaches a browser
  QTemporaryDir scratch;
  QString marker;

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

 private slots:
  void initTestCase() {
    urls.installProcessHooks();
    TestEnvironment::trustDevelopmentCa();
    marker = scratch.filePath(QStringLiteral("installer-ran"));
    qputenv("TAVLO_TEST_INSTALLER_MARKER", QFile::encodeName(marker));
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
