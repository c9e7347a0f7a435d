#pragma once

#include <QObject>
#include <QString>

class QEvent;

// The connection service. This is its start-up face: the entry creates it, installs it as the
// application's event filter, publishes it to QML and drives the tunnel start-up hook through
// it. Connecting, disconnecting and the exit sequence arrive with the connection service itself.
class service : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool tunEnabled READ tunEnabled WRITE setTunEnabled NOTIFY tunEnabledChanged)
  Q_PROPERTY(bool isUploadingLogs READ isUploadingLogs NOTIFY isUploadingLogsChanged)

 public:
  explicit service(QObject* parent);
  ~service() override;

  bool tunEnabled() const { return m_tunEnabled; }
  bool isUploadingLogs() const { return m_isUploadingLogs; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 public slots:
  void setTunEnabled(bool value);
  void clearPendingConnection();
  bool resumePendingConnection();
  void uploadLogs();

 signals:
  void tunEnabledChanged();
  void isUploadingLogsChanged();
  void logUploadSucceeded();
  void logUploadFailed(const QString& reason, int retryAfterSeconds);
  void applicationExitBlocked();

 private:
  bool m_tunEnabled = false;
  bool m_isUploadingLogs = false;
  // Set once the first quit request has been seen; the exit sequence keys off it.
  bool m_applicationExiting = false;
};
