#pragma once

#include <QSettings>
#include <QString>

// The one settings file of the program: INI, user scope, organisation and application "tavlo"
// ("$XDG_CONFIG_HOME/tavlo/tavlo.ini"). Every writer opens its own short-lived object, writes
// under its group and calls sync() before dropping it. Call after the application's organisation
// and application names are set.
//
//   QSettings settings = appSettings();
//
// Opening it also keeps an existing file and its folder user-only (0600/0700).
QSettings appSettings();

// Full path of the settings file (the file need not exist).
QString appSettingsFilePath();

// Makes an existing settings file 0600 and its folder 0700; creates nothing. Writers that build
// their own QSettings on the file may call it after sync(); appSettings() does it on every open.
void restrictAppSettingsPermissions();
