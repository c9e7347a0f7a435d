/*
 * Holds the network managers of the QML engine to the program's own resources, in two ways. A
 * table of URLs goes straight to the static rule allowsUrl(), with real files laid out around a
 * temporary program folder. Then a manager made by the factory sends a request to a loopback HTTP
 * server, which must see no connection at all.
 */
#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "dns/appDnsQmlFactory.h"
#include "fakeHttpServer.h"

// The QML engine's managers load only the program's own things.
class AppDnsQmlFactoryTest : public QObject {
  Q_OBJECT

 private slots:
  void allowsUrl_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("resource") << "qrc:/icons/close.svg" << true;
    QTest::newRow("data") << "data:image/png;base64,AAAA" << true;
    QTest::newRow("own file") << "file://%1/sub/a.png" << true;
    QTest::newRow("file elsewhere") << "file:///etc/passwd" << false;
    QTest::newRow("climbing out") << "file://%1/sub/../../outside.png" << false;
    // The path begins with the same characters as the folder, so a plain prefix comparison without
    // a closing slash would let it in.
    QTest::newRow("folder of the same stem") << "file://%1-other/a.png" << false;
    QTest::newRow("file on a host") << "file://host.invalid%1/sub/a.png" << false;
    QTest::newRow("http") << "http://127.0.0.1:9/x.png" << false;
    QTest::newRow("https") << "https://example.invalid/x.png" << false;
    QTest::newRow("ftp") << "ftp://example.invalid/x" << false;
  }

  void allowsUrl() {
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("program"));
    // The files exist even for the refused rows, so a refusal comes from where the path points and
    // not from a missing file.
    for (const QString& path : {folder + "/sub/a.png", folder + "-other/a.png",
                                root.filePath(QStringLiteral("outside.png"))}) {
      QDir().mkpath(QFileInfo(path).path());
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QCOMPARE(AppDnsQmlFactory::allowsUrl(QUrl(url.arg(folder)), folder), allowed);
  }

  // A refused request reaches no server, fails as denied, and leaves one warning line with the
  // scheme and host only; the configurer still sets up every manager.
  void refusedRequestSendsNothing() {
    FakeHttpServer server(FakeHttpServer::Transport::Http);
    QVERIFY(server.listen());
    int configured = 0;
    AppDnsQmlFactory factory([&configured](QNetworkAccessManager*) { ++configured; });
    std::unique_ptr<QNetworkAccessManager> manager(factory.create(nullptr));
    QCOMPARE(configured, 1);

    const QUrl url = server.url(QStringLiteral("/secret/path?token=abc"));
    // Has to be registered before get(). QtTest also fails the test if the line never comes, and
    // the closing $ leaves no room for the path or token.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^\\[UI\\]\\[Network\\]: refused a "
                                                           "request of the interface: scheme=http "
                                                           "host=127\\.0\\.0\\.1$")));
    QNetworkReply* reply = manager->get(QNetworkRequest(url));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(reply->error(), QNetworkReply::ContentAccessDenied);
    QCOMPARE(reply->readAll(), QByteArray());
    QCOMPARE(server.connectionCount(), 0);
    QVERIFY(server.requests().isEmpty());
    reply->deleteLater();
  }
};

QTEST_MAIN(AppDnsQmlFactoryTest)
#include "tst_appDnsQmlFactory.moc"
