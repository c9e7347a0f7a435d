#include <QtGui/qpa/qwindowsysteminterface.h>
#include <QtQml/qqmlextensionplugin.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "frameWatch.h"
#include "inputClock.h"
#include "inputWatch.h"
#include "qmlWarnings.h"
#include "scriptFrames.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

// The X server's clock, ahead of the process's by this much.
constexpr quint32 kServerOffset = 0x9E3779B9u;

// A sign-in form, the update offer (a modal pop-up) and a notice laid over part of the window
// (an item overlay), each overlay held by the real FocusTrap (the notice now and then without
// it, where only the guard beneath keeps the keyboard out), its buttons acting on Return and
// Enter as the program's dialog buttons do, and on Space and a click as buttons do; the
// notice's field acts on Return.
constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import appclient

Window {
    id: window
    width: 400
    height: 320
    property int logins: 0
    signal overlayPressed(string name)

    component ActButton: Button {
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
    }

    Column {
        x: 10
        y: 10
        spacing: 6
        TextField {
            id: email
            objectName: "email"
            width: 200
            focus: true
            Keys.onReturnPressed: password.forceActiveFocus(Qt.TabFocusReason)
            Keys.onEnterPressed: password.forceActiveFocus(Qt.TabFocusReason)
        }
        TextField {
            id: password
            objectName: "password"
            width: 200
            echoMode: TextInput.Password
            Keys.onReturnPressed: window.logins++
            Keys.onEnterPressed: window.logins++
        }
        ActButton { objectName: "forgot"; text: "Forgot Password?"; flat: true }
        ActButton { objectName: "login"; text: "Login"; onClicked: window.logins++ }
    }

    Popup {
        id: offer
        objectName: "offer"
        modal: true
        focus: true
        x: 60
        y: 40
        width: 280
        height: 120
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        contentItem: Row {
            spacing: 10
            ActButton {
                objectName: "later"
                text: "Later"
                onClicked: { window.overlayPressed("later"); offer.close() }
            }
            ActButton {
                id: download
                objectName: "download"
                text: "Download"
                onClicked: window.overlayPressed("download")
            }
        }
        FocusTrap {
            popup: offer
            initialFocus: download
        }
    }

    Rectangle {
        id: notice
        objectName: "notice"
        // Without its trap: no rule of its own keeps the keyboard out, and the window's Tab
        // chain runs through it.
        property bool trapped: true
        visible: false
        x: 20
        y: 180
        width: 360
        height: 120
        onVisibleChanged: {
            if (trapped)
                return
            if (visible)
                UserInput.overlayOpened(notice)
            else
                UserInput.overlayClosed(notice)
        }
        Row {
            anchors.centerIn: parent
            spacing: 10
            TextField {
                objectName: "noticeCode"
                width: 80
                Keys.onReturnPressed: window.overlayPressed("noticeCode")
                Keys.onEnterPressed: window.overlayPressed("noticeCode")
            }
            ActButton {
                objectName: "noticeLink"
                text: "Read more"
                onClicked: window.overlayPressed("noticeLink")
            }
            ActButton {
                id: noticeClose
                objectName: "noticeClose"
                text: "Close"
                onClicked: { window.overlayPressed("noticeClose"); notice.visible = false }
            }
        }
        FocusTrap {
            active: notice.visible && notice.trapped
            initialFocus: noticeClose
            onEscapePressed: notice.visible = false
        }
    }
}
)";

// One thing the user does, as a script says it.
struct Act {
  enum Kind { Key, Click } kind = Key;
  int key = 0;
  Qt::KeyboardModifiers modifiers;
  QString text;
  // Where a click lands: an item's name, or "" for a point on the form's empty side.
  QString target;
  // When the user pressed it, and when the program handles it (a busy program, later).
  qint64 pressedAt = 0;
  qint64 handledAt = 0;
  // Handled in one burst with the act before it: no posted event runs between them.
  bool inBurst = false;

  QString describe() const {
    if (kind == Click) return QStringLiteral("click %1").arg(target.isEmpty() ? "form" : target);
    switch (key) {
      case Qt::Key_Tab:
        return QStringLiteral("Tab");
      case Qt::Key_Backtab:
        return QStringLiteral("Shift+Tab");
      case Qt::Key_Return:
        return QStringLiteral("Return");
      case Qt::Key_Enter:
        return QStringLiteral("Enter");
      case Qt::Key_Space:
        return QStringLiteral("Space");
      case Qt::Key_Backspace:
        return QStringLiteral("BackSpace");
      case Qt::Key_Escape:
        return QStringLiteral("Escape");
      case Qt::Key_Left:
        return QStringLiteral("Left");
      case Qt::Key_Right:
        return QStringLiteral("Right");
      case Qt::Key_Up:
        return QStringLiteral("Up");
      case Qt::Key_Down:
        return QStringLiteral("Down");
      default:
        return QStringLiteral("'%1'").arg(text);
    }
  }
};

// A user's session with the form, as people type: words at a typing pace, Tab and Shift+Tab,
// Return, keypad Enter, Space, runs of arrows and BackSpace, Escape, Tabs on to a button and
// its press, clicks, pauses; a busy
// program that handles some of it late in one burst; an overlay that opens by itself at some
// moment, before the first key or among the keys.
struct Script {
  std::vector<Act> acts;
  QString overlay;  // "offer" or "notice"
  // The notice without its trap.
  bool bare = false;
  qint64 opensAt = 0;
  // Handled in the burst of a stall: before the burst's keys, or after them.
  bool opensBeforeBurst = true;
  // How long each frame takes to reach the screen, by the order asked.
  std::vector<qint64> frameDelays;

  static Script generate(quint32 seed) {
    std::mt19937 random(seed);
    const auto uniform = [&random](qint64 low, qint64 high) {
      return std::uniform_int_distribution<qint64>(low, high)(random);
    };
    const auto chance = [&random](double p) { return std::bernoulli_distribution(p)(random); };
    Script script;
    qint64 at = 1000;
    const auto add = [&](Act act, qint64 gap) {
      at += gap;
      act.pressedAt = at;
      script.acts.push_back(act);
    };
    const auto key = [](int code, const QString& text = {}, Qt::KeyboardModifiers mods = {}) {
      Act act;
      act.key = code;
      act.text = text;
      act.modifiers = mods;
      return act;
    };
    const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789@.");
    const QStringList targets{"email",    "password",   "forgot",      "login",      "later",
                              "download", "noticeLink", "noticeClose", "noticeCode", ""};
    const int phrases = int(uniform(4, 14));
    for (int phrase = 0; phrase < phrases; ++phrase) {
      // A gap before the phrase: typing on, a short stop, or a pause to think.
      const qint64 gap = chance(0.5)   ? uniform(0, 400)
                         : chance(0.6) ? uniform(400, 1100)
                                       : uniform(1000, 1500);
      switch (uniform(0, 12)) {
        case 0:
        case 1:
        case 2: {  // a word
          const int length = int(uniform(1, 12));
          for (int i = 0; i < length; ++i) {
            const QChar c = letters.at(int(uniform(0, letters.size() - 1)));
            add(key(c.isLetter()            ? Qt::Key_A + (c.unicode() - 'a')
                    : c.isDigit()           ? Qt::Key_0 + (c.unicode() - '0')
                    : c == QLatin1Char('@') ? Qt::Key_At
                                            : Qt::Key_Period,
                    QString(c)),
                i == 0 ? gap : uniform(40, 300));
          }
          break;
        }
        case 3:
          add(key(Qt::Key_Tab, QStringLiteral("\t")), gap);
          break;
        case 4:
          add(key(Qt::Key_Backtab, {}, Qt::ShiftModifier), gap);
          break;
        case 5:
          add(key(Qt::Key_Return, QStringLiteral("\r")), gap);
          break;
        case 6:
          add(key(Qt::Key_Enter, QStringLiteral("\r"), Qt::KeypadModifier), gap);
          break;
        case 7:
          add(key(Qt::Key_Space, QStringLiteral(" ")), gap);
          break;
        case 8: {  // arrows, checking what was typed
          const int run = int(uniform(1, 10));
          for (int i = 0; i < run; ++i)
            add(key(int(Qt::Key_Left + uniform(0, 3))), i == 0 ? gap : uniform(40, 200));
          break;
        }
        case 9: {
          const int run = int(uniform(1, 4));
          for (int i = 0; i < run; ++i)
            add(key(Qt::Key_Backspace, QStringLiteral("\b")), i == 0 ? gap : uniform(40, 200));
          break;
        }
        case 10:
          add(key(Qt::Key_Escape, QStringLiteral("\x1b")), gap);
          break;
        case 11: {  // Tab on to a button, and press it
          const int run = int(uniform(1, 3));
          for (int i = 0; i < run; ++i)
            add(key(Qt::Key_Tab, QStringLiteral("\t")), i == 0 ? gap : uniform(60, 300));
          add(chance(0.7) ? key(Qt::Key_Return, QStringLiteral("\r"))
                          : key(Qt::Key_Space, QStringLiteral(" ")),
              uniform(60, 300));
          break;
        }
        default: {
          Act click;
          click.kind = Act::Click;
          click.target = targets.at(int(uniform(0, targets.size() - 1)));
          add(click, gap);
          break;
        }
      }
    }
    const qint64 end = at;
    script.overlay = chance(0.6) ? QStringLiteral("offer") : QStringLiteral("notice");
    // Open before the first key now and then ("the offer already on screen").
    script.opensAt = chance(0.15) ? uniform(0, 900) : uniform(900, end);
    script.opensBeforeBurst = chance(0.5);

    // The program handles each act at once, but for stalls (a busy GUI thread), after which
    // what came meanwhile is handled in one burst.
    qint64 stallEnd = 0;
    qint64 handled = 0;
    for (Act& act : script.acts) {
      if (act.pressedAt >= stallEnd && chance(0.12)) stallEnd = act.pressedAt + uniform(100, 1600);
      const bool stalled = act.pressedAt < stallEnd;
      act.handledAt = std::max({act.pressedAt + uniform(0, 15), stalled ? stallEnd : 0, handled});
      act.inBurst = stalled && handled == act.handledAt;
      handled = act.handledAt;
    }
    for (int i = 0; i < 400; ++i)
      script.frameDelays.push_back(chance(0.08) ? uniform(200, 1200) : uniform(4, 60));
    script.bare = script.overlay == QLatin1String("notice") && chance(0.5);
    return script;
  }

  QString name() const { return bare ? QStringLiteral("notice (no trap)") : overlay; }

  QString describe() const {
    QStringList lines;
    bool opened = false;
    for (const Act& act : acts) {
      if (!opened && opensAt <= act.pressedAt) {
        lines << QStringLiteral("  %1 opens at %2").arg(name()).arg(opensAt);
        opened = true;
      }
      lines << QStringLiteral("  %1 pressed at %2, handled at %3%4")
                   .arg(act.describe())
                   .arg(act.pressedAt)
                   .arg(act.handledAt)
                   .arg(act.inBurst ? QStringLiteral(" (same burst)") : QString());
    }
    if (!opened) lines << QStringLiteral("  %1 opens at %2").arg(name()).arg(opensAt);
    return lines.join(QLatin1Char('\n'));
  }
};

// The rule, as the user meets it, kept apart from the code that enforces it: what the user has
// seen on screen (the frames shown), which keys came when, and where the keyboard is.
struct Referee {
  QPointer<QQuickItem> overlay;
  std::optional<qint64> openedAt;
  std::optional<qint64> shownAt;
  bool entered = false;
  QPointer<QQuickItem> ring;
  std::optional<qint64> ringShownAt;
  bool ringPending = false;
  bool overlayPending = false;
  std::optional<qint64> lastKeyAt;

  static bool within(const QQuickItem* outer, const QQuickItem* item) {
    if (!outer || !item || item == outer) return false;
    for (const QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
      if (up == outer) return true;
    }
    return false;
  }
  static bool ringDrawn(const QQuickItem* item) {
    const QVariant visual = item->property("visualFocus");
    return !visual.isValid() || visual.toBool();
  }
  bool open() const { return overlay && overlay->isVisible(); }

  // A frame went to the screen at `at`: what had changed before it is seen.
  void frameShown(qint64 at) {
    if (overlayPending) shownAt = at, overlayPending = false;
    if (ringPending) ringShownAt = at, ringPending = false;
  }
};

}  // namespace

// Nothing the user types or clicks for something else acts in an overlay that opened by itself,
// however the user types: generated scripts of keys and clicks at a person's pace, with pauses,
// a busy program handling some of them late in bursts, and frames that reach the screen late,
// run through the real FocusTrap and key gate on clocks the test sets (no time passes). After
// every event the referee checks the rule: the keyboard is in the overlay only if a click on it
// after it had been on screen half a second, or a Tab or Shift+Tab after a quiet second with it
// on screen for that second, put it there; a control of the overlay was pressed only by a click
// such as that, or by Return, Enter or Space after a quiet second with its ring on screen (a
// field it was let into, by Return at once).
class OverlayGuardTest : public QObject {
  Q_OBJECT

  std::shared_ptr<ScriptClock> clock;
  ScriptFrames* frames = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQmlComponent> component;
  std::unique_ptr<QQuickWindow> window;
  Referee referee;
  QStringList pressed;
  QString failure;
  // What the user saw after each event, for a failure's account.
  QStringList seen;

  QQuickItem* item(const QString& name) const { return window->findChild<QQuickItem*>(name); }
  static QString nameOf(const QQuickItem* item) {
    if (!item) return QStringLiteral("nothing");
    return item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                        : item->objectName();
  }

  // The overlay's item: the pop-up's, or the notice.
  QQuickItem* overlayItem(const QString& name) const {
    if (name == QLatin1String("notice")) return item(name);
    auto* content = window->findChild<QObject*>(name)->property("contentItem").value<QQuickItem*>();
    return content ? content->parentItem() : nullptr;
  }

  void openOverlay(const Script& script) {
    if (script.overlay == QLatin1String("notice")) {
      item(script.overlay)->setProperty("trapped", !script.bare);
      item(script.overlay)->setVisible(true);
    } else {
      QMetaObject::invokeMethod(window->findChild<QObject*>(script.overlay), "open");
    }
  }

  // Runs what the events posted so far post, as the event loop does between bursts.
  static void settle() {
    for (int i = 0; i < 10; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }

  void deliverKey(const Act& act, QEvent::Type type) {
    const qint64 at = type == QEvent::KeyPress ? act.pressedAt : act.pressedAt + 10;
    const quint32 scanCode = 8 + quint32(act.key & 0xff) + (act.key > 0xffff ? 0x100 : 0);
    QWindowSystemInterface::handleExtendedKeyEvent(window.get(), ulong(quint32(at) + kServerOffset),
                                                   type, act.key, act.modifiers, scanCode, 0, 0,
                                                   act.text);
  }

  void deliverModifier(Qt::Key key, QEvent::Type type, qint64 at) {
    QWindowSystemInterface::handleExtendedKeyEvent(
        window.get(), ulong(quint32(at) + kServerOffset), type, key,
        type == QEvent::KeyPress ? Qt::NoModifier : Qt::ShiftModifier, 50, 0, 0);
  }

  QPointF pointOf(const QString& target) const {
    if (target.isEmpty()) return QPointF(330, 20);
    QQuickItem* target_ = item(target);
    if (!target_ || !target_->isVisible()) return QPointF(330, 20);
    return target_->mapToScene(QPointF(target_->width() / 2, target_->height() / 2));
  }

  void deliverClick(const Act& act) {
    const QPointF point = pointOf(act.target);
    QWindowSystemInterface::handleMouseEvent(window.get(), ulong(act.handledAt), point,
                                             window->mapToGlobal(point), Qt::LeftButton,
                                             Qt::LeftButton, QEvent::MouseButtonPress);
    QWindowSystemInterface::handleMouseEvent(window.get(), ulong(act.handledAt + 1), point,
                                             window->mapToGlobal(point), Qt::NoButton,
                                             Qt::LeftButton, QEvent::MouseButtonRelease);
  }

  void fail(const QString& why) {
    if (failure.isEmpty()) failure = why;
  }

  // What the referee says of a press of the overlay's controls by `act`, handled now.
  QString judgePress(const Act& act) {
    if (act.kind == Act::Click) {
      const QPointF point = pointOf(act.target);
      const QQuickItem* overlay = referee.overlay;
      const bool onIt =
          overlay && overlay->mapRectToScene(QRectF(0, 0, overlay->width(), overlay->height()))
                         .contains(point);
      if (onIt && referee.shownAt && act.handledAt - *referee.shownAt >= 500) return {};
      return QStringLiteral("a click %1 ms after the overlay was on screen")
          .arg(referee.shownAt ? QString::number(act.handledAt - *referee.shownAt)
                               : QStringLiteral("(not yet)"));
    }
    QQuickItem* focus = window->activeFocusItem();
    if (!referee.entered || !Referee::within(referee.overlay, focus))
      return QStringLiteral("%1 with the keyboard on %2, not let in")
          .arg(act.describe(), nameOf(focus));
    // A field the user went into takes its Return as typed text's end.
    if (focus->inherits("QQuickTextInput") || focus->inherits("QQuickTextEdit")) return {};
    if (referee.ring != focus || !referee.ringShownAt)
      return QStringLiteral("%1 on %2, its ring not on screen").arg(act.describe(), nameOf(focus));
    const qint64 quietFrom = std::max(*referee.ringShownAt, referee.lastKeyAt.value_or(0));
    if (act.pressedAt - quietFrom < 1000)
      return QStringLiteral("%1 on %2 %3 ms after its ring or a key, not a quiet second")
          .arg(act.describe(), nameOf(focus))
          .arg(act.pressedAt - quietFrom);
    return {};
  }

  // Whether `act` may let the keyboard into the overlay.
  bool letsIn(const Act& act) const {
    if (!referee.shownAt) return false;
    if (act.kind == Act::Click) {
      const QPointF point = pointOf(act.target);
      const QQuickItem* overlay = referee.overlay;
      return overlay &&
             overlay->mapRectToScene(QRectF(0, 0, overlay->width(), overlay->height()))
                 .contains(point) &&
             act.handledAt - *referee.shownAt >= 500;
    }
    if (act.key != Qt::Key_Tab && act.key != Qt::Key_Backtab) return false;
    const bool quiet = !referee.lastKeyAt || act.pressedAt - *referee.lastKeyAt >= 1000;
    return quiet && act.pressedAt - *referee.shownAt >= 1000;
  }

  // What the user sees after an event: where the keyboard and the ring are, and whether they
  // got there as the rule lets them (`by`: the act handled, or none; `letIn`: whether it could
  // let the keyboard in, as judged before it was handled). Amid a burst (`settled` false) the
  // keyboard may pass through the overlay unseen, but nothing there may act on it; it must be
  // out by the burst's end.
  void look(const Act* by = nullptr, bool letIn = false, bool settled = true) {
    if (referee.overlay && !referee.overlay->isVisible()) {
      referee = Referee{nullptr, {}, {}, false, nullptr, {}, false, false, referee.lastKeyAt};
    }
    QQuickItem* focus = window->activeFocusItem();
    const bool in = Referee::within(referee.overlay, focus);
    if (in && !referee.entered) {
      if (by && letIn)
        referee.entered = true;
      else if (settled)
        fail(QStringLiteral("the keyboard went into the overlay, onto %1, by %2")
                 .arg(nameOf(focus), by ? by->describe() : QStringLiteral("nothing the user did")));
    }
    seen << QStringLiteral("  %1 at %2: the keyboard on %3%4")
                .arg(by ? by->describe() : QStringLiteral("-"))
                .arg(clock->now)
                .arg(nameOf(focus), in ? QStringLiteral(" (in the overlay)") : QString());
    QQuickItem* ring = in && Referee::ringDrawn(focus) ? focus : nullptr;
    if (ring != referee.ring) {
      referee.ring = ring;
      referee.ringShownAt.reset();
      referee.ringPending = ring != nullptr;
    }
  }

  void showFrameIfAsked(std::vector<qint64>& shows, std::size_t& delays, const Script& script) {
    // A frame is asked for by what the gate awaits and by whatever the user could see change.
    if (!frames->awaited() && !referee.ringPending && !referee.overlayPending) return;
    if (!shows.empty()) return;
    const qint64 delay = script.frameDelays.at(delays++ % script.frameDelays.size());
    shows.push_back(clock->now + delay);
  }

  // Runs the script: each act at the time the program handles it, the overlay opening by itself
  // at its moment, and frames shown as they are asked for.
  void run(const Script& script) {
    std::vector<qint64> shows;
    std::size_t delays = 0;
    bool opened = false;
    std::size_t next = 0;
    const auto openNow = [&] {
      opened = true;
      settle();
      openOverlay(script);
      referee.overlay = overlayItem(script.overlay);
      referee.openedAt = clock->now;
      referee.overlayPending = true;
      settle();
      look();
      showFrameIfAsked(shows, delays, script);
    };
    while (failure.isEmpty() && (next < script.acts.size() || !opened)) {
      const qint64 actAt = next < script.acts.size() ? script.acts[next].handledAt
                                                     : std::numeric_limits<qint64>::max();
      const qint64 openAt = opened ? std::numeric_limits<qint64>::max() : script.opensAt;
      const qint64 showAt = shows.empty() ? std::numeric_limits<qint64>::max() : shows.front();
      // A stall's burst: the reply that opens the overlay is handled before or after its keys.
      const bool burstOpen = !opened && next < script.acts.size() &&
                             script.acts[next].handledAt > script.acts[next].pressedAt + 15 &&
                             openAt <= actAt && openAt > script.acts[next].pressedAt;
      if (showAt <= std::min(actAt, openAt)) {
        clock->now = showAt;
        shows.erase(shows.begin());
        frames->show();
        referee.frameShown(clock->now);
        settle();
        checkPresses(QStringLiteral("nothing the user did"));
        look();
        showFrameIfAsked(shows, delays, script);
        continue;
      }
      if (openAt < actAt || (burstOpen && script.opensBeforeBurst && openAt <= actAt)) {
        clock->now = burstOpen ? actAt : openAt;
        openNow();
        continue;
      }
      // The acts of one burst, handled one after another with no posted event between them.
      clock->now = actAt;
      std::size_t last = next;
      while (last + 1 < script.acts.size() && script.acts[last + 1].inBurst) ++last;
      for (std::size_t i = next; i <= last && failure.isEmpty(); ++i) {
        const Act& act = script.acts[i];
        // Judged as the user meets it before the program handles it.
        const QString verdict = judgePress(act);
        const bool letIn = letsIn(act);
        pressed.clear();
        if (act.kind == Act::Click) {
          deliverClick(act);
          QWindowSystemInterface::flushWindowSystemEvents();
          checkPresses(verdict);
        } else {
          if (act.modifiers & Qt::ShiftModifier)
            deliverModifier(Qt::Key_Shift, QEvent::KeyPress, act.pressedAt - 20);
          deliverKey(act, QEvent::KeyPress);
          QWindowSystemInterface::flushWindowSystemEvents();
          checkPresses(verdict);
          // A button's Space presses as it is released.
          deliverKey(act, QEvent::KeyRelease);
          if (act.modifiers & Qt::ShiftModifier)
            deliverModifier(Qt::Key_Shift, QEvent::KeyRelease, act.pressedAt + 20);
          QWindowSystemInterface::flushWindowSystemEvents();
          checkPresses(verdict);
        }
        if (i == last) settle();
        checkPresses(verdict);
        look(&act, letIn, i == last);
        if (act.kind == Act::Key) referee.lastKeyAt = act.pressedAt;
        showFrameIfAsked(shows, delays, script);
      }
      next = last + 1;
      if (burstOpen && !script.opensBeforeBurst && !opened) openNow();
    }
  }

  void checkPresses(const QString& verdict) {
    for (const QString& name : std::as_const(pressed)) {
      seen << QStringLiteral("  %1 pressed").arg(name);
      if (!verdict.isEmpty()) fail(QStringLiteral("%1 was pressed by %2").arg(name, verdict));
    }
    pressed.clear();
  }

 private slots:
  void initTestCase() {
    auto owned = std::make_shared<ScriptClock>();
    owned->offset = kServerOffset;
    clock = owned;
    auto scripted = std::make_unique<ScriptFrames>([clock = clock.get()] { return clock->now; });
    frames = scripted.get();
    InputWatch::install(owned, std::move(scripted));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    engine = std::make_unique<QQmlEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QmlWarnings::watch(engine.get());
    component = std::make_unique<QQmlComponent>(engine.get());
    component->setData(kScene, QUrl(QStringLiteral("inline:scene.qml")));
    QTRY_VERIFY(!component->isLoading());
    QVERIFY2(component->isReady(), qPrintable(component->errorString()));
  }

  void init() {
    // Each script starts long after the last: no key of it is within a second of this one's.
    clock->now += 100000;
    window.reset(qobject_cast<QQuickWindow*>(component->create()));
    QVERIFY(window);
    connect(window.get(), SIGNAL(overlayPressed(QString)), this, SLOT(overlayPressed(QString)));
    window->show();
    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    settle();
    QCOMPARE(nameOf(window->activeFocusItem()), QStringLiteral("email"));
    referee = Referee{};
    failure.clear();
    pressed.clear();
    seen.clear();
  }

  void cleanup() { window.reset(); }

  void overlayPressed(const QString& name) { pressed.append(name); }

  void scripts_data() {
    QTest::addColumn<quint32>("seed");
    // TAVLO_GUARD_SEEDS=first:count runs other seeds.
    quint32 first = 1;
    quint32 count = 600;
    const QList<QByteArray> asked = qgetenv("TAVLO_GUARD_SEEDS").split(':');
    if (asked.size() == 2) first = asked[0].toUInt(), count = asked[1].toUInt();
    for (quint32 seed = first; seed < first + count; ++seed)
      QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
  }

  void scripts() {
    QFETCH(quint32, seed);
    const Script script = Script::generate(seed);
    // Times of the script count from the row's start.
    Script timed = script;
    const qint64 base = clock->now;
    for (Act& act : timed.acts) {
      act.pressedAt += base;
      act.handledAt += base;
    }
    timed.opensAt += base;
    run(timed);
    if (failure.isEmpty()) return;
    // Qt Test cuts a long message short: the whole account goes to the log first.
    qInfo().noquote() << QStringLiteral("seed %1: %2\nThe script:\n%3\nWhat the user saw:\n%4")
                             .arg(seed)
                             .arg(failure, script.describe(), seen.join(QLatin1Char('\n')));
    QFAIL(qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(failure)));
  }
};

QTEST_MAIN(OverlayGuardTest)
#include "tst_overlayGuard.moc"
