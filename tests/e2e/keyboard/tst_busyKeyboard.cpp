#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "testEnvironment.h"
#include "version/versionChecker.h"
#include "windowFrames.h"
#include "xKeyboard.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

const QString kInstallerPath = QStringLiteral("/download/tavlo-linux-installer.run");
const QString kSignIn = QStringLiteral("alice@tavlo.test\nPassw0rd!\n");
// As most people type it: Tab from the e-mail to the password.
const QString kSignInWithTab = QStringLiteral("alice@tavlo.test\tPassw0rd!\n");
// A user typing on presses a key this often; a pause of a second ends a burst, so one longer
// than this, of the test's own, typed no burst.
constexpr qint64 kTypingOnMs = 250;
constexpr qint64 kLongestTypingPauseMs = 800;

QString nameOf(const QQuickItem* item) {
  if (!item) return QStringLiteral("nothing");
  return item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                      : item->objectName();
}

// The mark of keyboard focus the controls draw.
bool ringShown(const QQuickItem* item) {
  const auto* ring = item ? item->findChild<QQuickItem*>(QStringLiteral("focusRing")) : nullptr;
  return ring && ring->isVisible() &&
         ring->property("border").value<QObject*>()->property("width").toReal() > 0;
}

// The item of a pop-up that its controls lie in.
QQuickItem* areaOf(QObject* popup) {
  auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
  return content ? content->parentItem() : nullptr;
}

// Counts the keys the program has taken from its queue (their releases, modifiers aside), before
// the program's own watch sees them: an application filter installed later runs first.
class KeysTaken : public QObject {
 public:
  int count = 0;
  // The server's milliseconds between the last Tab pressed and the key pressed before it, or -1:
  // a Tab after a pause of a second enters an overlay, so a starved run that typed that slowly
  // did not type the case.
  qint64 tabAfterMs = -1;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!event->spontaneous() || !watched->isWindowType() ||
        (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
      return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (event->type() == QEvent::KeyRelease && key->key() != Qt::Key_Shift) ++count;
    if (event->type() == QEvent::KeyPress && key->key() != Qt::Key_Shift) {
      if (key->key() == Qt::Key_Tab && lastPressAt)
        tabAfterMs = qint64(key->timestamp()) - *lastPressAt;
      lastPressAt = qint64(key->timestamp());
    }
    return false;
  }

 private:
  std::optional<qint64> lastPressAt;
};

}  // namespace

// The real window's keyboard while the program is busy, the keys pressed on the X server (the
// server stamps them) while the program's GUI thread handles nothing, then handled in one burst
// with a reply that lifts the start-up curtain or opens the update offer by itself: a key is
// judged by when it was pressed. Keys typed into the sign-in form seen under the curtain are
// that form's, all of them; keys typed where no form was seen go nowhere, and so does the rest
// of their burst; keys typed into the form before the offer showed stay the form's; keys pressed
// once the offer is on screen are never the form's beneath it, and press nothing on the offer
// until Tab.
class BusyKeyboardTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  std::unique_ptr<AppWindowFixture> app;
  QQuickWindow* window = nullptr;
  XKeyboard keyboard;
  KeysTaken taken;
  int typedKeys = 0;
  // Types on from the render thread's hold: the user's hands, not the program's.
  std::thread heldTypist;

  QQuickItem* focused() const { return window->activeFocusItem(); }
  QString fieldText(const char* name) const {
    QQuickItem* field = window->findChild<QQuickItem*>(QString::fromLatin1(name));
    return field ? field->property("text").toString() : QStringLiteral("(no field)");
  }

  // The user types `text`; while `busy` the program handles none of it until it is done,
  // otherwise it runs meanwhile. Either way at the user's own pace, from a thread of the user's
  // own: typed from the GUI thread between the program's turns, a turn that takes a second on a
  // starved machine would be a pause of the user's (and a Tab after a pause enters an overlay).
  void type(const QString& text, bool busy) {
    typedKeys += text.size();
    if (busy) {
      keyboard.type(text, 60, true);
      return;
    }
    std::atomic<bool> done{false};
    std::thread typist([&] {
      keyboard.type(text, 60, true);
      done.store(true);
    });
    QTest::qWaitFor([&done] { return done.load(); }, 120000);
    typist.join();
  }
  // The user types `text` at about eight keys a second, a "|" standing for a pause of 1.3 s (to
  // recall a password, to read what came up), from a thread of the user's own while the program
  // runs.
  void typeWithPauses(const QString& text) {
    const QStringList runs = text.split(QLatin1Char('|'));
    for (const QString& run : runs) typedKeys += int(run.size());
    std::atomic<bool> done{false};
    std::thread typist([&] {
      for (qsizetype i = 0; i < runs.size(); ++i) {
        if (i > 0) QThread::msleep(1300);
        keyboard.type(runs.at(i), 125, true);
      }
      done.store(true);
    });
    QTest::qWaitFor([&done] { return done.load(); }, 120000);
    typist.join();
  }

  // Whether a sign-in is under way, and what the form says of the last one.
  QString signingIn() const {
    if (AuthHandler::instance()->isLoading()) return QStringLiteral("signing in");
    const QString said = fieldText("errorText");
    return said.isEmpty() ? QStringLiteral("not signing in")
                          : QStringLiteral("not signing in, the form says \"%1\"").arg(said);
  }

  // Waits until the program has taken every key typed so far from its queue.
  bool everyKeyTaken() {
    return QTest::qWaitFor([this] { return taken.count >= typedKeys; }, 15000);
  }

  QJsonArray requestsTo(const QString& path) {
    return panel.control("GET", QStringLiteral("/_control/requests?path=") + path)
        .body.object()
        .value(QStringLiteral("requests"))
        .toArray();
  }

  // The next version document offers a newer release, `delayMs` after it is asked for.
  bool offerNewerRelease(int delayMs) { return scriptVersion(QStringLiteral("1.6.3"), delayMs); }

  // The next version document names `latest` the latest release, `delayMs` after it is asked for.
  bool scriptVersion(const QString& latest, int delayMs) {
    const QJsonObject document{
        {"min_version", "1.0.0"},
        {"latest_version", latest},
        {"download_urls", QJsonObject{{"linux", panel.namedOrigin() + kInstallerPath}}},
        {"update_url", panel.namedOrigin() + QStringLiteral("/")}};
    return panel
               .control("POST", QStringLiteral("/_control/script"),
                        {{"path", "/version.json"}, {"body", document}, {"delay_ms", delayMs}})
               .status == 200;
  }

  bool loadWindow(bool curtainHeld = false) {
    app = std::make_unique<AppWindowFixture>();
    if (!app->load(curtainHeld)) return false;
    window = app->window();
    keyboard.focus(window->winId());
    return true;
  }

  // The sign-in that reached the panel: its e-mail and password, or "" with none.
  QString signInSent() {
    const QJsonArray logins = requestsTo(QStringLiteral("/v1/auth/login"));
    if (logins.isEmpty()) return {};
    const QJsonObject sent =
        QJsonDocument::fromJson(logins.last().toObject().value("body").toString().toUtf8())
            .object();
    return sent.value("email").toString() + QLatin1Char('/') + sent.value("password").toString() +
           QStringLiteral(" (%1 sent)").arg(logins.size());
  }

  // Starts the window with the start-up curtain held until it shows the sign-in form under it,
  // its e-mail field holding the keyboard of the active window, drawn as the user sees it faded,
  // and the program has read the version document (through the panel's host document, which the
  // sign-in needs too); then lets the curtain lift, as it does once its shortest time is over, at
  // the program's next turn. A start whose requests got no answer in time (a starved sanitizer
  // build) asks again, as a user would: otherwise the sign-in fails at once for 30 s.
  bool startWithTheFormUnderTheCurtain() {
    if (!loadWindow(true)) return false;
    const bool seen = QTest::qWaitFor(
        [this] { return window->isActive() && nameOf(focused()) == QLatin1String("emailField"); },
        20000);
    if (!seen || !drawNextFrame(window) || app->startupCurtainLifted()) {
      qWarning("the sign-in form did not show under the curtain; the keyboard is on %s",
               qPrintable(nameOf(focused())));
      return false;
    }
    if (!app->versionCheckAnswered()) {
      qWarning("the program's start did not read the version document");
      return false;
    }
    app->releaseStartupCurtain();
    return true;
  }

  // The first frame drawn without the curtain is held up on the thread that renders it, as a
  // loaded machine rendering in software holds it, while the user types `text` at the form still
  // seen faded under the curtain (typed from that thread, so that the frame is held exactly as
  // long, whether the scene graph renders on a thread of its own or on the GUI thread); the user
  // types `typedOn` at once as that frame is handed to the screen, with no pause between (a test
  // that waited for the frame on a starved machine would pause a second: a Tab then enters the
  // offer, as it should). Counts to 2 once both are typed and `heldTypist` may be joined.
  std::shared_ptr<std::atomic<int>> typeWhileTheLiftedFrameIsHeld(const QString& text,
                                                                  const QString& typedOn) {
    struct Held {
      std::atomic<bool> lifted{false};
      std::atomic<bool> armed{false};
      std::atomic<bool> taken{false};
    };
    auto held = std::make_shared<Held>();
    auto typed = std::make_shared<std::atomic<int>>(0);
    auto* veil = window->findChild<QObject*>(QStringLiteral("loadingOverlay"))
                     ->property("veil")
                     .value<QQuickItem*>();
    QObject::connect(veil, &QQuickItem::visibleChanged, window, [veil, held] {
      if (!veil->isVisible()) held->lifted.store(true);
    });
    // The GUI thread waits while a frame is synchronized: one synchronized after the lift holds
    // what the lift changed.
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window,
        [held] {
          if (held->lifted.load() && !held->taken.exchange(true)) held->armed.store(true);
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::beforeRendering, window,
        [this, held, typed, text, typedOn] {
          if (!held->armed.exchange(false)) return;
          keyboard.type(text, 60, true);
          heldTypist = std::thread([this, typed, typedOn] {
            QThread::msleep(60);
            keyboard.type(typedOn, 60, true);
            ++*typed;
          });
          ++*typed;
        },
        Qt::DirectConnection);
    typedKeys += text.size() + typedOn.size();
    return typed;
  }

  // Runs the program's events but no key until the curtain lifts, as a start-up that waits in a
  // loop of its own (the keyring) does: keys pressed meanwhile are handled after the lift. With
  // `typedOn`, the user goes on typing meanwhile, one of its keys every kTypingOnMs, round, and
  // `longestPauseMs` (from the last key typed before) says how long the user's longest pause was,
  // the next key typed after this included. The milliseconds it took, or -1.
  qint64 liftHandlingNoKey(const QString& typedOn = {}, QElapsedTimer* sinceKey = nullptr,
                           qint64* longestPauseMs = nullptr) {
    const int takenBefore = taken.count;
    QElapsedTimer took;
    took.start();
    QEventLoop loop;
    QTimer poll;
    qsizetype next = 0;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (app->startupCurtainLifted() || took.elapsed() > 20000) {
        loop.quit();
        return;
      }
      if (typedOn.isEmpty() || sinceKey->elapsed() < kTypingOnMs) return;
      *longestPauseMs = qMax(*longestPauseMs, sinceKey->restart());
      keyboard.type(typedOn.at(next++ % typedOn.size()), 0, true);
      ++typedKeys;
    });
    poll.start(5);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!app->startupCurtainLifted()) return -1;
    if (taken.count != takenBefore) {
      qWarning("a key was handled before the curtain lifted");
      return -1;
    }
    return took.elapsed();
  }

  // A signed-in user's session, kept for the next start (no window left).
  bool keepASession() {
    if (!loadWindow() || !app->signInFromView(QStringLiteral("alice@tavlo.test"))) return false;
    app.reset();
    return true;
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
    QString error;
    QVERIFY2(keyboard.open(&error), qPrintable(error));
    qApp->installEventFilter(&taken);
  }

  // Every row starts the program as it starts: its version not yet checked.
  void init() {
    VersionChecker::resetInstanceForTesting();
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/script?path=/version.json")).status,
             200);
  }

  void cleanup() {
    if (heldTypist.joinable()) heldTypist.join();
    if (app) {
      app->reportIfTestFailed(QStringLiteral("busy-keyboard-failure.png"));
      AuthHandler::instance()->logout();
      app.reset();
    }
  }

  // A new user types the sign-in into the form faded under the curtain, as login screens take
  // what is typed ahead: half of it while the program is busy (the curtain cannot lift then),
  // the rest as it lifts, the update offer opening there or not, with Return or (as most people
  // do) Tab between the fields. The sign-in goes out once, as typed; the offer opens behind the
  // keys typed before it, a Tab typed on goes to the password, not into the offer, and nothing
  // is downloaded. Handled as the curtain lifts, the keys were held under it; handled after it
  // lifted (the start waited in a loop that takes no key), they were stopped at its edge and
  // follow the held ones' way. On a loaded machine the frame without the curtain comes late:
  // keys typed at the form still seen are the form's, though the offer has opened meanwhile.
  void signInTypedAsTheFormShows_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("underTheCurtain");
    QTest::addColumn<bool>("offer");
    QTest::addColumn<bool>("handledAfterTheLift");
    QTest::addColumn<bool>("frameHeldUp");
    const int half = int(kSignIn.size() / 2);
    QTest::newRow("no offer") << kSignIn << half << false << false << false;
    QTest::newRow("the offer opens as it lifts") << kSignIn << half << true << false << false;
    QTest::newRow("the offer, keys handled after the lift")
        << kSignIn << half << true << true << false;
    QTest::newRow("Tab, no offer") << kSignInWithTab << half << false << false << false;
    QTest::newRow("Tab, the offer opens as it lifts")
        << kSignInWithTab << half << true << false << false;
    QTest::newRow("Tab, the offer, keys handled after the lift")
        << kSignInWithTab << half << true << true << false;
    QTest::newRow("Tab, the offer, the lifted frame held up as the e-mail is typed")
        << kSignInWithTab << 0 << true << false << true;
  }

  void signInTypedAsTheFormShows() {
    QFETCH(QString, typed);
    QFETCH(int, underTheCurtain);
    QFETCH(bool, offer);
    QFETCH(bool, handledAfterTheLift);
    QFETCH(bool, frameHeldUp);
    QVERIFY(offer ? offerNewerRelease(0) : scriptVersion(QStringLiteral("1.0.0"), 0));
    QVERIFY(startWithTheFormUnderTheCurtain());
    if (frameHeldUp) {
      // Lifted, the offer open, but the user sees the form under the curtain: the e-mail typed
      // then, the rest on as the frame goes to the screen.
      const qsizetype tab = typed.indexOf(QLatin1Char('\t'));
      const auto typedAll = typeWhileTheLiftedFrameIsHeld(typed.left(tab), typed.mid(tab));
      QVERIFY(QTest::qWaitFor([&] { return typedAll->load() == 2; }, 60000));
      heldTypist.join();
    } else {
      type(typed.left(underTheCurtain), true);
      if (handledAfterTheLift) QVERIFY(liftHandlingNoKey() >= 0);
      type(typed.mid(underTheCurtain), false);
    }
    QVERIFY(everyKeyTaken());

    QTRY_VERIFY2_WITH_TIMEOUT(
        !signInSent().isEmpty(),
        qPrintable(QStringLiteral("no sign-in went out; the form holds \"%1\" and a password of %2 "
                                  "characters, the keyboard is on %3, %4; the last Tab was "
                                  "pressed %5 ms after the key before it")
                       .arg(fieldText("emailField"))
                       .arg(fieldText("passwordField").size())
                       .arg(nameOf(focused()), signingIn())
                       .arg(taken.tabAfterMs)),
        20000);
    QVERIFY(app->waitUntilSignedIn());
    QCOMPARE(signInSent(), QStringLiteral("alice@tavlo.test/Passw0rd! (1 sent)"));
    if (offer) QTRY_VERIFY_WITH_TIMEOUT(app->openedPopup(QStringLiteral("appUpdateDialog")), 20000);
    QCOMPARE(requestsTo(kInstallerPath).size(), 0);
    // The program runs on: no update is being installed, and it was not asked to quit.
    QCOMPARE(app->quitRequests(), 0);
  }

  // The update offer, opened by itself (on screen before the first key, or as the e-mail is
  // typed), as a new user types the sign-in at a person's pace with a person's pauses: to recall
  // the password, to check the address with the arrows, to reach the Login button with Tab. Where
  // the keys go depends on when the user paused, but nothing they typed for the form acts in the
  // offer: nothing is downloaded, the program runs on, and a sign-in that went out went out as
  // typed. The user who means the offer sees it, pauses, presses Tab, looks at its ring, pauses,
  // presses Return: that downloads it.
  void offerWhileTheUserPauses_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("opensAsTheEmailIsTyped");
    const QList<std::pair<const char*, QString>> signIns{
        {"a pause before Tab", QStringLiteral("alice@tavlo.test|\tPassw0rd!\n")},
        {"a pause before Tab, keypad Enter", QStringLiteral("alice@tavlo.test|\tPassw0rd!\u2324")},
        {"Tab, Tab, Return after the password",
         QStringLiteral("alice@tavlo.test\tPassw0rd!\t\t\n")},
        {"ten arrows before Tab", QStringLiteral("alice@tavlo.test") + QString(10, QChar(0x2190)) +
                                      QStringLiteral("\tPassw0rd!\n")}};
    for (const auto& [name, typed] : signIns) {
      QTest::addRow("%s, the offer on screen", name) << typed << false;
      QTest::addRow("%s, the offer opening as the e-mail is typed", name) << typed << true;
    }
    // The user who means it: the e-mail, then (the offer seen) a pause, Tab, a look at the
    // ring, a pause, Return.
    QTest::newRow("meant: the offer on screen") << QString() << false;
    QTest::newRow("meant: the offer opening as the e-mail is typed") << QString() << true;
  }

  void offerWhileTheUserPauses() {
    QFETCH(QString, typed);
    QFETCH(bool, opensAsTheEmailIsTyped);
    const bool meant = typed.isEmpty();
    const QString email = QStringLiteral("alice@tavlo.test");
    if (meant) typed = email;
    QVERIFY(opensAsTheEmailIsTyped ? scriptVersion(QStringLiteral("1.0.0"), 0)
                                   : offerNewerRelease(0));
    QVERIFY(loadWindow());
    QVERIFY(QTest::qWaitFor([this] { return app->startupCurtainLifted(); }, 20000));
    QVERIFY(app->versionCheckAnswered());
    QObject* offer = nullptr;
    if (opensAsTheEmailIsTyped) {
      QTRY_COMPARE(nameOf(focused()), QStringLiteral("emailField"));
      QVERIFY(drawNextFrame(window));
      typeWithPauses(typed.left(6));
      QVERIFY(everyKeyTaken());
      QTRY_COMPARE(fieldText("emailField"), typed.left(6));
      // The check's answer comes as the user types on.
      const qsizetype asked = requestsTo(QStringLiteral("/version.json")).size();
      QVERIFY(offerNewerRelease(400));
      VersionChecker::instance()->checkMinimumSupportedVersion();
      QTRY_COMPARE(requestsTo(QStringLiteral("/version.json")).size(), asked + 1);
      typeWithPauses(typed.mid(6));
      QTRY_VERIFY_WITH_TIMEOUT((offer = app->openedPopup(QStringLiteral("appUpdateDialog"))),
                               20000);
    } else {
      QTRY_VERIFY_WITH_TIMEOUT((offer = app->openedPopup(QStringLiteral("appUpdateDialog"))),
                               20000);
      QVERIFY(drawNextFrame(window));
      typeWithPauses(typed);
    }
    QVERIFY(everyKeyTaken());

    if (meant) {
      QVERIFY(drawNextFrame(window));
      typeWithPauses(QStringLiteral("|\t"));
      QTRY_COMPARE(nameOf(focused()), QStringLiteral("updateRightButton"));
      QVERIFY2(ringShown(focused()), "Tab into the offer drew no ring");
      QVERIFY(drawNextFrame(window));
      typeWithPauses(QStringLiteral("|\n"));
      QVERIFY(everyKeyTaken());
      QTRY_VERIFY2_WITH_TIMEOUT(
          !requestsTo(kInstallerPath).isEmpty(),
          qPrintable(QStringLiteral("nothing was downloaded; the keyboard is on %1")
                         .arg(nameOf(focused()))),
          20000);
      return;
    }
    QVERIFY2(offer->property("offerMode").toBool(),
             qPrintable(QStringLiteral("the offer is downloading; the keyboard is on %1")
                            .arg(nameOf(focused()))));
    QCOMPARE(requestsTo(kInstallerPath).size(), 0);
    QCOMPARE(app->quitRequests(), 0);
    const QString sent = signInSent();
    if (!sent.isEmpty()) QCOMPARE(sent, QStringLiteral("alice@tavlo.test/Passw0rd! (1 sent)"));
  }

  // With a kept session the curtain covers the connect page, where nothing takes typed text: a
  // user typing a sign-in there (Tab between the fields) presses nothing, neither with the keys
  // typed under the curtain and handled once it lifted, nor with the rest of that burst typed
  // on after it lifted, the update offer opening there or not (its keys rest on it).
  void keptSessionTakesNoKey_data() {
    QTest::addColumn<QString>("underTheCurtain");
    QTest::addColumn<QString>("afterIt");
    QTest::addColumn<bool>("offer");
    const QString typed = QStringLiteral("alice@tavlo.test\tPassw0rd!\n");
    QTest::newRow("typed under it, handled once it lifted") << typed << QString() << false;
    QTest::newRow("typed on as it lifts") << typed.left(16) << typed.mid(16) << false;
    QTest::newRow("typed on as it lifts, the offer opening")
        << typed.left(16) << typed.mid(16) << true;
  }

  void keptSessionTakesNoKey() {
    QFETCH(QString, underTheCurtain);
    QFETCH(QString, afterIt);
    QFETCH(bool, offer);
    // The user types on without a pause of a second, however long the curtain takes to lift; a
    // start where the test itself could not (its thread starved for most of a second on a loaded
    // machine) is started again.
    for (int start = 1;; ++start) {
      QVERIFY(keepASession());
      QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
      // The version reply, which lifts the curtain (after its shortest time), is due before the
      // busy typing ends.
      QVERIFY(scriptVersion(offer ? QStringLiteral("1.6.3") : QStringLiteral("1.0.0"), 900));
      QVERIFY(loadWindow());
      QVERIFY(QTest::qWaitFor([this] { return window->isActive(); }, 10000));
      QVERIFY2(!app->startupCurtainLifted(), "the curtain lifted before the first key");
      type(underTheCurtain, true);
      QElapsedTimer sinceKey;
      sinceKey.start();
      qint64 longestPauseMs = 0;
      QVERIFY(liftHandlingNoKey(afterIt.isEmpty() ? QString() : QStringLiteral("xyz"), &sinceKey,
                                &longestPauseMs) >= 0);
      longestPauseMs = qMax(longestPauseMs, sinceKey.elapsed());
      // The rest of the burst: the user has not paused.
      type(afterIt, false);
      if (afterIt.isEmpty() || longestPauseMs < kLongestTypingPauseMs) break;
      QVERIFY2(start < 3, qPrintable(QStringLiteral("the test could not type without a pause of "
                                                    "%1 ms, in 3 starts")
                                         .arg(longestPauseMs)));
      QVERIFY(everyKeyTaken());
      cleanup();
    }
    QVERIFY(everyKeyTaken());

    if (offer) {
      QObject* opened = nullptr;
      QTRY_VERIFY_WITH_TIMEOUT((opened = app->openedPopup(QStringLiteral("appUpdateDialog"))),
                               20000);
      QTRY_COMPARE(nameOf(focused()), nameOf(areaOf(opened)));
    } else {
      QCOMPARE(nameOf(focused()), nameOf(window->contentItem()));
    }
    QCOMPARE(app->shell()->property("showingMenu").toBool(), false);
    QCOMPARE(app->shell()->property("currentSection").toInt(), 0);
    QCOMPARE(requestsTo(QStringLiteral("/v1/auth/login")).size(), 0);
    QCOMPARE(requestsTo(kInstallerPath).size(), 0);
  }

  // A new user types the sign-in as the window appears, while the curtain still hides its first
  // view and the version check waits for its reply: no form is shown to type in. The program
  // handles the keys in one burst with that reply, which shows the form, lifts the curtain and
  // opens the offer; or the start handles the reply first, in a loop that takes no key, and the
  // keys after the lift. Either way none of those keys reaches the form or the offer. Keys typed
  // once the offer is on screen rest on it: the fields beneath stay empty, a Tab typed among them
  // moves nothing and Return downloads nothing. Tab after a pause moves into the offer, Escape
  // closes it, and the sign-in typed then goes out as typed.
  void keysBeforeTheFirstView_data() {
    QTest::addColumn<bool>("handledAfterTheLift");
    QTest::newRow("handled with the reply") << false;
    QTest::newRow("handled after the lift") << true;
  }

  void keysBeforeTheFirstView() {
    QFETCH(bool, handledAfterTheLift);
    // The reply is due 4 s after it is asked; a start where the test itself could not type by
    // then (its thread starved on a loaded machine) is started again.
    for (int start = 1;; ++start) {
      QVERIFY(offerNewerRelease(4000));
      QVERIFY(loadWindow());
      QTRY_COMPARE(requestsTo(QStringLiteral("/version.json")).size(), 1);
      if (!app->startupCurtainLifted()) break;
      QVERIFY2(start < 3, "the version reply came before the keys, in 3 starts");
      cleanup();
      init();
    }
    const qint64 replyDue = qint64(requestsTo(QStringLiteral("/version.json"))
                                       .at(0)
                                       .toObject()
                                       .value("time_ms")
                                       .toDouble()) +
                            4000;

    // Busy: the user types the whole sign-in, stops, and the reply comes, all unhandled.
    type(kSignIn, true);
    const qint64 typedAt = QDateTime::currentMSecsSinceEpoch();
    QThread::msleep(qMax<qint64>(
        0, qMax(typedAt + 1300, replyDue + 500) - QDateTime::currentMSecsSinceEpoch()));
    if (handledAfterTheLift) QVERIFY(liftHandlingNoKey() >= 0);

    QVERIFY(everyKeyTaken());
    QObject* offer = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((offer = app->openedPopup(QStringLiteral("appUpdateDialog"))), 20000);
    QTRY_COMPARE(focused(), areaOf(offer));
    QCOMPARE(fieldText("emailField"), QString());
    QCOMPARE(fieldText("passwordField"), QString());
    QCOMPARE(signInSent(), QString());
    QVERIFY(drawNextFrame(window));

    // The offer on screen before the first key: the keys rest on it, and a Tab among them,
    // typed blind, moves nothing, so the Return after it presses nothing.
    type(kSignInWithTab, false);
    QVERIFY(everyKeyTaken());
    QCOMPARE(nameOf(focused()), nameOf(areaOf(offer)));
    QVERIFY(offer->property("visible").toBool());
    QCOMPARE(fieldText("emailField"), QString());
    QCOMPARE(fieldText("passwordField"), QString());
    QCOMPARE(signInSent(), QString());
    QCOMPARE(requestsTo(kInstallerPath).size(), 0);

    // Once the user has paused, Tab moves into the offer.
    QTest::qWait(1100);
    type(QStringLiteral("\t"), false);
    QTRY_COMPARE(nameOf(focused()), QStringLiteral("updateRightButton"));
    QVERIFY2(ringShown(focused()), "Tab into the offer drew no ring");
    type(QStringLiteral("\x1b"), false);
    QTRY_VERIFY(!offer->property("visible").toBool());
    QTRY_COMPARE(nameOf(focused()), QStringLiteral("emailField"));
    type(kSignInWithTab, false);
    QVERIFY(app->waitUntilSignedIn());
    QCOMPARE(signInSent(), QStringLiteral("alice@tavlo.test/Passw0rd! (1 sent)"));
    QCOMPARE(requestsTo(kInstallerPath).size(), 0);
  }

  // Half the e-mail typed into the shown form; then, the program busy, the user types on while
  // a version check's reply comes, and the program handles it all in one burst, the reply opening
  // the offer by itself. The keys pressed before the offer showed stay the form's, whether the
  // user had stopped by then (not typing, as the program sees it) or types the rest on as it
  // opens: the sign-in goes out as typed, and nothing is downloaded; once the form has gone the
  // keys rest on the offer, where Return presses nothing.
  void keysTypedBeforeALatePopUp_data() {
    QTest::addColumn<QString>("busy");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QString>("typedOn");
    QTest::newRow("stopped as it opens")
        << QStringLiteral("tavlo.test\nPassw0rd!\n") << 1300 << QString();
    QTest::newRow("typing on as it opens")
        << QStringLiteral("tavlo.test\n") << 0 << QStringLiteral("Passw0rd!\n");
  }

  void keysTypedBeforeALatePopUp() {
    QFETCH(QString, busy);
    QFETCH(int, pauseMs);
    QFETCH(QString, typedOn);
    QVERIFY(loadWindow());
    QVERIFY(QTest::qWaitFor([this] { return app->startupCurtainLifted(); }, 20000));
    QTRY_COMPARE(nameOf(focused()), QStringLiteral("emailField"));
    // Typed at the form once it is on screen (keys typed at the curtain before go nowhere when
    // no field showed beneath it).
    QVERIFY(drawNextFrame(window));
    type(QStringLiteral("alice@"), false);
    QVERIFY(everyKeyTaken());
    QTRY_COMPARE(fieldText("emailField"), QStringLiteral("alice@"));

    // The check asked, its answer due while the program is busy.
    const qsizetype asked = requestsTo(QStringLiteral("/version.json")).size();
    QVERIFY(offerNewerRelease(600));
    VersionChecker::instance()->checkMinimumSupportedVersion();
    QTRY_COMPARE(requestsTo(QStringLiteral("/version.json")).size(), asked + 1);
    type(busy, true);
    QThread::msleep(pauseMs);
    type(typedOn, false);

    QVERIFY(everyKeyTaken());
    QObject* offer = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((offer = app->openedPopup(QStringLiteral("appUpdateDialog"))), 20000);
    QVERIFY(app->waitUntilSignedIn());
    QCOMPARE(signInSent(), QStringLiteral("alice@tavlo.test/Passw0rd! (1 sent)"));

    QTRY_COMPARE(focused(), areaOf(offer));
    type(QStringLiteral("\n "), false);
    QVERIFY(everyKeyTaken());
    QVERIFY2(offer->property("visible").toBool(), "a key closed the offer");
    QCOMPARE(requestsTo(kInstallerPath).size(), 0);
  }

  // Return on "I Acknowledge..." pressed and released as a person's key is, with a payment
  // method already chosen: the release comes while the program waits for the price quote the
  // press asked for, and the checkout drawer opens on the quote. It answers that key: its
  // default is ringed at once.
  void drawerAnswersTheAcknowledgement() {
    QVERIFY(loadWindow());
    QVERIFY(app->signInFromView(QStringLiteral("alice@tavlo.test")));
    QMetaObject::invokeMethod(app->shell(), "selectMenuSection", Q_ARG(QVariant, 1));
    QQuickItem* plan = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        app->waitUntilUsable() && (plan = app->visibleItem(QStringLiteral("storePlanOption-2-1"))),
        20000);
    // A first checkout, left with the first payment method chosen.
    plan->forceActiveFocus(Qt::TabFocusReason);
    type(QStringLiteral(" "), false);
    QTRY_COMPARE(nameOf(focused()), QStringLiteral("noRefundUnderstandButton"));
    type(QStringLiteral("\n"), false);
    QTRY_COMPARE(nameOf(focused()), QStringLiteral("paymentRow-0"));
    type(QStringLiteral(" \x1b"), false);
    QTRY_VERIFY(!app->openedPopup(QStringLiteral("purchaseDrawer")));

    QTRY_VERIFY(plan->hasActiveFocus());
    type(QStringLiteral(" "), false);
    QTRY_COMPARE(nameOf(focused()), QStringLiteral("noRefundUnderstandButton"));
    // The quote (as the panel gives it) comes after the key's release.
    const QJsonObject quote{{"price", 1999},    {"amount", 1999}, {"discount", 0},
                            {"gift_amount", 0}, {"coupon", ""},   {"coupon_discount", 0},
                            {"fee_amount", 0}};
    QCOMPARE(
        panel
            .control("POST", QStringLiteral("/_control/script"),
                     {{"path", "/v1/public/order/pre"},
                      {"delay_ms", 1500},
                      {"body", QJsonObject{{"code", 200}, {"msg", "success"}, {"data", quote}}}})
            .status,
        200);
    keyboard.hold(QLatin1Char('\n'), 500);
    ++typedKeys;
    QVERIFY(everyKeyTaken());
    QTRY_VERIFY_WITH_TIMEOUT(app->openedPopup(QStringLiteral("purchaseDrawer")), 20000);
    QTRY_VERIFY(nameOf(focused()).startsWith(QLatin1String("paymentRow-")));
    QVERIFY2(ringShown(focused()), "opened by Return, no ring on its default");
  }
};

QTEST_MAIN(BusyKeyboardTest)
#include "tst_busyKeyboard.moc"
