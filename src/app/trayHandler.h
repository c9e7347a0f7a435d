#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QVariantMap>

class QAction;
class QActionGroup;
class QMenu;

// The tray icon with its menu (open the window, what closing the window does, exit) and the
// close behaviour kept in the settings group "Tray". Without a system tray the object still
// keeps the behaviour and the texts, but has no icon or menu.
class TrayHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool available READ available CONSTANT)
  Q_PROPERTY(
      QString closeBehavior READ closeBehavior WRITE setCloseBehavior NOTIFY closeBehaviorChanged)
  Q_PROPERTY(bool exitRequested READ exitRequested NOTIFY exitRequestedChanged)

 public:
  // Availability comes from the desktop (QSystemTrayIcon::isSystemTrayAvailable).
  TrayHandler(const QIcon& icon, QObject* parent);
  // Builds the icon and menu exactly when `trayAvailable` is true, so the menu can be built on a
  // desktop without a tray (tests under Xvfb).
  TrayHandler(const QIcon& icon, QObject* parent, bool trayAvailable);
  ~TrayHandler() override;

  bool available() const { return m_available; }
  QString closeBehavior() const { return m_closeBehavior; }
  bool exitRequested() const { return m_exitRequested; }

  // Cleared by the entry when the service has cancelled an exit.
  void clearExitRequested();

  // Trims and lower-cases; "exit" and "tray" stay, anything else is "ask".
  static QString normalizeCloseBehavior(const QString& value);

  Q_INVOKABLE void setCloseBehavior(const QString& value);
  Q_INVOKABLE void setMenuTranslations(const QVariantMap& texts);
  Q_INVOKABLE void minimizeToTray();
  Q_INVOKABLE void requestShowWindow();
  Q_INVOKABLE void exitApplication();

 signals:
  void closeBehaviorChanged();
  void exitRequestedChanged();
  void showWindowRequested();

 private:
  void buildMenu(const QIcon& icon);
  void applyMenuTexts();
  void syncCloseBehaviorActions();
  void onTrayActivated(QSystemTrayIcon::ActivationReason reason);

  bool m_available = false;
  bool m_exitRequested = false;
  QString m_closeBehavior;
  QVariantMap m_menuTexts;

  QSystemTrayIcon* m_trayIcon = nullptr;
  QMenu* m_menu = nullptr;  // no parent: a QMenu is a widget and this object is not
  QMenu* m_closeBehaviorMenu = nullptr;
  QActionGroup* m_closeBehaviorGroup = nullptr;
  QAction* m_openAction = nullptr;
  QAction* m_askAction = nullptr;
  QAction* m_trayAction = nullptr;
  QAction* m_exitBehaviorAction = nullptr;
  QAction* m_exitAction = nullptr;
};
