/*
 * Keeps one of three close behaviours, "ask", "tray" or "exit", in the settings and, where a
 * system tray is available, offers them in the tray icon's menu. The constructor loads the stored
 * word before it builds the menu, because the check marks are set from that word. A choice in the
 * menu and a call from outside both end in setCloseBehavior, which saves the word, updates the
 * marks and then tells listeners. Windows are not touched here: showing one is only asked for by
 * signal.
 */
#include "app/trayHandler.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QMenu>

#include "app/appSettings.h"
#include "utils/appIdentity.h"

namespace {

constexpr char kGroup[] = "Tray";
constexpr char kCloseBehavior[] = "closeBehavior";

constexpr char kAsk[] = "ask";
constexpr char kTray[] = "tray";
constexpr char kExit[] = "exit";

// Menu items: translation key and the text used when the key has no usable value.
constexpr char kOpenKey[] = "open_app";
constexpr char kOpenDefault[] = "Open app";
constexpr char kCloseBehaviorKey[] = "close_behavior";
constexpr char kCloseBehaviorDefault[] = "Close behavior";
constexpr char kAskKey[] = "ask_every_time";
constexpr char kAskDefault[] = "Ask every time";
constexpr char kTrayKey[] = "minimize_to_tray";
constexpr char kTrayDefault[] = "Minimize to tray";
// Both the behaviour choice and the exit item say the same thing.
constexpr char kExitKey[] = "exit_application";
constexpr char kExitDefault[] = "Exit app";

// A missing key and a text of nothing but blanks both come out empty after trimming, so both take
// the fallback.
QString mapStringValue(const QVariantMap& map, const char* key, const char* fallback) {
  const QString text = map.value(QLatin1String(key)).toString().trimmed();
  return text.isEmpty() ? QString::fromUtf8(fallback) : text;
}

}  // namespace

TrayHandler::TrayHandler(const QIcon& icon, QObject* parent)
    : TrayHandler(icon, parent, QSystemTrayIcon::isSystemTrayAvailable()) {}

TrayHandler::TrayHandler(const QIcon& icon, QObject* parent, bool trayAvailable) : QObject(parent) {
  {
    QSettings settings = appSettings();
    settings.beginGroup(QLatin1String(kGroup));
    // The stored word is normalized as well: a hand-edited "TRAY " loads as "tray", an unknown
    // word as "ask".
    m_closeBehavior = normalizeCloseBehavior(
        settings.value(QLatin1String(kCloseBehavior), QLatin1String(kAsk)).toString());
    settings.endGroup();
  }
  if (!trayAvailable) {
    return;
  }
  m_available = true;
  buildMenu(icon);
}

// The menu has no parent, so it is deleted here, and its submenu and actions go with it. The icon
// is a child of this object and is destroyed only after this body, so it must let go of the menu
// first.
TrayHandler::~TrayHandler() {
  if (m_trayIcon != nullptr) {
    m_trayIcon->hide();
    m_trayIcon->setContextMenu(nullptr);
  }
  delete m_menu;
}

QString TrayHandler::normalizeCloseBehavior(const QString& value) {
  const QString word = value.trimmed().toLower();
  if (word == QLatin1String(kExit) || word == QLatin1String(kTray)) {
    return word;
  }
  return QLatin1String(kAsk);
}

// The items are created without text; applyMenuTexts labels them and syncCloseBehaviorActions
// marks the current choice, both before the icon is shown.
void TrayHandler::buildMenu(const QIcon& icon) {
  m_trayIcon = new QSystemTrayIcon(icon, this);
  m_menu = new QMenu();

  m_openAction = m_menu->addAction(QString());
  connect(m_openAction, &QAction::triggered, this, &TrayHandler::showWindowRequested);

  m_closeBehaviorMenu = m_menu->addMenu(QString());
  m_closeBehaviorGroup = new QActionGroup(m_closeBehaviorMenu);
  m_closeBehaviorGroup->setExclusive(true);
  auto addChoice = [this](const char* value) {
    QAction* action = m_closeBehaviorMenu->addAction(QString());
    action->setCheckable(true);
    m_closeBehaviorGroup->addAction(action);
    const QString behavior = QLatin1String(value);
    // QAction emits triggered when an item is chosen, not on setChecked, so setting the marks from
    // code does not lead back into setCloseBehavior.
    connect(action, &QAction::triggered, this, [this, behavior] { setCloseBehavior(behavior); });
    return action;
  };
  m_askAction = addChoice(kAsk);
  m_trayAction = addChoice(kTray);
  m_exitBehaviorAction = addChoice(kExit);

  m_menu->addSeparator();
  m_exitAction = m_menu->addAction(QString());
  connect(m_exitAction, &QAction::triggered, this, &TrayHandler::exitApplication);

  applyMenuTexts();
  syncCloseBehaviorActions();

  m_trayIcon->setContextMenu(m_menu);
  connect(m_trayIcon, &QSystemTrayIcon::activated, this, &TrayHandler::onTrayActivated);
  m_trayIcon->show();
}

void TrayHandler::clearExitRequested() {
  if (!m_exitRequested) {
    return;
  }
  m_exitRequested = false;
  emit exitRequestedChanged();
}

void TrayHandler::setCloseBehavior(const QString& value) {
  const QString normalized = normalizeCloseBehavior(value);
  // Compared after normalizing, so "Exit" over a current "exit" writes nothing and emits nothing.
  if (normalized == m_closeBehavior) {
    return;
  }
  m_closeBehavior = normalized;
  {
    QSettings settings = appSettings();
    settings.beginGroup(QLatin1String(kGroup));
    settings.setValue(QLatin1String(kCloseBehavior), m_closeBehavior);
    settings.endGroup();
    settings.sync();
  }
  // Comes after sync and the end of the settings object, so the change has been written out before
  // the file's permissions are set.
  restrictAppSettingsPermissions();
  syncCloseBehaviorActions();
  emit closeBehaviorChanged();
}

void TrayHandler::setMenuTranslations(const QVariantMap& texts) {
  // The new map replaces the old one whole: a key it lacks goes back to the default text, not to
  // the previous translation. Without a tray the map is just kept.
  m_menuTexts = texts;
  applyMenuTexts();
}

void TrayHandler::applyMenuTexts() {
  if (m_trayIcon != nullptr) {
    m_trayIcon->setToolTip(QString::fromUtf8(AppIdentity::kDisplayName));
  }
  if (m_openAction != nullptr) {
    QString open = mapStringValue(m_menuTexts, kOpenKey, kOpenDefault);
    // A translation may place the program's name with "%1"; the default text has no such mark and
    // stays as it is.
    open.replace(QLatin1String("%1"), QString::fromUtf8(AppIdentity::kDisplayName));
    m_openAction->setText(open);
  }
  if (m_closeBehaviorMenu != nullptr) {
    m_closeBehaviorMenu->setTitle(
        mapStringValue(m_menuTexts, kCloseBehaviorKey, kCloseBehaviorDefault));
  }
  if (m_askAction != nullptr) {
    m_askAction->setText(mapStringValue(m_menuTexts, kAskKey, kAskDefault));
  }
  if (m_trayAction != nullptr) {
    m_trayAction->setText(mapStringValue(m_menuTexts, kTrayKey, kTrayDefault));
  }
  if (m_exitBehaviorAction != nullptr) {
    m_exitBehaviorAction->setText(mapStringValue(m_menuTexts, kExitKey, kExitDefault));
  }
  if (m_exitAction != nullptr) {
    m_exitAction->setText(mapStringValue(m_menuTexts, kExitKey, kExitDefault));
  }
}

void TrayHandler::syncCloseBehaviorActions() {
  if (m_askAction == nullptr || m_trayAction == nullptr || m_exitBehaviorAction == nullptr) {
    return;
  }
  // m_closeBehavior has been normalized to one of these three words, so exactly one action ends up
  // checked.
  m_askAction->setChecked(m_closeBehavior == QLatin1String(kAsk));
  m_trayAction->setChecked(m_closeBehavior == QLatin1String(kTray));
  m_exitBehaviorAction->setChecked(m_closeBehavior == QLatin1String(kExit));
}

void TrayHandler::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
    emit showWindowRequested();
  }
}

void TrayHandler::minimizeToTray() {
  // With a tray the shell hides the window itself; without one there is nowhere to go.
  if (!m_available) {
    exitApplication();
  }
}

void TrayHandler::requestShowWindow() { emit showWindowRequested(); }

void TrayHandler::exitApplication() {
  // The flag is raised before quit is asked for, so listeners already see exitRequested as true
  // when the exit begins. A repeated call does not emit the signal again until clearExitRequested
  // has lowered the flag.
  if (!m_exitRequested) {
    m_exitRequested = true;
    emit exitRequestedChanged();
  }
  // Every call asks again: the service may have cancelled an earlier quit.
  QCoreApplication::quit();
}
