#pragma once

#include <QObject>
#include <QPointer>

class service;

// Download, validation and launch of update installers. This is its start-up face: the entry
// creates one with the service and the application as parent and publishes it as "appUpdater".
class AppUpdater : public QObject {
  Q_OBJECT

 public:
  AppUpdater(service* connectionService, QObject* parent);

 private:
  QPointer<service> m_service;
};
