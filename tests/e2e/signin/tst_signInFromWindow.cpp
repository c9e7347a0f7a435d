#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSettings>
#include <QtTest>

#include "app/appSettings.h"
#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "dns/appDnsProxy.h"
#include "network/networkError.h"
#include "network/networkHandler.h"
#include "network/networkRequest.h"
#include "service/service.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

// The sections after the connect page, by index, and the sign-in views.
const QStringList kLaterSections{"storePage",    "ticketPage",       "rewardPage",
                                 "settingsPage", "announcementPage", "websitePage"};
const QStringList kSignInViews{"loginView", "registerView", "resetPasswordView"};

}  // namespace

// The sign-in view of the real window signs a seeded account of the development panel in through
// the real back end; the window then shows the connect section. The panel is reached as the real
// one is: by name, resolved by the program's resolver behind its local SOCKS5 proxy, with the TLS
// certificate checked against that name. The window makes the connect page with itself and
// every other section and sign-in view on its first visit; a log upload started while the
// settings page was never made still ends in the window's message.
class SignInFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

  // The answers the panel's name server gave for `name`, as "transport type rcode".
  QStringList answersFor(const QString& name) {
    QStringList answers;
    for (const QJsonValue& question : panel.dnsQuestions(name)) {
      const QJsonObject q = question.toObject();
      answers.append(q.value("transport").toString() + ' ' + q.value("type").toString() + ' ' +
                     q.value("rcode").toString());
    }
    return answers;
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
    QCOMPARE(appDnsProxyHandle->acceptedConnections(), 0);
  }

  void signsInAndShowsTheConnectSection() {
    AppWindowFixture app;
    QVERIFY(app.load());
    QQuickWindow* window = app.window();

    QQuickItem* shell = window->findChild<QQuickItem*>(QStringLiteral("mainContent"));
    QVERIFY(shell);
    QTRY_VERIFY_WITH_TIMEOUT(shell->isVisible(), 10000);
    QVERIFY(QMetaObject::invokeMethod(shell, "showLoginPage"));
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("emailField")) != nullptr, 5000);

    // The sign-in title stands after the menu button in the header, not on it.
    QQuickItem* menuButton = window->findChild<QQuickItem*>(QStringLiteral("menuButton"));
    QQuickItem* title = window->findChild<QQuickItem*>(QStringLiteral("title_login"));
    QVERIFY(menuButton && title && title->isVisible());
    QTRY_VERIFY(title->mapToScene(QPointF(0, 0)).x() >=
                menuButton->mapToScene(QPointF(menuButton->width(), 0)).x());

    QVERIFY(app.visibleItem(QStringLiteral("emailField"))
                ->setProperty("text", QStringLiteral(" alice@tavlo.test ")));
    QVERIFY(app.visibleItem(QStringLiteral("passwordField"))
                ->setProperty("text", QStringLiteral("Passw0rd!")));
    QQuickItem* button = app.visibleItem(QStringLiteral("loginButton"));
    QVERIFY(button);
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), 5000);
    QVERIFY(QMetaObject::invokeMethod(button, "clicked"));

    int pressedAgain = 0;
    QVERIFY(app.waitUntilSignedIn(&pressedAgain));
    QCOMPARE(shell->property("currentSection").toInt(), 0);

    // The sign-in named the panel, the program's resolver asked the panel's name server for that
    // name, and the connection went through the program's SOCKS5 proxy.
    const QJsonArray logins = panel.control("GET", "/_control/requests?path=/v1/auth/login")
                                  .body.object()
                                  .value("requests")
                                  .toArray();
    // One sign-in, or one more for each press the program's own deadline asked for.
    QVERIFY2(logins.size() >= 1 && logins.size() <= 1 + pressedAgain,
             qPrintable(QString::number(logins.size())));
    QCOMPARE(logins.at(0).toObject().value("headers").toObject().value("Host").toString(),
             panel.namedAddress());
    const QStringList answers = answersFor(QString::fromLatin1(DevPanelProcess::kHostName));
    QVERIFY2(answers.contains("udp A NOERROR") && answers.contains("udp AAAA NOERROR"),
             qPrintable(answers.join(", ")));
    QVERIFY(appDnsProxyHandle->acceptedConnections() > 0);

    QVERIFY(!app.saveScreenshot(QStringLiteral("signed-in-connect-section.png")).isEmpty());
    AuthHandler::instance()->logout();
  }

  void transportChecksTheNameItReached_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("qtErrorCode");  // -1: any failure
    QTest::addColumn<QString>("answer");
    QTest::newRow("the panel's name") << "panel.tavlo.test" << 0 << "udp A NOERROR";
    // Resolves to the same server, whose certificate does not carry this name.
    QTest::newRow("another name of the zone") << "elsewhere.tavlo.test" << 6 << "udp A NOERROR";
    QTest::newRow("a name outside the zone") << "panel.example" << -1 << "udp A REFUSED";
  }

  // Every name goes through the program's proxy and resolver, and TLS holds the server to the
  // name the request reached it by.
  void transportChecksTheNameItReached() {
    QFETCH(QString, host);
    QFETCH(int, qtErrorCode);
    QFETCH(QString, answer);
    // No pooled connection and no cached answer: the name is asked again, by this request's own
    // lookup or by one a request of the session left running started after the flush, which
    // this request then joins (so the questions are counted from before the flush).
    const qsizetype questionsBefore = answersFor(host).size();
    NetworkHandler::instance()->resetConnections();
    const int connectionsBefore = appDnsProxyHandle->acceptedConnections();
    NetworkRequest request;
    request.method = "GET";
    request.url =
        QUrl(QStringLiteral("https://%1:%2/tavlo.json").arg(host).arg(QUrl(panel.origin()).port()));
    int error = 0;
    try {
      QCOMPARE(NetworkHandler::instance()->sendBlocking(request).httpStatus, 200);
    } catch (const NetworkError& failure) {
      error = failure.qtErrorCode;
    }
    if (qtErrorCode < 0) {
      QVERIFY(error != 0);
    } else {
      QCOMPARE(error, qtErrorCode);
    }
    QVERIFY(appDnsProxyHandle->acceptedConnections() > connectionsBefore);
    const QStringList answers = answersFor(host);
    QVERIFY2(answers.size() > questionsBefore && answers.mid(questionsBefore).contains(answer),
             qPrintable(answers.join(", ")));
  }

  void sectionsOpenOnFirstVisit() {
    AppWindowFixture app;
    QVERIFY(app.load());
    QQuickWindow* window = app.window();
    QQuickItem* shell = window->findChild<QQuickItem*>(QStringLiteral("mainContent"));
    QVERIFY(shell);
    const auto made = [window](const QString& name) {
      return window->findChild<QQuickItem*>(name) != nullptr;
    };

    QTRY_COMPARE_WITH_TIMEOUT(shell->property("authPage").toString(), QStringLiteral("login"),
                              20000);
    QTRY_VERIFY(app.visibleItem(QStringLiteral("loginView")));
    QVERIFY(made(QStringLiteral("subscriptionsPage")));
    for (const QString& name : kLaterSections + kSignInViews.mid(1)) {
      QVERIFY2(!made(name), qPrintable(name + " made before it was shown"));
    }

    QVERIFY(AuthHandler::instance()->login(QStringLiteral("alice@tavlo.test"),
                                           QStringLiteral("Passw0rd!")));
    QTRY_COMPARE_WITH_TIMEOUT(shell->property("authPage").toString(), QString(), 10000);

    // A log upload, as the tray or a dialog may start it, reports to the window.
    // The message dialog is made the first time it opens.
    QVERIFY(!window->findChild<QObject*>(QStringLiteral("messageDialog")));
    app.connection()->uploadLogs();
    QObject* messageDialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (messageDialog = window->findChild<QObject*>(QStringLiteral("messageDialog"))) &&
            messageDialog->property("visible").toBool(),
        20000);
    QCOMPARE(messageDialog->property("messageTitle").toString(), QStringLiteral("Upload Logs"));
    QVERIFY(!made(QStringLiteral("settingsPage")));
    QVERIFY(QMetaObject::invokeMethod(messageDialog, "close"));
    QTRY_VERIFY(!messageDialog->property("visible").toBool());

    for (int section = 1; section <= kLaterSections.size(); ++section) {
      const QString name = kLaterSections.at(section - 1);
      QVERIFY(QMetaObject::invokeMethod(shell, "selectMenuSection", Q_ARG(QVariant, section)));
      QTRY_VERIFY2(app.visibleItem(name), qPrintable(name + " not shown"));
      QTRY_VERIFY2(app.visibleItem(name)->property("active").toBool(), qPrintable(name));
    }
    QVERIFY(!app.saveScreenshot(QStringLiteral("pages-official-site.png")).isEmpty());
    AuthHandler::instance()->logout();
  }

  // The account as an earlier release kept it (e-mail and password in the settings file, no
  // secret service), and a start-up sign-in the panel answers with a 503: the sign-in view shows
  // the account and why it is not signed in, and the next try signs in.
  void aPassingFailureOfTheStartUpSignInKeepsTheAccount() {
    {
      QSettings settings = appSettings();
      settings.beginGroup(QStringLiteral("Auth"));
      settings.setValue(QStringLiteral("email"), QStringLiteral("alice@tavlo.test"));
      settings.setValue(QStringLiteral("loginType"), QStringLiteral("email"));
      settings.setValue(QStringLiteral("password"), QStringLiteral("Passw0rd!"));
    }
    const QString login = QStringLiteral("/v1/auth/login");
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
    QCOMPARE(panel
                 .control("POST", QStringLiteral("/_control/script"),
                          {{"path", login}, {"status", 503}, {"sticky", false}})
                 .status,
             200);
    AuthHandler* auth = AuthHandler::instance();
    auto restore = qScopeGuard([auth] {
      auth->setRecoveryThrottleForTesting(14999);
      auth->logout();
    });
    AppWindowFixture app;
    QVERIFY(app.load());
    auto onFailure =
        qScopeGuard([&app] { app.reportIfTestFailed(QStringLiteral("startup-signin-503.png")); });
    QVERIFY(app.shownShell());
    QTRY_VERIFY_WITH_TIMEOUT(app.startupCurtainLifted(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(app.visibleItem(QStringLiteral("errorText")), 5000);
    QCOMPARE(app.visibleItem(QStringLiteral("errorText"))->property("text").toString(),
             QStringLiteral("Server error, please try again later"));
    QCOMPARE(app.visibleItem(QStringLiteral("emailField"))->property("text").toString(),
             QStringLiteral("alice@tavlo.test"));
    QVERIFY(!auth->isLoggedIn());
    QVERIFY(auth->pendingStartupSignInRetryMs() > 0);
    QVERIFY(!app.saveScreenshot(QStringLiteral("startup-signin-503.png")).isEmpty());

    // The next try, without its wait.
    auth->setRecoveryThrottleForTesting(0);
    auth->retryStartupSignInNowForTesting();
    QVERIFY(app.waitUntilSignedIn());
    QCOMPARE(auth->userEmail(), QStringLiteral("alice@tavlo.test"));
    QStringList replies;
    for (const QJsonValue& request : panel.control("GET", "/_control/requests?path=" + login)
                                         .body.object()
                                         .value("requests")
                                         .toArray())
      replies.append(
          QString::number(request.toObject().value("reply").toObject().value("status").toInt()));
    QCOMPARE(replies, QStringList({"503", "200"}));
  }
};

QTEST_MAIN(SignInFromWindowTest)
#include "tst_signInFromWindow.moc"
