#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "logCapture.h"
#include "slowdown.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

const QString kLoginPath = QStringLiteral("/v1/auth/login");
const QString kListPath = QStringLiteral("/v1/public/user/subscribe");
const QString kPassword = QStringLiteral("Passw0rd!");
const QString kRefused = QStringLiteral("Redirect to another origin refused");

}  // namespace

// The panel answers the sign-in with a 307 and the plan list with a 302 to the same server under
// its address instead of its name, another origin: the window says that the redirect was refused
// (the server did answer), and neither the password nor the session token arrives there. Redirects
// within the panel's origin are followed (the sign-in's body sent again once), and the user ends up
// signed in with the list.
class RedirectFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

  // The panel answers `path` with a redirect of `status` to the same path at `origin`.
  void redirect(const QString& path, int status, const QString& origin, bool sticky) {
    QCOMPARE(panel
                 .control("POST", QStringLiteral("/_control/script"),
                          {{"path", path},
                           {"status", status},
                           {"headers", QJsonObject{{"Location", origin + path}}},
                           {"sticky", sticky}})
                 .status,
             200);
  }

  QJsonArray requests(const QString& path = {}) {
    const QString query = path.isEmpty() ? QString() : QStringLiteral("?path=") + path;
    return panel.control("GET", QStringLiteral("/_control/requests") + query)
        .body.object()
        .value("requests")
        .toArray();
  }

  // "<Host> <reply status>" of each request to `path`, oldest first.
  QStringList arrivals(const QString& path) {
    QStringList seen;
    for (const QJsonValue& value : requests(path)) {
      const QJsonObject request = value.toObject();
      seen.append(request.value("headers").toObject().value("Host").toString() + ' ' +
                  QString::number(request.value("reply").toObject().value("status").toInt()));
    }
    return seen;
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  void secretsStayWithTheirOrigin() {
    const QString named = panel.namedOrigin();
    const QString other = panel.origin();
    QVERIFY(QUrl(named).host() != QUrl(other).host());
    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("redirect-failure.png")); });
    auto signOut = qScopeGuard([] { AuthHandler::instance()->logout(); });
    QQuickItem* shell = app.shownShell();
    QVERIFY(shell);
    QTRY_VERIFY_WITH_TIMEOUT(app.startupCurtainLifted(), 20000);
    QVERIFY(QMetaObject::invokeMethod(shell, "showLoginPage"));
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("emailField")), 5000);
    QVERIFY(app.visibleItem(QStringLiteral("emailField"))
                ->setProperty("text", QStringLiteral("alice@tavlo.test")));
    QVERIFY(app.visibleItem(QStringLiteral("passwordField"))->setProperty("text", kPassword));
    QQuickItem* login = app.visibleItem(QStringLiteral("loginButton"));
    QVERIFY(login);

    // Out of the origin: refused, and the window says so.
    redirect(kLoginPath, 307, other, false);
    redirect(kListPath, 302, other, true);
    // A press whose request the panel never saw (the program's own deadline ran out first, on a
    // starved machine) is pressed again, as a user would.
    QSignalSpy failed(AuthHandler::instance(), &AuthHandler::loginFailed);
    for (int press = 1; press <= 3 && (press == 1 || arrivals(kLoginPath).isEmpty()); ++press) {
      QTRY_VERIFY_WITH_TIMEOUT(login->isEnabled(), 5000 * TestEnvironment::kSlowdown);
      if (press > 1) AppWindowFixture::fetchHostDocumentIfMissing();
      QVERIFY(QMetaObject::invokeMethod(login, "clicked"));
      QTRY_VERIFY_WITH_TIMEOUT(failed.size() == press, 90000 * TestEnvironment::kSlowdown);
    }
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("errorText")), 20000);
    QCOMPARE(app.visibleItem(QStringLiteral("errorText"))->property("text").toString(), kRefused);
    QVERIFY(!AuthHandler::instance()->isLoggedIn());

    // Within the origin: followed, the body sent once more.
    redirect(kLoginPath, 307, named, false);
    QTRY_VERIFY_WITH_TIMEOUT(login->isEnabled(), 5000);
    QVERIFY(QMetaObject::invokeMethod(login, "clicked"));
    QVERIFY(app.waitUntilSignedIn());
    const QString host = panel.namedAddress();
    QCOMPARE(arrivals(kLoginPath), QStringList({host + " 307", host + " 307", host + " 200"}));
    const QJsonArray logins = requests(kLoginPath);
    QCOMPARE(logins.at(2).toObject().value("body"), logins.at(1).toObject().value("body"));
    const QString token = AuthHandler::instance()->token();
    QVERIFY(!token.isEmpty());

    // The list refused as well, with a retry; a redirect within the origin then brings it. A load
    // the program says got no answer is retried, as a user would.
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("listLoadRetryButton")),
                             30000 * TestEnvironment::kSlowdown);
    QVERIFY(app.waitUntilUsable());
    const auto listFailure = [&app] {
      const QQuickItem* reason = app.visibleItem(QStringLiteral("listLoadFailedReason"));
      return reason ? reason->property("text").toString() : QString();
    };
    for (int retry = 1; retry <= 2 && AppWindowFixture::answeredNothing(listFailure()); ++retry) {
      QQuickItem* page = app.visibleItem(QStringLiteral("subscriptionsPage"));
      QQuickItem* again = app.visibleItem(QStringLiteral("listLoadRetryButton"));
      QTRY_VERIFY_WITH_TIMEOUT(again->isEnabled(), 10000);
      app.click(again);
      QTRY_VERIFY_WITH_TIMEOUT(!page->property("manualRefreshInProgress").toBool(),
                               90000 * TestEnvironment::kSlowdown);
      QVERIFY(app.waitUntilUsable());
    }
    QCOMPARE(listFailure(), kRefused);
    QVERIFY(!app.saveScreenshot(QStringLiteral("redirect-list-refused.png")).isEmpty());
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/script?path=") + kListPath).status,
             200);
    redirect(kListPath, 302, named, false);
    QQuickItem* retry = app.visibleItem(QStringLiteral("listLoadRetryButton"));
    QTRY_VERIFY_WITH_TIMEOUT(retry->isEnabled(), 10000);
    app.click(retry);
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("powerMouseArea")), 30000);
    const QStringList lists = arrivals(kListPath);
    QVERIFY2(lists.size() >= 3 && lists.endsWith(host + " 200") &&
                 lists.at(lists.size() - 2) == host + " 302",
             qPrintable(lists.join(", ")));
    QVERIFY2(lists.filter(host).size() == lists.size(), qPrintable(lists.join(", ")));

    // Nothing of the session reached the panel's other origin.
    const QString otherHost = panel.address();
    for (const QJsonValue& value : requests()) {
      const QJsonObject request = value.toObject();
      const QJsonObject headers = request.value("headers").toObject();
      if (headers.value("Host").toString() != otherHost) continue;
      const QString path = request.value("path").toString();
      QVERIFY2(path != kLoginPath && path != kListPath, qPrintable(path));
      QVERIFY2(!request.value("body").toString().contains(kPassword), qPrintable(path));
      QVERIFY2(!headers.contains("Authorization"), qPrintable(path));
    }

    // One record for each refusal names both origins, and no record the password or the token.
    const QStringList refused = LogCapture::flushAndReadAll()
                                    .filter(QStringLiteral("\"event\":\"request_finished\""))
                                    .filter(QStringLiteral("\"cross_origin_redirect\""));
    QVERIFY2(refused.size() >= 2, qPrintable(refused.join('\n')));
    for (const QString& record : refused) {
      QVERIFY2(record.contains("\"origin\":\"" + named + '"') &&
                   record.contains("\"redirectOrigin\":\"" + other + '"'),
               qPrintable(record));
    }
    QVERIFY(!LogCapture::anyRecordContains(kPassword));
    QVERIFY(!LogCapture::anyRecordContains(token));
  }
};

QTEST_MAIN(RedirectFromWindowTest)
#include "tst_redirectFromWindow.moc"
