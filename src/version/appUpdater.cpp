#include "version/appUpdater.h"

#include "service/service.h"

AppUpdater::AppUpdater(service* connectionService, QObject* parent)
    : QObject(parent), m_service(connectionService) {}
