#include <QQmlEngine>
#include <QtPlugin>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include "qmlTestHarness.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

// Gives every test file's engine the module, the fake back end and `appInfo`, as the entry
// would give the real ones.
class QmlTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    m_harness = new QmlTestHarness(this);
    m_harness->installProcessHooks();
  }
  void qmlEngineAvailable(QQmlEngine* engine) { m_harness->prepareEngine(engine); }

 private:
  QmlTestHarness* m_harness = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(tst_qml, QmlTestSetup)

#include "tst_qml.moc"
