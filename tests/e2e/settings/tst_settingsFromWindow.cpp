#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QHostAddress>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>
#include <memory>

#include "app/appConfig.h"
#include "app/appSettings.h"
#include "appWindowFixture.h"
#include "buildConfig.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "fakeXdgOpen.h"
#include "service/service.h"
#include "slowdown.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

QString headerValue(const QJsonObject& headers, const QString& name) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value().toString();
  }
  return {};
}

// Waits for the program's answers only catch a hang: its own deadlines decide first.
constexpr int kAnswerWait = 90000 * TestEnvironment::kSlowdown;

}  // namespace

// The settings and support pages in the real window, with the real back end, against the
// development panel: the log upload from the click to the message and what the panel received,
// the local proxy port after a connect, the choices in a second window on the same files, and
// the support link.
class SettingsFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  // Records what the window opens in the browser; nothing reaches one.
  FakeXdgOpen browser;
  std::unique_ptr<AppWindowFixture> app;

  QQuickItem* shell() const { return app->shell(); }
  QQuickItem* settingsPage() const {
    return app->window()->findChild<QQuickItem*>(QStringLiteral("settingsPage"));
  }
  QObject* uploadDialog() const {
    return settingsPage()->property("uploadDialog").value<QObject*>();
  }
  QString rowDescription(const QString& name) const {
    QQuickItem* row = app->visibleItem(name);
    return row ? row->property("description").toString() : QString();
  }

  void loadWindow() {
    app = std::make_unique<AppWindowFixture>();
    QVERIFY(app->load());
    QVERIFY(app->shownShell());
    // The start-up curtain takes clicks until the version check and the session settle.
    QTRY_VERIFY_WITH_TIMEOUT(app->startupCurtainLifted(), kAnswerWait);
  }

  void showSection(int index) {
    QVERIFY(QMetaObject::invokeMethod(shell(), "selectMenuSection", Q_ARG(QVariant, index)));
    QTRY_COMPARE_WITH_TIMEOUT(shell()->property("currentSection").toInt(), index, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(shell()->property("authPage").toString(), QString(), 5000);
  }

  // Waits until the window holds still: the side menu slides away over the pages, and while the
  // subscriptions load the connect page's loading cover spreads over the window and its rows are
  // made anew and laid out again (look items up after this).
  void settle() {
    QObject* menu = shell()->findChild<QObject*>(QStringLiteral("menuOverlay"));
    QVERIFY(menu);
    QTRY_VERIFY_WITH_TIMEOUT(
        menu->property("openFraction").toReal() == 0 && !SubscribeHandler::instance()->isLoading(),
        kAnswerWait);
    // Rows made anew are laid out at the next polish, which a click would run first.
    QVERIFY(app->waitUntilUsable());
  }

  // The visible item `name`, clicked as a pointer clicks it once the window has settled.
  void clickItem(const QString& name) {
    settle();
    QQuickItem* item = app->visibleItem(name);
    QVERIFY2(item, qPrintable(name));
    app->click(item);
  }

  // The settings row `name` scrolled into view and clicked.
  void clickSettingsRow(const QString& name) {
    settle();
    QQuickItem* row = app->visibleItem(name);
    QVERIFY2(row, qPrintable(name));
    auto* flickable = settingsPage()->property("flickable").value<QQuickItem*>();
    auto* content = flickable->property("contentItem").value<QQuickItem*>();
    const qreal top = row->mapToItem(content, QPointF(0, 0)).y();
    const qreal bottom = flickable->property("contentHeight").toReal() - flickable->height();
    flickable->setProperty("contentY", qBound<qreal>(0, top - 16, qMax<qreal>(0, bottom)));
    app->click(row);
  }

  bool rowSelected(const QString& name) const {
    QQuickItem* row = app->visibleItem(name);
    return row && row->property("selected").toBool();
  }

  void signIn(bool byTelephone) {
    AuthHandler* auth = AuthHandler::instance();
    if (auth->isLoggedIn()) auth->logout();
    QVERIFY(AppWindowFixture::signInAskingAgain([auth, byTelephone] {
      return byTelephone
                 ? auth->loginWithPhonePassword(QStringLiteral("13800138000"),
                                                QStringLiteral("Passw0rd!"))
                 : auth->login(QStringLiteral("alice@tavlo.test"), QStringLiteral("Passw0rd!"));
    }));
    QVERIFY(app->waitUntilSignedIn());
  }

  QJsonArray uploads() {
    return panel.control("GET", QStringLiteral("/_control/uploads"))
        .body.object()
        .value(QStringLiteral("uploads"))
        .toArray();
  }

  void openUploadDialog() {
    showSection(4);
    clickSettingsRow(QStringLiteral("uploadLogsRow"));
    QTRY_VERIFY_WITH_TIMEOUT(uploadDialog()->property("opened").toBool(), 5000);
  }

  // Settings → Upload Logs → Confirm: the row reads "Uploading…" at once, then the main window's
  // message dialog shows the outcome, whose text lands in `message` (the dialog is closed again).
  void uploadFromSettings(QString* message) {
    openUploadDialog();
    if (QTest::currentTestFailed()) return;
    settle();
    app->click(uploadDialog()->property("confirmButton").value<QQuickItem*>());
    QQuickItem* title = settingsPage()->findChild<QQuickItem*>(QStringLiteral("uploadTitle"));
    QVERIFY(title);
    QCOMPARE(title->property("text").toString(), QStringLiteral("Uploading…"));
    QObject* dialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = app->openedPopup(QStringLiteral("messageDialog"))),
                             kAnswerWait);
    *message = dialog->property("messageText").toString();
    QVERIFY(QMetaObject::invokeMethod(dialog, "close"));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->property("visible").toBool(), 5000);
  }

  void scriptLogUpload(int status, const QJsonObject& headers) {
    const DevPanelProcess::ControlReply reply =
        panel.control("POST", QStringLiteral("/_control/script"),
                      {{"path", "/logs/upload"},
                       {"method", "PUT"},
                       {"status", status},
                       {"headers", headers},
                       {"sticky", true}});
    QCOMPARE(reply.status, 200);
  }

 private slots:
  void initTestCase() {
    QVERIFY(browser.isValid());
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
    loadWindow();
  }

  void cleanup() { app->reportIfTestFailed(QStringLiteral("settings-failure.png")); }

  void uploadsLogsAsTheEmailAccount() {
    signIn(false);
    showSection(4);
    QVERIFY(!app->saveScreenshot(QStringLiteral("settings-light.png")).isEmpty());

    QString message;
    uploadFromSettings(&message);
    QCOMPARE(message, QStringLiteral("Logs uploaded successfully."));
    const QJsonArray received = uploads();
    QCOMPARE(received.size(), 1);
    const QJsonObject upload = received.at(0).toObject();
    const QJsonObject headers = upload.value("headers").toObject();
    QCOMPARE(headerValue(headers, "X-Auth-Email"), QStringLiteral("alice@tavlo.test"));
    QVERIFY(headerValue(headers, "X-Auth-Phone").isEmpty());
    const QByteArray body =
        QByteArray::fromBase64(upload.value("body_base64").toString().toLatin1());
    QVERIFY(body.startsWith("\x1f\x8b"));
  }

  void uploadFailuresReachTheMessage_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonObject>("headers");
    QTest::addColumn<QString>("expected");
    QTest::newRow("rate limited, 61 s")
        << 429 << QJsonObject{{"Retry-After", "61"}}
        << "Logs were uploaded recently. Please wait about 2 minute(s) before trying again.";
    QTest::newRow("service unavailable")
        << 503 << QJsonObject()
        << "Could not upload logs. Please check your connection and try again later.";
    // The upload goes to the panel by name; its address is another origin. The server answered,
    // so the connection is not what the user is told to check.
    QTest::newRow("redirect to another origin")
        << 307 << QJsonObject{{"Location", panel.origin() + "/logs/upload"}}
        << "Logs were not uploaded: the upload server redirected them to another address, and "
           "Tavlo VPN sends logs only to the address it was given. Please try again later or "
           "contact support.";
  }
  void uploadFailuresReachTheMessage() {
    QFETCH(int, status);
    QFETCH(QJsonObject, headers);
    QFETCH(QString, expected);
    auto unscript = qScopeGuard(
        [this] { panel.control("DELETE", QStringLiteral("/_control/script?path=/logs/upload")); });
    const qsizetype before = uploads().size();
    scriptLogUpload(status, headers);
    QString message;
    uploadFromSettings(&message);
    QCOMPARE(message, expected);
    QCOMPARE(uploads().size(), before);
  }

  // Leaving the section, here by opening the side menu, closes the dialog and uploads nothing.
  void openingTheMenuClosesTheDialog() {
    const qsizetype before = uploads().size();
    openUploadDialog();
    QVERIFY(QMetaObject::invokeMethod(shell(), "showMenuPage"));
    QTRY_VERIFY_WITH_TIMEOUT(!uploadDialog()->property("visible").toBool(), 5000);
    QVERIFY(!app->connection()->isUploadingLogs());
    QVERIFY(QMetaObject::invokeMethod(shell(), "hideMenuPage"));
    QCOMPARE(uploads().size(), before);
  }

  void supportLinkNamesTheAccount() {
    QTRY_COMPARE_WITH_TIMEOUT(AuthHandler::instance()->userId(), QStringLiteral("1001"),
                              kAnswerWait);
    showSection(2);
    browser.clearOpenedUrls();
    clickItem(QStringLiteral("openChatButton"));
    QTRY_COMPARE(browser.openedUrls().size(), 1);
    const QString expected =
        QStringLiteral("https://%1/chat/embed/?website_id=%2")
            .arg(QLatin1String(BuildConfig::kSupportChatHost),
                 QLatin1String(BuildConfig::kSupportChatSiteId)) +
        QStringLiteral(
            "&user_email=alice@tavlo.test&user_nickname=Source%3A%20Tavlo%20VPN%20%7C%20"
            "User%20ID%3A%201001%20%7C%20Version%3A%201.6.2");
    // The browser is handed the encoded form.
    QCOMPARE(browser.openedUrls().at(0), expected);
    QVERIFY(!app->saveScreenshot(QStringLiteral("support-page.png")).isEmpty());
  }

  // With 1080 taken, a proxy-mode connect from the connect page moves the local proxy to 1081,
  // and the settings page's Local Proxy description follows.
  void localProxyDescriptionFollowsTheConnect() {
    QTcpServer holder;
    QVERIFY2(holder.listen(QHostAddress(QStringLiteral("127.0.0.1")), 1080),
             qPrintable(holder.errorString()));
    showSection(4);
    clickSettingsRow(QStringLiteral("option_tunnel_off"));
    QVERIFY(!AppConfig::instance()->tunEnabled());
    QCOMPARE(rowDescription(QStringLiteral("option_tunnel_off")),
             QStringLiteral("HTTP/SOCKS at 127.0.0.1:1080, no admin needed."));

    service* connection = app->connection();
    showSection(0);
    QTRY_VERIFY_WITH_TIMEOUT(app->visibleItem(QStringLiteral("powerMouseArea")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!connection->connectionTransitionActive(), 10000);
    clickItem(QStringLiteral("powerMouseArea"));
    QTRY_VERIFY_WITH_TIMEOUT(connection->isConnected(), kAnswerWait);
    QTRY_VERIFY_WITH_TIMEOUT(!connection->connectionTransitionActive(), 10000);
    QVERIFY(!connection->tunEnabled());
    QCOMPARE(connection->getLocalProxyPort(), 1081);

    showSection(4);
    QCOMPARE(rowDescription(QStringLiteral("option_tunnel_off")),
             QStringLiteral("HTTP/SOCKS at 127.0.0.1:1081, no admin needed."));
    QCOMPARE(rowDescription(QStringLiteral("option_lan_sharing_on")),
             QStringLiteral("Expose HTTP/SOCKS on 0.0.0.0:1081."));

    showSection(0);
    clickItem(QStringLiteral("powerMouseArea"));
    QTRY_VERIFY_WITH_TIMEOUT(!connection->isConnected(), kAnswerWait);
    QTRY_VERIFY_WITH_TIMEOUT(!connection->connectionTransitionActive(), 10000);
  }

  void uploadsLogsAsTheTelephoneAccount() {
    signIn(true);
    const qsizetype before = uploads().size();
    QString message;
    uploadFromSettings(&message);
    QCOMPARE(message, QStringLiteral("Logs uploaded successfully."));
    const QJsonArray received = uploads();
    QCOMPARE(received.size(), before + 1);
    const QJsonObject headers = received.last().toObject().value("headers").toObject();
    QCOMPARE(headerValue(headers, "X-Auth-Phone"), QStringLiteral("13800138000"));
    QCOMPARE(headerValue(headers, "X-Auth-Phone-Area"), QStringLiteral("86"));
    QVERIFY(headerValue(headers, "X-Auth-Email").isEmpty());
  }

  // Every choice goes to its owner's file at once; a second window on the same files shows them.
  void choicesSurviveIntoASecondWindow() {
    showSection(4);
    for (const char* row : {"option_dark_mode", "option_routing_smart", "option_lan_sharing_on",
                            "startupUpdateRow"}) {
      clickSettingsRow(QLatin1String(row));
    }
    // The switch's knob has slid to "off".
    QQuickItem* knob = settingsPage()->findChild<QQuickItem*>(QStringLiteral("startupUpdateKnob"));
    QVERIFY(knob);
    QTRY_COMPARE(knob->x(), 3.0);
    QVERIFY(!app->saveScreenshot(QStringLiteral("settings-dark.png")).isEmpty());
    // The language last: the texts checked above are the English ones.
    clickSettingsRow(QStringLiteral("option_zh"));
    {
      QSettings settings(appSettingsFilePath(), QSettings::IniFormat);
      QCOMPARE(settings.value("Preferences/tunEnabled").toString(), QStringLiteral("false"));
      QCOMPARE(settings.value("Preferences/noRules").toString(), QStringLiteral("false"));
      QCOMPARE(settings.value("Preferences/lanProxy").toString(), QStringLiteral("true"));
      QCOMPARE(settings.value("Preferences/checkUpdatesOnStartup").toString(),
               QStringLiteral("false"));
      QCOMPARE(settings.value("Language/language").toString(), QStringLiteral("zh"));
      QCOMPARE(QSettings().value("Theme/darkMode").toString(), QStringLiteral("true"));
    }

    app.reset();
    loadWindow();
    showSection(4);
    for (const char* row : {"option_zh", "option_dark_mode", "option_tunnel_off",
                            "option_routing_smart", "option_lan_sharing_on"}) {
      QVERIFY2(rowSelected(QLatin1String(row)), row);
    }
    for (const char* row : {"option_en", "option_light_mode", "option_tunnel_on",
                            "option_routing_global", "option_lan_sharing_off"}) {
      QVERIFY2(!rowSelected(QLatin1String(row)), row);
    }
    auto* updateRow = settingsPage()->property("startupUpdateRow").value<QQuickItem*>();
    QVERIFY(!updateRow->property("checked").toBool());
    AuthHandler::instance()->logout();
  }
};

QTEST_MAIN(SettingsFromWindowTest)
#include "tst_settingsFromWindow.moc"
