#include "app/appConfig.h"

namespace {

constexpr char kGroup[] = "Preferences";
constexpr char kNoRules[] = "noRules";
constexpr char kTunEnabled[] = "tunEnabled";
constexpr char kLanProxy[] = "lanProxy";
constexpr char kCheckUpdatesOnStartup[] = "checkUpdatesOnStartup";

}  // namespace

AppConfig* AppConfig::instance() {
  // Lives until process exit: QML and the service hold raw pointers to it.
  static AppConfig config;
  return &config;
}

AppConfig::AppConfig() : QObject(nullptr) {
  QSettings settings = appSettings();
  settings.beginGroup(QLatin1String(kGroup));
  m_noRules = settings.value(QLatin1String(kNoRules), m_noRules).toBool();
  m_tunEnabled = settings.value(QLatin1String(kTunEnabled), m_tunEnabled).toBool();
  m_lanProxy = settings.value(QLatin1String(kLanProxy), m_lanProxy).toBool();
  m_checkUpdatesOnStartup =
      settings.value(QLatin1String(kCheckUpdatesOnStartup), m_checkUpdatesOnStartup).toBool();
  settings.endGroup();
}

void AppConfig::store(bool& field, bool value, const char* key, Signal changed) {
  if (field == value) {
    return;
  }
  field = value;
  {
    QSettings settings = appSettings();
    settings.beginGroup(QLatin1String(kGroup));
    settings.setValue(QLatin1String(key), value);
    settings.endGroup();
    settings.sync();
  }
  // The first write creates the file and perhaps its folder with the umask's modes.
  restrictAppSettingsPermissions();
  emit(this->*changed)();
}

void AppConfig::setNoRules(bool value) { store(m_noRules, value, kNoRules, &AppConfig::noRulesChanged); }

void AppConfig::setTunEnabled(bool value) {
  store(m_tunEnabled, value, kTunEnabled, &AppConfig::tunEnabledChanged);
}

void AppConfig::setLanProxy(bool value) {
  store(m_lanProxy, value, kLanProxy, &AppConfig::lanProxyChanged);
}

void AppConfig::setCheckUpdatesOnStartup(bool value) {
  store(m_checkUpdatesOnStartup, value, kCheckUpdatesOnStartup,
        &AppConfig::checkUpdatesOnStartupChanged);
}
