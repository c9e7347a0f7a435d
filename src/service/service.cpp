#include "service/service.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSettings>

#include "app/appConfig.h"
#include "platform/privilege_linux.h"

namespace {

constexpr char kServiceGroup[] = "Service";
constexpr const char* kPendingConnectionKeys[] = {
    "pendingConnectSubscription", "pendingConnectSubscriptionId", "pendingConnectUserId",
    "pendingConnectOutbound", "pendingConnectAuto"};

}  // namespace

service::service(QObject* parent)
    : QObject(parent), m_tunEnabled(AppConfig::instance()->tunEnabled()) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    app->installEventFilter(this);
  }
}

service::~service() {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    app->removeEventFilter(this);
  }
}

bool service::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit &&
      !m_applicationExiting) {
    // Nothing to disconnect yet: remember the exit and let the quit through.
    m_applicationExiting = true;
  }
  return QObject::eventFilter(watched, event);
}

void service::setTunEnabled(bool value) {
  if (value == m_tunEnabled) {
    return;
  }
  // Tunnel mode needs the network-administration capability; without it the mode stays.
  if (value && !Privilege::hasNetAdminCapability()) {
    return;
  }
  m_tunEnabled = value;
  AppConfig::instance()->setTunEnabled(value);
  emit tunEnabledChanged();
}

void service::clearPendingConnection() {
  QSettings settings = appSettings();
  settings.beginGroup(QLatin1String(kServiceGroup));
  for (const char* key : kPendingConnectionKeys) {
    settings.remove(QLatin1String(key));
  }
  settings.endGroup();
  settings.sync();
}

bool service::resumePendingConnection() {
  // No connect path yet, so nothing can be resumed.
  return false;
}

void service::uploadLogs() {
  if (m_isUploadingLogs) {
    return;
  }
  // No upload transport yet: report the attempt as failed without leaving the flag raised.
  m_isUploadingLogs = true;
  emit isUploadingLogsChanged();
  m_isUploadingLogs = false;
  emit isUploadingLogsChanged();
  emit logUploadFailed(QStringLiteral("failed"), 0);
}
