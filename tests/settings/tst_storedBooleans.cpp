// Every boolean the program keeps in a settings file is read by one rule: "true" or "false" in
// any ASCII case, or 1 or 0. Anything else is the key's default, with one record naming the key.
// The back end and the QML, which reads its own stores, take every stored text alike.
#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMutex>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QtTest>
#include <functional>
#include <memory>
#include <optional>

#include "app/appSettings.h"
#include "app/storedBoolean.h"
#include "dariro/authHandler.h"
#include "dariro/secretStore.h"
#include "dariro/storeHandler.h"
#include "logCapture.h"
#include "qmlWarnings.h"
#include "service/service.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

// What a stored text means; nothing: not a value the program writes.
struct StoredText {
  const char* name;
  QByteArray stored;
  std::optional<bool> meaning;
};

const QList<StoredText>& storedTexts() {
  static const QList<StoredText> texts = {
      {"true", "true", true},
      {"upper case TRUE", "TRUE", true},
      {"mixed case False", "False", false},
      {"false", "false", false},
      {"1", "1", true},
      {"0", "0", false},
      {"yes", "yes", {}},
      {"no", "no", {}},
      {"on", "on", {}},
      {"off", "off", {}},
      {"2", "2", {}},
      {"-1", "-1", {}},
      {"1.0", "1.0", {}},
      {"garbage", "garbage", {}},
      {"empty", "", {}},
      {"long s",
       "fal\xc5\xbf"
       "e",
       {}},  // "falſe": Unicode case folding would take it
      {"list", "true, false", {}},
      {"byte array", "@ByteArray(true)", {}},
  };
  return texts;
}

// Qt messages of this process (the QML's console.info records among them).
QMutex messagesMutex;
QStringList qtMessages;
QtMessageHandler previousHandler = nullptr;

void collectMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  {
    QMutexLocker locker(&messagesMutex);
    qtMessages.append(message);
  }
  if (previousHandler) previousHandler(type, context, message);
}

QString refusal(const QString& name) {
  return QStringLiteral(
             "[Settings] %1 holds a value the program does not write; the default "
             "applies")
      .arg(name);
}

// Records naming `name`, from the back end's log and from the QML.
qsizetype recordsNaming(const QString& name) {
  qsizetype count = LogCapture::flushAndReadAll().filter(refusal(name)).size();
  QMutexLocker locker(&messagesMutex);
  return count + qtMessages.filter(refusal(name)).size();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray groupText(const QString& group, const QString& key, const QByteArray& stored) {
  return "[" + group.toLatin1() + "]\n" + key.toLatin1() + "=" + stored + "\n";
}

// A property of an object the module's QML makes; `appInfo` is published as the program does.
QVariant qmlValue(const QByteArray& source, const QString& property,
                  const QVariantMap& appInfo = {}) {
  QQmlEngine engine;
  QmlWarnings::watch(&engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  if (!appInfo.isEmpty())
    engine.rootContext()->setContextProperty(QStringLiteral("appInfo"), appInfo);
  QQmlComponent component(&engine);
  component.setData(source, QUrl(QStringLiteral("qrc:/tst_storedBooleans/probe.qml")));
  std::unique_ptr<QObject> object(component.create());
  if (!object) qWarning() << component.errorString();
  return object ? object->property(qPrintable(property)) : QVariant();
}

// One key of the program and how its reader is seen at work: the value it took from a file
// holding `stored` under the key, nothing when it took none (for a key without a default).
struct Key {
  QString group;
  QString key;
  std::optional<bool> fallback;  // nothing: a refused value counts as no value
  std::function<std::optional<bool>(const QByteArray& stored)> read;
  // Records a refused value leaves: one, and one more where the reader itself reads the file
  // again after the program's reader (whose value does not show).
  int refusalRecords = 1;
  QString name() const { return group + u'/' + key; }
};

// The program's settings file, the default store (the theme's) and the data folder are the
// application name's: each read gets names of its own, so no cached file is read twice.
int files = 0;
void freshFiles() { QCoreApplication::setApplicationName(QStringLiteral("tavlo-%1").arg(++files)); }

// The reader itself on the program's settings file (the preferences object reads once per
// process; tests/app covers its start with a damaged file).
std::optional<bool> throughReader(const QString& group, const QString& key, bool fallback,
                                  const QByteArray& stored) {
  freshFiles();
  writeFile(appSettingsFilePath(), groupText(group, key, stored));
  QSettings settings = appSettings();
  settings.beginGroup(group);
  return readStoredBoolean(settings, key, fallback);
}

QList<Key> everyKey() {
  QList<Key> keys;
  for (const auto& [key, fallback] :
       {std::pair{"noRules", true}, std::pair{"tunEnabled", true}, std::pair{"lanProxy", false},
        std::pair{"checkUpdatesOnStartup", true}}) {
    const QString name = QLatin1String(key);
    const bool defaultValue = fallback;
    keys.append({QStringLiteral("Preferences"), name, defaultValue,
                 [name, defaultValue](const QByteArray& stored) {
                   return throughReader(QStringLiteral("Preferences"), name, defaultValue, stored);
                 }});
  }
  // The theme's choice, in Qt's default store, read by the Theme singleton.
  keys.append({QStringLiteral("Theme"), QStringLiteral("darkMode"), false,
               [](const QByteArray& stored) -> std::optional<bool> {
                 freshFiles();
                 writeFile(QSettings().fileName(), groupText("Theme", "darkMode", stored));
                 return qmlValue(
                            "import QtQml\nimport appclient\n"
                            "QtObject { property bool dark: Theme.darkMode }\n",
                            QStringLiteral("dark"))
                     .toBool();
               }});
  // The marker of a language the user chose, read by the text catalogue at start: a stored "en"
  // is the user's choice only with the marker, otherwise the system's language is taken.
  keys.append({QStringLiteral("Language"), QStringLiteral("languagePreferenceSaved"), false,
               [](const QByteArray& stored) -> std::optional<bool> {
                 freshFiles();
                 const QString path = appSettingsFilePath();
                 writeFile(path,
                           "[Language]\nlanguage=en\nlanguagePreferenceSaved=" + stored + "\n");
                 return qmlValue(
                            "import QtQml\nimport appclient\nQtObject {\n"
                            "  property bool chosen: Translations.hasLanguagePreference\n}\n",
                            QStringLiteral("chosen"), {{QStringLiteral("settingsFilePath"), path}})
                     .toBool();
               }});
  // The same marker as the store reads it for the names of payment methods (the value shows
  // only on a Chinese system; the record shows the rule at work).
  keys.append({QStringLiteral("Language"), QStringLiteral("languagePreferenceSaved"), false,
               [](const QByteArray& stored) -> std::optional<bool> {
                 freshFiles();
                 writeFile(appSettingsFilePath(),
                           "[Language]\nlanguage=en\nlanguagePreferenceSaved=" + stored + "\n");
                 StoreHandler::instance()->paymentMethodNames();
                 return throughReader(QStringLiteral("Language"),
                                      QStringLiteral("languagePreferenceSaved"), false, stored);
               },
               2});
  // The automatic route of a connection kept across an elevated restart, taken when the
  // service resumes it (here: for nobody signed in, so it is only read and removed).
  keys.append({QStringLiteral("Service"), QStringLiteral("pendingConnectAuto"), false,
               [](const QByteArray& stored) -> std::optional<bool> {
                 freshFiles();
                 writeFile(appSettingsFilePath(),
                           "[Service]\npendingConnectSubscriptionId=7\npendingConnectUserId=42\n"
                           "pendingConnectOutbound=HK-VIP-02\npendingConnectAuto=" +
                               stored + "\n");
                 {
                   service connection(nullptr);
                   if (connection.resumePendingConnection()) return std::nullopt;
                 }
                 QSettings settings = appSettings();
                 if (settings.contains(QStringLiteral("Service/pendingConnectAuto")))
                   return std::nullopt;  // not taken
                 return throughReader(QStringLiteral("Service"),
                                      QStringLiteral("pendingConnectAuto"), false, stored);
               },
               2});
  // Whether telephone registration is offered, as the panel last said; a refused value is no
  // answer, so the panel is asked again.
  keys.append({QStringLiteral("RegistrationMethods"), QStringLiteral("phoneRegistrationEnabled"),
               std::nullopt, [](const QByteArray& stored) -> std::optional<bool> {
                 freshFiles();
                 writeFile(appSettingsFilePath(),
                           groupText("RegistrationMethods", "phoneRegistrationEnabled", stored));
                 AuthHandler handler(std::make_shared<MemorySecretStore>());
                 if (!handler.registrationMethodsLoaded()) return std::nullopt;
                 return handler.phoneRegistrationEnabled();
               }});
  // Credentials of a sign-out that did not reach the secret service, removed at the next load.
  keys.append({QStringLiteral("Auth"), QStringLiteral("pendingSecretRemoval"), false,
               [](const QByteArray& stored) -> std::optional<bool> {
                 freshFiles();
                 writeFile(appSettingsFilePath(),
                           groupText("Auth", "pendingSecretRemoval", stored));
                 auto secrets = std::make_shared<MemorySecretStore>();
                 secrets->write(
                     SessionSecrets::kEntryKey,
                     SessionSecrets::encode({QStringLiteral("token"), QStringLiteral("password")}));
                 SessionStorage(secrets).load(QStringLiteral("email"));
                 return !secrets->read(SessionSecrets::kEntryKey).found();
               }});
  return keys;
}

}  // namespace

Q_DECLARE_METATYPE(Key)

class StoredBooleansTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    // The log folder stays the first application name's.
    QVERIFY(!LogCapture::logDirectory().isEmpty());
    previousHandler = qInstallMessageHandler(collectMessages);
  }

  void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

  // The rule on each stored text: the back end's reader and the QML's (on the value its Settings
  // object hands over for the same file) take it alike, and a refused one leaves one record.
  void backEndAndQmlAgree_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<std::optional<bool>>("meaning");
    for (const StoredText& text : storedTexts())
      QTest::newRow(text.name) << text.stored << text.meaning;
  }

  void backEndAndQmlAgree() {
    QFETCH(QByteArray, stored);
    QFETCH(std::optional<bool>, meaning);
    freshFiles();
    const QString path = appSettingsFilePath();
    QVERIFY(writeFile(path, groupText("Probe", "flag", stored)));
    const QString name = QStringLiteral("Probe/flag");
    for (const bool fallback : {false, true}) {
      const qsizetype before = recordsNaming(name);
      QSettings settings(path, QSettings::IniFormat);
      settings.beginGroup(QStringLiteral("Probe"));
      QCOMPARE(readStoredBoolean(settings, QStringLiteral("flag"), fallback),
               meaning.value_or(fallback));
      QCOMPARE(recordsNaming(name) - before, meaning ? 0 : 1);

      const QVariant qml = qmlValue(
          QStringLiteral("import QtQml\nimport Qt.labs.settings\n"
                         "import \"qrc:/qt/qml/appclient/qml/storedBoolean.js\" as StoredBoolean\n"
                         "QtObject {\n"
                         "  property Settings store: Settings { fileName: \"%1\"; category: "
                         "\"Probe\" }\n"
                         "  property bool value: StoredBoolean.read(store.value(\"flag\"), "
                         "\"Probe/flag\", %2)\n}\n")
              .arg(path, fallback ? QStringLiteral("true") : QStringLiteral("false"))
              .toUtf8(),
          QStringLiteral("value"));
      QCOMPARE(qml.toBool(), meaning.value_or(fallback));
      QCOMPARE(recordsNaming(name) - before, meaning ? 0 : 2);
    }
  }

  void missingKeyIsTheDefaultWithoutARecord() {
    freshFiles();
    QVERIFY(writeFile(appSettingsFilePath(), "[Probe]\nother=1\n"));
    QSettings settings = appSettings();
    settings.beginGroup(QStringLiteral("Probe"));
    const qsizetype before = recordsNaming(QStringLiteral("Probe/flag"));
    QCOMPARE(readStoredBoolean(settings, QStringLiteral("flag")), std::optional<bool>());
    QCOMPARE(readStoredBoolean(settings, QStringLiteral("flag"), true), true);
    QCOMPARE(qmlValue("import QtQml\nimport appclient\n"
                      "QtObject { property bool dark: Theme.darkMode }\n",
                      QStringLiteral("dark")),
             QVariant(false));
    QCOMPARE(recordsNaming(QStringLiteral("Probe/flag")), before);
    QCOMPARE(recordsNaming(QStringLiteral("Theme/darkMode")), 0);
  }

  // Every boolean the program stores, read where the program reads it.
  void everyKeyIsReadByTheRule_data() {
    QTest::addColumn<Key>("key");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<std::optional<bool>>("meaning");
    const QList<StoredText> sample = {
        {"TRUE", "TRUE", true}, {"1", "1", true}, {"false", "false", false}, {"0", "0", false},
        {"yes", "yes", {}},     {"2", "2", {}},   {"garbage", "garbage", {}}};
    int reader = 0;
    for (const Key& key : everyKey()) {
      ++reader;
      for (const StoredText& text : sample)
        QTest::addRow("%d %s %s", reader, qPrintable(key.name()), text.name)
            << key << text.stored << text.meaning;
    }
  }

  void everyKeyIsReadByTheRule() {
    QFETCH(Key, key);
    QFETCH(QByteArray, stored);
    QFETCH(std::optional<bool>, meaning);
    const qsizetype before = recordsNaming(key.name());
    const std::optional<bool> read = key.read(stored);
    QCOMPARE(read, meaning ? meaning : key.fallback);
    QCOMPARE(recordsNaming(key.name()) - before, meaning ? 0 : key.refusalRecords);
  }
};

QTEST_MAIN(StoredBooleansTest)
#include "tst_storedBooleans.moc"
