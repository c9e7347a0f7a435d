/*
 * Loads four boolean preferences from the settings file once, at construction, and afterwards
 * serves them from memory. Each setter goes through store(), which changes the member and emits
 * only after the file has taken the value. The object also listens for settings files moved aside
 * and passes that on as a signal.
 */
#include "app/appConfig.h"

#include "app/storedBoolean.h"
#include "logger/logger.h"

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
  // Files moved aside before this object existed wait in the list; later ones are announced.
  setSettingsKeptAsideListener([this] {
    // Queued because the listener is called with the list's mutex held, possibly on another
    // thread: a slot run directly that takes the list would lock the same mutex again and hang.
    QMetaObject::invokeMethod(this, &AppConfig::settingsFilesKeptAside, Qt::QueuedConnection);
  });
  QSettings settings = appSettings();
  settings.beginGroup(QLatin1String(kGroup));
  // The member's initial value is passed as the fallback, so the defaults stand in one place, the
  // header.
  m_noRules = readStoredBoolean(settings, QLatin1String(kNoRules), m_noRules);
  m_tunEnabled = readStoredBoolean(settings, QLatin1String(kTunEnabled), m_tunEnabled);
  m_lanProxy = readStoredBoolean(settings, QLatin1String(kLanProxy), m_lanProxy);
  m_checkUpdatesOnStartup =
      readStoredBoolean(settings, QLatin1String(kCheckUpdatesOnStartup), m_checkUpdatesOnStartup);
  settings.endGroup();
}

// The listener captures this object, so it must be gone before the object is.
AppConfig::~AppConfig() { setSettingsKeptAsideListener({}); }

// The leading colons pick the free function; without them the method would call itself.
QStringList AppConfig::takeKeptAsideSettingsFiles() { return ::takeKeptAsideSettingsFiles(); }

void AppConfig::store(bool& field, bool value, const char* key, Signal changed) {
  if (field == value) {
    return;
  }
  {
    QSettings settings = appSettingsForWriting();
    settings.beginGroup(QLatin1String(kGroup));
    settings.setValue(QLatin1String(key), value);
    // setValue() only changes the copy in memory; the status tells of a failed write only after
    // this sync.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
      // Nothing was written: keep the old value, also for later writers of the same file.
      settings.setValue(QLatin1String(key), field);
      Logger() << "[AppConfig] Preference " << key << " could not be saved (settings status "
               << int(settings.status()) << "); it stays " << (field ? "true" : "false");
      return;
    }
  }
  // Set before the signal, so a slot that reads the property gets the new value, and one that sets
  // the same value again returns early instead of looping.
  field = value;
  emit(this->*changed)();
}

void AppConfig::setNoRules(bool value) {
  store(m_noRules, value, kNoRules, &AppConfig::noRulesChanged);
}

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
