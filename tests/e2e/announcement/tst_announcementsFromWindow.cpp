#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QJsonArray>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QtTest>
#include <algorithm>
#include <limits>
#include <memory>

#include "appWindowFixture.h"
#include "dariro/announcementHandler.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "fakeXdgOpen.h"
#include "logCapture.h"
#include "schedulerWait.h"
#include "slowdown.h"
#include "testEnvironment.h"
#include "windowFrames.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

const QString kListPath = QStringLiteral("/v1/public/announcement/list");
// Waits for the program's answers only catch a hang: its own deadlines decide first.
constexpr int kAnswerWait = 90000 * TestEnvironment::kSlowdown;
// Every scheme the announcement body links to; a handler for each keeps the desktop out of it.
QJsonObject listEnvelope(const QJsonArray& entries) {
  return {{"code", 200},
          {"msg", "success"},
          {"data", QJsonObject{{"announcements", entries}, {"total", int(entries.size())}}}};
}

QJsonObject entry(int id, const QString& title, const QString& content) {
  return {{"id", id},
          {"title", title},
          {"content", content},
          {"show", true},
          {"pinned", false},
          {"popup", false},
          {"created_at", 1765500000 + id},
          {"updated_at", 1765500000 + id}};
}

}  // namespace

// Announcements in the real window against the development panel: the seeded pop-up after a
// sign-in, the announcement section with its card, dialog, pull-down and once-per-user rule, a
// body that tries to load and open things, an expired sign-in on refresh, and a very long list.
class AnnouncementsFromWindowTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  std::unique_ptr<AppWindowFixture> app;
  QQuickItem* shell = nullptr;
  FakeXdgOpen browser;  // records what the window opens in the browser

  QJsonArray loggedRequests(const QString& path) {
    return panel.control("GET", QStringLiteral("/_control/requests?path=") + path)
        .body.object()
        .value("requests")
        .toArray();
  }

  bool script(const QJsonObject& body) {
    return panel.control("POST", QStringLiteral("/_control/script"), body).status == 200;
  }

  QQuickItem* page() const {
    return shell->findChild<QQuickItem*>(QStringLiteral("announcementPage"));
  }

  // The rows the list shows, top to bottom.
  QList<QQuickItem*> rows() const {
    QList<QQuickItem*> found;
    QQuickItem* list = page()->findChild<QQuickItem*>(QStringLiteral("announcementList"));
    const QQuickItem* content = list->property("contentItem").value<QQuickItem*>();
    for (QQuickItem* child : content->childItems())
      if (child->objectName() == QLatin1String("announcementRow") && child->isVisible())
        found.append(child);
    std::sort(found.begin(), found.end(),
              [](const QQuickItem* a, const QQuickItem* b) { return a->y() < b->y(); });
    return found;
  }

  QStringList rowTitles() const {
    QStringList titles;
    for (QQuickItem* row : rows())
      titles.append(row->findChild<QQuickItem*>(QStringLiteral("announcementRowTitle"))
                        ->property("text")
                        .toString());
    return titles;
  }

  QString dialogTitle() const {
    QQuickItem* title = app->visibleItem(QStringLiteral("announcementTitleText"));
    return title ? title->property("text").toString() : QString();
  }

  // Made the first time it opens.
  QObject* dialog() const {
    return app->window()->findChild<QObject*>(QStringLiteral("announcementDialog"));
  }

  bool dialogOpen() const { return dialog() && dialog()->property("visible").toBool(); }

  void closeDialog() {
    QVERIFY(QMetaObject::invokeMethod(dialog(), "close"));
    QTRY_VERIFY(!dialogOpen());
  }

  // False when the section did not open: the test stops there, before it touches the page.
  bool openSection() {
    if (!QMetaObject::invokeMethod(shell, "selectMenuSection", Q_ARG(QVariant, 5))) return false;
    // The section's page is made on its first visit.
    return QTest::qWaitFor([this] { return page() && page()->property("active").toBool(); }, 5000);
  }

  // A real drag of the list with the pointer, down past the pull's trigger distance.
  void pullDown() {
    QQuickItem* list =
        page() ? page()->findChild<QQuickItem*>(QStringLiteral("announcementList")) : nullptr;
    QVERIFY2(list, "no announcement list to pull");
    QPoint at = list->mapToScene(QPointF(list->width() / 2, 40)).toPoint();
    QTest::mousePress(app->window(), Qt::LeftButton, Qt::NoModifier, at);
    for (int i = 0; i < 60; ++i) {
      at.ry() += 6;
      QTest::mouseMove(app->window(), at, 5);
    }
    QTest::mouseRelease(app->window(), Qt::LeftButton, Qt::NoModifier, at);
  }

  bool pageIdle() {
    return QTest::qWaitFor(
        [this] { return page() && !page()->property("showingPageLoading").toBool(); }, kAnswerWait);
  }

  // The pop-up fetches that ended without an answer from the panel (no HTTP status: the
  // program's deadline ran out, or no connection).
  static qsizetype popupFetchesUnanswered() {
    return LogCapture::flushAndReadAll()
        .filter(QStringLiteral("[Announcement][FetchDiagnostic]: "))
        .filter(QStringLiteral("\"popup\":true"))
        .filter(QStringLiteral("\"outcome\":\"failure\""))
        .filter(QStringLiteral("\"httpStatus\":0,"))
        .size();
  }

  // Waits until the pop-up dialog opens; a pop-up fetch that got no answer, which the window
  // does not repeat, is asked for again as the sign-in asks, at most twice. `unanswered` is
  // popupFetchesUnanswered() from before the sign-in; `askedAgain` counts the fetches asked
  // again.
  bool popupOpened(qsizetype unanswered, int* askedAgain) {
    *askedAgain = 0;
    for (int attempt = 1;; ++attempt) {
      if (!QTest::qWaitFor([&] { return dialogOpen() || popupFetchesUnanswered() > unanswered; },
                           kAnswerWait)) {
        return false;
      }
      if (dialogOpen()) return true;
      if (attempt == 3) return false;
      qInfo("pop-ups: the fetch got no answer; asking again");
      ++*askedAgain;
      unanswered = popupFetchesUnanswered();
      AnnouncementHandler::instance()->fetchPopupAnnouncementsAsync(1, 10);
    }
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    panel.setQuietAnnouncements(false);
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
    QVERIFY(browser.isValid());

    app = std::make_unique<AppWindowFixture>();
    QVERIFY(app->load());
    QVERIFY((shell = app->shownShell()));
    QTRY_VERIFY_WITH_TIMEOUT(app->startupCurtainLifted(), kAnswerWait);
  }

  void cleanup() {
    app->reportIfTestFailed(QStringLiteral("announcement-failure.png"));
    if (dialogOpen()) QMetaObject::invokeMethod(dialog(), "close");
    panel.control("DELETE", QStringLiteral("/_control/script?path=") + kListPath);
  }

  void cleanupTestCase() {
    AuthHandler::instance()->logout();
  }

  void popupOpensOnceAfterSignIn() {
    const qsizetype unanswered = popupFetchesUnanswered();
    QVERIFY(AppWindowFixture::signInAskingAgain([] {
      return AuthHandler::instance()->login(QStringLiteral("alice@tavlo.test"),
                                            QStringLiteral("Passw0rd!"));
    }));
    int askedAgain = 0;
    QVERIFY(popupOpened(unanswered, &askedAgain));
    QCOMPARE(dialogTitle(), QString("Maintenance window"));
    QVERIFY2(!page(), "the pop-up needs no announcement page");
    // One fetch per sign-in, and each one the test asked for again.
    const QJsonArray sent = loggedRequests(kListPath);
    QCOMPARE(sent.size(), 1 + askedAgain);
    for (const QJsonValue& request : sent) {
      QCOMPARE(request.toObject().value("query").toString(), QString("page=1&size=10&popup=true"));
      QCOMPARE(request.toObject().value("headers").toObject().value("Authorization").toString(),
               AuthHandler::instance()->token());
    }
    QVERIFY(!app->saveScreenshot(QStringLiteral("announcement-popup.png")).isEmpty());
    closeDialog();

    // The list changes again: the window re-arms its timer, and the shown pop-up stays closed.
    QObject* timer = app->window()->findChild<QObject*>(QStringLiteral("announcementOpenTimer"));
    QVERIFY(timer);
    QVERIFY(AnnouncementHandler::instance()->fetchPopupAnnouncements());
    QVERIFY(timer->property("running").toBool());
    QTRY_VERIFY(!timer->property("running").toBool());
    QVERIFY(!dialogOpen());
  }

  void sectionListsOpensPullsAndKeepsItsList() {
    QVERIFY(AuthHandler::instance()->isLoggedIn());
    QCOMPARE(panel.control("DELETE", "/_control/requests").status, 200);
    QVERIFY(openSection());
    QVERIFY(pageIdle());
    QTRY_COMPARE(rowTitles(), QStringList({"Welcome to the development panel", "Security reminder",
                                           "Maintenance window", "New Game Booster plan"}));
    QJsonArray sent = loggedRequests(kListPath);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].toObject().value("query").toString(), QString("page=1&size=50"));
    QVERIFY(!app->saveScreenshot(QStringLiteral("announcement-list.png")).isEmpty());

    app->click(rows().at(1));
    QTRY_VERIFY(dialogOpen());
    QCOMPARE(dialogTitle(), QString("Security reminder"));
    QQuickItem* body = app->visibleItem(QStringLiteral("announcementContent"));
    QVERIFY(body);
    QVERIFY(body->property("text").toString().contains("Never share your password."));
    QVERIFY(!app->saveScreenshot(QStringLiteral("announcement-dialog.png")).isEmpty());
    closeDialog();

    pullDown();
    QTRY_COMPARE_WITH_TIMEOUT(loggedRequests(kListPath).size(), 2, kAnswerWait);
    QVERIFY(pageIdle());
    QCOMPARE(rowTitles().size(), 4);

    // Leaving and coming back for the same user asks nothing.
    QVERIFY(QMetaObject::invokeMethod(shell, "selectMenuSection", Q_ARG(QVariant, 0)));
    QTRY_VERIFY(!page()->property("active").toBool());
    QVERIFY(openSection());
    QVERIFY(!page()->property("showingPageLoading").toBool());
    QTest::qWait(0);
    QCOMPARE(loggedRequests(kListPath).size(), 2);
    QCOMPARE(rowTitles().size(), 4);
  }

  void expiredSignInOnPullFlashesAndKeepsRows() {
    QVERIFY(openSection());
    QVERIFY(pageIdle());
    QCOMPARE(rowTitles().size(), 4);
    QVERIFY(script({{"path", kListPath},
                    {"status", 401},
                    {"body", QJsonObject{{"code", 401}, {"msg", "Unauthorized"}}}}));
    pullDown();
    QObject* flash = page()->findChild<QObject*>(QStringLiteral("announcementFlash"));
    QVERIFY(flash);
    QTRY_VERIFY_WITH_TIMEOUT(flash->property("active").toBool(), kAnswerWait);
    QCOMPARE(flash->property("title").toString(), QString("Sign-in required"));
    QVERIFY(pageIdle());
    QCOMPARE(rowTitles().size(), 4);
    QVERIFY(AuthHandler::instance()->isLoggedIn());
  }

  // Nothing in a body makes the window fetch anything, and only web links leave it.
  void bodyLoadsNothingAndOpensOnlyWebLinks() {
    const QString origin = panel.origin();
    // The link element last: Qt's HTML reader hides whatever follows an unclosed one.
    const QString body =
        QStringLiteral(
            "<style>p { background-image: url(%1/style.png); }</style>"
            "<p>Read <a href=\"http://127.0.0.1:9/plain\">plain</a>, "
            "<a href=\"https://127.0.0.1:9/secure\">secure</a>, "
            "<a href=\"file:///etc/passwd\">file</a>, <a href=\"javascript:alert(1)\">script</a>, "
            "<a href=\"tavlo-custom://open\">custom</a>.</p>"
            "<img src=\"%1/pixel.png\" width=\"40\" height=\"40\">"
            "<table background=\"%1/table.png\"><tr><td background=\"%1/cell.png\">cell</td>"
            "</tr></table><link rel=\"stylesheet\" href=\"%1/sheet.css\">")
            .arg(origin);
    QVERIFY(script({{"path", kListPath},
                    {"sticky", true},
                    {"body", listEnvelope({entry(77, "Tricks", body)})}}));
    QVERIFY(openSection());
    QVERIFY(pageIdle());
    pullDown();
    QTRY_COMPARE_WITH_TIMEOUT(rowTitles(), QStringList{"Tricks"}, kAnswerWait);
    app->click(rows().at(0));
    QTRY_VERIFY(dialogOpen());
    QQuickItem* content = app->visibleItem(QStringLiteral("announcementContent"));
    QVERIFY(content);
    QVERIFY(!app->saveScreenshot(QStringLiteral("announcement-tricks.png")).isEmpty());

    // Every link the body still shows, by its place on screen, clicked as a pointer would.
    QMap<QString, QPointF> links;
    for (qreal y = 2; y < content->height(); y += 3) {
      for (qreal x = 2; x < content->width(); x += 3) {
        QString link;
        QMetaObject::invokeMethod(content, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x),
                                  Q_ARG(qreal, y));
        if (!link.isEmpty() && !links.contains(link)) links.insert(link, QPointF(x + 1, y + 1));
      }
    }
    QVERIFY2(
        links.contains("http://127.0.0.1:9/plain") && links.contains("https://127.0.0.1:9/secure"),
        qPrintable(QStringList(links.keys()).join(", ")));
    browser.clearOpenedUrls();
    for (const QPointF& at : std::as_const(links)) {
      const QPoint point = content->mapToScene(at).toPoint();
      QTest::mouseClick(app->window(), Qt::LeftButton, Qt::NoModifier, point);
      QVERIFY(dialogOpen());
    }
    QTRY_COMPARE(browser.openedUrls().size(), 2);
    QStringList opened = browser.openedUrls();
    opened.sort();
    QCOMPARE(opened, QStringList({"http://127.0.0.1:9/plain", "https://127.0.0.1:9/secure"}));
    closeDialog();

    for (const char* path : {"/pixel.png", "/table.png", "/cell.png", "/style.png", "/sheet.css"})
      QCOMPARE(loggedRequests(QString::fromLatin1(path)).size(), 0);
  }

  // Emoji and line breaks cost far more to lay out than letters; in a body or a title they are
  // bounded by that cost, and the dialog lays its body out once: the costliest announcements
  // open and draw about as fast as a one-line one (the bound is generous; before, 4,000 emoji
  // held the window for over a minute).
  void costlyTextsOpenAsQuicklyAsPlainOnes() {
    const QString grin = QString::fromUtf8("\U0001F600");
    const QString heart = QString::fromUtf8("\u2764\uFE0F");
    QVERIFY(script(
        {{"path", kListPath},
         {"sticky", true},
         {"body", listEnvelope({entry(91, "Plain", "<p>Routes in the region restart tonight.</p>"),
                                entry(92, grin.repeated(4000), "<p>" + grin.repeated(4000)),
                                entry(93, "Hearts", heart.repeated(4000)),
                                entry(94, "Breaks", QStringLiteral("x<br>").repeated(4000))})}}));
    QVERIFY(openSection());
    QVERIFY(pageIdle());
    pullDown();
    QTRY_COMPARE_WITH_TIMEOUT(AnnouncementHandler::instance()->pageAnnouncementCount(), 4,
                              kAnswerWait);
    QVERIFY(pageIdle());

    // From the window's own call until the next frame is on screen, less what the GUI thread
    // and the render thread, which take turns on that path, waited for a processor; the fastest
    // of three.
    QList<qint64> path{SchedulerWait::currentThreadId()};
    path += SchedulerWait::threadsNamed("QSGRenderThread");
    const auto openTime = [&](int index) {
      const QVariant item = AnnouncementHandler::instance()->getPageAnnouncement(index);
      double fastest = std::numeric_limits<double>::max();
      for (int trial = 0; trial < 3; ++trial) {
        if (dialogOpen()) closeDialog();
        FrameCounter frames(app->window());
        OwnTime own(path);
        QMetaObject::invokeMethod(app->window(), "showAnnouncementDialog", Q_ARG(QVariant, item));
        if (!frames.waitForMore(1, 10000)) return std::numeric_limits<double>::max();
        fastest = std::min(fastest, own.elapsedMs());
        qInfo("announcement %d: %s", index, qPrintable(own.describe()));
      }
      return fastest;
    };
    openTime(1);  // the emoji face is loaded once
    const double anchor = openTime(0);
    for (int index = 1; index < 4; ++index) {
      const double costly = openTime(index);
      qInfo("announcement %d opened and drawn in %.1f ms (a one-line one: %.1f ms)", index, costly,
            anchor);
      QVERIFY2(costly <= anchor + 250 * TestEnvironment::kSlowdown,
               qPrintable(QString::number(costly)));
    }
    QQuickItem* content = app->visibleItem(QStringLiteral("announcementContent"));
    QVERIFY(content);
    QVERIFY(content->property("text").toString().endsWith(QString(QChar(0x2026)) + "</p>"));
    closeDialog();
  }

  // A 2 MB list of 5000 entries: applied and shown while the GUI thread never stops for long.
  void longListDoesNotStallTheWindow() {
    QJsonArray entries;
    const QString filler = QString(300, QLatin1Char('x'));
    for (int i = 1; i <= 5000; ++i)
      entries.append(entry(i, QStringLiteral("Entry %1").arg(i), filler));
    const QJsonObject reply = listEnvelope(entries);
    QVERIFY(QJsonDocument(reply).toJson(QJsonDocument::Compact).size() >= 2000000);
    QVERIFY(script({{"path", kListPath}, {"sticky", true}, {"body", reply}}));
    QVERIFY(openSection());
    QVERIFY(pageIdle());

    LongestGap gap(16);
    pullDown();
    QTRY_COMPARE_WITH_TIMEOUT(AnnouncementHandler::instance()->pageAnnouncementCount(), 5000,
                              kAnswerWait);
    QVERIFY(pageIdle());
    QTRY_COMPARE(rowTitles().value(0), QString("Entry 1"));
    QVERIFY(drawNextFrame(app->window()));
    qInfo("longest stop of the GUI thread while 5000 entries arrived: %s",
          qPrintable(gap.describe()));
    QVERIFY2(gap.ownMs() < 2000, qPrintable(gap.describe()));
  }
};

QTEST_MAIN(AnnouncementsFromWindowTest)
#include "tst_announcementsFromWindow.moc"
