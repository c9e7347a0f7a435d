#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

// The sign-in view of the real window signs a seeded account of the development panel in through
// the real back end; the window then shows the connect section.
class SignInFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    TestEnvironment::trustDevelopmentCa();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  void signsInAndShowsTheConnectSection() {
    AppWindowFixture app;
    QVERIFY(app.load());
    QQuickWindow* window = app.window();

    QQuickItem* shell = window->findChild<QQuickItem*>(QStringLiteral("mainContent"));
    QVERIFY(shell);
    QTRY_VERIFY_WITH_TIMEOUT(shell->isVisible(), 10000);
    QVERIFY(QMetaObject::invokeMethod(shell, "showLoginPage"));
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("emailField")) != nullptr, 5000);

    // The sign-in title stands after the menu button in the header, not on it.
    QQuickItem* menuButton = window->findChild<QQuickItem*>(QStringLiteral("menuButton"));
    QQuickItem* title = window->findChild<QQuickItem*>(QStringLiteral("title_login"));
    QVERIFY(menuButton && title && title->isVisible());
    QTRY_VERIFY(title->mapToScene(QPointF(0, 0)).x() >= menuButton->mapToScene(QPointF(menuButton->width(), 0)).x());

    QVERIFY(app.visibleItem(QStringLiteral("emailField"))->setProperty("text", QStringLiteral(" alice@tavlo.test ")));
    QVERIFY(app.visibleItem(QStringLiteral("passwordField"))->setProperty("text", QStringLiteral("Passw0rd!")));
    QQuickItem* button = app.visibleItem(QStringLiteral("loginButton"));
    QVERIFY(button);
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), 5000);
    QVERIFY(QMetaObject::invokeMethod(button, "clicked"));

    QTRY_VERIFY_WITH_TIMEOUT(AuthHandler::instance()->isLoggedIn(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(shell->property("authPage").toString(), QString(), 10000);
    QCOMPARE(shell->property("currentSection").toInt(), 0);

    QVERIFY(!app.saveScreenshot(QStringLiteral("signed-in-connect-section.png")).isEmpty());
    AuthHandler::instance()->logout();
  }
};

QTEST_MAIN(SignInFromWindowTest)
#include "tst_signInFromWindow.moc"
