#include <QtQml/qqmlextensionplugin.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "service/service.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

// The sections after the connect page, by index, and the sign-in views.
const QStringList kLaterSections{"storePage",    "ticketPage",       "rewardPage",
                                 "settingsPage", "announcementPage", "websitePage"};
const QStringList kSignInViews{"loginView", "registerView", "resetPasswordView"};

}  // namespace

// The real window against the development panel makes the connect page with the window and
// every other section on its first visit. A log upload started while the settings page was
// never made still ends in the window's message, and each section then opens and is active.
class PagesFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    TestEnvironment::trustDevelopmentCa();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  void sectionsOpenOnFirstVisit() {
    AppWindowFixture app;
    QVERIFY(app.load());
    QQuickWindow* window = app.window();
    QQuickItem* shell = window->findChild<QQuickItem*>(QStringLiteral("mainContent"));
    QVERIFY(shell);
    const auto made = [window](const QString& name) {
      return window->findChild<QQuickItem*>(name) != nullptr;
    };

    QTRY_COMPARE_WITH_TIMEOUT(shell->property("authPage").toString(), QStringLiteral("login"),
                              20000);
    QTRY_VERIFY(app.visibleItem(QStringLiteral("loginView")));
    QVERIFY(made(QStringLiteral("subscriptionsPage")));
    for (const QString& name : kLaterSections + kSignInViews.mid(1)) {
      QVERIFY2(!made(name), qPrintable(name + " made before it was shown"));
    }

    QVERIFY(AuthHandler::instance()->login(QStringLiteral("alice@tavlo.test"),
                                           QStringLiteral("Passw0rd!")));
    QTRY_COMPARE_WITH_TIMEOUT(shell->property("authPage").toString(), QString(), 10000);

    // A log upload, as the tray or a dialog may start it, reports to the window.
    QObject* messageDialog = window->findChild<QObject*>(QStringLiteral("messageDialog"));
    QVERIFY(messageDialog);
    app.connection()->uploadLogs();
    QTRY_VERIFY_WITH_TIMEOUT(messageDialog->property("visible").toBool(), 20000);
    QCOMPARE(messageDialog->property("messageTitle").toString(), QStringLiteral("Upload Logs"));
    QVERIFY(!made(QStringLiteral("settingsPage")));
    QVERIFY(QMetaObject::invokeMethod(messageDialog, "close"));
    QTRY_VERIFY(!messageDialog->property("visible").toBool());

    for (int section = 1; section <= kLaterSections.size(); ++section) {
      const QString name = kLaterSections.at(section - 1);
      QVERIFY(QMetaObject::invokeMethod(shell, "selectMenuSection", Q_ARG(QVariant, section)));
      QTRY_VERIFY2(app.visibleItem(name), qPrintable(name + " not shown"));
      QTRY_VERIFY2(app.visibleItem(name)->property("active").toBool(), qPrintable(name));
    }
    QVERIFY(!app.saveScreenshot(QStringLiteral("pages-official-site.png")).isEmpty());
    AuthHandler::instance()->logout();
  }
};

QTEST_MAIN(PagesFromWindowTest)
#include "tst_pagesFromWindow.moc"
