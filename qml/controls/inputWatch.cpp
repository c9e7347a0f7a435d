#include "inputWatch.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QJSEngine>
#include <QJSValue>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QWindow>
#include <algorithm>

#include "platform/serverClock.h"

namespace {

// About a second without a key: the user is not typing, and a burst has ended.
constexpr qint64 kTypingPauseMs = 1000;
// How long a reading of the X server's clock is used before it is read again.
constexpr qint64 kClockReadingMs = 5000;
// Fences kept until a key passes them.
constexpr qsizetype kMostFences = 16;

QPointer<InputWatch> s_watch;

class ServerInputClock final : public InputClock {
 public:
  qint64 monotonicMs() const override { return ServerClock::monotonicMs(); }
  // Keys the program made itself carry no scan code, and no server stamp.
  bool stampedByServer(const QKeyEvent* key) const override {
    return key->nativeScanCode() != 0 && QGuiApplication::platformName() == QLatin1String("xcb");
  }
  std::optional<quint32> serverNow() override { return m_clock.now(); }
  std::optional<quint32> serverOffset() override { return m_clock.offset(); }

 private:
  ServerClock m_clock{kClockReadingMs};
};

// Posted as a key or click arrives, after whatever its handling posts (a lower priority): when
// it is handled, so is the key or click.
struct Settled : QEvent {
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  explicit Settled(quint64 serial) : QEvent(type()), serial(serial) {}
  quint64 serial;
};

int loopLevel() { return QThread::currentThread()->loopLevel(); }

}  // namespace

std::unique_ptr<InputClock> serverInputClock() { return std::make_unique<ServerInputClock>(); }

InputWatch::InputWatch(std::unique_ptr<InputClock> clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)) {}

InputWatch::~InputWatch() = default;

InputWatch* InputWatch::get() { return s_watch.data(); }

void InputWatch::install() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || s_watch) return;
  s_watch = new InputWatch(serverInputClock(), app);
  app->installEventFilter(s_watch);
}

InputWatch::Kind InputWatch::handling() const {
  if (m_answering) return *m_answering;
  return loopLevel() == m_level ? m_kind : Kind::None;
}

QString InputWatch::nameOf(Kind kind) {
  switch (kind) {
    case Kind::Key:
      return QStringLiteral("key");
    case Kind::Click:
      return QStringLiteral("click");
    case Kind::None:
      break;
  }
  return {};
}

QVariantMap InputWatch::action() const {
  return {{QStringLiteral("kind"), nameOf(handling())},
          {QStringLiteral("serial"), QString::number(m_inputSerial)}};
}

void InputWatch::answer(const QVariant& action, const QJSValue& opening, QJSEngine* engine) {
  const QVariantMap taken = action.toMap();
  Kind kind = Kind::None;
  if (taken.value(QStringLiteral("serial")).toString() == QString::number(m_inputSerial)) {
    const QString name = taken.value(QStringLiteral("kind")).toString();
    if (name == nameOf(Kind::Key)) kind = Kind::Key;
    if (name == nameOf(Kind::Click)) kind = Kind::Click;
  }
  const std::optional<Kind> outer = m_answering;
  m_answering = kind;
  const QJSValue result = opening.call();
  m_answering = outer;
  if (result.isError() && engine) engine->throwError(result);
}

qint64 InputWatch::now() const { return m_clock->monotonicMs(); }

bool InputWatch::typing(QObject* where) const {
  QWindow* window = qobject_cast<QWindow*>(where);
  if (!window) window = windowOf(where);
  if (!window) return false;
  const qint64 now = m_clock->monotonicMs();
  if (window == m_lastPressIn && now - m_lastPressAt < kTypingPauseMs) return true;
  for (auto held = m_held.rbegin(); held != m_held.rend(); ++held) {
    if (held->window == window && held->event->type() == QEvent::KeyPress &&
        !isModifier(held->event.get()))
      return now - held->press.at < kTypingPauseMs;
  }
  return false;
}

bool InputWatch::pressedBefore(qint64 time) const {
  return handling() == Kind::Key && !m_answering && m_keyPressedAt < time;
}

void InputWatch::fence(QQuickItem* typedIn) { fenceAt(typedIn, false); }

void InputWatch::fenceAt(QQuickItem* typedIn, bool cover) {
  m_fences.append({m_clock->monotonicMs(), m_clock->serverNow(), typedIn, cover});
  // Pop-ups that open by themselves while no key comes (in the tray for days): a key can only
  // be older than the last few.
  if (m_fences.size() > kMostFences) m_fences.removeFirst();
}

void InputWatch::holdWhileShown(QQuickItem* cover) {
  if (!cover || m_covers.contains(cover)) return;
  m_covers.append(cover);
  connect(cover, &QQuickItem::visibleChanged, this, &InputWatch::coverChanged);
  // Gone with its window: judged once that window's destruction is over.
  connect(cover, &QObject::destroyed, this, &InputWatch::coverChanged, Qt::QueuedConnection);
  connect(cover, &QQuickItem::windowChanged, this, &InputWatch::watchWindow);
  watchWindow(cover->window());
  coverChanged();
}

void InputWatch::watchWindow(QQuickWindow* window) {
  if (window)
    connect(window, &QQuickWindow::afterAnimating, this, &InputWatch::coverFrame,
            Qt::UniqueConnection);
}

// Each frame while a cover is shown: the text field the user sees beneath it, faded, with its
// caret (the window's own comings and goings, the user away in another window and back, move no
// keyboard within it).
void InputWatch::coverFrame() {
  auto* window = qobject_cast<QQuickWindow*>(sender());
  if (!window || !coverShown()) return;
  QQuickItem* focused = focusOf(window);
  QQuickItem* field = usableField(focused, window) ? focused : nullptr;
  if (field == m_coverField) return;
  m_coverField = field;
  // A key pressed before was typed for what the view showed then.
  fenceAt(nullptr, true);
}

QQuickItem* InputWatch::focusOf(QQuickWindow* window) {
  QQuickItem* item = window->contentItem();
  while (item && item->isFocusScope() && item->scopedFocusItem()) item = item->scopedFocusItem();
  return item;
}

bool InputWatch::coverShown() const {
  for (const QPointer<QQuickItem>& cover : m_covers) {
    if (cover && cover->isVisible()) return true;
  }
  return false;
}

void InputWatch::coverChanged() {
  m_covers.removeAll(nullptr);
  if (coverShown()) {
    m_coverWasShown = true;
  } else if (std::exchange(m_coverWasShown, false)) {
    // Lifted: a key pressed before that comes later goes where a held one goes, to the field
    // the user saw beneath the cover, or nowhere.
    fenceAt(std::exchange(m_coverField, nullptr), true);
    // Handed on once this change has been followed through: what opens by itself as the cover
    // lifts (the update offer) opens behind its fence, so the keys pressed before it pass by.
    if (!m_held.empty() && !m_handingOn) {
      m_handingOn = true;
      QMetaObject::invokeMethod(this, &InputWatch::handOn, Qt::QueuedConnection);
    }
  }
}

void InputWatch::handOn() {
  // Keys that come meanwhile (before this call, or in a loop nested in a key's handling) are
  // held behind these.
  while (!m_held.empty()) {
    const Held held = std::move(m_held.front());
    m_held.pop_front();
    QKeyEvent* key = held.event.get();
    auto* window = qobject_cast<QQuickWindow*>(held.window.data());
    if (key->type() == QEvent::KeyRelease) {
      if (m_swallowed.remove(keyId(key)) || !window) continue;
      if (isCommand(window, key)) record(Kind::Key);
    } else {
      bool cover = false;
      // Not into a window that has closed, nor one the user has left since: the field there
      // cannot take the keyboard back, so no key is typed behind the user's back.
      const bool reaches =
          window && !inDroppedBurst(held.press) && reachesWindow(window, held.press, &cover);
      if (!reaches) {
        dropped(key, held.press, true);
        continue;
      }
      passed(window, key, held.press);
    }
    QCoreApplication::sendEvent(window, key);
  }
  m_handingOn = false;
}

bool InputWatch::eventFilter(QObject* watched, QEvent* event) {
  // What comes from the platform: Qt Quick sends it on to items as events of its own.
  if (event->spontaneous() && take(watched, event)) return true;
  return QObject::eventFilter(watched, event);
}

bool InputWatch::take(QObject* receiver, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
      return takePress(receiver, static_cast<QKeyEvent*>(event));
    case QEvent::KeyRelease:  // a button's Space acts as it is released
      return takeRelease(receiver, static_cast<QKeyEvent*>(event));
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
      ++m_inputSerial;
      // What the user does after a click is aimed: a burst that went nowhere has ended.
      m_burstAt.reset();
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
  return false;
}

bool InputWatch::takePress(QObject* receiver, QKeyEvent* key) {
  const std::pair<quint64, quint64> id{keyId(key), key->timestamp()};
  std::optional<Judged> judged = std::exchange(m_judged, std::nullopt);
  if (key->type() != QEvent::KeyPress || !judged || judged->id != id) {
    const Press press = pressOf(key);
    judged = Judged{id, judge(windowOf(receiver), key, press), press};
  }
  if (key->type() == QEvent::ShortcutOverride) m_judged = judged;
  switch (judged->verdict) {
    case Verdict::Pass:
      passed(receiver, key, judged->press);
      return false;
    case Verdict::Hold:
      if (key->type() == QEvent::KeyPress)
        m_held.push_back(
            {windowOf(receiver), std::unique_ptr<QKeyEvent>(key->clone()), judged->press});
      break;
    case Verdict::Drop:
      break;
  }
  // Not the window's now: no shortcut takes it either.
  if (key->type() == QEvent::ShortcutOverride) key->accept();
  return true;
}

bool InputWatch::takeRelease(QObject* receiver, QKeyEvent* key) {
  if (m_swallowed.remove(keyId(key))) return true;
  // The release of a held press follows it.
  for (const Held& held : m_held) {
    if (held.event->type() == QEvent::KeyPress && keyId(held.event.get()) == keyId(key)) {
      m_held.push_back({windowOf(receiver), std::unique_ptr<QKeyEvent>(key->clone()), {}});
      return true;
    }
  }
  if (isCommand(receiver, key)) record(Kind::Key);
  return false;
}

InputWatch::Verdict InputWatch::judge(QQuickWindow* window, const QKeyEvent* key,
                                      const Press& press) {
  if (!isModifier(key)) ++m_inputSerial;
  if (inDroppedBurst(press)) {
    dropped(key, press, true);
    return Verdict::Drop;
  }
  if (m_handingOn) return Verdict::Hold;
  if (coverShown()) {
    QQuickItem* field = window ? window->activeFocusItem() : nullptr;
    if (field && field == m_coverField && usableField(field, window) && !stopped(press))
      return Verdict::Hold;
    // Nothing seen to type in, or typed before the view beneath showed it: no key of the burst
    // lands anywhere.
    dropHeld();
    dropped(key, press, true);
    return Verdict::Drop;
  }
  bool cover = false;
  if (reachesWindow(window, press, &cover)) return Verdict::Pass;
  dropped(key, press, cover);
  return Verdict::Drop;
}

// When the key was pressed: the server's stamp of an X11 key, read against the server's clock;
// otherwise (another platform, a key the program made itself) when it arrived.
InputWatch::Press InputWatch::pressOf(const QKeyEvent* key) const {
  const qint64 now = m_clock->monotonicMs();
  if (!m_clock->stampedByServer(key)) return {now, std::nullopt};
  const std::optional<quint32> offset = m_clock->serverOffset();
  if (!offset) return {now, std::nullopt};
  const quint32 stamp = quint32(key->timestamp());
  // 32-bit server milliseconds wrap: their difference is read signed.
  const qint32 age = qint32(quint32(now) + *offset - stamp);
  return {now - qMax<qint32>(0, age), stamp};
}

// Read on one clock where both have it: an offset read between two clocks is off by a few
// milliseconds, and a key pressed as the fence is set must not fall before it.
bool InputWatch::Fence::stops(const Press& press) const {
  if (press.server && serverAt) return qint32(*press.server - *serverAt) < 0;
  return press.at < at;
}

// Past the fences set after the key was pressed, the first of them decides: the keyboard goes
// back to the field typed in then, while that field can take it, and the key follows it there;
// else the key goes nowhere.
bool InputWatch::stopped(const Press& press) {
  // Keys come in the order they were pressed: a fence older than this key stops no later one.
  while (!m_fences.isEmpty() && !m_fences.first().stops(press)) m_fences.removeFirst();
  return !m_fences.isEmpty();
}

bool InputWatch::reachesWindow(QQuickWindow* window, const Press& press, bool* cover) {
  if (!stopped(press)) return true;
  // Every fence left stops it (they come in time order): one of a cover says the key was typed
  // under it, whichever was set first as the cover lifted (what opened by itself then, or the
  // lifting).
  *cover = std::any_of(m_fences.cbegin(), m_fences.cend(),
                       [](const Fence& fence) { return fence.cover; });
  QQuickItem* field = m_fences.first().typedIn;
  if (!usableField(field, window)) return false;
  field->forceActiveFocus(Qt::OtherFocusReason);
  if (!field->hasActiveFocus()) return false;
  // From here on the keys pressed then follow the keyboard as they move it (Return into the
  // next field), as they would have; a later fence was set where the keyboard stood before
  // these keys, so it no longer says where they go.
  m_fences.clear();
  emit keyboardReturned(field);
  return true;
}

void InputWatch::passed(QObject* receiver, const QKeyEvent* key, const Press& press) {
  // A press that reaches the window owns its release, whatever became of an earlier one.
  m_swallowed.remove(keyId(key));
  m_keyPressedAt = press.at;
  if (!isModifier(key)) {
    m_lastPressAt = qMax(m_lastPressAt, press.at);
    QWindow* window = windowOf(receiver);
    m_lastPressIn = window ? window : qobject_cast<QWindow*>(receiver);
  }
  if (isCommand(receiver, key)) record(Kind::Key);
}

void InputWatch::dropped(const QKeyEvent* key, const Press& press, bool burst) {
  m_swallowed.insert(keyId(key));
  if (burst && !isModifier(key)) m_burstAt = qMax(m_burstAt.value_or(press.at), press.at);
}

bool InputWatch::inDroppedBurst(const Press& press) {
  if (!m_burstAt) return false;
  if (press.at - *m_burstAt < kTypingPauseMs) return true;
  m_burstAt.reset();
  return false;
}

void InputWatch::dropHeld() {
  for (const Held& held : m_held) {
    if (held.event->type() == QEvent::KeyPress)
      dropped(held.event.get(), held.press, true);
    else
      m_swallowed.remove(keyId(held.event.get()));
  }
  m_held.clear();
}

bool InputWatch::isModifier(const QKeyEvent* key) {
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
quint64 InputWatch::keyId(const QKeyEvent* key) {
  return key->nativeScanCode() != 0 ? key->nativeScanCode() : (quint64(1) << 32) | uint(key->key());
}

QQuickWindow* InputWatch::windowOf(QObject* receiver) {
  if (auto* window = qobject_cast<QQuickWindow*>(receiver)) return window;
  if (auto* item = qobject_cast<QQuickItem*>(receiver)) return item->window();
  return nullptr;
}

// A key that may act: not a modifier pressed alone, nor a character typed into a text field.
bool InputWatch::isCommand(QObject* receiver, const QKeyEvent* key) {
  if (isModifier(key)) return false;
  const QString text = key->text();
  const bool typed =
      !text.isEmpty() && text.at(0).isPrint() &&
      !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  QObject* focus =
      receiver->isWindowType() ? static_cast<QWindow*>(receiver)->focusObject() : receiver;
  return !(typed && takesText(focus));
}

bool InputWatch::takesText(QObject* item) {
  return item && (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"));
}

bool InputWatch::usableField(QQuickItem* item, QWindow* window) {
  return item && window && takesText(item) && item->isVisible() && item->isEnabled() &&
         item->window() == window;
}

bool InputWatch::event(QEvent* event) {
  if (event->type() != Settled::type()) return QObject::event(event);
  if (static_cast<Settled*>(event)->serial == m_serial) settle();
  return true;
}

void InputWatch::record(Kind kind) {
  m_kind = kind;
  m_level = loopLevel();
  m_settleOnReturn = false;
  QCoreApplication::postEvent(this, new Settled(++m_serial), Qt::LowEventPriority);
}

// Handled in a loop nested in the handling: the handling goes on once that loop has ended.
void InputWatch::settle() {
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

void InputWatch::settleOnReturn() {
  if (m_settleOnReturn && loopLevel() <= m_level) {
    m_settleOnReturn = false;
    m_kind = Kind::None;
  }
}
