#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QVariantMap>

// The tray icon and the close behaviour. This is its start-up face (no icon or menu yet): the
// properties and calls the shell and the entry use, with the close behaviour kept in the
// settings group "Tray".
class TrayHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool available READ available CONSTANT)
  Q_PROPERTY(QString closeBehavior READ closeBehavior WRITE setCloseBehavior NOTIFY
                 closeBehaviorChanged)
  Q_PROPERTY(bool exitRequested READ exitRequested NOTIFY exitRequestedChanged)

 public:
  TrayHandler(const QIcon& icon, QObject* parent);
  ~TrayHandler() override;

  bool available() const { return m_available; }
  QString closeBehavior() const { return m_closeBehavior; }
  bool exitRequested() const { return m_exitRequested; }

  // Cleared by the entry when the service has cancelled an exit.
  void clearExitRequested();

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
  QIcon m_icon;
  bool m_available = false;
  bool m_exitRequested = false;
  QString m_closeBehavior;
  QVariantMap m_menuTexts;
};
