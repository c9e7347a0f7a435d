#include "userInput.h"

#include <QtQml/qqml.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QJSEngine>
#include <QKeyEvent>
#include <QList>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QThread>
#include <QWindow>
#include <optional>
#include <utility>

#include "platform/serverClock.h"

namespace {

// About a second without a key: the user is not typing.
constexpr qint64 kTypingPauseMs = 1000;
// How long a reading of the X server's clock is used before it is read again.
constexpr qint64 kClockReadingMs = 5000;
// Fences kept until a key passes them.
constexpr qsizetype kMostFences = 16;

qint64 monotonicMs() { return ServerClock::monotonicMs(); }

// Watches the application's events; one per process, a child of the application object.
class InputWatch : public QObject {
 public:
  enum class Kind { None, Key, Click };

  static InputWatch* get() { return s_watch.data(); }

  static void install() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || s_watch) return;
    s_watch = new InputWatch(app);
    app->installEventFilter(s_watch);
  }

  // Only in the event loop the key or click came in: what opens in a loop nested in its handling
  // (a synchronous request waiting for its reply) opens on that loop's events, not on the user's.
  // An answer being opened is what it answers.
  Kind handling() const {
    if (m_answering) return *m_answering;
    return loopLevel() == m_level ? m_kind : Kind::None;
  }

  // Counts the user's presses (keys and buttons): an action answered after another press is old.
  quint64 inputSerial() const { return m_inputSerial; }

  void answer(Kind kind, const QJSValue& opening, QJSEngine* engine) {
    const std::optional<Kind> outer = m_answering;
    m_answering = kind;
    const QJSValue result = opening.call();
    m_answering = outer;
    if (result.isError() && engine) engine->throwError(result);
  }

  bool typing(QObject* where) const {
    QWindow* window = qobject_cast<QWindow*>(where);
    if (!window) window = windowOf(where);
    return window && window == m_lastPressIn && monotonicMs() - m_lastPressAt < kTypingPauseMs;
  }

  bool pressedBefore(qint64 time) const {
    return handling() == Kind::Key && !m_answering && m_keyPressedAt < time;
  }

  void fence(QQuickItem* typedIn) {
    const qint64 at = monotonicMs();
    m_fences.append({at, m_clock.now(), typedIn});
    // Pop-ups that open by themselves while no key comes (in the tray for days): a key can only
    // be older than the last few.
    if (m_fences.size() > kMostFences) m_fences.removeFirst();
  }

  void holdWhileShown(QQuickItem* cover) {
    if (!cover || m_covers.contains(cover)) return;
    m_covers.append(cover);
    connect(cover, &QQuickItem::visibleChanged, this, [this, guarded = QPointer(cover)] {
      if (guarded && !guarded->isVisible()) fence(nullptr);
    });
  }

  void addListener(UserInput* input) { m_listeners.append(input); }
  void removeListener(UserInput* input) { m_listeners.removeAll(input); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // What comes from the platform: Qt Quick sends it on to items as events of its own.
    if (event->spontaneous()) {
      switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride: {
          auto* key = static_cast<QKeyEvent*>(event);
          const Press press = pressOf(key);
          const qint64 pressedAt = press.at;
          // One press comes as a ShortcutOverride and then, unless a shortcut took it, a KeyPress.
          const std::pair<quint64, quint64> pressed{keyId(key), key->timestamp()};
          const bool counted = event->type() == QEvent::KeyPress && m_overridden == pressed;
          m_overridden = event->type() == QEvent::ShortcutOverride
                             ? pressed
                             : std::pair<quint64, quint64>{0, 0};
          if (!isModifier(key) && !counted) {
            m_lastPressAt = qMax(m_lastPressAt, pressedAt);
            m_lastPressIn = qobject_cast<QWindow*>(watched) ? static_cast<QWindow*>(watched)
                                                            : windowOf(watched);
            ++m_inputSerial;
          }
          if (!reachesWindow(watched, press)) {
            m_swallowed.insert(keyId(key));
            return true;
          }
          // A press that reaches the window owns its release, whatever became of an earlier one.
          m_swallowed.remove(keyId(key));
          m_keyPressedAt = pressedAt;
          if (isCommand(watched, key)) record(Kind::Key);
          break;
        }
        case QEvent::KeyRelease: {  // a button's Space acts as it is released
          auto* key = static_cast<QKeyEvent*>(event);
          if (m_swallowed.remove(keyId(key))) return true;
          if (isCommand(watched, key)) record(Kind::Key);
          break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::TouchBegin:
          ++m_inputSerial;
          record(Kind::Click);
          break;
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchEnd:
        case QEvent::Close:
          record(Kind::Click);
          break;
        default:
          break;
      }
    }
    return QObject::eventFilter(watched, event);
  }

  bool event(QEvent* event) override {
    if (event->type() != settledType()) return QObject::event(event);
    if (static_cast<Settled*>(event)->serial == m_serial) settle();
    return true;
  }

 private:
  // Posted as a key or click arrives, after whatever its handling posts (a lower priority): when
  // it is handled, so is the key or click.
  struct Settled : QEvent {
    explicit Settled(quint64 serial) : QEvent(settledType()), serial(serial) {}
    quint64 serial;
  };

  // When a key was pressed, and by the X server's own stamp for one of its keys.
  struct Press {
    qint64 at;
    std::optional<quint32> server;
  };

  // Keys pressed before `at` (by the server's clock, `serverAt`, where it has one) are not for
  // what has the keyboard since.
  struct Fence {
    qint64 at;
    std::optional<quint32> serverAt;
    QPointer<QQuickItem> typedIn;

    // Read on one clock where both have it: an offset read between two clocks is off by a few
    // milliseconds, and a key pressed as the fence is set must not fall before it.
    bool stops(const Press& press) const {
      if (press.server && serverAt) return qint32(*press.server - *serverAt) < 0;
      return press.at < at;
    }
  };

  static QEvent::Type settledType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

  static int loopLevel() { return QThread::currentThread()->loopLevel(); }

  using QObject::QObject;

  static bool isModifier(const QKeyEvent* key) {
    switch (key->key()) {
      case Qt::Key_Shift:
      case Qt::Key_Control:
      case Qt::Key_Alt:
      case Qt::Key_AltGr:
      case Qt::Key_Meta:
      case Qt::Key_Super_L:
      case Qt::Key_Super_R:
      case Qt::Key_CapsLock:
        return true;
      default:
        return false;
    }
  }

  // The press and release of one key share it.
  static quint64 keyId(const QKeyEvent* key) {
    return key->nativeScanCode() != 0 ? key->nativeScanCode()
                                      : (quint64(1) << 32) | uint(key->key());
  }

  static QQuickWindow* windowOf(QObject* receiver) {
    if (auto* window = qobject_cast<QQuickWindow*>(receiver)) return window;
    if (auto* item = qobject_cast<QQuickItem*>(receiver)) return item->window();
    return nullptr;
  }

  // When the key was pressed: the server's stamp of an X11 key, read against the server's clock;
  // otherwise (another platform, a key the program made itself) when it arrived.
  Press pressOf(const QKeyEvent* key) {
    const qint64 now = monotonicMs();
    if (key->nativeScanCode() == 0 || QGuiApplication::platformName() != QLatin1String("xcb"))
      return {now, std::nullopt};
    const std::optional<quint32> offset = m_clock.offset();
    if (!offset) return {now, std::nullopt};
    const quint32 stamp = quint32(key->timestamp());
    // 32-bit server milliseconds wrap: their difference is read signed.
    const qint32 age = qint32(quint32(now) + *offset - stamp);
    return {now - qMax<qint32>(0, age), stamp};
  }

  // Whether a key goes on to the window: not while a cover is shown, nor past a fence set after
  // it was pressed, unless the field it was typed in can take it still (the keyboard then goes
  // back there first).
  bool reachesWindow(QObject* receiver, const Press& press) {
    for (const QPointer<QQuickItem>& cover : std::as_const(m_covers)) {
      if (cover && cover->isVisible()) return false;
    }
    // Keys come in the order they were pressed: a fence older than this key stops no later one.
    while (!m_fences.isEmpty() && !m_fences.first().stops(press)) m_fences.removeFirst();
    if (m_fences.isEmpty()) return true;
    QQuickItem* field = m_fences.first().typedIn;
    if (!field || !UserInput::takesText(field) || !field->isVisible() || !field->isEnabled() ||
        !field->window() || field->window() != windowOf(receiver))
      return false;
    field->forceActiveFocus(Qt::OtherFocusReason);
    if (!field->hasActiveFocus()) return false;
    // From here on the keys pressed then follow the keyboard as they move it (Return into the
    // next field), as they would have.
    m_fences.removeFirst();
    for (const QPointer<UserInput>& listener : std::as_const(m_listeners)) {
      if (listener) emit listener->keyboardReturned(field);
    }
    return true;
  }

  // A key that may act: not a modifier pressed alone, nor a character typed into a text field.
  static bool isCommand(QObject* receiver, const QKeyEvent* key) {
    if (isModifier(key)) return false;
    const QString text = key->text();
    const bool typed =
        !text.isEmpty() && text.at(0).isPrint() &&
        !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    QObject* focus =
        receiver->isWindowType() ? static_cast<QWindow*>(receiver)->focusObject() : receiver;
    return !(typed && UserInput::takesText(focus));
  }

  void record(Kind kind) {
    m_kind = kind;
    m_level = loopLevel();
    m_settleOnReturn = false;
    QCoreApplication::postEvent(this, new Settled(++m_serial), Qt::LowEventPriority);
  }

  // Handled in a loop nested in the handling: the handling goes on once that loop has ended.
  void settle() {
    if (loopLevel() <= m_level) {
      m_kind = Kind::None;
      return;
    }
    m_settleOnReturn = true;
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
      connect(dispatcher, &QAbstractEventDispatcher::awake, this, &InputWatch::settleOnReturn,
              Qt::UniqueConnection);
    }
  }

  void settleOnReturn() {
    if (m_settleOnReturn && loopLevel() <= m_level) {
      m_settleOnReturn = false;
      m_kind = Kind::None;
    }
  }

  static inline QPointer<InputWatch> s_watch;
  Kind m_kind = Kind::None;
  int m_level = 0;
  bool m_settleOnReturn = false;
  quint64 m_serial = 0;
  std::optional<Kind> m_answering;

  ServerClock m_clock{kClockReadingMs};
  // The press of the last key that reached the window, and of the last key at all.
  qint64 m_keyPressedAt = 0;
  qint64 m_lastPressAt = -kTypingPauseMs;
  QPointer<QWindow> m_lastPressIn;
  quint64 m_inputSerial = 0;
  std::pair<quint64, quint64> m_overridden{0, 0};
  QList<Fence> m_fences;
  QList<QPointer<QQuickItem>> m_covers;
  // Keys whose press went nowhere: their release goes with it.
  QSet<quint64> m_swallowed;
  QList<QPointer<UserInput>> m_listeners;
};

void watchUserInput() { InputWatch::install(); }

QString nameOf(InputWatch::Kind kind) {
  switch (kind) {
    case InputWatch::Kind::Key:
      return QStringLiteral("key");
    case InputWatch::Kind::Click:
      return QStringLiteral("click");
    case InputWatch::Kind::None:
      break;
  }
  return {};
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(watchUserInput)

UserInput::UserInput(QObject* parent) : QObject(parent) {
  InputWatch::install();
  if (InputWatch* watch = InputWatch::get()) watch->addListener(this);
}

UserInput::~UserInput() {
  if (InputWatch* watch = InputWatch::get()) watch->removeListener(this);
}

QString UserInput::handling() const {
  const InputWatch* watch = InputWatch::get();
  return nameOf(watch ? watch->handling() : InputWatch::Kind::None);
}

QVariant UserInput::action() const {
  const InputWatch* watch = InputWatch::get();
  if (!watch) return {};
  return QVariantMap{{QStringLiteral("kind"), nameOf(watch->handling())},
                     {QStringLiteral("serial"), QString::number(watch->inputSerial())}};
}

void UserInput::answer(const QVariant& action, const QJSValue& opening) {
  InputWatch* watch = InputWatch::get();
  if (!watch) {
    opening.call();
    return;
  }
  const QVariantMap taken = action.toMap();
  InputWatch::Kind kind = InputWatch::Kind::None;
  if (taken.value(QStringLiteral("serial")).toString() == QString::number(watch->inputSerial())) {
    const QString name = taken.value(QStringLiteral("kind")).toString();
    if (name == QLatin1String("key")) kind = InputWatch::Kind::Key;
    if (name == QLatin1String("click")) kind = InputWatch::Kind::Click;
  }
  watch->answer(kind, opening, qmlEngine(this));
}

double UserInput::now() const { return double(monotonicMs()); }

bool UserInput::typing(QObject* where) const {
  const InputWatch* watch = InputWatch::get();
  return watch && watch->typing(where);
}

bool UserInput::pressedBefore(double time) const {
  const InputWatch* watch = InputWatch::get();
  return watch && watch->pressedBefore(qint64(time));
}

void UserInput::fenceKeys(QQuickItem* typedIn) {
  if (InputWatch* watch = InputWatch::get()) watch->fence(typedIn);
}

void UserInput::holdKeysWhileShown(QQuickItem* cover) {
  if (InputWatch* watch = InputWatch::get()) watch->holdWhileShown(cover);
}

bool UserInput::takesText(QObject* item) {
  return item && (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"));
}
