#pragma once

#include <QCoreApplication>
#include <QSettings>
#include <memory>

// The program's settings file (INI, user scope, organisation and application names).
inline std::unique_ptr<QSettings> openNetworkSettings() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QCoreApplication::organizationName(),
                                     QCoreApplication::applicationName());
}
