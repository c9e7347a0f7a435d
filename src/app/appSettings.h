#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <functional>

// The one settings file of the program: INI, user scope, organisation and application "tavlo"
// ("$XDG_CONFIG_HOME/tavlo/tavlo.ini"). Every writer opens its own short-lived object, writes
// under its group and calls sync() before dropping it. Call after the application's organisation
// and application names are set.
//
//   QSettings settings = appSettings();
//
// Opening it also keeps an existing file and its folder user-only (0600/0700), after
// guardUserSettings.
QSettings appSettings();

// The same file opened for a write: its folder (0700) and the file itself (0600, empty) are made
// first when missing, so no other user can read a byte of what is written.
QSettings appSettingsForWriting();

// Full path of the settings file (the file need not exist). Opens nothing.
QString appSettingsFilePath();

// The file a QSettings of this user's scope keeps for `organisation` and `application` in
// `format` (".ini" for IniFormat, ".conf" for NativeFormat), as Qt names it, worked out without
// opening it: a QSettings object reads its files as it is made.
QString userSettingsFilePath(const QString& organisation, const QString& application,
                             QSettings::Format format);

// Qt reads a settings file (QSettings, and the QML shell's Settings) as a QSettings is made, and
// its lock file when it writes, with a blocking open and a whole read on the calling thread. So
// before that: the file and its lock must be regular files (a link to one is followed for the
// settings file, the user's own document) of at most 1 MiB (the lock: 4 KiB), and the settings
// file may hold no value that Qt decodes from a data stream (streamedSettingsValues.h). Anything
// else is moved aside ("<name>.refused") with one record: the settings read as their defaults,
// the next write makes a new file, and a moved settings file is kept for the user's notice
// (below).
void guardSettingsFile(const QString& path);
// The same for every file of this user's that a QSettings of `organisation` and `application`
// reads: the application's file and its lock, and the organisation's own file beside its folder
// (only read: it has no lock).
void guardUserSettings(const QString& organisation, const QString& application,
                       QSettings::Format format);

// The new names of the settings files (not their locks) moved aside since the last call, oldest
// first, and clears them: their preferences and sign-in start from the defaults, so the user is
// told of each once.
QStringList takeKeptAsideSettingsFiles();
// `listener` runs each time a settings file is moved aside, on the thread that moved it, with the
// list's lock held (post an event, do no more); an empty one stops it. One per process.
void setSettingsKeptAsideListener(std::function<void()> listener);

// Makes a settings file private before anything is written to it: the missing folders above it
// are created 0700, the file 0600 (empty); an existing folder and file are made user-only, an
// entry guardSettingsFile refuses is replaced. For writers that open a file of their own (the QML
// shell's Settings). True when the file exists.
bool prepareSettingsFile(const QString& path);

// Makes an existing settings file 0600 and its folder 0700; creates nothing. Writers that build
// their own QSettings on the file may call it after sync(); appSettings() does it on every open.
void restrictAppSettingsPermissions();
