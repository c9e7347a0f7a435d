#pragma once

#include <QSettings>
#include <memory>

#include "app/appSettings.h"

// The program's settings file, held on the heap so callers can pass it around.
inline std::unique_ptr<QSettings> openNetworkSettings() {
  const QString path = appSettingsFilePath();
  guardSettingsFile(path);
  auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
  restrictAppSettingsPermissions();
  return settings;
}
