#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariant>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

class QJSEngine;
class QJSValue;
class QKeyEvent;
class QQuickItem;
class QQuickWindow;
class QWindow;

// The clocks a key's press is read on.
class InputClock {
 public:
  virtual ~InputClock() = default;
  // Milliseconds of this process's monotonic clock: the clock every time InputWatch gives is on.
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

// Watches the user's keys and clicks for UserInput (see there for what they mean to the
// overlays). It judges each event the platform gives a window (take()); the process's watch
// (install()) filters the application's events from its start.
//
// A key goes on to its window unless:
// - a cover (the start-up curtain) is shown: the key is held while the window's focused item is
//   a text field that a frame drawn before the key was pressed showed beneath the cover (what the
//   user sees, faded, with its caret), and handed on in the order typed once the cover is gone,
//   if that window still has the keyboard; otherwise (nothing seen to type in, or the view
//   beneath changed since) it goes nowhere, and so does every key held;
// - it was pressed before a fence (the keyboard taken by something that opened by itself, the
//   view beneath a cover changing, a cover lifting): the keyboard goes back to the text field it
//   was typed in while that field can take it, and the keys pressed then follow it from there as
//   they move it; else nowhere;
// - it is the rest of a burst that a cover sent nowhere: until the user pauses about a second
//   or clicks, never the burst's tail.
// A key that goes nowhere takes its release with it, and never counts as typing.
class InputWatch : public QObject {
  Q_OBJECT

 public:
  enum class Kind { None, Key, Click };

  explicit InputWatch(std::unique_ptr<InputClock> clock, QObject* parent = nullptr);
  ~InputWatch() override;

  // The process's watch, a child of the application object, on the X server's clock.
  static InputWatch* get();
  static void install();

  // The user's key or click being handled, in the event loop it came in (what opens in a loop
  // nested in its handling, a synchronous request waiting for its reply, opens on that loop's
  // events); an answer being opened is what it answers.
  Kind handling() const;
  // "key", "click" or "".
  static QString nameOf(Kind kind);
  // The user's key or click being handled, to be answered later: its kind and the count of the
  // user's presses (keys and buttons) then.
  QVariantMap action() const;
  // Runs `opening` as the answer to `action` (action()): what opens there opens as that key or
  // click would open it, unless the user has pressed a key or a button since (a desktop gives no
  // window the keyboard for an action older than the user's latest); with none, by itself. An
  // error it throws is thrown on in `engine`.
  void answer(const QVariant& action, const QJSValue& opening, QJSEngine* engine);

  qint64 now() const;
  // A key (text or not) pressed in the window of `where` within about a second, by when it was
  // pressed: keys held for a field count, keys that went nowhere do not.
  bool typing(QObject* where) const;
  // Whether the key being handled was pressed before `time`; false for no key.
  bool pressedBefore(qint64 time) const;
  // Keys pressed before now that come later go back to `typedIn` (else nowhere).
  void fence(QQuickItem* typedIn);
  // While `cover` is shown, keys are held for the text field beneath or go nowhere.
  void holdWhileShown(QQuickItem* cover);

  // Judges an event the platform gives `receiver`: true when it goes no further (held for later,
  // or nowhere). What the platform gives is spontaneous; the watch's own hand-over is not.
  bool take(QObject* receiver, QEvent* event);

  // Whether `item` takes typed text (a text field or area): what is typed there stays there.
  static bool takesText(QObject* item);

 signals:
  // A key pressed before a fence moved the keyboard back to the field it was typed in.
  void keyboardReturned(QQuickItem* field);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  enum class Verdict { Pass, Hold, Drop };

  // When a key was pressed, and by the X server's own stamp for one of its keys.
  struct Press {
    qint64 at = 0;
    std::optional<quint32> server;
  };

  // Keys pressed before `at` (by the server's clock, `serverAt`, where it has one) are not for
  // what has the keyboard since.
  struct Fence {
    qint64 at;
    std::optional<quint32> serverAt;
    QPointer<QQuickItem> typedIn;
    // Set for a cover (the view beneath it changing, or it lifting): a key it sends nowhere
    // takes the rest of its burst with it.
    bool cover = false;

    bool stops(const Press& press) const;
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
  Press pressOf(const QKeyEvent* key) const;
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
  void fenceAt(QQuickItem* typedIn, bool cover);

  static bool isModifier(const QKeyEvent* key);
  static quint64 keyId(const QKeyEvent* key);
  static QQuickWindow* windowOf(QObject* receiver);
  // What has the keyboard in `window` while it is active (or would, while it is not).
  static QQuickItem* focusOf(QQuickWindow* window);
  static bool isCommand(QObject* receiver, const QKeyEvent* key);
  // A text field of `window` that can take keys now.
  static bool usableField(QQuickItem* item, QWindow* window);

  void record(Kind kind);
  void settle();
  void settleOnReturn();

  std::unique_ptr<InputClock> m_clock;
  Kind m_kind = Kind::None;
  int m_level = 0;
  bool m_settleOnReturn = false;
  quint64 m_serial = 0;
  std::optional<Kind> m_answering;

  // The press of the last key that reached the window, and of the last key typed in one.
  qint64 m_keyPressedAt = 0;
  qint64 m_lastPressAt = 0;
  QPointer<QWindow> m_lastPressIn;
  quint64 m_inputSerial = 0;
  std::optional<Judged> m_judged;
  QList<Fence> m_fences;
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
