#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <optional>
#include <vector>

#include "frameWatch.h"

class InputClock;
class QKeyEvent;
class QQuickItem;
class QQuickWindow;
class UserActions;

// Nothing the user typed or clicked for something else acts in an overlay that opened by itself
// (a reply, a timer: the update offer, an announcement, "Payment successful"). Checked where each
// key and click acts, beneath the rules that keep a typed field's keys, so that it holds where
// those misjudge how the user types:
// - the keyboard enters such an overlay only by a click on it, or by Tab or Shift+Tab pressed
//   after a quiet second (no key but modifiers in the second before it) with the overlay on
//   screen for that second; a control inside it that takes the keyboard otherwise gives it back
//   to the overlay itself, where no key acts;
// - Return, Enter or Space acts on one of its controls only once the control's focus ring has
//   been on screen for a quiet second; any key in between starts the second again, and an early
//   press goes nowhere (in a text field inside it, once the keyboard has entered, the keys are the
//   field's);
// - a click on it counts only once it has been on screen for half a second.
// In any window, Return, Enter or Space presses nothing hidden (a control of an overlay that
// has just closed, before the keyboard is given back).
// "On screen" is the frame that showed it handed to the screen; times are when keys were pressed.
// Clicks are dated by their arrival.
class OverlayGuard : public QObject {
  Q_OBJECT

 public:
  OverlayGuard(InputClock& clock, FrameClock& frames, UserActions& actions,
               QObject* parent = nullptr);
  ~OverlayGuard() override;

  // `overlay` (the item its controls lie in) opens: opened by itself (no key or click of the
  // user's being handled, nor an answer to one), it is guarded from the first frame that shows
  // it until it closes, or is gone. The overlays are kept in the order they opened: the one
  // opened last lies over the others.
  void opened(QQuickItem* overlay);
  void closed(QQuickItem* overlay);

  // A key pressed at `at`, the key before it (modifiers aside) at `previous`, is about to reach
  // `window`: false when it must go nowhere. A Tab or Shift+Tab may move the keyboard into the
  // overlays it came a quiet second after, while it is being handled.
  bool allowsKey(QQuickWindow* window, const QKeyEvent* key, qint64 at,
                 std::optional<qint64> previous);
  // A pointer's press at `scenePos` of `window` that came at `at`: false when it must go nowhere.
  bool allowsClick(QQuickWindow* window, QPointF scenePos, qint64 at);
  // Whether the key being handled may move the keyboard into `overlay` (any key into one not
  // guarded).
  bool mayEnter(QQuickItem* overlay) const;
  // Whether a click at `scenePos` of `window` now would count.
  bool takesClickAt(QQuickWindow* window, QPointF scenePos);

  // About a second without a key, and the time an overlay is on screen before a click counts.
  static constexpr qint64 kQuietMs = 1000;
  static constexpr qint64 kClickAfterMs = 500;

 private slots:
  void focusRingChanged();

 private:
  struct Open {
    QPointer<QQuickItem> overlay;
    bool guarded = false;
    std::optional<FrameTicket> showing;
    std::optional<qint64> shownAt;
    // The keyboard moved into it as this rule allows.
    bool entered = false;
    // The control its ring is on, and when that went to the screen.
    QPointer<QQuickItem> ring;
    std::optional<FrameTicket> ringShowing;
    std::optional<qint64> ringAt;
  };

  // When the overlay, and its ring, went to the screen (settled from the frames as they go).
  std::optional<qint64> shownAt(Open& open);
  std::optional<qint64> ringAt(Open& open);
  // The overlay a click at `scenePos` lands on: the last opened that is shown there (a modal
  // pop-up's shade covers the window); null for none.
  Open* clickedOverlay(QQuickWindow* window, QPointF scenePos);
  void watch(QQuickWindow* window);
  void focusChanged(QQuickWindow* window);
  void watchRing(QQuickItem* focus);
  void ringChanged(QQuickWindow* window);
  void giveBack(QQuickWindow* window);
  void forgetGone();

  InputClock& m_clock;
  FrameClock& m_frames;
  UserActions& m_actions;
  std::vector<Open> m_open;
  // The overlays the key or click being handled may move the keyboard into.
  QList<QPointer<QQuickItem>> m_enterable;
  bool m_enterableByClick = false;
  QList<QPointer<QQuickWindow>> m_windows;
  // The control holding the keyboard whose ring is watched.
  QPointer<QQuickItem> m_watchedFocus;
  QMetaObject::Connection m_ringConnection;
};
