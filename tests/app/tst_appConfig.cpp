/*
 * Tests the application's settings object against the real settings file, checking when the file
 * and its folder come into being, which modes they get, and that a change signal follows a
 * completed write. The slots share one process-wide settings object and one file, and Qt Test runs
 * them in declaration order, so each starts from the values and the file the earlier ones left.
 * Results are read back from disk through separate settings objects, and watches on the folders
 * show whether a mode was corrected after an entry appeared. A slot run alone can therefore fail.
 */
#include <QFile>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>
#include <sys/stat.h>

#include "app/appConfig.h"
#include "fileSizeLimit.h"
#include "logCapture.h"
#include "modeWatch.h"

namespace {

// Gives the permission bits without the file type, so a regular file's 0100600 becomes 0600. When
// stat fails the result is -1, which matches no expected mode, so a missing file fails the
// comparison.
int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
    return -1;
  }
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace

class AppConfigTest : public QObject {
  Q_OBJECT

 private:
  QString settingsPath;

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    settingsPath = appSettingsFilePath();
    QVERIFY(settingsPath.endsWith(QStringLiteral("/tavlo/tavlo.ini")));
    QVERIFY(settingsPath.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
  }

  // Must run first: the object is process-wide and reads the file once.
  void defaultsWithoutFileCreateNothing() {
    QVERIFY(!QFileInfo::exists(settingsPath));
    AppConfig* config = AppConfig::instance();
    QCOMPARE(config->noRules(), true);
    QCOMPARE(config->tunEnabled(), true);
    QCOMPARE(config->proxyModeSupported(), true);
    QCOMPARE(config->lanProxy(), false);
    QCOMPARE(config->checkUpdatesOnStartup(), true);
    // Reading through a fresh settings object as every component does creates nothing either.
    { QSettings settings = appSettings(); QVERIFY(!settings.contains(QStringLiteral("Preferences/noRules"))); }
    QVERIFY(!QFileInfo::exists(settingsPath));
    // The folder has to be absent as well, because the next test watches its parent and expects to
    // see it created.
    QVERIFY(!QFileInfo::exists(QFileInfo(settingsPath).absolutePath()));
  }

  // The first write makes the folder 0700 and the file 0600 before a byte is written: neither
  // mode is ever corrected afterwards.
  void firstWriteIsPrivateFromItsFirstByte() {
    AppConfig* config = AppConfig::instance();
    const QString folder = QFileInfo(settingsPath).absolutePath();
    QStringList appeared;
    QStringList changed;
    {
      // The watch sits on the parent, since the folder does not exist yet, and starts before the
      // setter so that the creation is caught. The value false differs from the default true,
      // otherwise nothing would be written.
      ModeWatch configHome(qEnvironmentVariable("XDG_CONFIG_HOME"));
      QVERIFY(configHome.isWatching());
      config->setCheckUpdatesOnStartup(false);
      configHome.collect(&appeared, &changed);
    }
    QVERIFY(appeared.contains(QStringLiteral("tavlo")));
    // A mode change is recorded only for a name already seen appearing, so this check means
    // something only together with the one before it.
    QVERIFY(!changed.contains(QStringLiteral("tavlo")));
    QCOMPARE(ModeWatch::modeOf(folder), 0700);

    // Again for the file alone, in the folder as it now is.
    QVERIFY(QFile::remove(settingsPath));
    {
      ModeWatch settingsFolder(folder);
      QVERIFY(settingsFolder.isWatching());
      // A real change again, from false back to true. It also leaves the value that later tests
      // expect to find.
      config->setCheckUpdatesOnStartup(true);
      settingsFolder.collect(&appeared, &changed);
    }
    QVERIFY(appeared.contains(QStringLiteral("tavlo.ini")));
    QVERIFY2(!changed.contains(QStringLiteral("tavlo.ini")), qPrintable(changed.join(u' ')));
    QCOMPARE(ModeWatch::modeOf(settingsPath), 0600);
    QCOMPARE(QSettings(settingsPath, QSettings::IniFormat)
                 .value(QStringLiteral("Preferences/checkUpdatesOnStartup"))
                 .toString(),
             QStringLiteral("true"));
  }

  // A write that did not reach the disk is not announced, and the old value stays.
  void failedWriteKeepsTheOldValue() {
    AppConfig* config = AppConfig::instance();
    const bool before = config->noRules();
    // As on a full disk: no write can succeed.
    QSignalSpy spy(config, &AppConfig::noRulesChanged);
    {
      // The limit object lives for this one setter call only, because the writes further down must
      // reach the disk.
      FileSizeLimit full(0);
      QVERIFY(full.applied);
      config->setNoRules(!before);
    }
    QCOMPARE(spy.count(), 0);
    QCOMPARE(config->noRules(), before);
    QVERIFY(!LogCapture::flushAndReadAll()
                 .filter(QStringLiteral("[AppConfig] Preference noRules could not be saved"))
                 .isEmpty());

    // The next write succeeds and carries only what was really set.
    QSignalSpy updates(config, &AppConfig::checkUpdatesOnStartupChanged);
    // Two real changes, true to false and back, give two signals and end at the starting value.
    config->setCheckUpdatesOnStartup(false);
    config->setCheckUpdatesOnStartup(true);
    QCOMPARE(updates.count(), 2);
    QSettings fresh(settingsPath, QSettings::IniFormat);
    // The old value serves as the default, so the key may be absent or hold the old value; only a
    // leftover of the failed write, the opposite value, fails here.
    QCOMPARE(fresh.value(QStringLiteral("Preferences/noRules"), before).toBool(), before);
  }

  void qmlWriteIsOnDiskBeforeListenersRun() {
    AppConfig* config = AppConfig::instance();
    QVariant seenByListener;
    QString rawFileSeenByListener;
    QObject listenerContext;
    // The lambda captures locals by reference while the settings object outlives this test. Tying
    // the connection to a local context object ends it before those locals are destroyed.
    connect(config, &AppConfig::lanProxyChanged, &listenerContext, [&] {
      QSettings fresh(settingsPath, QSettings::IniFormat);
      seenByListener = fresh.value(QStringLiteral("Preferences/lanProxy"));
      // The raw bytes are read too, because settings objects for one file in the same process see
      // each other's changes even before these are written out.
      QFile file(settingsPath);
      if (file.open(QIODevice::ReadOnly)) {
        rawFileSeenByListener = QString::fromUtf8(file.readAll());
      }
    });
    QSignalSpy spy(config, &AppConfig::lanProxyChanged);

    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("appConfig"), config);
    QQmlComponent component(&engine);
    component.setData("import QtQml\nQtObject { Component.onCompleted: appConfig.lanProxy = true }",
                      QUrl());
    // Creating the object runs its onCompleted handler, so the assignment and its signal are over
    // when create returns.
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));

    QCOMPARE(spy.count(), 1);
    QCOMPARE(config->lanProxy(), true);
    QCOMPARE(seenByListener.toString(), QStringLiteral("true"));
    QVERIFY(rawFileSeenByListener.contains(QStringLiteral("[Preferences]")));
    QVERIFY(rawFileSeenByListener.contains(QStringLiteral("lanProxy=true")));
  }

  void settingsFileAndFolderAreUserOnly() {
    QVERIFY(QFileInfo::exists(settingsPath));
    QCOMPARE(modeOf(settingsPath), 0600);
    QCOMPARE(modeOf(QFileInfo(settingsPath).absolutePath()), 0700);

    // A file left readable by another writer is tightened when the file is next opened.
    QVERIFY(::chmod(QFile::encodeName(settingsPath).constData(), 0644) == 0);
    QVERIFY(::chmod(QFile::encodeName(QFileInfo(settingsPath).absolutePath()).constData(), 0755) == 0);
    { QSettings settings = appSettings(); }
    QCOMPARE(modeOf(settingsPath), 0600);
    QCOMPARE(modeOf(QFileInfo(settingsPath).absolutePath()), 0700);
  }

  // The values set here are those already held: lanProxy is true since the QML test, the others
  // stand at their defaults. With the file removed first, any write would show by bringing it
  // back.
  void unchangedValueWritesAndEmitsNothing() {
    AppConfig* config = AppConfig::instance();
    QVERIFY(QFile::remove(settingsPath));
    QSignalSpy noRules(config, &AppConfig::noRulesChanged);
    QSignalSpy tun(config, &AppConfig::tunEnabledChanged);
    QSignalSpy lan(config, &AppConfig::lanProxyChanged);
    QSignalSpy updates(config, &AppConfig::checkUpdatesOnStartupChanged);
    config->setNoRules(true);
    config->setTunEnabled(true);
    config->setLanProxy(true);
    config->setCheckUpdatesOnStartup(true);
    QVERIFY(config->setProperty("proxyModeSupported", false) == false);
    QCOMPARE(noRules.count() + tun.count() + lan.count() + updates.count(), 0);
    QVERIFY(!QFileInfo::exists(settingsPath));
  }

  void eachSetterWritesItsOwnKey_data() {
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("value");
    // Each row holds the opposite of the current value, which is true for all four by now; an
    // equal value would emit no signal and fail the count.
    QTest::newRow("noRules") << QByteArray("noRules") << "noRules" << false;
    QTest::newRow("tunEnabled") << QByteArray("tunEnabled") << "tunEnabled" << false;
    QTest::newRow("lanProxy") << QByteArray("lanProxy") << "lanProxy" << false;
    QTest::newRow("checkUpdatesOnStartup")
        << QByteArray("checkUpdatesOnStartup") << "checkUpdatesOnStartup" << false;
  }

  void eachSetterWritesItsOwnKey() {
    QFETCH(QByteArray, property);
    QFETCH(QString, key);
    QFETCH(bool, value);
    AppConfig* config = AppConfig::instance();
    // The notify signal is looked up from the property's name, so one test body serves every row.
    // A name that is not a declared property makes setProperty return false below.
    const QMetaProperty meta =
        config->metaObject()->property(config->metaObject()->indexOfProperty(property));
    QSignalSpy spy(config, meta.notifySignal());
    QVERIFY(config->setProperty(property, value));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(config->property(property).toBool(), value);
    QSettings fresh(settingsPath, QSettings::IniFormat);
    QCOMPARE(fresh.value(QStringLiteral("Preferences/") + key).toBool(), value);
  }
};

QTEST_GUILESS_MAIN(AppConfigTest)
#include "tst_appConfig.moc"
