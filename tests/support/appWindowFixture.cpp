#include "appWindowFixture.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPointer>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QtQuickTest/quicktest.h>

#include "app/appSettings.h"
#include "app/bundledFonts.h"
#include "app/rootContext.h"
#include "service/service.h"
#include "qmlWarnings.h"
#include "testEnvironment.h"

namespace {

QQuickItem* findVisible(QQuickItem* item, const QString& name) {
  if (!item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findVisible(child, name)) return found;
  }
  return nullptr;
}

}  // namespace

// The service lives as long as the application, as in the program. The quit recorder is
// installed after it, so it sees a quit request first.
AppWindowFixture::AppWindowFixture()
    : m_connection(new service(qApp)),
      m_tray(QIcon(), qApp, false),
      m_networkFactory(AppDnsProxy::applicationManagerConfigurer()) {
  qApp->installEventFilter(&m_quitRecorder);
}

AppWindowFixture::~AppWindowFixture() { qApp->removeEventFilter(&m_quitRecorder); }

bool AppWindowFixture::QuitRecorder::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::Quit) {
    ++count;
    return true;
  }
  return false;
}

void AppWindowFixture::runInApplicationLoop(const std::function<void()>& steps) {
  QTimer::singleShot(0, qApp, [&steps] {
    steps();
    QCoreApplication::exit(0);
  });
  QCoreApplication::exec();
}

bool AppWindowFixture::load() {
  QmlWarnings::watch(&m_engine);
  m_engine.setNetworkAccessManagerFactory(&m_networkFactory);
  registerBundledFonts();
  m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlContext* context = m_engine.rootContext();
  publishBackendObjects(
      [context](const QString& name, const QVariant& value) {
        context->setContextProperty(name, value);
      },
      m_connection, &m_tray, qApp);
  context->setContextProperty(QStringLiteral("appInfo"), buildAppInfo(appSettings()));
  m_engine.load(QUrl(QStringLiteral("qrc:/qt/qml/appclient/qml/Main.qml")));
  if (m_engine.rootObjects().size() != 1) return false;
  followInterfaceLanguage(&m_engine);
  m_window = qobject_cast<QQuickWindow*>(m_engine.rootObjects().first());
  if (!m_window) return false;
  m_window->show();
  // The content shell comes right after the first frame.
  return QTest::qWaitForWindowExposed(m_window) && QTest::qWaitFor([this] {
           return m_window->findChild<QQuickItem*>(QStringLiteral("mainContent")) != nullptr;
         });
}

bool AppWindowFixture::startupCurtainLifted() const {
  const QObject* curtain = m_window->findChild<QObject*>(QStringLiteral("loadingOverlay"));
  return curtain && !curtain->property("active").toBool();
}

QQuickItem* AppWindowFixture::visibleItem(const QString& objectName) const {
  return findVisible(m_window->contentItem(), objectName);
}

QObject* AppWindowFixture::openedPopup(const QString& objectName) const {
  QObject* popup = m_window->findChild<QObject*>(objectName);
  return popup && popup->property("opened").toBool() ? popup : nullptr;
}

bool AppWindowFixture::veiled(QQuickItem* item) const {
  QQuickItem* root = m_window->contentItem();
  const QList<QQuickItem*> layers = root->childItems();
  // The top-level item that holds `item`; veils lie among these, ordered by z, then by place.
  QQuickItem* holder = item;
  while (holder && holder->parentItem() != root) holder = holder->parentItem();
  const auto stackedAbove = [&layers](QQuickItem* upper, QQuickItem* lower) {
    return upper->z() != lower->z() ? upper->z() > lower->z()
                                    : layers.indexOf(upper) > layers.indexOf(lower);
  };
  for (QQuickItem* layer : layers) {
    if (layer->objectName() != QLatin1String("pageLoadingVeil") || !layer->isVisible()) continue;
    if (!holder || stackedAbove(layer, holder)) return true;
  }
  return false;
}

bool AppWindowFixture::waitUntilUsable(int timeoutMs) const {
  if (!QTest::qWaitFor([this] { return !veiled(); }, timeoutMs)) return false;
  return QQuickTest::qWaitForPolish(m_window);
}

void AppWindowFixture::click(QQuickItem* item) const {
  // A press on a veil is lost: a user waits for the busy indicator to leave.
  const QPointer<QQuickItem> target(item);
  if (veiled(item) && !QTest::qWaitFor([&] { return !target || !veiled(target); }, 20000))
    qWarning("click: the item stayed veiled");
  if (!target) {
    qWarning("click: the item was made anew while the window was veiled");
    return;
  }
  // Layouts place their items when the window polishes them, before its next frame. A point
  // taken before that (a page that has just appeared, on a busy machine) lies beside the item
  // once the pointer's first event has let the polish run.
  QQuickTest::qWaitForPolish(m_window);
  const QPoint centre =
      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  QTest::mouseMove(m_window, centre);
  QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centre);
}

QString AppWindowFixture::saveScreenshot(const QString& fileName) const {
  QDir folder(TestEnvironment::buildDir() + QStringLiteral("/Testing/screenshots"));
  folder.mkpath(QStringLiteral("."));
  const QString path = folder.filePath(fileName);
  if (!m_window->grabWindow().save(path)) return {};
  qInfo("screenshot: %s", qPrintable(path));
  return path;
}
