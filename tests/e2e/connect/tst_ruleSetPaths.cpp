#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QDir>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include "app/appConfig.h"
#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "hostileEntry.h"
#include "logCapture.h"
#include "service/service.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// A user's data folder may hold anything at the rule sets' paths: in local-proxy mode with
// routing rules on, the real window signs in and connects all the same, waiting on none of them,
// and the core is given the bundled rule sets in their places.
class RuleSetPathsTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  void connectsWhateverLiesAtTheRuleSetPaths() {
    const QString rules = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                          QStringLiteral("/rules");
    QVERIFY(QDir().mkpath(rules));
    // One kind of entry at each of the four paths (the FIFO at the first one published); the
    // other kinds are rows of the unit test.
    const QList<QPair<HostileEntry::Kind, QString>> placed = {
        {HostileEntry::Fifo, QStringLiteral("geosite-cn")},
        {HostileEntry::Directory, QStringLiteral("geoip-cn")},
        {HostileEntry::Socket, QStringLiteral("geosite-geolocation-!cn")},
        {HostileEntry::LinkElsewhere, QStringLiteral("geosite-geolocation-cn")}};
    HostileEntries entries;
    for (const auto& [kind, name] : placed) {
      const QString path = rules + u'/' + name + QStringLiteral(".srs");
      TestEnvironment::removePath(path);
      QVERIFY(entries.make(kind, path));
    }

    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("rule-sets-failure.png")); });
    auto signOut = qScopeGuard([] { AuthHandler::instance()->logout(); });
    AppConfig::instance()->setTunEnabled(false);
    AppConfig::instance()->setNoRules(false);
    QVERIFY(app.signInFromView(QStringLiteral("alice@tavlo.test")));
    QVERIFY(app.pressPowerUntil(true));
    QVERIFY(!app.connection()->tunEnabled());
    // A read of the FIFO, on any thread, holds until the rescue frees it: the connection waited
    // on none of these entries. How long the GUI thread stops on a busy machine is the
    // benchmarks' (bench/window).
    QVERIFY(!entries.rescued());

    const QStringList log = LogCapture::flushAndReadAll();
    for (const auto& [kind, name] : placed) {
      const QString path = rules + u'/' + name + QStringLiteral(".srs");
      const QFileInfo published(path);
      QVERIFY2(published.isFile() && !published.isSymLink(), qPrintable(path));
      QCOMPARE(readFile(path),
               readFile(QStringLiteral(":/rules/") + name + QStringLiteral(".srs")));
      QCOMPARE(log.filter(QStringLiteral("[Config] Rule set path is ")).filter(path).size(), 1);
    }
    QCOMPARE(readFile(entries.elsewherePath()), HostileEntries::elsewhereContent());

    QVERIFY(app.pressPowerUntil(false));
  }
};

QTEST_MAIN(RuleSetPathsTest)
#include "tst_ruleSetPaths.moc"
