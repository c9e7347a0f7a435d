// Preferences as the settings file holds them: only what the program writes is taken, anything
// else reads as the preference's default with one log record naming the key.
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "app/appConfig.h"
#include "app/storedBoolean.h"
#include "logCapture.h"

namespace {

struct Preference {
  const char* key;
  bool fallback;
};

// The four boolean preferences and their defaults.
constexpr Preference kPreferences[] = {
    {"noRules", true}, {"tunEnabled", true}, {"lanProxy", false}, {"checkUpdatesOnStartup", true}};

qsizetype refusalsOf(const QString& key) {
  return LogCapture::flushAndReadAll()
      .filter(QStringLiteral("[Settings] Preferences/%1 holds a value the program does not write")
                  .arg(key))
      .size();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace

class StoredPreferencesTest : public QObject {
  Q_OBJECT

  QTemporaryDir folder;
  int files = 0;

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    QVERIFY(folder.isValid());
  }

  // Must run first: the object is process-wide and reads the file once. A file written by hand
  // or damaged turns nothing on: LAN sharing stays off, the rest keep their defaults.
  void damagedFileReadsAsDefaults() {
    QVERIFY(QDir().mkpath(QFileInfo(appSettingsFilePath()).absolutePath()));
    QVERIFY(writeFile(appSettingsFilePath(),
                      "[Preferences]\nnoRules=no\ntunEnabled=\nlanProxy=off\n"
                      "checkUpdatesOnStartup=garbage\n"));
    AppConfig* config = AppConfig::instance();
    QCOMPARE(config->noRules(), true);
    QCOMPARE(config->tunEnabled(), true);
    QCOMPARE(config->lanProxy(), false);
    QCOMPARE(config->checkUpdatesOnStartup(), true);
    for (const Preference& preference : kPreferences) {
      QCOMPARE(refusalsOf(QLatin1String(preference.key)), 1);
    }
  }

  void storedTexts_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<bool>("refused");
    // What each stored text means; nothing: not a text the program writes.
    struct Text {
      const char* name;
      QByteArray stored;
      std::optional<bool> meaning;
    };
    const QList<Text> texts = {
        {"true", "true", true},
        {"false", "false", false},
        {"upper case", "TRUE", true},
        {"1", "1", true},
        {"0", "0", false},
        {"off", "off", {}},
        {"no", "no", {}},
        {"yes", "yes", {}},
        {"2", "2", {}},
        {"garbage", "garbage", {}},
        {"empty", "", {}},
        {"binary", "\x01\xfe\xff", {}},
        {"byte array", "@ByteArray(true)", {}},
    };
    for (const Preference& preference : kPreferences) {
      for (const Text& text : texts) {
        QTest::addRow("%s %s", preference.key, text.name)
            << QString::fromLatin1(preference.key) << text.stored
            << text.meaning.value_or(preference.fallback) << !text.meaning.has_value();
      }
    }
  }

  void storedTexts() {
    QFETCH(QString, key);
    QFETCH(QByteArray, stored);
    QFETCH(bool, expected);
    QFETCH(bool, refused);
    // A file of its own: QSettings keeps what it read of a path, and a file rewritten within
    // the same moment at the same size may look unchanged to it.
    const QString path = folder.filePath(QStringLiteral("stored-%1.ini").arg(++files));
    QVERIFY(writeFile(path, "[Preferences]\n" + key.toLatin1() + "=" + stored + "\n"));
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Preferences"));
    const qsizetype before = refusalsOf(key);
    bool fallback = true;
    for (const Preference& preference : kPreferences) {
      if (key == QLatin1String(preference.key)) fallback = preference.fallback;
    }
    QCOMPARE(readStoredBoolean(settings, key, fallback), expected);
    QCOMPARE(refusalsOf(key) - before, refused ? 1 : 0);
  }

  void missingKeyIsTheDefaultWithoutARecord() {
    const QString path = folder.filePath(QStringLiteral("empty.ini"));
    QVERIFY(writeFile(path, "[Preferences]\n"));
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Preferences"));
    const qsizetype before = refusalsOf(QStringLiteral("lanProxy"));
    QCOMPARE(readStoredBoolean(settings, QStringLiteral("lanProxy"), false), false);
    QCOMPARE(readStoredBoolean(settings, QStringLiteral("lanProxy"), true), true);
    QCOMPARE(refusalsOf(QStringLiteral("lanProxy")), before);
  }
};

QTEST_GUILESS_MAIN(StoredPreferencesTest)
#include "tst_storedPreferences.moc"
