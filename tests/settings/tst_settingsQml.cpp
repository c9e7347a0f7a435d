#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <QQmlContext>
#include <QQmlEngine>
#include <QtPlugin>

#include "app/appConfig.h"
#include "qmlTestHarness.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

// The Quick Test harness with one change: `appConfig` is the real preferences object, reading and
// writing this test's own settings file, so the page is tested against the store it writes.
class SettingsQmlSetup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    m_harness = new QmlTestHarness(this);
    m_harness->installProcessHooks();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    m_harness->prepareEngine(engine);
    // Process-wide, made here on first use: it reads the file once, after the names are set.
    AppConfig* config = AppConfig::instance();
    QQmlEngine::setObjectOwnership(config, QQmlEngine::CppOwnership);
    engine->rootContext()->setContextProperty(QStringLiteral("appConfig"), config);
  }

 private:
  QmlTestHarness* m_harness = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(tst_settingsQml, SettingsQmlSetup)

#include "tst_settingsQml.moc"
