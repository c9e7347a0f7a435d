#include "app/trayHandler.h"

#include <QCoreApplication>

#include "app/appSettings.h"

namespace {

constexpr char kGroup[] = "Tray";
constexpr char kCloseBehavior[] = "closeBehavior";

QString normalizeCloseBehavior(const QString& value) {
  const QString word = value.trimmed().toLower();
  if (word == QLatin1String("exit") || word == QLatin1String("tray")) {
    return word;
  }
  return QStringLiteral("ask");
}

}  // namespace

TrayHandler::TrayHandler(const QIcon& icon, QObject* parent) : QObject(parent), m_icon(icon) {
  QSettings settings = appSettings();
  m_closeBehavior = normalizeCloseBehavior(
      settings.value(QStringLiteral("%1/%2").arg(QLatin1String(kGroup), QLatin1String(kCloseBehavior)),
                     QStringLiteral("ask"))
          .toString());
}

TrayHandler::~TrayHandler() = default;

void TrayHandler::clearExitRequested() {
  if (!m_exitRequested) {
    return;
  }
  m_exitRequested = false;
  emit exitRequestedChanged();
}

void TrayHandler::setCloseBehavior(const QString& value) {
  const QString normalized = normalizeCloseBehavior(value);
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
  restrictAppSettingsPermissions();
  emit closeBehaviorChanged();
}

void TrayHandler::setMenuTranslations(const QVariantMap& texts) { m_menuTexts = texts; }

void TrayHandler::minimizeToTray() {
  // Without a tray there is nowhere to minimise to.
  if (!m_available) {
    exitApplication();
  }
}

void TrayHandler::requestShowWindow() { emit showWindowRequested(); }

void TrayHandler::exitApplication() {
  if (!m_exitRequested) {
    m_exitRequested = true;
    emit exitRequestedChanged();
  }
  QCoreApplication::quit();
}
