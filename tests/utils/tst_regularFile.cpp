#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "hostileEntry.h"
#include "utils/regularFile.h"

namespace {

constexpr qint64 kBound = 4096;

}  // namespace

// The one way the program opens what it reads from its user's folders: whatever lies at the path,
// the open returns at once, and only a regular file within the bound is read.
class RegularFileTest : public QObject {
  Q_OBJECT

 private slots:
  void regularFileIsReadWhole() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(kBound, 'x'));
    file.close();
    QByteArray bytes;
    const RegularFile read = RegularFile::read(path, kBound, FinalLink::Refuse, &bytes);
    QVERIFY(read.opened());
    QCOMPARE(bytes, QByteArray(kBound, 'x'));

    const RegularFile missing =
        RegularFile::read(dir.filePath(QStringLiteral("none")), kBound, FinalLink::Refuse, &bytes);
    QCOMPARE(missing.status, RegularFile::Status::Missing);
    QVERIFY(bytes.isEmpty());
  }

  // Each entry a user can put there, reached by the path with and without links followed: what
  // is refused and why, what a followed link reads, and that nothing blocks.
  void refusesWhatIsNotARegularFile_data() { HostileEntry::addRows(); }
  void refusesWhatIsNotARegularFile() {
    QFETCH(int, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("entry"));
    HostileEntries entries;
    QVERIFY(entries.make(HostileEntry::Kind(kind), path, kBound));

    QElapsedTimer clock;
    clock.start();
    QByteArray bytes;
    const RegularFile refused = RegularFile::read(path, kBound, FinalLink::Refuse, &bytes);
    const RegularFile followed = RegularFile::read(path, kBound, FinalLink::Follow, &bytes);
    QVERIFY(!entries.rescued());
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    const bool link = QFileInfo(path).isSymLink();
    switch (HostileEntry::Kind(kind)) {
      case HostileEntry::Fifo:
        QCOMPARE(refused.reason, QStringLiteral("a FIFO"));
        break;
      case HostileEntry::Directory:
        QCOMPARE(refused.reason, QStringLiteral("a directory"));
        break;
      case HostileEntry::Socket:
        QCOMPARE(refused.reason, QStringLiteral("a socket"));
        break;
      case HostileEntry::Device:
        QCOMPARE(refused.reason,
                 link ? QStringLiteral("a symbolic link") : QStringLiteral("a character device"));
        QCOMPARE(followed.reason, QStringLiteral("a character device"));
        break;
      case HostileEntry::LinkElsewhere:
        QCOMPARE(refused.reason, QStringLiteral("a symbolic link"));
        // The user's own link to a regular file is read where links are followed.
        QVERIFY(followed.opened());
        QCOMPARE(bytes, HostileEntries::elsewhereContent());
        return;
      case HostileEntry::OverBound:
        QCOMPARE(refused.status, RegularFile::Status::TooLarge);
        QCOMPARE(refused.reason, QStringLiteral("larger than 4096 bytes"));
        QCOMPARE(followed.status, RegularFile::Status::TooLarge);
        QVERIFY(refused.refused());
        QVERIFY(bytes.isEmpty());
        return;
    }
    QCOMPARE(refused.status, RegularFile::Status::NotRegular);
    QCOMPARE(followed.status, RegularFile::Status::NotRegular);
    QVERIFY(refused.refused());
    QVERIFY(bytes.isEmpty());
    QCOMPARE(*refused.fd, -1);
  }

  // Set aside under the first name nothing holds yet: an earlier refused copy, a folder or a
  // file of the user's at a later name keep their place; the entry itself moves, never what a
  // link leads to; once every name is taken nothing moves.
  void movesAsideWithoutReplacingAnything() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("entry"));
    const QString aside = path + QStringLiteral(".refused");
    HostileEntries entries;
    QVERIFY(entries.make(HostileEntry::Fifo, path));
    QCOMPARE(moveAside(path), aside);
    QVERIFY(!QFileInfo::exists(path));

    QVERIFY(entries.make(HostileEntry::LinkElsewhere, path));
    QCOMPARE(moveAside(path), aside + QStringLiteral(".1"));
    QVERIFY(QFileInfo(aside + QStringLiteral(".1")).isSymLink());
    QFile target(entries.elsewherePath());
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll(), HostileEntries::elsewhereContent());
    struct stat first {};
    QCOMPARE(::lstat(QFile::encodeName(aside).constData(), &first), 0);
    QVERIFY2(S_ISFIFO(first.st_mode), "the first refused copy was replaced");

    QVERIFY(QDir().mkpath(aside + QStringLiteral(".2/full")));
    QVERIFY(writeFile(aside + QStringLiteral(".3"), "mine"));
    QVERIFY(entries.make(HostileEntry::Directory, path));
    QCOMPARE(moveAside(path), aside + QStringLiteral(".4"));
    QVERIFY(QFileInfo::exists(aside + QStringLiteral(".4/kept")));
    QVERIFY(QFileInfo::exists(aside + QStringLiteral(".2/full")));
    QCOMPARE(readFile(aside + QStringLiteral(".3")), QByteArray("mine"));

    QCOMPARE(moveAside(path), QString());

    for (int copy = 5; copy < kRefusedNames; ++copy)
      QVERIFY(writeFile(aside + u'.' + QString::number(copy), QByteArray::number(copy)));
    QVERIFY(entries.make(HostileEntry::Fifo, path));
    QCOMPARE(moveAside(path), QString());
    QVERIFY(QFileInfo(path).exists());
    QCOMPARE(readFile(aside + u'.' + QString::number(kRefusedNames - 1)),
             QByteArray::number(kRefusedNames - 1));
    QVERIFY(!QFileInfo::exists(aside + u'.' + QString::number(kRefusedNames)));
  }

 private:
  static bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
  }
  static QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
};

QTEST_GUILESS_MAIN(RegularFileTest)
#include "tst_regularFile.moc"
