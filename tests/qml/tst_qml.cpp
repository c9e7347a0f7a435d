#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtPlugin>

#include "inputWatch.h"
#include "passingClock.h"
#include "qmlTestHarness.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

// The user's time as the tests let it pass (`userTime`): a pause of the user's without waiting,
// and what the user's own click opens.
class UserTime : public QObject {
  Q_OBJECT

 public:
  explicit UserTime(std::shared_ptr<PassingClock> clock, QObject* parent = nullptr)
      : QObject(parent), m_clock(std::move(clock)) {}

  void setEngine(QQmlEngine* engine) { m_engine = engine; }

 public slots:
  // Runs `opening` as the answer to a click of the user's: what opens there is the user's, as a
  // dialog the user opened from a button is.
  void byClick(const QJSValue& opening) {
    UserActions& actions = InputWatch::get()->actions();
    QVariantMap action = actions.action();
    action.insert(QStringLiteral("kind"), UserActions::nameOf(UserActions::Kind::Click));
    actions.answer(action, opening, m_engine);
  }

  // The user looks at what is on screen (each shown window's next frame) for `ms`: no key and
  // no click meanwhile.
  bool pass(int ms) {
    QList<QQuickWindow*> windows;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (auto* quick = qobject_cast<QQuickWindow*>(window)) windows.append(quick);
    }
    return lookFor(*m_clock, windows, ms);
  }

 private:
  std::shared_ptr<PassingClock> m_clock;
  QQmlEngine* m_engine = nullptr;
};

// Gives every test file's engine the module, the fake back end and `appInfo`, as the entry
// would give the real ones, and `userTime`.
class QmlTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    m_harness = new QmlTestHarness(this);
    m_harness->installProcessHooks();
    auto clock = std::make_shared<PassingClock>(serverInputClock());
    InputWatch::install(clock, nullptr);
    m_userTime = new UserTime(clock, this);
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    m_harness->prepareEngine(engine);
    m_userTime->setEngine(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("userTime"), m_userTime);
  }

 private:
  QmlTestHarness* m_harness = nullptr;
  UserTime* m_userTime = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(tst_qml, QmlTestSetup)

#include "tst_qml.moc"
