#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class service;

// Download, validation and launch of update installers. This is its start-up face: the entry
// creates one with the service and the application as parent and publishes it as "appUpdater".
// Until the updater is built it stays "idle" and refuses every operation.
class AppUpdater : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString state READ state NOTIFY stateChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY stateChanged)

 public:
  AppUpdater(service* connectionService, QObject* parent);

  QString state() const { return QStringLiteral("idle"); }
  double progress() const { return 0.0; }
  QString errorKey() const { return {}; }

  Q_INVOKABLE void downloadUpdate();
  Q_INVOKABLE void cancelDownload();
  Q_INVOKABLE void installUpdate();

 signals:
  void stateChanged();
  void progressChanged();
  void operationFailed(const QString& errorKey);

 private:
  QPointer<service> m_service;
};
