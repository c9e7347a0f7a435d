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

#include "userActions.h"

class QKeyEvent;
class QQuickItem;
class QQuickWindow;
class QWindow;
class FrameWatch;

// The clocks a key's press is read on.
class InputClock {
 public:
  virtual ~InputClock() = default;
  // Milliseconds of this process's monotonic clock: the clock every time the gate gives is on.
  // Read on the render thread too (when a frame was presented).
  virtual qint64 monotonicMs() const = 0;
  // Whether `key` carries its X server's stamp of the press (an X11 key, not one the program
  // made itself).
  virtual bool stampedByServer(const QKeyEvent* key) const = 0;
  // The server's time now, freshly read; nothing without one.
  virtual std::optional<quint32> serverNow() = 0;
  // The server's time less monotonicMs(), modulo 2^32; nothing without one.
  virtual std::optional<quint32> serverOffset() = 0;
};

// The X server's clock (ServerClock) where the keys come from one (the xcb platform).
std::unique_ptr<InputClock> serverInputClock();

// Decides where each of the user's keys goes, by when it was pressed and what the user saw
// then: on to its window, held for later, or nowhere. Keys are judged in the order pressed; what
// the user sees changes when a frame is presented, not when the program changes it, so a fence
// or a lifted cover counts from the first frame presented after it.
//
//             cover shown                    cover's lift presented
//   [open] ─────────────────▶ [covered] ──────────────────────────▶ [handing on] ──▶ [open]
//     │  ▲                        │ key with no field seen beneath,        (held keys in
//     │  │ pause of ~1 s          │ or the view beneath changed           order, new ones
//     │  │ or a click             ▼                                       behind them)
//     │  └─────────────── [dropped burst] ◀── key stopped by a cover's fence, no field
//     │ fence (something opened by itself; counts from its first frame presented)
//     ▼
//   [fenced] ── key pressed before it: back to the field typed in then, the fences cleared;
//               no field: nowhere ──▶ [open] once a key passes every fence
//
// - covered: a key is held while the window's focused item is a text field that a frame drawn
//   before the key was pressed showed beneath the cover (what the user sees, faded, with its
//   caret), and handed on in the order typed once the cover's lift is presented, if that window
//   still has the keyboard; otherwise it goes nowhere, with every key held.
// - fenced: the keys pressed then follow the field they went back to as they move it (Return
//   into the next field).
// - dropped burst: until the user pauses about a second or clicks, never the burst's tail.
// A key that goes nowhere takes its release with it, and never counts as typing.
class KeyGate : public QObject {
  Q_OBJECT

 public:
  KeyGate(InputClock& clock, UserActions& actions, QObject* parent = nullptr);
  ~KeyGate() override;

  // Judges a key event the platform gives `receiver`: true when it goes no further (held for
  // later, or nowhere).
  bool take(QObject* receiver, QKeyEvent* key);
  // The user clicked: what follows is aimed, and a burst that went nowhere has ended.
  void clicked();

  // When the last key that reached a window was pressed; whether it came within about a second
  // of a character the user typed (a burst of typing going on), and of one that went nowhere (to
  // no text field: typed blind).
  qint64 keyPressedAt() const { return m_keyPressedAt; }
  bool keyAfterText() const { return m_keyAfterText; }
  bool keyAfterBlindText() const { return m_keyAfterBlindText; }
  // A key (text or not) pressed in the window of `where` within about a second, by when it was
  // pressed: keys held for a field count, keys that went nowhere do not.
  bool typing(QObject* where) const;

  // Keys pressed before `overlay` shows (the first frame of its window presented from now) and
  // handled later go back to `typedIn` while that field can take it, else nowhere.
  void fence(QQuickItem* overlay, QQuickItem* typedIn);
  // `overlay` shows from the first frame of its window presented from now.
  void showing(QQuickItem* overlay);
  // When `overlay` showed (that frame's presentation); nothing while it is not shown yet.
  std::optional<qint64> shownAt(QQuickItem* overlay);
  // While `cover` is shown, keys are held for the text field beneath or go nowhere.
  void holdWhileShown(QQuickItem* cover);

  // Settles the fences and showings whose frame has been presented since.
  void framesPresented();

  // Whether `item` takes typed text (a text field or area): what is typed there stays there.
  static bool takesText(QObject* item);
  static bool isModifier(const QKeyEvent* key);
  // Text typed (printable, without Control, Alt or Meta), whatever the focus.
  static bool isText(const QKeyEvent* key);
  // Text that is not a space: what typing is made of.
  static bool isCharacter(const QKeyEvent* key);

 signals:
  // A key pressed before a fence moved the keyboard back to the field it was typed in.
  void keyboardReturned(QQuickItem* field);

 private:
  enum class Verdict { Pass, Hold, Drop };

  // When a key was pressed, and by the X server's own stamp for one of its keys; whether within
  // about a second of a character typed before it, and of one that went nowhere.
  struct Press {
    qint64 at = 0;
    std::optional<quint32> server;
    bool afterText = false;
    bool afterBlindText = false;
  };

  // When something appears: the first frame of `window` presented from frame `frame` on, asked
  // for at `asked`.
  struct Appearing {
    QPointer<QQuickWindow> window;
    quint64 frame = 0;
    qint64 asked = 0;
  };

  // Keys pressed before `at` (by the server's clock, `serverAt`, where it has one) are not for
  // what has the keyboard since; while `pending`, the frame it counts from is not presented yet
  // and it stops every key.
  struct Fence {
    qint64 at = 0;
    std::optional<quint32> serverAt;
    QPointer<QQuickItem> typedIn;
    // Set for a cover (the view beneath it changing, or it lifting): a key it sends nowhere
    // takes the rest of its burst with it.
    bool cover = false;
    std::optional<Appearing> pending;

    bool stops(const Press& press) const;
  };

  // What an overlay showed as: while `pending`, not on screen yet.
  struct Showing {
    QPointer<QQuickItem> overlay;
    qint64 at = 0;
    std::optional<Appearing> pending;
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
  // A character that went nowhere, pressed then.
  void typedBlind(const Press& press);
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

  // The first frame of `window` to be presented from now; nothing where it shows nothing (not
  // exposed): the moment is now.
  std::optional<Appearing> nextFrame(QQuickWindow* window);
  // When that frame, or a later one, was presented; nothing while none has been.
  std::optional<qint64> presentedAt(const Appearing& appearing) const;

  static quint64 keyId(const QKeyEvent* key);
  static QQuickWindow* windowOf(QObject* receiver);
  // What has the keyboard in `window` while it is active (or would, while it is not).
  static QQuickItem* focusOf(QQuickWindow* window);
  static bool isCommand(QObject* receiver, const QKeyEvent* key);
  // A text field of `window` that can take keys now.
  static bool usableField(QQuickItem* item, QWindow* window);

  InputClock& m_clock;
  UserActions& m_actions;

  // The press of the last key that reached the window, and of the last key typed in one.
  qint64 m_keyPressedAt = 0;
  bool m_keyAfterText = false;
  bool m_keyAfterBlindText = false;
  qint64 m_lastPressAt = 0;
  QPointer<QWindow> m_lastPressIn;
  // The press of the last character the user typed, whatever became of it, and of the last that
  // went nowhere; none since a click.
  std::optional<qint64> m_previousTextAt;
  std::optional<qint64> m_previousBlindTextAt;
  std::optional<Judged> m_judged;
  QList<Fence> m_fences;
  std::vector<Showing> m_showings;
  QList<QPointer<QQuickItem>> m_covers;
  // Held keys, in the order they came.
  std::deque<Held> m_held;
  // The text field holding the keyboard beneath the cover in the last frame drawn.
  QPointer<QQuickItem> m_coverField;
  // A cover has gone, and the keys it held are being handed on once its lift is presented.
  bool m_handingOn = false;
  bool m_coverWasShown = false;
  // The press of the last key of a burst that went nowhere, while the burst lasts.
  std::optional<qint64> m_burstAt;
  // Keys whose press went nowhere: their release goes with it.
  QSet<quint64> m_swallowed;
  // The windows whose frames are watched.
  QList<QPointer<FrameWatch>> m_frameWatches;
};
