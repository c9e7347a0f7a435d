#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The program's start-up creates and starts its local SOCKS5 proxy before any network manager of
// the back end or of the QML engine exists, so all of them send named hosts through it: the
// shared manager of the dispatcher, the fresh manager it makes per request while a route changes,
// and the QML engine's manager (which, besides, refuses every remote load). A manager made before the proxy listens would stay without it
// for its whole life.
class StartupNetworkTest : public QObject {
  Q_OBJECT

 private slots:
  void everyManagerCarriesTheProxyFactory() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reportPath = dir.filePath(QStringLiteral("report.json"));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVLO_STARTUP_REPORT"), reportPath);
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(TAVLO_STARTUP_PROBE), {});
    QVERIFY(program.waitForStarted(5000));
    QVERIFY(program.waitForFinished(100000));
    QFile file(reportPath);
    QVERIFY2(file.open(QIODevice::ReadOnly), "the program wrote no report");
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(program.exitCode(), 0);

    QVERIFY2(report.value("proxyListening").toBool(), qPrintable(QJsonDocument(report).toJson()));
    QVERIFY(report.value("sharedManagerHasFactory").toBool());
    QVERIFY(report.value("engineManagerHasFactory").toBool());
    for (const char* key : {"sharedManagerConnections", "perRequestManagerConnections"}) {
      QVERIFY2(report.value(key).toInt() > 0, key);
    }
    // The interface's managers carry the proxy too, but they load nothing remote at all.
    QCOMPARE(report.value("engineManagerConnections").toInt(), 0);
  }
};

QTEST_GUILESS_MAIN(StartupNetworkTest)
#include "tst_startupNetwork.moc"
