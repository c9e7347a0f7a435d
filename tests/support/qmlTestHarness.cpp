/*
 * Sets up QML tests so that views run against fakes, with external links recorded instead of
 * opened. Links reach one list by two routes, the desktop URL handlers and the fake opener, and
 * both end in the same recording method. The remaining helpers give tests scratch paths, INI
 * settings, window waits, screenshots and a throwaway engine for evaluating a QML snippet. The
 * harness must outlive each engine it prepares, since the engine keeps pointers to it and to its
 * network factory.
 */
#include "qmlTestHarness.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJSValue>
#include <QLocale>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QtQuickTest/quicktest.h>
#include <memory>

#include "app/rootContext.h"
#include "fakeAnnouncement.h"
#include "fakeVersion.h"
#include "qmlFakeAuth.h"
#include "fakeStore.h"
#include "qmlFakes.h"
#include "qmlWarnings.h"
#include "testEnvironment.h"
#include "utils/appIdentity.h"
#include "utils/richTextSanitizer.h"
#include "windowFrames.h"

namespace {

// Every scheme a view could hand to Qt.openUrlExternally, so that none falls through to the
// desktop's opener during a test (the views open addresses through `urlOpener`, whose fake
// records here too).
const char* const kRecordedSchemes[] = {"http",  "https",      "file", "mailto", "ftp",
                                        "tel",   "sms",        "data", "about",  "javascript",
                                        "smb",   "alipays",    "weixin", "tg",   "market"};

// QML can hand over a variant that wraps a QJSValue, which is tied to its JavaScript engine.
// Unwrapping it gives data that can be stored in settings or kept after that engine is gone; other
// values pass through unchanged.
QVariant plainValue(QVariant value) {
  if (value.userType() == qMetaTypeId<QJSValue>()) value = value.value<QJSValue>().toVariant();
  return value;
}

}  // namespace

QmlTestHarness::QmlTestHarness(QObject* parent) : QObject(parent) {}

// QDesktopServices keeps a pointer to this object for each registered scheme, so every one must be
// withdrawn before the object goes away. If the hooks were not installed, the list is empty and
// nothing happens.
QmlTestHarness::~QmlTestHarness() {
  for (const QString& scheme : std::as_const(m_handledSchemes))
    QDesktopServices::unsetUrlHandler(scheme);
}

// The names set here are what a default-constructed QSettings uses, so this has to run before
// defaultSettingsFilePath() gives a meaningful path.
void QmlTestHarness::installProcessHooks() {
  QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::kOrganizationName));
  QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::kApplicationName));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(AppIdentity::kVersion));
  for (const char* scheme : kRecordedSchemes) {
    const QString name = QString::fromLatin1(scheme);
    // The slot is found by its name at run time. Renaming recordOpenedUrl, or changing its QUrl
    // parameter, would still compile but links would no longer be recorded.
    QDesktopServices::setUrlHandler(name, this, "recordOpenedUrl");
    m_handledSchemes.append(name);
  }
}

// Call this before the engine loads a view, because bindings look these names up in the root
// context. Each call creates new fakes, so engines do not share their state.
void QmlTestHarness::prepareEngine(QQmlEngine* engine) {
  QmlWarnings::watch(engine);
  // As the entry does: the interface loads nothing from a network.
  engine->setNetworkAccessManagerFactory(&m_networkFactory);
  engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlContext* context = engine->rootContext();
  // The order of the process entry.
  // The account fake that reproduces the back end's order of announcements (qmlFakeAuth.h).
  context->setContextProperty(QStringLiteral("auth"), new QmlFakeAuth(engine));
  context->setContextProperty(QStringLiteral("appConfig"), new FakeAppConfig(engine));
  context->setContextProperty(QStringLiteral("service"), new FakeService(engine));
  context->setContextProperty(QStringLiteral("subscription"), new FakeSubscriptionHandler(engine));
  context->setContextProperty(QStringLiteral("subscribeHandler"), new FakeSubscribeHandler(engine));
  context->setContextProperty(QStringLiteral("store"), new FakeStore(engine));
  context->setContextProperty(QStringLiteral("announcement"), new FakeAnnouncement(engine));
  context->setContextProperty(QStringLiteral("versionChecker"), new FakeVersionChecker(engine));
  context->setContextProperty(QStringLiteral("subscriptionPresentation"),
                              new FakeSubscriptionPresentation(engine));
  context->setContextProperty(QStringLiteral("appUpdater"), new FakeAppUpdater(engine));
  context->setContextProperty(QStringLiteral("qrCode"), new FakeQrCode(engine));
  context->setContextProperty(QStringLiteral("trayHandler"), new FakeTrayHandler(engine));
  // The real filter: it is a pure function of its input.
  context->setContextProperty(QStringLiteral("richTextSanitizer"), new RichTextSanitizer(engine));
  context->setContextProperty(
      QStringLiteral("urlOpener"),
      new FakeUrlOpener([this](const QString& address) { recordOpenedUrl(QUrl(address)); },
                        engine));
  // This map is a snapshot of the settings at this moment. A later writeSettings() does not change
  // it; evaluateInFreshEngine() builds a new one.
  context->setContextProperty(QStringLiteral("appInfo"), appInfoFor(settingsFilePath()));
  context->setContextProperty(QStringLiteral("testHarness"), this);
}

QVariantMap QmlTestHarness::appInfoFor(const QString& settingsPath) {
  return buildAppInfo(QSettings(settingsPath, QSettings::IniFormat));
}

void QmlTestHarness::clearOpenedUrls() {
  m_openedUrls.clear();
  emit openedUrlsChanged();
}

// The readable form of the URL is stored, so an escape such as %20 appears in the list as a space.
void QmlTestHarness::recordOpenedUrl(const QUrl& url) {
  m_openedUrls.append(url.toString());
  emit openedUrlsChanged();
}

// Names the organization and application explicitly, so the path does not depend on
// installProcessHooks(). The QSettings object exists only to be asked for its file name.
QString QmlTestHarness::settingsFilePath() const {
  return QSettings(QSettings::IniFormat, QSettings::UserScope,
                   QString::fromLatin1(AppIdentity::kOrganizationName),
                   QString::fromLatin1(AppIdentity::kApplicationName))
      .fileName();
}

QString QmlTestHarness::defaultSettingsFilePath() const { return QSettings().fileName(); }

QString QmlTestHarness::fixturesDir() const { return TestEnvironment::fixturesDir(); }

// The counter rises before use, so the first call gives folder "1" and the next "2", and the same
// file name can be requested repeatedly without a clash. Only the folder is created, not the file.
QString QmlTestHarness::uniquePath(const QString& fileName) {
  const QString folder = m_tempDir.filePath(QString::number(++m_uniqueCounter));
  QDir().mkpath(folder);
  return QDir(folder).filePath(fileName);
}

bool QmlTestHarness::fileExists(const QString& path) const { return QFileInfo::exists(path); }

bool QmlTestHarness::waitForPresentation(QQuickWindow* window, int timeoutMs) const {
  return drawNextFrame(window, timeoutMs);
}

// A null item, or one not yet in a window, gives false at once without waiting.
bool QmlTestHarness::waitForPolish(QQuickItem* item, int timeoutMs) const {
  return item && item->window() && QQuickTest::qWaitForPolish(item->window(), timeoutMs);
}

// An unreadable file and an empty one both give an empty string; fileExists() tells a missing file
// apart.
QString QmlTestHarness::readTextFile(const QString& path) const {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

QString QmlTestHarness::screenshotPath(const QString& name) const {
  QDir folder(TestEnvironment::buildDir() + QStringLiteral("/Testing/screenshots"));
  folder.mkpath(QStringLiteral("."));
  return folder.filePath(name);
}

// The image format follows the suffix of the name, so it needs one such as ".png". A null window
// or a failed write gives false.
bool QmlTestHarness::saveScreenshot(QQuickWindow* window, const QString& name) const {
  return window && window->grabWindow().save(screenshotPath(name));
}

// Reads only the keys directly in the group; those in nested groups are left out.
QVariantMap QmlTestHarness::readSettings(const QString& path, const QString& group) const {
  QSettings settings(path, QSettings::IniFormat);
  settings.beginGroup(group);
  QVariantMap values;
  // As text, the way the file holds them: within this process QSettings may hand back the value
  // a writer set (a bool) from its cache instead of the text a fresh reader would see.
  for (const QString& key : settings.childKeys()) {
    const QVariant value = settings.value(key);
    values.insert(key, value.canConvert<QString>() ? QVariant(value.toString()) : value);
  }
  return values;
}

void QmlTestHarness::writeSettings(const QString& path, const QString& group,
                                   const QVariantMap& values) {
  // Through QSettings, not the file system: other QSettings objects of this process share a
  // cache of the file that a direct rewrite could leave stale.
  QSettings settings(path, QSettings::IniFormat);
  settings.beginGroup(group);
  // An empty key removes everything in the current group, so the new values replace the old ones
  // instead of merging. It must stay after beginGroup(), or it would clear the whole file.
  settings.remove(QString());
  for (auto it = values.cbegin(); it != values.cend(); ++it)
    settings.setValue(it.key(), plainValue(it.value()));
  settings.endGroup();
  // Writes the changes out now, so that whoever reads the file next finds them.
  settings.sync();
}

// Returns the root object's properties by name, or a single "errors" entry when it cannot be
// created. Of the context properties, only appInfo is offered, and the withAppInfo option can turn
// that off.
QVariantMap QmlTestHarness::evaluateInFreshEngine(const QString& qmlSource,
                                                  const QVariantMap& options) {
  // A default-constructed QLocale copies the current default, so it must be taken before the
  // option replaces it.
  const QLocale previousLocale;
  if (options.contains(QStringLiteral("locale")))
    QLocale::setDefault(QLocale(options.value(QStringLiteral("locale")).toString()));

  QVariantMap result;
  {
    // The inner scope destroys the root, the component and then the engine before the locale is
    // restored. Only the result map outlives them.
    QQmlEngine engine;
    QmlWarnings::watch(&engine);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    if (options.value(QStringLiteral("withAppInfo"), true).toBool()) {
      const QString path = options.value(QStringLiteral("settingsFilePath"), settingsFilePath())
                               .toString();
      engine.rootContext()->setContextProperty(QStringLiteral("appInfo"), appInfoFor(path));
    }
    QQmlComponent component(&engine);
    // Nothing is written at this path; it serves as the base for relative references and as the
    // name shown in errors.
    component.setData(qmlSource.toUtf8(),
                      QUrl::fromLocalFile(m_tempDir.filePath(QStringLiteral("FreshEngine.qml"))));
    std::unique_ptr<QObject> root(component.create());
    if (!root) {
      result.insert(QStringLiteral("errors"), component.errorString());
    } else {
      const QMetaObject* meta = root->metaObject();
      // Starts past QObject's own objectName, at index 1. For a QtObject with "property int a: 3",
      // the map holds just a = 3.
      for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        result.insert(QString::fromLatin1(property.name()), plainValue(property.read(root.get())));
      }
    }
  }

  QLocale::setDefault(previousLocale);
  return result;
}
