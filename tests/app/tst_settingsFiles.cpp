#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QtTest>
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
