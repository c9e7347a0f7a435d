#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "frameWatch.h"
#include "inputClock.h"
#include "userActions.h"

class QKeyEvent;
class QQuickItem;
class QQuickWindow;
class QWindow;
class OverlayGuard;

// Decides where each of the user's keys goes, by when it was pressed and what the user saw
// then: on to its window, held for later, or nowhere. Keys are judged in the order pressed; what
// the user sees changes when a frame goes to the screen, not when the program changes it, so a
// fence or a lifted cover counts from the first frame shown after it. Beneath these rules, an
// overlay that opened by itself takes no key the user meant for something else (OverlayGuard):
// every key that reaches a window passes it first.
//
//             cover shown                    cover lifted (its lift counts once shown)
//   [open] ─────────────────▶ [covered] ──────────────────────────▶ [handing on] ──▶ [open]
//     │  ▲                        │ key with no field seen beneath,        (the program's next
//     │  │ pause of ~1 s          │ or the view beneath changed           turn: held keys in
//     │  │ or a click             ▼                                       order, new ones
//     │  └─────────────── [dropped burst] ◀── key stopped by a cover's     behind them)
//     │                                       fence, no field
//     │ fence (something opened by itself; counts from its first frame shown)
//     ▼
//   [fenced] ── key pressed before it: back to the field typed in then, the fences cleared;
//               no field: nowhere ──▶ [open] once a key passes every fence
//
// - covered: a key is held while the window's focused item is a text field that a frame drawn
//   before the key was pressed showed beneath the cover (what the user sees, faded, with its
//   caret), and handed on in the order typed at the program's next turn after the lift, if that
//   window still has the keyboard; otherwise it goes nowhere, with every key held. Until the lift
//   is on screen, the lift's own fence sends the keys pressed before it where held ones go.
// - fenced: the keys pressed then follow the field they went back to as they move it (Return
//   into the next field).
// - dropped burst: until the user pauses about a second or clicks, never the burst's tail.
// A key that goes nowhere takes its release with it, and never counts as typing. A cover's lift
// counts from the moment its frame's swap began (the user may see the form from then); anything
// that opens counts from the moment the swap returned (a key pressed during the swap is not its).
class KeyGate : public QObject {
  Q_OBJECT

 public:
  KeyGate(InputClock& clock, FrameClock& frames, UserActions& actions, OverlayGuard& guard,
          QObject* parent = nullptr);
  ~KeyGate() override;

  // Judges a key event the platform gives `receiver`: true when it goes no further (held for
  // later, or nowhere).
  bool take(QObject* receiver, QKeyEvent* key);
  // The user clicked: what follows is aimed, and a burst that went nowhere has ended.
  void clicked();

  // When the last key that reached a window was pressed.
  qint64 keyPressedAt() const { return m_keyPressedAt; }
  // A key (text or not) pressed in the window of `where` within about a second, by when it was
  // pressed: keys held for a field count, keys that went nowhere do not.
  bool typing(QObject* where) const;

  // Keys pressed before `overlay` shows (the first frame of its window shown from now) and
  // handled later go back to `typedIn` while that field can take it, else nowhere.
  void fence(QQuickItem* overlay, QQuickItem* typedIn);
  // `overlay` shows from the first frame of its window shown from now.
  void showing(QQuickItem* overlay);
  // When `overlay` showed (that frame's swap returned); nothing while it is not shown yet.
  std::optional<qint64> shownAt(QQuickItem* overlay);
  // While `cover` is shown, keys are held for the text field beneath or go nowhere.
  void holdWhileShown(QQuickItem* cover);

  // Settles the fences and showings whose frame has gone to the screen since.
  void framesShown();

  // Whether `item` takes typed text (a text field or area): what is typed there stays there.
  static bool takesText(QObject* item);
  static bool isModifier(const QKeyEvent* key);
  // Text typed (printable, without Control, Alt or Meta), whatever the focus.
  static bool isText(const QKeyEvent* key);

  // A stamp further in the past than this is not the server's time of the press but one a
  // program gave the key it sent (0, "the server's current time", or a time it read earlier).
  static constexpr qint64 kStampTrustedMs = 5000;

 signals:
  // A key pressed before a fence moved the keyboard back to the field it was typed in.
  void keyboardReturned(QQuickItem* field);

 private:
  enum class Verdict { Pass, Hold, Drop };

  // When a key was pressed, and by the X server's own stamp for one of its keys; when the key
  // before it was pressed (modifiers aside), whatever became of it.
  struct Press {
    qint64 at = 0;
    std::optional<quint32> server;
    std::optional<qint64> previous;
  };

  // Keys pressed before `at` (by the server's clock, `serverAt`, where it has one) are not for
  // what has the keyboard since; while `pending`, the frame it counts from is not shown yet and
  // it stops every key.
  struct Fence {
    qint64 at = 0;
    std::optional<quint32> serverAt;
    QPointer<QQuickItem> typedIn;
    // Set for a cover (the view beneath it changing, or it lifting): a key it sends nowhere
    // takes the rest of its burst with it.
    bool cover = false;
    std::optional<FrameTicket> pending;

    bool stops(const Press& press) const;
  };

  // What an overlay showed as: while `pending`, not on screen yet.
  struct Showing {
    QPointer<QQuickItem> overlay;
    qint64 at = 0;
    std::optional<FrameTicket> pending;
  };

  // A key event held while a cover was shown, for its window.
  struct Held {
    QPointer<QWindow> window;
    std::unique_ptr<QKeyEvent> event;
    Press press;
  };

  // One press comes as a ShortcutOverride and then, unless a shortcut took it, a KeyPress: it is
  // judged once, as it first comes.
  struct Judged {
    std::pair<quint64, quint64> id;
    Verdict verdict;
    Press press;
  };

  bool takePress(QObject* receiver, QKeyEvent* key);
  bool takeRelease(QObject* receiver, QKeyEvent* key);
  Verdict judge(QQuickWindow* window, const QKeyEvent* key, const Press& press);
  Press pressOf(const QKeyEvent* key);
  // Whether a fence set after the key was pressed stops it (the first such fence then decides).
  bool stopped(const Press& press);
  bool reachesWindow(QQuickWindow* window, const Press& press, bool* cover);
  // Bookkeeping of a press that reaches its window.
  void passed(QObject* receiver, const QKeyEvent* key, const Press& press);
  // A press that goes nowhere; with `burst`, the rest of its burst goes after it.
  void dropped(const QKeyEvent* key, const Press& press, bool burst);
  bool inDroppedBurst(const Press& press);
  void dropHeld();
  bool coverShown() const;
  void coverChanged();
  void watchWindow(QQuickWindow* window);
  void coverFrame();
  void handOn();
  void fenceAt(QQuickWindow* window, QQuickItem* typedIn, bool cover);

  static quint64 keyId(const QKeyEvent* key);
  static QQuickWindow* windowOf(QObject* receiver);
  // What has the keyboard in `window` while it is active (or would, while it is not).
  static QQuickItem* focusOf(QQuickWindow* window);
  static bool isCommand(QObject* receiver, const QKeyEvent* key);
  // A text field of `window` that can take keys now.
  static bool usableField(QQuickItem* item, QWindow* window);

  InputClock& m_clock;
  FrameClock& m_frames;
  UserActions& m_actions;
  OverlayGuard& m_guard;

  // The press of the last key that reached the window, and of the last key typed in one.
  qint64 m_keyPressedAt = 0;
  qint64 m_lastPressAt = 0;
  QPointer<QWindow> m_lastPressIn;
  // The press of the last key pressed (modifiers aside), whatever became of it.
  std::optional<qint64> m_previousPressAt;
  std::optional<Judged> m_judged;
  QList<Fence> m_fences;
  std::vector<Showing> m_showings;
  QList<QPointer<QQuickItem>> m_covers;
  // Held keys, in the order they came.
  std::deque<Held> m_held;
  // The text field holding the keyboard beneath the cover in the last frame drawn.
  QPointer<QQuickItem> m_coverField;
  // A cover has gone, and the keys it held are being handed on.
  bool m_handingOn = false;
  bool m_coverWasShown = false;
  // The press of the last key of a burst that went nowhere, while the burst lasts.
  std::optional<qint64> m_burstAt;
  // Keys whose press went nowhere: their release goes with it.
  QSet<quint64> m_swallowed;
};
