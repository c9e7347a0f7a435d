#include "storeWindowKit.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "logCapture.h"
#include "testEnvironment.h"

namespace StoreWindowKit {

bool startPanel(DevPanelProcess& panel, const QString& binary) {
  TestEnvironment::prepareProgramProcess();
  return panel.start(binary);
}

void reportFailure(AppWindowFixture& app, const QString& fileName) {
  if (!QTest::currentTestFailed()) return;
  app.saveScreenshot(fileName);
  const QStringList lines = LogCapture::flushAndReadAll();
  for (const QString& line : lines.mid(qMax(0, lines.size() - 40)))
    qInfo("log: %s", qPrintable(line));
}

QQuickItem* settledNoRefundButton(AppWindowFixture& app) {
  QObject* dialog = nullptr;
  const bool opened = QTest::qWaitFor(
      [&] {
        dialog = app.window()->findChild<QObject*>(QStringLiteral("noRefundDialog"));
        return dialog && dialog->property("opened").toBool();
      },
      5000);
  if (!opened) return nullptr;
  QSignalSpy drawn(app.window(), &QQuickWindow::frameSwapped);
  app.window()->update();
  if (!drawn.wait(5000)) return nullptr;
  return app.visibleItem(QStringLiteral("noRefundUnderstandButton"));
}

QQuickItem* shell(AppWindowFixture& app) {
  return app.window()->findChild<QQuickItem*>(QStringLiteral("mainContent"));
}

bool signIn(AppWindowFixture& app, const QString& email) {
  QQuickItem* mainView = shell(app);
  if (!mainView) return false;
  if (!QTest::qWaitFor([&] { return mainView->isVisible(); }, 10000)) return false;
  QMetaObject::invokeMethod(mainView, "showLoginPage");
  QQuickItem* field = nullptr;
  if (!QTest::qWaitFor(
          [&] { return (field = app.visibleItem(QStringLiteral("emailField"))) != nullptr; }, 5000))
    return false;
  field->setProperty("text", email);
  app.visibleItem(QStringLiteral("passwordField"))->setProperty("text", QStringLiteral("Passw0rd!"));
  QQuickItem* login = app.visibleItem(QStringLiteral("loginButton"));
  if (!login || !QTest::qWaitFor([&] { return login->isEnabled(); }, 5000)) return false;
  QMetaObject::invokeMethod(login, "clicked");
  if (!QTest::qWaitFor([] { return AuthHandler::instance()->isLoggedIn(); }, 20000)) return false;
  if (!QTest::qWaitFor([&] { return mainView->property("authPage").toString().isEmpty(); }, 10000))
    return false;
  return QTest::qWaitFor([&] { return app.startupCurtainLifted(); }, 20000);
}

bool signOut(AppWindowFixture& app) {
  Q_UNUSED(app)
  AuthHandler::instance()->logout();
  return QTest::qWaitFor([] { return !AuthHandler::instance()->isLoggedIn(); }, 10000);
}

bool openSection(AppWindowFixture& app, int section) {
  QQuickItem* mainView = shell(app);
  if (!mainView) return false;
  QMetaObject::invokeMethod(mainView, "selectMenuSection", Q_ARG(QVariant, section));
  return QTest::qWaitFor([&] { return mainView->property("currentSection").toInt() == section; },
                         5000);
}

QString visibleText(AppWindowFixture& app, const QString& objectName) {
  QQuickItem* item = app.visibleItem(objectName);
  return item ? item->property("text").toString() : QString();
}

QString childText(AppWindowFixture& app, const QString& objectName, const QString& childName) {
  QQuickItem* item = app.visibleItem(objectName);
  if (!item) return {};
  QObject* child = item->findChild<QObject*>(childName);
  return child ? child->property("text").toString() : QString();
}

}  // namespace StoreWindowKit
