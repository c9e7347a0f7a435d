#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "fakeXdgOpen.h"
#include "platform/urlOpener.h"

namespace {

// Puts an `xdg-open` with this script first on the PATH until the returned guard ends.
auto openerOnPath(const QTemporaryDir& dir, const QByteArray& script) {
  const QByteArray path = qgetenv("PATH");
  QFile file(dir.filePath(QStringLiteral("xdg-open")));
  const bool written = file.open(QIODevice::WriteOnly) && file.write(script) == script.size() &&
                       file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  file.close();
  if (written) qputenv("PATH", dir.path().toLocal8Bit() + ':' + path);
  return qScopeGuard([path] { qputenv("PATH", path); });
}

QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// The desktop's opener as the program starts it: only web addresses reach it, encoded, as its one
// argument; it gets nothing of the program but the null device on its standard streams, in a
// session of its own; its end is told once, and one still running after the verdict's time has
// opened the address. (Its exit status, through the real window: tests/e2e/website.)
class UrlOpenerTest : public QObject {
  Q_OBJECT

 private slots:
  void onlyWebAddressesReachTheOpener_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("handed");  // empty: refused at once
    QTest::newRow("https") << "https://site.test/a?b=1#c"
                           << "https://site.test/a?b=1#c";
    QTest::newRow("http, capitals") << "HTTP://Site.test/"
                                    << "http://site.test/";
    QTest::newRow("blanks around, blank and braces inside") << "  https://site.test/a b{c}\t"
                                                            << "https://site.test/a%20b%7Bc%7D";
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << "";
    QTest::newRow("file") << "file:///etc/passwd"
                          << "";
    QTest::newRow("mail") << "mailto:a@site.test"
                          << "";
    QTest::newRow("custom scheme") << "tavlo-custom://open"
                                   << "";
    QTest::newRow("no host") << "https:///path"
                             << "";
    QTest::newRow("empty") << ""
                           << "";
  }
  void onlyWebAddressesReachTheOpener() {
    QFETCH(QString, address);
    QFETCH(QString, handed);
    FakeXdgOpen browser;
    QVERIFY(browser.isValid());
    UrlOpener opener;
    QSignalSpy ended(&opener, &UrlOpener::finished);
    const int request = opener.open(address);
    if (handed.isEmpty()) {
      QCOMPARE(request, 0);
      return;
    }
    QVERIFY(request > 0);
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).toInt(), request);
    QCOMPARE(ended.at(0).at(1).toBool(), true);
    QCOMPARE(browser.openedUrls(), QStringList{handed});
  }

  // A descriptor the program left open across exec (not close-on-exec) does not reach the opener,
  // nor does the program's session (the browser outlives it and its terminal).
  void theOpenerGetsNothingOfTheProgram() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int original = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int leftOpen = ::fcntl(original, F_DUPFD, 200);  // the copy is not close-on-exec
    ::close(original);
    QVERIFY(leftOpen >= 200);
    auto closeIt = qScopeGuard([leftOpen] { ::close(leftOpen); });
    const QByteArray report = dir.filePath(QStringLiteral("report")).toLocal8Bit();
    const QByteArray fd = QByteArray::number(leftOpen);
    // What the opener holds is read before anything is redirected for the report.
    QByteArray script = R"sh(#!/bin/sh
for fd in 0 1 2; do seen="$seen$(readlink /proc/$$/fd/$fd) "; done
if [ -e /proc/$$/fd/@FD@ ]; then seen="$seen descriptor @FD@ kept"; fi
[ "$(cut -d' ' -f6 /proc/$$/stat)" = $$ ] || seen="$seen session of the program"
echo "$seen" > '@REPORT@.part'
mv '@REPORT@.part' '@REPORT@'
)sh";
    auto path = openerOnPath(dir, script.replace("@FD@", fd).replace("@REPORT@", report));
    UrlOpener opener;
    QSignalSpy ended(&opener, &UrlOpener::finished);
    QVERIFY(opener.open(QStringLiteral("https://site.test/")) > 0);
    QTRY_COMPARE(ended.size(), 1);
    QTRY_VERIFY(QFileInfo::exists(QString::fromLocal8Bit(report)));
    QCOMPARE(contents(QString::fromLocal8Bit(report)), "/dev/null /dev/null /dev/null \n");
  }

  // An opener still running after the verdict's time runs the browser it started: opened, told
  // once; its later end (here an error) is only reaped.
  void anOpenerStillRunningHasOpened() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray fifo = dir.filePath(QStringLiteral("go")).toLocal8Bit();
    const QByteArray pidFile = dir.filePath(QStringLiteral("pid")).toLocal8Bit();
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    auto path = openerOnPath(
        dir, "#!/bin/sh\necho $$ > '" + pidFile + "'\nread line < '" + fifo + "'\nexit 4\n");
    UrlOpener opener(nullptr, 200);
    QSignalSpy ended(&opener, &UrlOpener::finished);
    const int request = opener.open(QStringLiteral("https://site.test/"));
    QVERIFY(request > 0);
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).toInt(), request);
    QCOMPARE(ended.at(0).at(1).toBool(), true);

    QTRY_VERIFY(!contents(QString::fromLocal8Bit(pidFile)).trimmed().isEmpty());
    const QString proc = QStringLiteral("/proc/") +
                         QString::fromLatin1(contents(QString::fromLocal8Bit(pidFile)).trimmed());
    QFile go(QString::fromLocal8Bit(fifo));
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.write("go\n");
    go.close();
    // Reaped: a process that ended and was not waited for stays in /proc.
    QTRY_VERIFY(!QFileInfo::exists(proc));
    QCOMPARE(ended.size(), 1);
  }
};

QTEST_GUILESS_MAIN(UrlOpenerTest)
#include "tst_urlOpener.moc"
