/*
 * Moves the application window through the steps the store tests have in common and reads back
 * what it shows. Each step polls a condition up to a limit instead of sleeping, and reports
 * failure through its return value, so the caller decides whether the test ends.
 */
#include "storeWindowKit.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "testEnvironment.h"
#include "windowFrames.h"

namespace StoreWindowKit {

bool startPanel(DevPanelProcess& panel, const QString& binary) {
  TestEnvironment::prepareProgramProcess();
  return panel.start(binary);
}

QQuickItem* settledNoRefundButton(AppWindowFixture& app) {
  QObject* dialog = nullptr;
  // The dialog is looked up on each poll, so one that is created late is still found. A dialog
  // that exists but is still closed does not end the wait.
  const bool opened = QTest::qWaitFor(
      [&] {
        dialog = app.window()->findChild<QObject*>(QStringLiteral("noRefundDialog"));
        return dialog && dialog->property("opened").toBool();
      },
      5000);
  if (!opened) return nullptr;
  if (!drawNextFrame(app.window())) return nullptr;
  return app.visibleItem(QStringLiteral("noRefundUnderstandButton"));
}

bool signOut(AppWindowFixture& app) {
  Q_UNUSED(app)
  AuthHandler::instance()->logout();
  return QTest::qWaitFor([] { return !AuthHandler::instance()->isLoggedIn(); }, 10000);
}

bool openSection(AppWindowFixture& app, int section) {
  QQuickItem* mainView = app.shell();
  if (!mainView) return false;
  // The section goes in as a QVariant, the type an untyped QML function parameter has. Success is
  // judged by currentSection below, not by this call's result.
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
