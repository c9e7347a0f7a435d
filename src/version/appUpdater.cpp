#include "version/appUpdater.h"

#include "service/service.h"

namespace {

// The updater cannot fetch or verify an installer yet; say so instead of pretending.
constexpr char kUnavailable[] = "update_download_failed";

}  // namespace

AppUpdater::AppUpdater(service* connectionService, QObject* parent)
    : QObject(parent), m_service(connectionService) {}

void AppUpdater::downloadUpdate() { emit operationFailed(QLatin1String(kUnavailable)); }

void AppUpdater::cancelDownload() {}

void AppUpdater::installUpdate() { emit operationFailed(QLatin1String(kUnavailable)); }
