#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <functional>

#include "app/appSettings.h"
#include "app/rootContext.h"
#include "hostileEntry.h"
#include "logCapture.h"
#include "testEnvironment.h"

namespace {

// The files of this user's that Qt reads for the program's settings objects.
enum File {
  AppFile,           // tavlo/tavlo.ini: the back end's settings and the shell's
  OrganisationFile,  // tavlo.ini beside the folder, read with it
  DefaultStore,      // tavlo/tavlo.conf: Qt's default store (the theme)
  DefaultOrganisation,
  LockFile,  // tavlo/tavlo.ini.lock, read by Qt when it writes and finds one
};

struct Target {
  File file;
  const char* name;
  QString path;
  qint64 bound;
  bool linkFollowed;  // the user's own document: a link to a regular file is kept and used
};

QList<Target> targets() {
  const QString org = QStringLiteral("tavlo");
  const QString ini = userSettingsFilePath(org, org, QSettings::IniFormat);
  return {
      {AppFile, "tavlo/tavlo.ini", ini, 1 << 20, true},
      {OrganisationFile, "tavlo.ini", userSettingsFilePath(org, {}, QSettings::IniFormat), 1 << 20,
       true},
      {DefaultStore, "tavlo/tavlo.conf", userSettingsFilePath(org, org, QSettings::NativeFormat),
       1 << 20, true},
      {DefaultOrganisation, "tavlo.conf", userSettingsFilePath(org, {}, QSettings::NativeFormat),
       1 << 20, true},
      {LockFile, "tavlo/tavlo.ini.lock", ini + QStringLiteral(".lock"), 4096, false},
  };
}

void removeSettingsFiles() {
  const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
  TestEnvironment::removePath(home + QStringLiteral("/tavlo"));
  const QDir folder(home);
  for (const QString& name : folder.entryList({QStringLiteral("tavlo.*")},
                                              QDir::AllEntries | QDir::System | QDir::Hidden))
    TestEnvironment::removePath(folder.filePath(name));
}

}  // namespace

// Qt reads a settings file itself, with a blocking open and a whole read, as a QSettings object
// is made (and its lock file when it writes): whatever a user puts at any of those paths, the
// program's settings read as their defaults, the next write makes the file anew, and one record
// says what was moved aside. The user's own link to a regular file keeps working.
class SettingsFilesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  }

  void init() {
    removeSettingsFiles();
    takeKeptAsideSettingsFiles();
  }

  // The paths are worked out without making a QSettings (which reads them): they must be the
  // ones Qt uses.
  void pathsAreTheOnesQtReads() {
    for (const auto format : {QSettings::IniFormat, QSettings::NativeFormat}) {
      QCOMPARE(
          userSettingsFilePath(QStringLiteral("tavlo"), QStringLiteral("tavlo"), format),
          QSettings(format, QSettings::UserScope, QStringLiteral("tavlo"), QStringLiteral("tavlo"))
              .fileName());
      QCOMPARE(userSettingsFilePath(QStringLiteral("com.tavlo.app"), {}, format),
               QSettings(format, QSettings::UserScope, QStringLiteral("com.tavlo.app")).fileName());
    }
    QCOMPARE(appSettingsFilePath(), QSettings(QSettings::IniFormat, QSettings::UserScope,
                                              QStringLiteral("tavlo"), QStringLiteral("tavlo"))
                                        .fileName());
  }

  void settingsFileThatIsNotAFile_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("file");
    for (const Target& target : targets())
      for (const auto& [kind, name] : HostileEntry::kinds())
        QTest::addRow("%s at %s", name, target.name) << int(kind) << int(target.file);
  }
  void settingsFileThatIsNotAFile() {
    QFETCH(int, kind);
    QFETCH(int, file);
    const Target target = targets().at(file);
    QVERIFY(QDir().mkpath(QFileInfo(target.path).absolutePath()));
    HostileEntries entries;
    QVERIFY(entries.make(HostileEntry::Kind(kind), target.path, target.bound));
    const QString row = QString::fromLatin1(QTest::currentDataTag());
    const qsizetype earlier = LogCapture::flushAndReadAll().size();

    // Read, written and read again as the program does: the back end's INI file, or the
    // shell's default store after the shell's preparation.
    const bool defaultStore = file == DefaultStore || file == DefaultOrganisation;
    if (defaultStore) prepareShellSettingsFiles();
    const auto withSettings = [defaultStore](const std::function<void(QSettings&)>& use) {
      if (defaultStore) {
        QSettings settings;
        use(settings);
      } else {
        QSettings settings = appSettingsForWriting();
        use(settings);
      }
    };
    const QString key = QStringLiteral("Probe/row");
    withSettings([&](QSettings& settings) {
      QCOMPARE(settings.value(key).toString(), QString());
      settings.setValue(key, row);
      settings.sync();
      QCOMPARE(settings.status(), QSettings::NoError);
    });
    withSettings([&](QSettings& settings) { QCOMPARE(settings.value(key).toString(), row); });
    QVERIFY(!entries.rescued());

    const QStringList records = LogCapture::flushAndReadAll().mid(earlier).filter(
        QStringLiteral("[Settings] Not reading ") + target.path + QStringLiteral(":"));
    // The user hears of every settings file moved aside, whatever it was: their preferences
    // and sign-in start anew. A lock file holds nothing of theirs.
    const QStringList told = takeKeptAsideSettingsFiles();
    if (kind == HostileEntry::LinkElsewhere && target.linkFollowed) {
      QVERIFY2(records.isEmpty(), qPrintable(records.join(u'\n')));
      QVERIFY(QFileInfo(target.path).isSymLink());
      QCOMPARE(told, QStringList());
      return;
    }
    QCOMPARE(records.size(), 1);
    const QString aside = target.path + QStringLiteral(".refused");
    QCOMPARE(told, file == LockFile ? QStringList() : QStringList{aside});
    QVERIFY2(records.first().endsWith(QStringLiteral("; moved to ") + aside),
             qPrintable(records.first()));
    QVERIFY(QFileInfo::exists(aside) || QFileInfo(aside).isSymLink());
    if (kind == HostileEntry::LinkElsewhere) {
      QFile elsewhere(entries.elsewherePath());
      QVERIFY(elsewhere.open(QIODevice::ReadOnly));
      QCOMPARE(elsewhere.readAll(), HostileEntries::elsewhereContent());
    }
  }

  // A value Qt decodes from a data stream ("@Variant(...)", "@DateTime(...)") trusts the lengths
  // the stream announces: four bytes can make Qt reserve tens of gigabytes. The program never
  // writes one, so a file holding one, in any of the forms Qt's INI reading turns into one, is
  // moved aside before Qt reads it; a text that only looks like one is kept. Each row is first
  // read by Qt itself, with a harmless stream (the text "exit"), to show what Qt makes of it.
  void valuesQtDecodesFromAStream_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("streamed");
    const QByteArray word = "Variant(\\0\\0\\0\\n\\0\\0\\0\\b\\0e\\0x\\0i\\0t)";
    const QByteArray value = "@" + word;
    const QByteArray key = "closeBehavior=";
    QTest::newRow("as written") << key + value << true;
    QTest::newRow("a date and time")
        << key + "@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%hY\\0\\0\\0\\0\\x1)" << true;
    QTest::newRow("after blanks") << key + " \t " + value << true;
    QTest::newRow("in quotes") << key + "\"" + value + "\"" << true;
    QTest::newRow("quotes within it") << key + "@\"Vari\"\"ant(\"" + word.mid(8) << true;
    QTest::newRow("blanks after a closing quote") << key + "@\"\" \t" + word << true;
    QTest::newRow("the at sign escaped") << key + "\\x40" + word << true;
    QTest::newRow("a hex escape wrapping") << key + "\\x10040" + word << true;
    QTest::newRow("an octal escape wrapping") << key + "\\2000100" + word << true;
    QTest::newRow("an escape that stands for nothing") << key + "\\z\\x" + value << true;
    QTest::newRow("a line joined to the next") << key + "@\\\r\n" + word << true;
    QTest::newRow("an item of a list") << key + "tray, " + value << true;
    QTest::newRow("after a quoted line end") << key + "\"a\nb\"," + value << true;
    QTest::newRow("ended by a semicolon") << key + value + ";note" << true;
    QTest::newRow("a byte-order mark after the at sign")
        << key + "\\x40\xef\xbb\xbf" + word << true;
    QTest::newRow("a key in quotes with an equals sign") << "\"a=b\"=" + value << true;

    QTest::newRow("a text that begins with an at sign (as Qt writes it)")
        << key + "@" + value << false;
    QTest::newRow("within a text") << key + "tray" + value << false;
    QTest::newRow("after a blank within quotes") << key + "\" " + value + "\"" << false;
    QTest::newRow("after a comma within quotes") << key + "\"tray," + value + "\"" << false;
    QTest::newRow("after a character from an escape") << key + "\\t" + value << false;
    QTest::newRow("an escaped equals sign: no value") << "closeBehavior\\=" + value << false;
    QTest::newRow("in a comment") << ";" + key + value << false;
    QTest::newRow("lower case") << key + "@variant(" + word.mid(8) << false;
  }
  void valuesQtDecodesFromAStream() {
    QFETCH(QByteArray, line);
    QFETCH(bool, streamed);
    const QByteArray content = "[Tray]\n" + line + "\n[Auth]\nemail=a@tavlo.test\n";
    const auto write = [&content](const QString& path) {
      QFile file(path);
      return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
             file.write(content) == content.size();
    };

    // Qt caches what it read of a file by its name: each row's own folder.
    QTemporaryDir scratch;
    const QString plain = scratch.filePath(QStringLiteral("plain.ini"));
    QVERIFY(scratch.isValid() && write(plain));
    std::function<bool(const QVariant&)> decoded = [&decoded](const QVariant& value) {
      if (value.typeId() == QMetaType::QVariantList)
        return std::any_of(value.toList().cbegin(), value.toList().cend(), decoded);
      return value.typeId() == QMetaType::QDateTime ||
             (value.typeId() == QMetaType::QString && value.toString() == u"exit");
    };
    QSettings qtReading(plain, QSettings::IniFormat);
    QStringList keys = qtReading.allKeys();
    QCOMPARE(std::any_of(keys.cbegin(), keys.cend(),
                         [&](const QString& key) { return decoded(qtReading.value(key)); }),
             streamed);

    const QString path = appSettingsFilePath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()) && write(path));
    const qsizetype earlier = LogCapture::flushAndReadAll().size();
    QSettings settings = appSettings();
    const QString aside = path + QStringLiteral(".refused");
    if (!streamed) {
      QCOMPARE(settings.value(QStringLiteral("Auth/email")).toString(), u"a@tavlo.test");
      QCOMPARE(takeKeptAsideSettingsFiles(), QStringList());
      QVERIFY(!QFileInfo::exists(aside));
      return;
    }
    QCOMPARE(settings.allKeys(), QStringList());
    QCOMPARE(takeKeptAsideSettingsFiles(), QStringList{aside});
    QFile kept(aside);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), content);
    const QStringList records = LogCapture::flushAndReadAll().mid(earlier).filter(
        QStringLiteral("[Settings] Not reading ") + path);
    QCOMPARE(records.size(), 1);
    QVERIFY2(records.first().endsWith(
                 QStringLiteral(": it is a file with a value that Qt decodes from a data stream; "
                                "moved to ") +
                 aside),
             qPrintable(records.first()));
  }

  // While the window runs, the shell's Settings read their files again as they write: what is
  // put there meanwhile is moved aside as soon as it appears, before the shell writes.
  void shellSettingsFilesAreGuardedWhileTheWindowRuns() {
    prepareShellSettingsFiles();
    watchShellSettingsFiles(QCoreApplication::instance());
    HostileEntries entries;
    for (const Target& target : targets()) {
      TestEnvironment::removePath(target.path);
      QVERIFY(entries.make(HostileEntry::Fifo, target.path));
    }
    QStringList told;
    for (const Target& target : targets()) {
      QTRY_VERIFY2(QFileInfo::exists(target.path + QStringLiteral(".refused")), target.name);
      if (target.file != LockFile) told.append(target.path + QStringLiteral(".refused"));
    }
    QStringList taken = takeKeptAsideSettingsFiles();
    taken.sort();
    told.sort();
    QCOMPARE(taken, told);
    QSettings theme;
    theme.setValue(QStringLiteral("Theme/darkMode"), true);
    theme.sync();
    QCOMPARE(theme.status(), QSettings::NoError);
    QVERIFY(!entries.rescued());
  }
};

QTEST_GUILESS_MAIN(SettingsFilesTest)
#include "tst_settingsFiles.moc"
