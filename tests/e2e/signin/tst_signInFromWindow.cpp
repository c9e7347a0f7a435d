#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include "app/appSettings.h"
#include "app/rootContext.h"
#include "app/trayHandler.h"
#include "dariro/authHandler.h"
#include "network/remoteConfig.h"
#include "service/service.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

QQuickItem* visibleByName(QObject* root, const QString& name) {
  for (QQuickItem* item : root->findChildren<QQuickItem*>(name)) {
    if (item->isVisible()) return item;
  }
  return nullptr;
}

}  // namespace

// The sign-in view of the real window signs a seeded account of the development panel in through
// the real back end; the window then shows the connect section.
class SignInFromWindowTest : public QObject {
  Q_OBJECT

  QProcess panel;

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    TestEnvironment::trustDevelopmentCa();
    panel.setProgram(QStringLiteral(TAVLO_DEVPANEL_BINARY));
    panel.setArguments({QStringLiteral("--port"), QStringLiteral("0")});
    panel.start();
    QVERIFY(panel.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(panel.canReadLine(), 10000);
    const QString first = QString::fromLatin1(panel.readLine()).trimmed();
    static const QRegularExpression listening(QStringLiteral("^listening (127\\.0\\.0\\.1:\\d+)$"));
    const QRegularExpressionMatch match = listening.match(first);
    QVERIFY2(match.hasMatch(), qPrintable(first));
    RemoteConfig::resetInstanceForTesting({match.captured(1)});
  }

  void cleanupTestCase() {
    panel.terminate();
    panel.waitForFinished(5000);
  }

  void signsInAndShowsTheConnectSection() {
    auto* connection = new service(qApp);
    TrayHandler tray(QIcon(), qApp, false);
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlContext* context = engine.rootContext();
    publishBackendObjects(
        [context](const QString& name, const QVariant& value) { context->setContextProperty(name, value); },
        connection, &tray, qApp);
    context->setContextProperty(QStringLiteral("appInfo"), buildAppInfo(appSettings()));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/appclient/qml/Main.qml")));
    QCOMPARE(engine.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QVERIFY(window);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    QQuickItem* shell = window->findChild<QQuickItem*>(QStringLiteral("mainContent"));
    QVERIFY(shell);
    QTRY_VERIFY_WITH_TIMEOUT(shell->isVisible(), 10000);
    QVERIFY(QMetaObject::invokeMethod(shell, "showLoginPage"));
    QTRY_VERIFY_WITH_TIMEOUT(visibleByName(window, QStringLiteral("emailField")) != nullptr, 5000);

    // The sign-in title stands after the menu button in the header, not on it.
    QQuickItem* menuButton = window->findChild<QQuickItem*>(QStringLiteral("menuButton"));
    QQuickItem* title = window->findChild<QQuickItem*>(QStringLiteral("title_login"));
    QVERIFY(menuButton && title && title->isVisible());
    QTRY_VERIFY(title->mapToScene(QPointF(0, 0)).x() >= menuButton->mapToScene(QPointF(menuButton->width(), 0)).x());

    QVERIFY(visibleByName(window, QStringLiteral("emailField"))->setProperty("text", QStringLiteral(" alice@tavlo.test ")));
    QVERIFY(visibleByName(window, QStringLiteral("passwordField"))->setProperty("text", QStringLiteral("Passw0rd!")));
    QQuickItem* button = visibleByName(window, QStringLiteral("loginButton"));
    QVERIFY(button);
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), 5000);
    QVERIFY(QMetaObject::invokeMethod(button, "clicked"));

    QTRY_VERIFY_WITH_TIMEOUT(AuthHandler::instance()->isLoggedIn(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(shell->property("authPage").toString(), QString(), 10000);
    QCOMPARE(shell->property("currentSection").toInt(), 0);

    QDir folder(TestEnvironment::buildDir() + QStringLiteral("/Testing/screenshots"));
    folder.mkpath(QStringLiteral("."));
    QVERIFY(window->grabWindow().save(folder.filePath(QStringLiteral("signed-in-connect-section.png"))));
    AuthHandler::instance()->logout();
  }
};

QTEST_MAIN(SignInFromWindowTest)
#include "tst_signInFromWindow.moc"
