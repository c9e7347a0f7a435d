#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSettings>
#include <QtTest>
#include <functional>

#include "app/appSettings.h"
#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

constexpr int kShortWait = 5000;
constexpr int kPanelWait = 20000;

// One screen of the window: how to reach it from the screen before, and texts it must show.
struct Screen {
  struct Text {
    const char* objectName;
    const char* simplified;
    const char* traditional;
  };
  const char* name;
  std::function<bool(AppWindowFixture&, QQuickItem* shell)> show;
  QList<Text> texts;
};

bool waitFor(const std::function<bool()>& condition, int timeout = kShortWait) {
  return QTest::qWaitFor(condition, timeout);
}

bool showAuthPage(AppWindowFixture& app, QQuickItem* shell, const char* method,
                  const QVariant& argument = {}) {
  const bool called = argument.isValid()
                          ? QMetaObject::invokeMethod(shell, method, Q_ARG(QVariant, argument))
                          : QMetaObject::invokeMethod(shell, method);
  return called && waitFor([&app] { return app.visibleItem(QStringLiteral("emailField")); });
}

bool signIn(AppWindowFixture& app, QQuickItem* shell) {
  if (!showAuthPage(app, shell, "showLoginPage")) return false;
  app.visibleItem(QStringLiteral("emailField"))
      ->setProperty("text", QStringLiteral("alice@tavlo.test"));
  app.visibleItem(QStringLiteral("passwordField"))
      ->setProperty("text", QStringLiteral("Passw0rd!"));
  QQuickItem* button = app.visibleItem(QStringLiteral("loginButton"));
  if (!waitFor([button] { return button->isEnabled(); })) return false;
  QMetaObject::invokeMethod(button, "clicked");
  return waitFor([] { return AuthHandler::instance()->isLoggedIn(); }, kPanelWait) &&
         waitFor([shell] { return shell->property("authPage").toString().isEmpty(); }) &&
         waitFor([&app] { return app.visibleItem(QStringLiteral("powerMouseArea")); },
                 kPanelWait) &&
         waitFor([&app] { return app.startupCurtainLifted(); }, kPanelWait);
}

bool openMenu(AppWindowFixture& app, QQuickItem*) {
  app.click(app.visibleItem(QStringLiteral("menuButton")));
  const QObject* overlay = app.window()->findChild<QObject*>(QStringLiteral("menuOverlay"));
  return overlay &&
         waitFor([overlay] { return overlay->property("openFraction").toReal() == 1.0; });
}

bool showSection(QQuickItem* shell, int section, const char* title, AppWindowFixture& app) {
  QMetaObject::invokeMethod(shell, "selectMenuSection", Q_ARG(QVariant, section));
  const QObject* overlay = app.window()->findChild<QObject*>(QStringLiteral("menuOverlay"));
  return waitFor([&app, title] { return app.visibleItem(QString::fromLatin1(title)); }) &&
         waitFor([overlay] { return overlay->property("openFraction").toReal() == 0.0; });
}

// The gate is drawn over everything while the running version is below the minimum; the test
// raises it directly, the texts and their layout are what is looked at.
bool showVersionBlocker(AppWindowFixture& app, QQuickItem*) {
  QQuickItem* blocker = app.window()->findChild<QQuickItem*>(QStringLiteral("versionBlocker"));
  return blocker && blocker->setProperty("visible", true) &&
         waitFor([&app] { return app.visibleItem(QStringLiteral("blockerCard")); });
}

// The screens in the order a user reaches them. A screen that lands later is one more row.
const QList<Screen>& screens() {
  static const QList<Screen> table{
      {"sign-in",
       [](AppWindowFixture& app, QQuickItem* shell) {
         return showAuthPage(app, shell, "showLoginPage");
       },
       {{"title_login", "登录", "登入"}, {"loginButton", "登录", "登入"}}},
      {"registration",
       [](AppWindowFixture& app, QQuickItem* shell) {
         return showAuthPage(app, shell, "showRegisterPage");
       },
       {{"title_create_account", "创建账号", "建立帳號"}}},
      {"password-reset",
       [](AppWindowFixture& app, QQuickItem* shell) {
         return showAuthPage(app, shell, "showResetPasswordPage", QStringLiteral("email"));
       },
       {{"title_reset_password", "重置密码", "重置密碼"}}},
      {"connect", signIn, {{"title_connect", "连接", "連接"}}},
      {"side-menu", openMenu, {{"logoutText", "退出", "登出"}}},
      {"settings",
       [](AppWindowFixture& app, QQuickItem* shell) {
         return showSection(shell, 4, "title_settings", app);
       },
       {{"title_settings", "设置", "設定"}}},
      {"version-blocker",
       showVersionBlocker,
       {{"blockerTitle", "需要更新", "需要更新"}, {"exitButton", "确定", "確定"}}},
  };
  return table;
}

// Every text item on screen whose text is cut short (elided or over its line limit); returns
// how many text items were looked at.
int collectTruncated(QQuickItem* item, QStringList& found) {
  if (!item->isVisible() || item->opacity() <= 0.0) return 0;
  int seen = 0;
  if (item->inherits("QQuickText")) {
    ++seen;
    if (item->property("truncated").toBool()) found << item->property("text").toString();
  }
  for (QQuickItem* child : item->childItems()) seen += collectTruncated(child, found);
  return seen;
}

}  // namespace

// The real window in both Chinese variants against the development panel, drawn with the
// program's own fonts and no system Chinese font: each screen shows its texts whole, and a
// screenshot of each is saved with the test output.
class ChineseWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    TestEnvironment::trustDevelopmentCa();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
  }

  void screensInChinese_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("zh") << QStringLiteral("zh");
    QTest::newRow("zh-Hant") << QStringLiteral("zh-Hant");
  }

  void screensInChinese() {
    QFETCH(QString, language);
    {
      QSettings settings = appSettings();
      settings.setValue(QStringLiteral("Language/language"), language);
      settings.setValue(QStringLiteral("Language/languagePreferenceSaved"), true);
      settings.sync();
    }
    AppWindowFixture app;
    QVERIFY(app.load());
    auto signOut = qScopeGuard([] { AuthHandler::instance()->logout(); });
    QQuickItem* shell = app.window()->findChild<QQuickItem*>(QStringLiteral("mainContent"));
    QVERIFY(shell);
    QTRY_VERIFY_WITH_TIMEOUT(shell->isVisible(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(app.startupCurtainLifted(), kPanelWait);

    const bool traditional = language == QStringLiteral("zh-Hant");
    for (const Screen& screen : screens()) {
      const QString name = language + u'-' + QString::fromLatin1(screen.name);
      if (!screen.show(app, shell)) {
        app.saveScreenshot(name + QStringLiteral("-failed.png"));
        QFAIL(qPrintable(name + QStringLiteral(" did not show")));
      }
      for (const Screen::Text& text : screen.texts) {
        QQuickItem* item = app.visibleItem(QString::fromLatin1(text.objectName));
        QVERIFY2(item, text.objectName);
        QCOMPARE(item->property("text").toString(),
                 QString::fromUtf8(traditional ? text.traditional : text.simplified));
      }
      QStringList truncated;
      QVERIFY(collectTruncated(app.window()->contentItem(), truncated) > 0);
      QVERIFY2(truncated.isEmpty(), qPrintable(name + QStringLiteral(": ") + truncated.join(u'|')));
      QVERIFY(!app.saveScreenshot(name + QStringLiteral(".png")).isEmpty());
    }
  }
};

QTEST_MAIN(ChineseWindowTest)
#include "tst_chineseWindow.moc"
