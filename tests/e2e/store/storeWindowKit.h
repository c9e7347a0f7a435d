#pragma once

#include <QString>

class AppWindowFixture;
class DevPanelProcess;
class QQuickItem;

// Steps the store's window tests share: opening a section and reading the texts of the items the
// store draws.
namespace StoreWindowKit {

// The process set-up of a window test: names, the development CA and the panel. False on failure.
bool startPanel(DevPanelProcess& panel, const QString& binary);
// Signs out and waits for the sign-in state to clear.
bool signOut(AppWindowFixture& app);
// Makes `section` current (1 store, 3 rewards) through the shell.
bool openSection(AppWindowFixture& app, int section);
// The text of the visible item `objectName` ("" when there is none).
QString visibleText(AppWindowFixture& app, const QString& objectName);
// The text of the child named `childName` of the visible item `objectName` ("" when missing).
QString childText(AppWindowFixture& app, const QString& objectName, const QString& childName);
// The no-refund dialog's button once the dialog is open and drawn with its final layout (the
// dialog lays its text out over a few frames and stays centred, so the button moves until then);
// null when that does not happen within 5 s.
QQuickItem* settledNoRefundButton(AppWindowFixture& app);

}  // namespace StoreWindowKit
