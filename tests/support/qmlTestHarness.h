#pragma once

#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantMap>

#include "dns/appDnsQmlFactory.h"

class QQmlEngine;

// The QML tests' link to the process: it publishes the fake back-end objects and `appInfo` on an
// engine under the real names, records what the QML opens through the fake `urlOpener` or with
// Qt.openUrlExternally (nothing reaches a browser), and gives the tests file and settings helpers
// and a fresh, separate QML engine for start-up behaviour. It is published to the tests themselves as `testHarness`.
class QmlTestHarness : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList openedUrls READ openedUrls NOTIFY openedUrlsChanged)

 public:
  explicit QmlTestHarness(QObject* parent = nullptr);
  ~QmlTestHarness() override;

  // Sets organisation and application names and takes over the URL schemes the QML may open.
  // Call once the application object exists.
  void installProcessHooks();
  // Publishes a fresh set of fakes (owned by `engine`), `appInfo` and `testHarness` on `engine`,
  // and adds the module's import path.
  void prepareEngine(QQmlEngine* engine);

  QStringList openedUrls() const { return m_openedUrls; }
  Q_INVOKABLE void clearOpenedUrls();

  // The program's INI settings file (tavlo/tavlo.ini under the test's XDG config folder).
  Q_INVOKABLE QString settingsFilePath() const;
  // Qt's default settings store of the organisation and application (the legacy language store).
  Q_INVOKABLE QString defaultSettingsFilePath() const;
  Q_INVOKABLE QString fixturesDir() const;
  // A path named `fileName` in a new, empty folder of its own.
  Q_INVOKABLE QString uniquePath(const QString& fileName);
  Q_INVOKABLE bool fileExists(const QString& path) const;
  Q_INVOKABLE QString readTextFile(const QString& path) const;
  // Where a GUI test saves a screenshot for the test output: <build>/Testing/screenshots/<name>
  // (the folder is created).
  Q_INVOKABLE QString screenshotPath(const QString& name) const;
  // Saves what `window` shows now as screenshotPath(name). The window's own frame, not an item's
  // grab: a grab renders through a layer of its own, which Qt keeps past the window's end.
  Q_INVOKABLE bool saveScreenshot(QQuickWindow* window, const QString& name) const;
  // Waits until no item of `item`'s window waits for its polish (the layouts have placed their
  // items), at most `timeoutMs`; true at once when nothing waits. For the geometry a test reads
  // after a change: waitForRendering waits for a frame, and sits out its whole timeout when the
  // change needs none.
  Q_INVOKABLE bool waitForPolish(QQuickItem* item, int timeoutMs = 5000) const;
  // Asks `window` for a frame and waits until a frame synchronized after the call is on screen:
  // what the window shows now is what the user sees. False after `timeoutMs`.
  Q_INVOKABLE bool waitForPresentation(QQuickWindow* window, int timeoutMs = 20000) const;
  // The keys of `group` in an INI file, each value as the text the file holds.
  Q_INVOKABLE QVariantMap readSettings(const QString& path, const QString& group) const;
  // Replaces the keys of `group` with `values` and syncs; an empty map clears the group.
  Q_INVOKABLE void writeSettings(const QString& path, const QString& group,
                                 const QVariantMap& values);

  // Builds `qmlSource` in a new engine (its own singletons) and returns the root object's own
  // properties, or {"errors": text}. Options: "locale" (the default locale while the engine lives,
  // e.g. "zh_TW"), "settingsFilePath" (the file `appInfo` names; default settingsFilePath()),
  // "withAppInfo" (false publishes no `appInfo`).
  Q_INVOKABLE QVariantMap evaluateInFreshEngine(const QString& qmlSource,
                                                const QVariantMap& options = {});

  static QVariantMap appInfoFor(const QString& settingsPath);

 public slots:
  void recordOpenedUrl(const QUrl& url);

 signals:
  void openedUrlsChanged();

 private:
  AppDnsQmlFactory m_networkFactory{[](QNetworkAccessManager*) {}};
  QStringList m_openedUrls;
  QStringList m_handledSchemes;
  QTemporaryDir m_tempDir;
  int m_uniqueCounter = 0;
};
