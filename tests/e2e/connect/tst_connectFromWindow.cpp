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

#include "../../core/coreTestKit.h"
#include "app/appConfig.h"
#include "app/appSettings.h"
#include "app/rootContext.h"
#include "app/trayHandler.h"
#include "dariro/authHandler.h"
#include "network/remoteConfig.h"
#include "service/service.h"
#include "logCapture.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

// Walks the visual tree: delegates of views are visual children without a QObject parent.
QQuickItem* visibleByName(QQuickItem* item, const QString& name) {
  if (!item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = visibleByName(child, name)) return found;
  }
  return nullptr;
}

QQuickItem* visibleByName(QQuickWindow* window, const QString& name) {
  return visibleByName(window->contentItem(), name);
}

// A real click at the item's centre, as a user's pointer gives it.
void clickCentre(QQuickWindow* window, QQuickItem* item) {
  const QPoint centre =
      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  QTest::mouseMove(window, centre);
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
}

void saveScreenshot(QQuickWindow* window, const QString& name) {
  QDir folder(TestEnvironment::buildDir() + QStringLiteral("/Testing/screenshots"));
  folder.mkpath(QStringLiteral("."));
  const QString path = folder.filePath(name);
  QVERIFY(window->grabWindow().save(path));
  qInfo("screenshot: %s", qPrintable(path));
}

}  // namespace

class ConnectFromWindowTest : public QObject {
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

  void signInConnectBrowseDisconnect() {
    auto* connection = new service(qApp);
    TrayHandler tray(QIcon(), qApp, false);
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlContext* context = engine.rootContext();
    publishBackendObjects(
        [context](const QString& name, const QVariant& value) {
          context->setContextProperty(name, value);
        },
        connection, &tray, qApp);
    context->setContextProperty(QStringLiteral("appInfo"), buildAppInfo(appSettings()));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/appclient/qml/Main.qml")));
    QCOMPARE(engine.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QVERIFY(window);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // What the window showed when a step failed.
    auto onFailure = qScopeGuard([window] {
      if (!QTest::currentTestFailed()) return;
      saveScreenshot(window, QStringLiteral("connect-failure.png"));
      const QStringList lines = LogCapture::flushAndReadAll();
      for (const QString& line : lines.mid(qMax(0, lines.size() - 60))) qInfo("log: %s", qPrintable(line));
    });

    // Sign in from the sign-in view.
    QQuickItem* shell = window->findChild<QQuickItem*>(QStringLiteral("mainContent"));
    QVERIFY(shell);
    QTRY_VERIFY_WITH_TIMEOUT(shell->isVisible(), 10000);
    QVERIFY(QMetaObject::invokeMethod(shell, "showLoginPage"));
    QTRY_VERIFY_WITH_TIMEOUT(visibleByName(window, QStringLiteral("emailField")) != nullptr, 5000);
    QVERIFY(visibleByName(window, QStringLiteral("emailField"))
                ->setProperty("text", QStringLiteral("alice@tavlo.test")));
    QVERIFY(visibleByName(window, QStringLiteral("passwordField"))
                ->setProperty("text", QStringLiteral("Passw0rd!")));
    QQuickItem* login = visibleByName(window, QStringLiteral("loginButton"));
    QVERIFY(login);
    QTRY_VERIFY_WITH_TIMEOUT(login->isEnabled(), 5000);
    QVERIFY(QMetaObject::invokeMethod(login, "clicked"));
    QTRY_VERIFY_WITH_TIMEOUT(AuthHandler::instance()->isLoggedIn(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(shell->property("authPage").toString(), QString(), 10000);

    // The plan card of the first subscription, in proxy mode (the user's choice the page applies
    // before it connects).
    AppConfig::instance()->setTunEnabled(false);
    QQuickItem* power = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (power = visibleByName(window, QStringLiteral("powerMouseArea"))) != nullptr, 20000);
    // The window's start-up curtain swallows clicks until the version check and the session are
    // settled.
    QObject* curtain = window->findChild<QObject*>(QStringLiteral("loadingOverlay"));
    QVERIFY(curtain);
    QTRY_VERIFY_WITH_TIMEOUT(!curtain->property("active").toBool(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(power->isEnabled() && !connection->connectionTransitionActive(),
                             10000);
    clickCentre(window, power);
    QTRY_VERIFY_WITH_TIMEOUT(connection->isConnected(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!connection->connectionTransitionActive(), 10000);
    QVERIFY(!connection->tunEnabled());
    QQuickItem* status = visibleByName(window, QStringLiteral("powerStatusText"));
    QVERIFY(status);
    // "Connected", or with the route: "Connected - VIP".
    QTRY_VERIFY_WITH_TIMEOUT(
        status->property("text").toString().startsWith(QStringLiteral("Connected")), 5000);

    // A page from a loopback web server through the local mixed proxy.
    CoreTestKit::OriginServer origin("hello through the proxy");
    QVERIFY(origin.isListening());
    const CoreTestKit::CurlResult page = CoreTestKit::runCurl(
        {QStringLiteral("--noproxy"), QString(), QStringLiteral("-x"),
         QStringLiteral("http://127.0.0.1:%1").arg(connection->getLocalProxyPort()),
         QStringLiteral("http://127.0.0.1:%1/page").arg(origin.serverPort())});
    QCOMPARE(page.exitCode, 0);
    QCOMPARE(page.output, QByteArray("hello through the proxy"));
    saveScreenshot(window, QStringLiteral("connect-connected.png"));

    // Press again: disconnected.
    clickCentre(window, power);
    QTRY_VERIFY_WITH_TIMEOUT(!connection->isConnected(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!connection->connectionTransitionActive(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        !status->property("text").toString().startsWith(QStringLiteral("Connected")), 5000);
    saveScreenshot(window, QStringLiteral("connect-disconnected.png"));
    AuthHandler::instance()->logout();
  }
};

QTEST_MAIN(ConnectFromWindowTest)
#include "tst_connectFromWindow.moc"
