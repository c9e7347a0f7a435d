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

// The same file opened for a write: its folder (0700) and the file itself (0600, empty) are made
// first when missing, so no other user can read a byte of what is written.
QSettings appSettingsForWriting();

// Full path of the settings file (the file need not exist).
QString appSettingsFilePath();

// Makes a settings file private before anything is written to it: the missing folders above it
// are created 0700, the file 0600 (empty); an existing folder and file are made user-only. For
// writers that open a file of their own (the QML shell's Settings). True when the file exists.
bool prepareSettingsFile(const QString& path);

// Makes an existing settings file 0600 and its folder 0700; creates nothing. Writers that build
// their own QSettings on the file may call it after sync(); appSettings() does it on every open.
void restrictAppSettingsPermissions();
