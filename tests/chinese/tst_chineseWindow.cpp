#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QGlyphRun>
#include <QJsonObject>
#include <QLocale>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSettings>
#include <QTextLayout>
#include <QtTest>
#include <atomic>
#include <functional>
#include <memory>

#include "app/appConfig.h"
#include "app/appSettings.h"
#include "app/bundledFonts.h"
#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "schedulerWait.h"
#include "slowdown.h"
#include "testEnvironment.h"
#include "version/versionChecker.h"
#include "windowFrames.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

constexpr int kShortWait = 5000 * TestEnvironment::kSlowdown;
constexpr int kPanelWait = 20000 * TestEnvironment::kSlowdown;
// The window's smallest size (Main's minimum).
const QSize kSmallestWindow(360, 560);
// A language switch must be on screen within this many milliseconds of the click.
constexpr qint64 kSwitchDrawnWithinMs = 200 * TestEnvironment::kSlowdown;

// What a step of the walk reaches: the window, its shell and the panel behind it.
struct Walk {
  AppWindowFixture& app;
  QQuickItem* shell;
  DevPanelProcess& panel;
};

// One screen of the window: how to reach it from the screen before, and texts it must show.
struct Screen {
  struct Text {
    const char* objectName;
    const char* simplified;
    const char* traditional;
  };
  const char* name;
  std::function<bool(Walk&)> show;
  QList<Text> texts;
  // Its texts are also whole in the window's smallest size.
  bool alsoAtSmallestSize = false;
};

bool waitFor(const std::function<bool()>& condition, int timeout = kShortWait) {
  return QTest::qWaitFor(condition, timeout);
}

bool visible(const Walk& walk, const char* objectName) {
  return walk.app.visibleItem(QString::fromLatin1(objectName)) != nullptr;
}

QObject* windowChild(const Walk& walk, const char* objectName) {
  return walk.app.window()->findChild<QObject*>(QString::fromLatin1(objectName));
}

// The next frame drawn: polished, laid out and on screen.
bool nextFrame(const Walk& walk) { return drawNextFrame(walk.app.window(), kShortWait); }

bool popupOpened(const Walk& walk, const char* objectName) {
  const QString name = QString::fromLatin1(objectName);
  return waitFor([&walk, &name] { return walk.app.openedPopup(name) != nullptr; }, kPanelWait);
}

bool closePopup(const Walk& walk, const char* objectName) {
  QObject* popup = windowChild(walk, objectName);
  return popup && QMetaObject::invokeMethod(popup, "close") &&
         waitFor([popup] { return !popup->property("visible").toBool(); });
}

bool showAuthPage(Walk& walk, const char* method, const QVariant& argument = {}) {
  const bool called = argument.isValid()
                          ? QMetaObject::invokeMethod(walk.shell, method, Q_ARG(QVariant, argument))
                          : QMetaObject::invokeMethod(walk.shell, method);
  return called && waitFor([&walk] { return visible(walk, "emailField"); });
}

// Signs in from the sign-in view; the panel's pop-up announcement that follows is closed again.
bool signIn(Walk& walk) {
  AppWindowFixture& app = walk.app;
  if (!showAuthPage(walk, "showLoginPage")) return false;
  app.visibleItem(QStringLiteral("emailField"))
      ->setProperty("text", QStringLiteral("alice@tavlo.test"));
  app.visibleItem(QStringLiteral("passwordField"))
      ->setProperty("text", QStringLiteral("Passw0rd!"));
  QQuickItem* button = app.visibleItem(QStringLiteral("loginButton"));
  if (!waitFor([button] { return button->isEnabled(); })) return false;
  QMetaObject::invokeMethod(button, "clicked");
  QQuickItem* shell = walk.shell;
  return waitFor([] { return AuthHandler::instance()->isLoggedIn(); }, kPanelWait) &&
         waitFor([shell] { return shell->property("authPage").toString().isEmpty(); }) &&
         waitFor([&walk] { return visible(walk, "powerMouseArea"); }, kPanelWait) &&
         waitFor([&app] { return app.startupCurtainLifted(); }, kPanelWait) &&
         popupOpened(walk, "announcementDialog") && closePopup(walk, "announcementDialog");
}

bool menuAt(const Walk& walk, qreal openFraction) {
  const QObject* overlay = windowChild(walk, "menuOverlay");
  return overlay && waitFor([overlay, openFraction] {
           return overlay->property("openFraction").toReal() == openFraction;
         });
}

bool openMenu(Walk& walk) {
  walk.app.click(walk.app.visibleItem(QStringLiteral("menuButton")));
  return menuAt(walk, 1.0);
}

bool openAbout(Walk& walk) {
  QQuickItem* versionTap = walk.app.visibleItem(QStringLiteral("versionTap"));
  if (!versionTap) return false;
  walk.app.click(versionTap);
  return popupOpened(walk, "aboutDialog");
}

bool showSection(Walk& walk, int section, const char* title) {
  QMetaObject::invokeMethod(walk.shell, "selectMenuSection", Q_ARG(QVariant, section));
  return waitFor([&walk, title] { return visible(walk, title); }) && menuAt(walk, 0.0);
}

// The official site's page once the version check has answered.
bool showOfficialSite(Walk& walk) {
  return showSection(walk, 6, "title_official_site_nav") && walk.app.versionCheckAnswered();
}

// With the panel's own version document 1.6.3 is offered, and the official site's button
// opens the offer.
bool openUpdateOffer(Walk& walk) {
  QQuickItem* button = walk.app.visibleItem(QStringLiteral("checkUpdateButton"));
  if (!button || !waitFor([button] { return button->isEnabled(); })) return false;
  walk.app.click(button);
  return popupOpened(walk, "appUpdateDialog");
}

bool showAnnouncements(Walk& walk) {
  return closePopup(walk, "appUpdateDialog") && showSection(walk, 5, "title_announcement") &&
         waitFor([&walk] { return visible(walk, "announcementRow"); }, kPanelWait);
}

bool openAnnouncement(Walk& walk) {
  walk.app.click(walk.app.visibleItem(QStringLiteral("announcementRow")));
  return popupOpened(walk, "announcementDialog");
}

bool showStore(Walk& walk) {
  if (!showSection(walk, 1, "title_store")) return false;
  return waitFor(
      [&walk] {
        const QQuickItem* cover = walk.app.visibleItem(QStringLiteral("storeLoadingOverlay"));
        return cover && !cover->property("active").toBool() && visible(walk, "resetTrafficCard") &&
               visible(walk, "storeCatalogNotice");
      },
      kPanelWait);
}

bool showRewards(Walk& walk) {
  if (!showSection(walk, 3, "title_rewards")) return false;
  return waitFor(
      [&walk] {
        const QQuickItem* redeem = walk.app.visibleItem(QStringLiteral("redeemButton"));
        return redeem && redeem->isEnabled();
      },
      kPanelWait);
}

// The panel now requires a version above this one; the window's next check of the document
// puts the gate over everything.
bool showVersionBlocker(Walk& walk) {
  const QString origin = walk.panel.origin();
  const QJsonObject document{
      {"min_version", "9.0.0"},
      {"latest_version", "9.0.0"},
      {"update_url", origin + "/"},
      {"download_urls", QJsonObject{{"linux", origin + "/download/tavlo-linux-installer.run"}}}};
  const DevPanelProcess::ControlReply scripted =
      walk.panel.control("POST", QStringLiteral("/_control/script"),
                         {{"path", "/version.json"}, {"sticky", true}, {"body", document}});
  if (scripted.status != 200) return false;
  VersionChecker::instance()->checkMinimumSupportedVersion();
  return waitFor([&walk] { return visible(walk, "blockerCard"); }, kPanelWait) &&
         waitFor([&walk] { return !visible(walk, "mainContent"); });
}

// The screens in the order a user reaches them. A screen that lands later is one more row.
const QList<Screen>& screens() {
  static const QList<Screen> table{
      {"sign-in",
       [](Walk& walk) { return showAuthPage(walk, "showLoginPage"); },
       {{"title_login", "登录", "登入"}, {"loginButton", "登录", "登入"}}},
      {"registration",
       [](Walk& walk) { return showAuthPage(walk, "showRegisterPage"); },
       {{"title_create_account", "创建账号", "建立帳號"}}},
      {"password-reset",
       [](Walk& walk) {
         return showAuthPage(walk, "showResetPasswordPage", QStringLiteral("email"));
       },
       {{"title_reset_password", "重置密码", "重置密碼"}}},
      {"connect", signIn, {{"title_connect", "连接", "連接"}}},
      {"side-menu", openMenu, {{"logoutText", "退出", "登出"}}},
      {"about", openAbout, {}},
      {"settings",
       [](Walk& walk) {
         return closePopup(walk, "aboutDialog") && showSection(walk, 4, "title_settings");
       },
       // An option row is a view's delegate, made before the language changed.
       {{"title_settings", "设置", "設定"}, {"option_routing_smart", "智能分流", "智慧分流"}},
       true},
      {"official-site",
       showOfficialSite,
       {{"title_official_site_nav", "官网入口", "官網入口"},
        {"checkUpdateButton", "更新到最新版本", "更新到最新版本"}}},
      {"update-dialog",
       openUpdateOffer,
       {{"updateTitle", "发现新版本", "發現新版本"},
        {"updateLeftButton", "暂不更新", "暫不更新"},
        {"updateRightButton", "下载更新", "下載更新"}}},
      {"announcements", showAnnouncements, {{"title_announcement", "公告", "公告"}}},
      {"announcement-dialog", openAnnouncement, {}},
      {"support",
       [](Walk& walk) {
         return closePopup(walk, "announcementDialog") && showSection(walk, 2, "title_tickets");
       },
       {{"title_tickets", "客服", "客服"},
        {"supportChatTitle", "在线客服", "線上客服"},
        {"openChatButton", "打开在线客服", "開啟線上客服"}}},
      {"store",
       showStore,
       {{"title_store", "商店", "商店"},
        {"storeCatalogNotice", "当前仅可续费同款套餐，到期后可更换。",
         "目前僅可續費同款套餐，到期後可更換。"}}},
      {"rewards",
       showRewards,
       {{"title_rewards", "奖励", "獎勵"}, {"inviteTitle", "我的邀请码", "我的邀請碼"}}},
      {"version-blocker",
       showVersionBlocker,
       {{"blockerTitle", "需要更新", "需要更新"},
        {"blockerDetails", "当前版本: 1.6.2\n最低支持版本: 9.0.0",
         "目前版本: 1.6.2\n最低支援版本: 9.0.0"},
        {"downloadButton", "下载新版本", "下載新版本"},
        {"exitButton", "确定", "確定"}}},
  };
  return table;
}

// What is wrong with how the item's text is drawn in its own font ("" when nothing): a glyph
// missing, a face other than the given Chinese family (which draws the Latin letters too), or,
// for a strong weight, a face that is not bold.
QString drawingProblem(const QQuickItem* item, const QString& family) {
  const QFont font = item->property("font").value<QFont>();
  const bool strong = font.weight() >= QFont::DemiBold;
  QStringList problems;
  for (const QString& line : item->property("text").toString().split(u'\n')) {
    QTextLayout layout(line, font);
    layout.beginLayout();
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns()) {
      const QRawFont face = run.rawFont();
      if (run.glyphIndexes().contains(0)) problems << QStringLiteral("glyph missing");
      if (face.familyName() != family || (strong && face.styleName() != QLatin1String("Bold")))
        problems << face.familyName() + u' ' + face.styleName();
    }
  }
  return problems.join(u',');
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
// program's own fonts and no system Chinese font: each screen shows its texts whole, drawn by the
// variant's own face, and a screenshot of each is saved with the test output. Simplified Chinese
// is stored before the window opens; Traditional Chinese is chosen on the settings page of a
// window in English. The settings page is also looked at in the window's smallest size.
class ChineseWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

  // Settings → "繁體中文" in a window that shows English: the window relabels itself at the
  // click, draws it in the next frame, and stores the choice as the user's.
  void chooseTraditionalOnSettingsPage(Walk& walk) {
    AppWindowFixture& app = walk.app;
    QVERIFY(showSection(walk, 4, "title_settings"));
    QQuickItem* title = app.visibleItem(QStringLiteral("title_settings"));
    QCOMPARE(title->property("text").toString(), QStringLiteral("Settings"));
    QQuickItem* row = app.visibleItem(QStringLiteral("option_zh-Hant"));
    QVERIFY(row);
    QVERIFY(!row->property("selected").toBool());
    // The page's rows are placed at its first polish: find the row's centre once it is drawn.
    const auto centreOf = [row] {
      return row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint();
    };
    QVERIFY(nextFrame(walk));
    QTest::mouseMove(app.window(), centreOf());
    QVERIFY(nextFrame(walk));
    const QPoint centre = centreOf();

    QSettings settings(appSettingsFilePath(), QSettings::IniFormat);
    QVERIFY(!settings.contains(QStringLiteral("Language/language")));

    // A frame counts once its scene was taken from the items after the click. Press and release
    // are delivered at once, so every synchronisation after arming follows the release. The
    // render thread may still be finishing a frame when this returns: it holds its own share.
    // The time is the wall clock less what the GUI thread and the render thread, which take
    // turns on that path, waited for a processor: other work on the machine is not the switch's.
    struct Frames {
      explicit Frames(const QList<qint64>& path) : clock(path) {}
      OwnTime clock;
      std::atomic<bool> armed{false};
      std::atomic<bool> synchronised{false};
      std::atomic<qint64> drawnAtMs{-1};
    };
    QQuickWindow* window = app.window();
    QList<qint64> path{SchedulerWait::currentThreadId()};
    path += SchedulerWait::threadsNamed("QSGRenderThread");
    // The time from a click at `point` to the first frame drawn after it (-1: none within 5 s).
    const auto clickAndTimeFrame = [&](const QPoint& point) -> qint64 {
      const auto frames = std::make_shared<Frames>(path);
      const QMetaObject::Connection sync = connect(
          window, &QQuickWindow::afterSynchronizing, this,
          [frames] {
            if (frames->armed) frames->synchronised = true;
          },
          Qt::DirectConnection);
      const QMetaObject::Connection swap = connect(
          window, &QQuickWindow::frameSwapped, this,
          [frames] {
            if (frames->synchronised && frames->drawnAtMs < 0)
              frames->drawnAtMs = qint64(frames->clock.elapsedMs());
          },
          Qt::DirectConnection);
      auto disconnectAll = qScopeGuard([&] {
        disconnect(sync);
        disconnect(swap);
      });
      frames->clock.restart();
      frames->armed = true;
      QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, point);
      if (!QTest::qWaitFor([&] { return frames->drawnAtMs >= 0; }, kShortWait)) return -1;
      qInfo("a language switch drawn %s after the click", qPrintable(frames->clock.describe()));
      return frames->drawnAtMs;
    };

    qint64 drawnAtMs = clickAndTimeFrame(centre);
    QCOMPARE(title->property("text").toString(), QStringLiteral("設定"));
    QVERIFY(row->property("selected").toBool());
    QVERIFY(drawnAtMs >= 0);
    // Other tests share the machine's cores: a slow first switch is timed twice more, back from
    // English each time, and the quickest counts.
    QQuickItem* english = app.visibleItem(QStringLiteral("option_en"));
    QVERIFY(english);
    const QPoint englishCentre =
        english->mapToScene(QPointF(english->width() / 2, english->height() / 2)).toPoint();
    for (int retry = 0; retry < 2 && drawnAtMs >= kSwitchDrawnWithinMs; ++retry) {
      QVERIFY(clickAndTimeFrame(englishCentre) >= 0);
      QCOMPARE(title->property("text").toString(), QStringLiteral("Settings"));
      const qint64 again = clickAndTimeFrame(centre);
      QCOMPARE(title->property("text").toString(), QStringLiteral("設定"));
      if (again >= 0) drawnAtMs = qMin(drawnAtMs, again);
    }
    QVERIFY2(drawnAtMs < kSwitchDrawnWithinMs, qPrintable(QString::number(drawnAtMs)));
    QVERIFY(!app.saveScreenshot(QStringLiteral("zh-Hant-chosen-on-settings.png")).isEmpty());

    settings.sync();
    QCOMPARE(settings.value(QStringLiteral("Language/language")).toString(),
             QStringLiteral("zh-Hant"));
    QCOMPARE(settings.value(QStringLiteral("Language/languagePreferenceSaved")).toString(),
             QStringLiteral("true"));
  }

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    // The window that is switched by hand starts in English, whatever this machine's locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    TestEnvironment::trustDevelopmentCa();
    // The panel's own announcements fill the list, and its version document offers a release
    // from the official site; a user who turned the start-up offer off sees it only there.
    panel.setQuietAnnouncements(false);
    panel.setQuietVersionDocument(false);
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
    AppConfig::instance()->setCheckUpdatesOnStartup(false);
  }

  void screensInChinese_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("chosenOnSettingsPage");
    QTest::newRow("zh stored before start") << QStringLiteral("zh") << false;
    QTest::newRow("zh-Hant chosen on the settings page") << QStringLiteral("zh-Hant") << true;
  }

  void screensInChinese() {
    QFETCH(QString, language);
    QFETCH(bool, chosenOnSettingsPage);
    {
      QSettings settings = appSettingsForWriting();
      settings.remove(QStringLiteral("Language"));
      if (!chosenOnSettingsPage) {
        settings.setValue(QStringLiteral("Language/language"), language);
        settings.setValue(QStringLiteral("Language/languagePreferenceSaved"), true);
      }
      settings.sync();
    }
    // Each window starts as the program does: its own version check of the panel's document.
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/script?path=/version.json")).status,
             200);
    VersionChecker::resetInstanceForTesting();

    AppWindowFixture app;
    QVERIFY(app.load());
    auto signOut = qScopeGuard([] { AuthHandler::instance()->logout(); });
    QQuickItem* shell = app.window()->findChild<QQuickItem*>(QStringLiteral("mainContent"));
    QVERIFY(shell);
    QTRY_VERIFY_WITH_TIMEOUT(shell->isVisible(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(app.startupCurtainLifted(), kPanelWait);
    Walk walk{app, shell, panel};
    if (chosenOnSettingsPage) {
      chooseTraditionalOnSettingsPage(walk);
      if (QTest::currentTestFailed()) return;
    }

    const bool traditional = language == QStringLiteral("zh-Hant");
    const QString family =
        QLatin1String(traditional ? kTraditionalChineseFamily : kSimplifiedChineseFamily);
    for (const Screen& screen : screens()) {
      const QString name = language + u'-' + QString::fromLatin1(screen.name);
      if (!screen.show(walk)) {
        app.saveScreenshot(name + QStringLiteral("-failed.png"));
        QFAIL(qPrintable(name + QStringLiteral(" did not show")));
      }
      for (const Screen::Text& text : screen.texts) {
        const QString objectName = QString::fromLatin1(text.objectName);
        const QString expected =
            QString::fromUtf8(traditional ? text.traditional : text.simplified);
        // A page's data may still be arriving (the update button's text waits for the
        // version check): allow the panel's wait; a settled text returns at once.
        QString shown;
        waitFor(
            [&] {
              const QQuickItem* item = app.visibleItem(objectName);
              shown = item ? item->property("text").toString() : QStringLiteral("<not shown>");
              return shown == expected;
            },
            kPanelWait);
        QVERIFY2(shown == expected,
                 qPrintable(name + u' ' + objectName + QStringLiteral(": ") + shown));
        const QString problem = drawingProblem(app.visibleItem(objectName), family);
        QVERIFY2(problem.isEmpty(),
                 qPrintable(name + u' ' + objectName + QStringLiteral(" drawn with ") + problem));
      }
      QVERIFY(nextFrame(walk));
      QStringList truncated;
      QVERIFY(collectTruncated(app.window()->contentItem(), truncated) > 0);
      QVERIFY2(truncated.isEmpty(), qPrintable(name + QStringLiteral(": ") + truncated.join(u'|')));
      QVERIFY(!app.saveScreenshot(name + QStringLiteral(".png")).isEmpty());
      if (screen.alsoAtSmallestSize) {
        const QSize opened = app.window()->size();
        app.window()->resize(kSmallestWindow);
        QTRY_COMPARE(app.window()->size(), kSmallestWindow);
        QVERIFY(nextFrame(walk));
        collectTruncated(app.window()->contentItem(), truncated);
        QVERIFY2(truncated.isEmpty(),
                 qPrintable(name + QStringLiteral(" at its smallest: ") + truncated.join(u'|')));
        QVERIFY(!app.saveScreenshot(name + QStringLiteral("-smallest.png")).isEmpty());
        app.window()->resize(opened);
        QTRY_COMPARE(app.window()->size(), opened);
      }
    }
  }
};

QTEST_MAIN(ChineseWindowTest)
#include "tst_chineseWindow.moc"
