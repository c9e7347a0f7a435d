#include <QGuiApplication>
#include <QJSEngine>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>
#include <memory>
#include <optional>

#include "inputWatch.h"
#include "keyGate.h"
#include "qmlWarnings.h"
#include "scriptFrames.h"
#include "windowFrames.h"

namespace {

// A sign-in form, a control that acts on Return and Space, and a cover over them.
constexpr char kWindow[] = R"(
import QtQuick
Window {
    id: window
    width: 240
    height: 120
    property int buttonPresses: 0
    TextInput {
        objectName: "email"
        width: 200
        height: 20
        focus: true
        Keys.onReturnPressed: password.forceActiveFocus()
    }
    TextInput {
        id: password
        objectName: "password"
        y: 30
        width: 200
        height: 20
    }
    Item {
        objectName: "button"
        y: 60
        width: 40
        height: 20
        Keys.onReturnPressed: window.buttonPresses++
        Keys.onSpacePressed: window.buttonPresses++
    }
    Rectangle {
        objectName: "cover"
        anchors.fill: parent
        visible: false
    }
}
)";

// Server times from 2^32 - 800: a row's keys and fences cross the 32-bit wrap.
constexpr quint32 kWrapStart = 0xFFFFFCE0u;
constexpr qint64 kStart = 5000000;

}  // namespace

// The rules KeyGate judges the user's keys by, on clocks the test sets: each key is given as the
// platform gives it (through the process's watch), with the X server's stamp of its press, at a
// time the test chooses (a busy program handles keys late); a frame is presented at the clock's
// time the test draws it. Every function runs on a server clock far ahead of the process's, on
// one that wraps within the row, where only arithmetic read modulo 2^32 and signed holds, and on
// one that started an hour ago, where a stamp of 0 reads as an hour old.
class KeyGateTest : public QObject {
  Q_OBJECT

  std::shared_ptr<ScriptClock> clock;
  std::unique_ptr<InputWatch> watch;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;

  QQuickItem* item(const char* name) const {
    return window->findChild<QQuickItem*>(QString::fromLatin1(name));
  }
  QString text(const char* name) const { return item(name)->property("text").toString(); }
  QString focused() const {
    const QQuickItem* focus = window->activeFocusItem();
    return focus ? focus->objectName() : QStringLiteral("nothing");
  }

  // The X server's key code of `c` (a press and its release share it).
  static quint32 codeOf(QChar c) { return c == QLatin1Char('\n') ? 36 : 100 + c.unicode(); }

  // One event of the key `c` ("\n" Return, "\t" Tab), pressed at `pressedAt` by the server's
  // stamp, given to the window now, as the platform gives it: true when it reached the window.
  bool give(QEvent::Type type, QChar c, qint64 pressedAt) {
    return giveStamped(type, c, quint32(pressedAt) + clock->offset);
  }
  // The same, with the X server's stamp `stamp`.
  bool giveStamped(QEvent::Type type, QChar c, quint32 stamp) {
    int key = c.toUpper().unicode();
    QString typed(c);
    if (c == QLatin1Char('\n')) key = Qt::Key_Return, typed = QStringLiteral("\r");
    if (c == QLatin1Char('\t')) key = Qt::Key_Tab;
    QKeyEvent event(type, key, Qt::NoModifier, codeOf(c), 0, 0, typed);
    event.setTimestamp(stamp);
    if (watch->take(window.get(), &event)) return false;
    QCoreApplication::sendEvent(window.get(), &event);
    return true;
  }
  // Presses and releases each key of `text`, the first pressed at `pressedAt`, 20 ms apart,
  // all given now; how many presses reached the window.
  int type(const QString& text, qint64 pressedAt) {
    int reached = 0;
    for (const QChar c : text) {
      reached += give(QEvent::KeyPress, c, pressedAt) ? 1 : 0;
      give(QEvent::KeyRelease, c, pressedAt + 5);
      pressedAt += 20;
    }
    return reached;
  }
  void at(qint64 time) { clock->now = time; }

  void click() {
    const QPointF point(10, 100);
    QMouseEvent event(QEvent::MouseButtonPress, point, point, point, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    watch->take(window.get(), &event);
  }

  // A frame drawn and presented at the clock's now: what the user sees from then on.
  bool drawFrame() { return drawNextFrame(window.get()); }
  // Something opens by itself over the window at the clock's now, taking the keyboard from
  // `typedIn` (or from nowhere), and is shown with the next frame.
  bool fenceShown(QQuickItem* typedIn) {
    watch->gate().fence(window->contentItem(), typedIn);
    return drawFrame();
  }
  void showCover(bool shown) { item("cover")->setVisible(shown); }
  // The posted hand-over of held keys, and what else is pending, runs.
  static void settle() { QCoreApplication::processEvents(); }

 private slots:
  void initTestCase() {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QmlWarnings::watch(&engine);
  }

  void init() {
    QFETCH_GLOBAL(quint32, serverStart);
    clock = std::make_shared<ScriptClock>();
    clock->now = kStart;
    clock->offset = serverStart - quint32(kStart);
    watch = std::make_unique<InputWatch>(clock);
    QQmlComponent component(&engine);
    component.setData(kWindow, QUrl(QStringLiteral("inline:window.qml")));
    // The first window waits for Qt Quick's module to load.
    QTRY_VERIFY(!component.isLoading());
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    QVERIFY2(window, qPrintable(component.errorString()));
    window->show();
    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QCOMPARE(focused(), QStringLiteral("email"));
  }

  void cleanup() {
    window.reset();
    watch.reset();
  }

  // The server's time at the test's start.
  void initTestCase_data() {
    QTest::addColumn<quint32>("serverStart");
    QTest::newRow("server far ahead") << quint32(kStart) + 0x9E3779B9u;
    QTest::newRow("server clock wrapping") << kWrapStart;
    QTest::newRow("server started an hour ago") << quint32(3600000);
  }

  // Typing is judged by when keys were pressed: a key pressed a second ago and handled just now
  // is not typing; one pressed just now is. So is a command key being handled judged against a
  // time; keys that went nowhere never count as typing.
  void typingByWhenKeysWerePressed() {
    at(kStart + 400);
    QCOMPARE(type(QStringLiteral("a"), kStart), 1);
    QCOMPARE(text("email"), QStringLiteral("a"));
    QVERIFY(watch->gate().typing(window.get()));
    at(kStart + 990);
    QVERIFY2(watch->gate().typing(item("email")), "a key pressed 990 ms ago is typing");
    at(kStart + 1010);
    QVERIFY2(!watch->gate().typing(window.get()), "a key pressed 1010 ms ago is typing no more");

    item("button")->forceActiveFocus();
    at(kStart + 2600);
    QVERIFY(give(QEvent::KeyPress, QLatin1Char('\n'), kStart + 2000));
    QCOMPARE(window->property("buttonPresses").toInt(), 1);
    QCOMPARE(watch->actions().handling(), UserActions::Kind::Key);
    QCOMPARE(watch->gate().keyPressedAt(), kStart + 2000);  // handled at 2600
    settle();
    QCOMPARE(watch->actions().handling(), UserActions::Kind::None);

    // Stopped by a fence with nowhere to go.
    at(kStart + 4000);
    QVERIFY(fenceShown(nullptr));
    at(kStart + 4100);
    QCOMPARE(type(QStringLiteral("z"), kStart + 3990), 0);
    QVERIFY2(!watch->gate().typing(window.get()), "a key that went nowhere counts as typing");
  }

  // A key pressed before a fence (the keyboard taken from a field by something that opened by
  // itself) goes back to the field it was typed in, and the keys pressed then follow it as they
  // move it; a later fence was set where they had not yet moved it. A key pressed after goes
  // where the keyboard is. With no field, it goes nowhere, and its release with it; the next
  // press of that key owns its release again.
  void fencedKeysGoBackToTheirField() {
    QCOMPARE(type(QStringLiteral("ab"), kStart - 100), 2);
    at(kStart + 1000);
    QVERIFY(fenceShown(item("email")));
    item("button")->forceActiveFocus();
    at(kStart + 1050);
    QVERIFY(fenceShown(item("email")));
    QSignalSpy returned(&watch->gate(), &KeyGate::keyboardReturned);
    at(kStart + 1300);
    QCOMPARE(type(QStringLiteral("c\nd"), kStart + 950), 3);
    QCOMPARE(returned.size(), 1);
    QCOMPARE(text("email"), QStringLiteral("abc"));
    QCOMPARE(text("password"), QStringLiteral("d"));
    QCOMPARE(type(QStringLiteral("e"), kStart + 1200), 1);
    QCOMPARE(text("password"), QStringLiteral("de"));
    QCOMPARE(window->property("buttonPresses").toInt(), 0);

    at(kStart + 3000);
    QVERIFY(fenceShown(nullptr));
    at(kStart + 3100);
    QVERIFY(!give(QEvent::KeyPress, QLatin1Char('x'), kStart + 2990));
    QVERIFY2(!give(QEvent::KeyRelease, QLatin1Char('x'), kStart + 3050),
             "the release of a press that went nowhere reached the window");
    QVERIFY(give(QEvent::KeyPress, QLatin1Char('x'), kStart + 3060));
    QVERIFY(give(QEvent::KeyRelease, QLatin1Char('x'), kStart + 3070));
    QCOMPARE(text("password"), QStringLiteral("dex"));
  }

  // Under the cover, keys typed after a frame showed the focused field beneath are held, count
  // as typing, and are handed on in order once it lifts (Return moving the keyboard on), past
  // the fence of what opened by itself meanwhile, with their releases; a key pressed under it
  // and handled after it lifted follows them. Each press counts once.
  void keysTypedUnderTheCoverGoToTheFieldSeen() {
    showCover(true);
    watch->gate().holdWhileShown(item("cover"));
    QVERIFY(drawFrame());
    const quint64 presses = watch->actions().action().value(QStringLiteral("serial")).toULongLong();
    at(kStart + 300);
    QCOMPARE(type(QStringLiteral("al\nP"), kStart + 100), 0);
    QCOMPARE(text("email"), QString());
    QVERIFY2(watch->gate().typing(window.get()), "held keys are the user's typing");
    at(kStart + 400);
    showCover(false);
    // The update offer opens by itself as the curtain lifts: the user typed until just now.
    watch->gate().fence(window->contentItem(), item("email"));
    item("button")->forceActiveFocus();
    at(kStart + 450);
    QVERIFY(!give(QEvent::KeyPress, QLatin1Char('w'), kStart + 390));
    settle();
    QVERIFY(drawFrame());
    QCOMPARE(text("email"), QStringLiteral("al"));
    QCOMPARE(text("password"), QStringLiteral("Pw"));
    QCOMPARE(focused(), QStringLiteral("password"));
    QCOMPARE(type(QStringLiteral("d"), kStart + 395), 1);
    QCOMPARE(text("password"), QStringLiteral("Pwd"));
    QCOMPARE(watch->actions().action().value(QStringLiteral("serial")).toULongLong(), presses + 6);
    QCOMPARE(window->property("buttonPresses").toInt(), 0);
  }

  // Keys pressed before a frame showed a field beneath the cover, or while it showed none, go
  // nowhere, and so does the rest of their burst after the cover lifts, until the user pauses
  // about a second or clicks; never its tail. Held keys go nowhere when the view beneath changes
  // under them, or when their window has lost the keyboard as the cover lifts.
  void keysTypedForNothingSeenGoNowhere() {
    showCover(true);
    watch->gate().holdWhileShown(item("cover"));
    at(kStart);
    QVERIFY(drawFrame());
    at(kStart + 100);
    QCOMPARE(type(QStringLiteral("ab"), kStart - 50), 0);
    QCOMPARE(type(QStringLiteral("cd"), kStart + 50), 0);
    at(kStart + 200);
    showCover(false);
    settle();
    QVERIFY(drawFrame());
    at(kStart + 900);
    QCOMPARE(type(QStringLiteral("e\n"), kStart + 800), 0);
    QCOMPARE(text("email"), QString());
    QCOMPARE(text("password"), QString());
    at(kStart + 2000);
    QCOMPARE(type(QStringLiteral("f"), kStart + 1900), 1);
    QCOMPARE(text("email"), QStringLiteral("f"));

    // The connect page beneath: no field. What opens by itself as the cover lifts may set its
    // fence before the cover's own: a key typed under the cover still takes its burst with it.
    item("button")->forceActiveFocus();
    showCover(true);
    at(kStart + 3000);
    QVERIFY(drawFrame());
    at(kStart + 3100);
    watch->gate().fence(window->contentItem(), nullptr);
    showCover(false);
    at(kStart + 3150);
    QVERIFY(drawFrame());
    at(kStart + 3200);
    QCOMPARE(type(QStringLiteral("\n"), kStart + 3050), 0);
    QCOMPARE(type(QStringLiteral(" "), kStart + 3180), 0);
    click();
    QCOMPARE(type(QStringLiteral(" "), kStart + 3190), 1);
    QCOMPARE(window->property("buttonPresses").toInt(), 1);

    // The view beneath moves its keyboard under held keys: none of them lands.
    item("email")->forceActiveFocus();
    showCover(true);
    at(kStart + 5000);
    QVERIFY(drawFrame());
    at(kStart + 5100);
    QCOMPARE(type(QStringLiteral("gh"), kStart + 5010), 0);
    item("password")->forceActiveFocus();
    at(kStart + 5200);
    QVERIFY(drawFrame());
    at(kStart + 5300);
    showCover(false);
    settle();
    QCOMPARE(text("email"), QStringLiteral("f"));
    QCOMPARE(text("password"), QString());

    // Their window lost the keyboard before the cover lifted.
    item("email")->forceActiveFocus();
    showCover(true);
    at(kStart + 7000);
    QVERIFY(drawFrame());
    at(kStart + 7100);
    QVERIFY(!give(QEvent::KeyPress, QLatin1Char('i'), kStart + 7010));
    QQuickWindow elsewhere;
    elsewhere.show();
    elsewhere.requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    showCover(false);
    settle();
    QVERIFY2(!give(QEvent::KeyRelease, QLatin1Char('i'), kStart + 7200),
             "the release of a held press that went nowhere reached the window");
    QCOMPARE(text("email"), QStringLiteral("f"));
  }

  // What the user sees changes when a frame is presented. Under a cover lifted in code whose
  // frame without it is not presented yet, the user still sees the field beneath: a key typed
  // then goes there, though something that opened by itself as the cover lifted took the
  // keyboard. An overlay shows from its first frame presented: a key pressed before is not its
  // own, one pressed after is; and its fence stops a key pressed before that frame.
  void whatTheUserSeesIsWhatWasPresented() {
    showCover(true);
    watch->gate().holdWhileShown(item("cover"));
    QVERIFY(drawFrame());
    QQuickItem* overlay = window->contentItem();
    at(kStart + 300);
    showCover(false);
    watch->gate().showing(overlay);
    watch->gate().fence(overlay, nullptr);
    item("button")->forceActiveFocus();
    // The frame without the cover is held up: the user types on at the form still seen.
    at(kStart + 500);
    QCOMPARE(type(QStringLiteral("al"), kStart + 420), 2);
    QCOMPARE(text("email"), QStringLiteral("al"));
    QCOMPARE(focused(), QStringLiteral("email"));
    QVERIFY2(!watch->gate().shownAt(overlay), "shown before a frame with it was presented");
    at(kStart + 800);
    QVERIFY(drawFrame());
    QCOMPARE(watch->gate().shownAt(overlay), std::optional<qint64>(kStart + 800));

    // Shown over the button: a key pressed before its frame is not its own.
    item("button")->forceActiveFocus();
    at(kStart + 3000);
    watch->gate().showing(overlay);
    at(kStart + 3100);
    QVERIFY(give(QEvent::KeyPress, QLatin1Char('\n'), kStart + 3050));
    QVERIFY2(watch->pressedBeforeShown(overlay), "a key handled before the frame is its own");
    // The showing asked for its frame: a busy machine draws it as the key's events are handled.
    at(kStart + 3200);
    settle();
    QVERIFY(drawFrame());
    at(kStart + 3300);
    QVERIFY(give(QEvent::KeyPress, QLatin1Char('\n'), kStart + 3150));
    QVERIFY2(watch->pressedBeforeShown(overlay), "a key pressed before the frame is its own");
    settle();
    QVERIFY(give(QEvent::KeyPress, QLatin1Char('\n'), kStart + 3210));
    QVERIFY(!watch->pressedBeforeShown(overlay));
    settle();
    QVERIFY(!watch->pressedBeforeShown(overlay));

    // Its fence, from the frame on: no field was typed in, so a key pressed before goes nowhere.
    at(kStart + 5000);
    watch->gate().fence(overlay, nullptr);
    at(kStart + 5100);
    QVERIFY2(!give(QEvent::KeyPress, QLatin1Char(' '), kStart + 5050),
             "a key pressed before the fence's frame reached the window");
    at(kStart + 5200);
    QVERIFY(drawFrame());
    QVERIFY(!give(QEvent::KeyPress, QLatin1Char(' '), kStart + 5150));
    QVERIFY(give(QEvent::KeyPress, QLatin1Char(' '), kStart + 5210));
    QCOMPARE(window->property("buttonPresses").toInt(), 4);
  }

  // A key whose stamp is no time of the X server's is dated by its arrival: 0 (a key a program
  // sent, "the server's current time") or one far older than its arrival (a time a program read
  // earlier) reaches the window past a fence set before it came, and so do the keys after it. A
  // stamp a few seconds old is the press's: pressed before the fence, the key goes nowhere.
  void stampsThatAreNoServerTime() {
    at(kStart + 1000);
    QVERIFY(fenceShown(nullptr));
    at(kStart + 2000);
    for (const QChar c : QStringLiteral("ab")) {
      QVERIFY2(giveStamped(QEvent::KeyPress, c, 0), "a key stamped 0 went nowhere");
      giveStamped(QEvent::KeyRelease, c, 0);
    }
    QCOMPARE(text("email"), QStringLiteral("ab"));
    at(kStart + 30000);
    QVERIFY(fenceShown(nullptr));
    at(kStart + 40000);
    QCOMPARE(type(QStringLiteral("c"), kStart + 2000), 1);
    QCOMPARE(text("email"), QStringLiteral("abc"));
    at(kStart + 50000);
    QVERIFY(fenceShown(nullptr));
    at(kStart + 52000);
    QCOMPARE(type(QStringLiteral("d"), kStart + 49000), 0);
    QCOMPARE(text("email"), QStringLiteral("abc"));
  }

  // The view beneath the cover counts as seen from the moment its frame's swap began: a key typed
  // as that frame went to the screen (a swap that took 80 ms) is held for the field it showed,
  // and handed to it as the cover lifts.
  void theViewBeneathCountsAsItsSwapBegins() {
    showCover(true);
    watch->gate().holdWhileShown(item("cover"));
    item("button")->forceActiveFocus();
    watch->gate().showing(window->contentItem());
    QVERIFY(drawFrame());
    // After the watch's own reading as the frame is drawn: each swap takes 80 ms from here.
    connect(
        window.get(), &QQuickWindow::afterRendering, this, [this] { clock->now += 80; },
        Qt::DirectConnection);
    at(kStart + 1000);
    item("email")->forceActiveFocus();
    QVERIFY(drawFrame());
    at(kStart + 1200);
    QCOMPARE(type(QStringLiteral("a"), kStart + 1030), 0);
    showCover(false);
    settle();
    QCOMPARE(text("email"), QStringLiteral("a"));
  }

  // A frame on screen counts before the GUI thread hears of it from the render thread: a key
  // pressed after that frame and judged before the word arrives passes the fence it settled.
  void aFrameCountsBeforeItsWordArrives() {
    auto frames = std::make_unique<ScriptFrames>([clock = clock.get()] { return clock->now; });
    ScriptFrames* shown = frames.get();
    watch = std::make_unique<InputWatch>(clock, std::move(frames));
    at(kStart + 1000);
    watch->gate().fence(window->contentItem(), nullptr);
    at(kStart + 1050);
    shown->show(false);
    at(kStart + 1200);
    QCOMPARE(type(QStringLiteral("a"), kStart + 1100), 1);
    QCOMPARE(text("email"), QStringLiteral("a"));
  }

  // The presses the gate counts for the actions: an opening that answers the user's key or click
  // opens as that key or click, unless the user has pressed a key or a button since; a press
  // given as the platform gives it (its ShortcutOverride, then the key) counts once, a modifier
  // alone not at all.
  void answersHonourTheLatestPress() {
    QJSEngine js;
    QString seen;
    auto* probe = new QObject(&js);
    js.globalObject().setProperty(QStringLiteral("probe"), js.newQObject(probe));
    QObject::connect(probe, &QObject::objectNameChanged, probe,
                     [&] { seen = UserActions::nameOf(watch->actions().handling()); });
    const QJSValue opening =
        js.evaluate(QStringLiteral("(function () { probe.objectName += 'x' })"));

    item("button")->forceActiveFocus();
    at(kStart + 100);
    QVERIFY(give(QEvent::KeyPress, QLatin1Char('\n'), kStart + 50));
    const QVariantMap action = watch->actions().action();
    QCOMPARE(action.value(QStringLiteral("kind")).toString(), QStringLiteral("key"));
    settle();
    watch->actions().answer(action, opening, &js);
    QCOMPARE(seen, QStringLiteral("key"));
    watch->actions().answer(QVariant(), opening, &js);
    QCOMPARE(seen, QString());

    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 50, 0, 0);
    watch->take(window.get(), &shift);
    watch->actions().answer(action, opening, &js);
    QCOMPARE(seen, QStringLiteral("key"));

    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Space, Qt::NoModifier, codeOf(' '), 0, 0,
                       QStringLiteral(" "));
    override.setTimestamp(quint32(kStart + 200) + clock->offset);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, codeOf(' '), 0, 0,
                    QStringLiteral(" "));
    press.setTimestamp(override.timestamp());
    watch->take(item("button"), &override);
    watch->take(window.get(), &press);
    const quint64 serial = action.value(QStringLiteral("serial")).toULongLong();
    QCOMPARE(watch->actions().action().value(QStringLiteral("serial")).toULongLong(), serial + 1);
    settle();
    watch->actions().answer(action, opening, &js);
    QCOMPARE(seen, QString());
    click();
    const QVariantMap clicked = watch->actions().action();
    QCOMPARE(clicked.value(QStringLiteral("kind")).toString(), QStringLiteral("click"));
    QCOMPARE(clicked.value(QStringLiteral("serial")).toULongLong(), serial + 2);
  }
};

QTEST_MAIN(KeyGateTest)
#include "tst_keyGate.moc"
