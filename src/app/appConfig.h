#pragma once

#include <QObject>

#include "app/appSettings.h"

// The user's connection and start-up preferences, kept in the group "Preferences" of the
// settings file. Setters write and sync the file before they emit, so a listener reading the
// file sees the new value; writing the current value does nothing.
class AppConfig : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool noRules READ noRules WRITE setNoRules NOTIFY noRulesChanged)
  Q_PROPERTY(bool tunEnabled READ tunEnabled WRITE setTunEnabled NOTIFY tunEnabledChanged)
  Q_PROPERTY(bool proxyModeSupported READ proxyModeSupported CONSTANT)
  Q_PROPERTY(bool lanProxy READ lanProxy WRITE setLanProxy NOTIFY lanProxyChanged)
  Q_PROPERTY(bool checkUpdatesOnStartup READ checkUpdatesOnStartup WRITE setCheckUpdatesOnStartup
                 NOTIFY checkUpdatesOnStartupChanged)

 public:
  static AppConfig* instance();

  bool noRules() const { return m_noRules; }
  bool tunEnabled() const { return m_tunEnabled; }
  bool proxyModeSupported() const { return true; }
  bool lanProxy() const { return m_lanProxy; }
  bool checkUpdatesOnStartup() const { return m_checkUpdatesOnStartup; }

  void setNoRules(bool value);
  void setTunEnabled(bool value);
  void setLanProxy(bool value);
  void setCheckUpdatesOnStartup(bool value);

  // The settings files moved aside (their new names) that the user has not been told of yet;
  // taking them clears them (takeKeptAsideSettingsFiles).
  Q_INVOKABLE QStringList takeKeptAsideSettingsFiles();

 signals:
  void noRulesChanged();
  void tunEnabledChanged();
  void lanProxyChanged();
  void checkUpdatesOnStartupChanged();
  // A settings file was moved aside since the last take.
  void settingsFilesKeptAside();

 private:
  AppConfig();
  ~AppConfig() override;
  using Signal = void (AppConfig::*)();
  void store(bool& field, bool value, const char* key, Signal changed);

  bool m_noRules = true;
  bool m_tunEnabled = true;
  bool m_lanProxy = false;
  bool m_checkUpdatesOnStartup = true;
};
