#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "config/routeRules.h"
#include "utils/privateFolder.h"
#include "utils/utils.h"

namespace {

int modeOf(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The process's umask for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Points the XDG data and cache folders at fresh, still missing folders for one scope.
class FreshXdg {
 public:
  FreshXdg() {
    previousData_ = qgetenv("XDG_DATA_HOME");
    previousCache_ = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(data()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache()));
  }
  ~FreshXdg() {
    qputenv("XDG_DATA_HOME", previousData_);
    qputenv("XDG_CACHE_HOME", previousCache_);
  }
  QString data() const { return root_.filePath(QStringLiteral("home/.local/share")); }
  QString cache() const { return root_.filePath(QStringLiteral("home/.cache")); }
  QString home() const { return root_.filePath(QStringLiteral("home")); }

 private:
  QTemporaryDir root_;
  QByteArray previousData_;
  QByteArray previousCache_;
};

}  // namespace

// Every folder the program makes is 0700 at creation whatever the umask, and the program's folders
// that exist already are tightened; nothing outside them is touched.
class PrivateFolderTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  }

  void madeUserOnlyWhateverTheUmask_data() {
    QTest::addColumn<int>("umask");
    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 277 (no write for the owner)") << 0277;
  }
  void madeUserOnlyWhateverTheUmask() {
    QFETCH(int, umask);
    FreshXdg xdg;
    const Umask mask(mode_t(umask & 0777));
    const QString data = appDataDirectory();
    QCOMPARE(data, xdg.data() + QStringLiteral("/tavlo/tavlo"));
    const QString rules = extractRuleSets({QStringLiteral("geoip-cn")});
    QCOMPARE(rules, data + QStringLiteral("/rules"));
    const QString cache = xdg.cache() + QStringLiteral("/tavlo/tavlo/updates");
    QVERIFY(makePrivateFolder(cache));
    // Every folder made on the way, from the missing user folders down.
    for (const QString& folder :
         {xdg.home(), xdg.home() + "/.local", xdg.data(), xdg.data() + "/tavlo", data, rules,
          xdg.cache(), xdg.cache() + "/tavlo", xdg.cache() + "/tavlo/tavlo", cache}) {
      QVERIFY2(modeOf(folder) == 0700,
               qPrintable(folder + ": " + QString::number(modeOf(folder), 8)));
    }
  }

  // Folders left open by an earlier run under a wide umask are closed from the program's first
  // folder down; the user's own folders above it keep their modes, and a link is not followed.
  void existingFoldersTightened() {
    FreshXdg xdg;
    const QString org = xdg.data() + QStringLiteral("/tavlo");
    QVERIFY(QDir().mkpath(org + QStringLiteral("/tavlo/rules")));
    for (const QString& folder : {xdg.data(), org, org + "/tavlo", org + "/tavlo/rules"}) {
      QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    }
    QVERIFY(makePrivateFolder(org + QStringLiteral("/tavlo/rules")));
    QCOMPARE(modeOf(xdg.data()), 0777);
    QCOMPARE(modeOf(org), 0700);
    QCOMPARE(modeOf(org + QStringLiteral("/tavlo")), 0700);
    QCOMPARE(modeOf(org + QStringLiteral("/tavlo/rules")), 0700);

    // The program's folder as a link to a folder elsewhere: used, neither it nor its target
    // changed.
    QTemporaryDir elsewhere;
    QVERIFY(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0755) == 0);
    const QString cacheOrg = xdg.cache() + QStringLiteral("/tavlo");
    QVERIFY(QDir().mkpath(xdg.cache()));
    QVERIFY(QFile::link(elsewhere.path(), cacheOrg));
    QVERIFY(makePrivateFolder(cacheOrg + QStringLiteral("/tavlo")));
    QCOMPARE(modeOf(elsewhere.path()), 0755);
    QCOMPARE(modeOf(elsewhere.filePath(QStringLiteral("tavlo"))), 0700);

    // Outside the user's XDG folders only the folder itself is the program's.
    QTemporaryDir outside;
    const QString parent = outside.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(parent + QStringLiteral("/mine")));
    QVERIFY(::chmod(QFile::encodeName(parent).constData(), 0775) == 0);
    QVERIFY(::chmod(QFile::encodeName(parent + "/mine").constData(), 0777) == 0);
    QVERIFY(makePrivateFolder(parent + QStringLiteral("/mine")));
    QCOMPARE(modeOf(parent), 0775);
    QCOMPARE(modeOf(parent + QStringLiteral("/mine")), 0700);
  }

  void refusals() {
    QTemporaryDir root;
    const QString file = root.filePath(QStringLiteral("file"));
    QFile made(file);
    QVERIFY(made.open(QIODevice::WriteOnly));
    made.close();
    QVERIFY(!makePrivateFolder(file));
    QVERIFY(!makePrivateFolder(file + QStringLiteral("/below")));
    QVERIFY(!makePrivateFolder(QStringLiteral("relative/folder")));
    QVERIFY(!makePrivateFolder(QString()));
    QCOMPARE(modeOf(file) & 0100, 0);  // a file on the way is left as it is
  }
};

QTEST_GUILESS_MAIN(PrivateFolderTest)
#include "tst_privateFolder.moc"
