#include "keyGate.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWindow>
#include <algorithm>

#include "overlayGuard.h"

namespace {

// About a second without a key: the user is not typing, and a burst has ended.
constexpr qint64 kTypingPauseMs = 1000;
// Fences kept until a key passes them.
constexpr qsizetype kMostFences = 16;

}  // namespace

KeyGate::KeyGate(InputClock& clock, FrameClock& frames, UserActions& actions, OverlayGuard& guard,
                 QObject* parent)
    : QObject(parent), m_clock(clock), m_frames(frames), m_actions(actions), m_guard(guard) {
  connect(&m_frames, &FrameClock::shown, this, &KeyGate::framesShown);
}

KeyGate::~KeyGate() = default;

bool KeyGate::take(QObject* receiver, QKeyEvent* key) {
  switch (key->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
      return takePress(receiver, key);
    case QEvent::KeyRelease:  // a button's Space acts as it is released
      return takeRelease(receiver, key);
    default:
      return false;
  }
}

void KeyGate::clicked() { m_burstAt.reset(); }

bool KeyGate::typing(QObject* where) const {
  QWindow* window = qobject_cast<QWindow*>(where);
  if (!window) window = windowOf(where);
  if (!window) return false;
  const qint64 now = m_clock.monotonicMs();
  if (window == m_lastPressIn && now - m_lastPressAt < kTypingPauseMs) return true;
  for (auto held = m_held.rbegin(); held != m_held.rend(); ++held) {
    if (held->window == window && held->event->type() == QEvent::KeyPress &&
        !isModifier(held->event.get()))
      return now - held->press.at < kTypingPauseMs;
  }
  return false;
}

void KeyGate::fence(QQuickItem* overlay, QQuickItem* typedIn) {
  fenceAt(overlay ? overlay->window() : nullptr, typedIn, false);
}

void KeyGate::fenceAt(QQuickWindow* window, QQuickItem* typedIn, bool cover) {
  Fence fence{m_clock.monotonicMs(), std::nullopt, typedIn, cover, m_frames.await(window)};
  if (!fence.pending) fence.serverAt = m_clock.serverNow();
  m_fences.append(std::move(fence));
  // Pop-ups that open by themselves while no key comes (in the tray for days): a key can only
  // be older than the last few.
  if (m_fences.size() > kMostFences) m_fences.removeFirst();
}

void KeyGate::showing(QQuickItem* overlay) {
  if (!overlay) return;
  // Overlays gone since, and this one's earlier opening.
  std::erase_if(m_showings, [overlay](const Showing& showing) {
    return !showing.overlay || showing.overlay == overlay;
  });
  m_showings.push_back({overlay, m_clock.monotonicMs(), m_frames.await(overlay->window())});
}

std::optional<qint64> KeyGate::shownAt(QQuickItem* overlay) {
  framesShown();
  for (const Showing& showing : m_showings) {
    if (showing.overlay == overlay)
      return showing.pending ? std::nullopt : std::optional<qint64>(showing.at);
  }
  return std::nullopt;
}

// A fence or showing counts from the moment its frame went to the screen (a fence on the server's
// clock too, by the offset): a cover's as its swap began, anything else's as it returned.
void KeyGate::framesShown() {
  std::optional<quint32> offset;
  bool offsetRead = false;
  for (Fence& fence : m_fences) {
    if (!fence.pending) continue;
    const std::optional<FrameShown> shown = m_frames.shownAt(*fence.pending);
    if (!shown) continue;
    fence.at = fence.cover ? shown->drawn : shown->presented;
    if (!std::exchange(offsetRead, true)) offset = m_clock.serverOffset();
    fence.serverAt = offset ? std::optional<quint32>(quint32(fence.at) + *offset) : std::nullopt;
    fence.pending.reset();
  }
  for (Showing& showing : m_showings) {
    if (!showing.pending) continue;
    if (const std::optional<FrameShown> shown = m_frames.shownAt(*showing.pending)) {
      showing.at = shown->presented;
      showing.pending.reset();
    }
  }
}

void KeyGate::holdWhileShown(QQuickItem* cover) {
  if (!cover || m_covers.contains(cover)) return;
  m_covers.append(cover);
  connect(cover, &QQuickItem::visibleChanged, this, &KeyGate::coverChanged);
  // Gone with its window: judged once that window's destruction is over.
  connect(cover, &QObject::destroyed, this, &KeyGate::coverChanged, Qt::QueuedConnection);
  connect(cover, &QQuickItem::windowChanged, this, &KeyGate::watchWindow);
  watchWindow(cover->window());
  coverChanged();
}

void KeyGate::watchWindow(QQuickWindow* window) {
  if (window)
    connect(window, &QQuickWindow::afterAnimating, this, &KeyGate::coverFrame,
            Qt::UniqueConnection);
}

// Each frame while a cover is shown: the text field the user sees beneath it, faded, with its
// caret (the window's own comings and goings, the user away in another window and back, move no
// keyboard within it).
void KeyGate::coverFrame() {
  auto* window = qobject_cast<QQuickWindow*>(sender());
  if (!window || !coverShown()) return;
  QQuickItem* focused = focusOf(window);
  QQuickItem* field = usableField(focused, window) ? focused : nullptr;
  if (field == m_coverField) return;
  m_coverField = field;
  // A key pressed before this frame shows was typed for what the view showed then.
  fenceAt(window, nullptr, true);
}

QQuickItem* KeyGate::focusOf(QQuickWindow* window) {
  QQuickItem* item = window->contentItem();
  while (item && item->isFocusScope() && item->scopedFocusItem()) item = item->scopedFocusItem();
  return item;
}

bool KeyGate::coverShown() const {
  for (const QPointer<QQuickItem>& cover : m_covers) {
    if (cover && cover->isVisible()) return true;
  }
  return false;
}

void KeyGate::coverChanged() {
  m_covers.removeAll(nullptr);
  if (coverShown()) {
    m_coverWasShown = true;
  } else if (std::exchange(m_coverWasShown, false)) {
    // Lifted: until a frame without the cover is presented the user still sees the view beneath
    // it, and a key pressed before goes where a held one goes, to the field seen there, or
    // nowhere.
    QQuickItem* field = std::exchange(m_coverField, nullptr);
    QQuickWindow* window = field ? field->window() : nullptr;
    for (const QPointer<QQuickItem>& cover : std::as_const(m_covers)) {
      if (!window) window = cover->window();
    }
    fenceAt(window, field, true);
    // Handed on once this change has been followed through: what opens by itself as the cover
    // lifts (the update offer) opens behind its fence, so the keys pressed before it pass by.
    if (!m_held.empty() && !m_handingOn) {
      m_handingOn = true;
      QMetaObject::invokeMethod(this, &KeyGate::handOn, Qt::QueuedConnection);
    }
  }
}

void KeyGate::handOn() {
  // Keys that come meanwhile (before this call, or in a loop nested in a key's handling) are
  // held behind these.
  while (!m_held.empty()) {
    const Held held = std::move(m_held.front());
    m_held.pop_front();
    QKeyEvent* key = held.event.get();
    auto* window = qobject_cast<QQuickWindow*>(held.window.data());
    if (key->type() == QEvent::KeyRelease) {
      if (m_swallowed.remove(keyId(key)) || !window) continue;
      if (isCommand(window, key)) m_actions.record(UserActions::Kind::Key);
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
      if (!m_guard.allowsKey(window, key, held.press.at, held.press.previous)) {
        dropped(key, held.press, false);
        continue;
      }
      passed(window, key, held.press);
    }
    QCoreApplication::sendEvent(window, key);
  }
  m_handingOn = false;
}

bool KeyGate::takePress(QObject* receiver, QKeyEvent* key) {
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

bool KeyGate::takeRelease(QObject* receiver, QKeyEvent* key) {
  if (m_swallowed.remove(keyId(key))) return true;
  // The release of a held press follows it.
  for (const Held& held : m_held) {
    if (held.event->type() == QEvent::KeyPress && keyId(held.event.get()) == keyId(key)) {
      m_held.push_back({windowOf(receiver), std::unique_ptr<QKeyEvent>(key->clone()), {}});
      return true;
    }
  }
  if (isCommand(receiver, key)) m_actions.record(UserActions::Kind::Key);
  return false;
}

KeyGate::Verdict KeyGate::judge(QQuickWindow* window, const QKeyEvent* key, const Press& press) {
  if (!isModifier(key)) m_actions.pressed();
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
  if (!reachesWindow(window, press, &cover)) {
    dropped(key, press, cover);
    return Verdict::Drop;
  }
  if (!m_guard.allowsKey(window, key, press.at, press.previous)) {
    dropped(key, press, false);
    return Verdict::Drop;
  }
  return Verdict::Pass;
}

// When the key was pressed: the server's stamp of an X11 key, read against the server's clock;
// otherwise (another platform, a key the program made itself, a stamp that is no time of the
// server's) when it arrived. When the key before it was pressed.
KeyGate::Press KeyGate::pressOf(const QKeyEvent* key) {
  const qint64 now = m_clock.monotonicMs();
  Press press{now, std::nullopt, m_previousPressAt};
  const std::optional<quint32> offset =
      m_clock.stampedByServer(key) ? m_clock.serverOffset() : std::nullopt;
  const quint32 stamp = quint32(key->timestamp());
  if (offset && stamp != 0) {
    // 32-bit server milliseconds wrap: their difference is read signed.
    const qint32 age = qint32(quint32(now) + *offset - stamp);
    if (age <= kStampTrustedMs) press = {now - qMax<qint32>(0, age), stamp, m_previousPressAt};
  }
  if (!isModifier(key)) m_previousPressAt = qMax(m_previousPressAt.value_or(press.at), press.at);
  return press;
}

// Read on one clock where both have it: an offset read between two clocks is off by a few
// milliseconds, and a key pressed as the fence is set must not fall before it. A fence whose
// frame is not presented yet stops every key.
bool KeyGate::Fence::stops(const Press& press) const {
  if (pending) return true;
  if (press.server && serverAt) return qint32(*press.server - *serverAt) < 0;
  return press.at < at;
}

// Past the fences set after the key was pressed, the first of them decides: the keyboard goes
// back to the field typed in then, while that field can take it, and the key follows it there;
// else the key goes nowhere.
bool KeyGate::stopped(const Press& press) {
  // Frames shown since the last word of the render thread was handled count.
  framesShown();
  // Keys come in the order they were pressed: a fence older than this key stops no later one.
  while (!m_fences.isEmpty() && !m_fences.first().stops(press)) m_fences.removeFirst();
  return !m_fences.isEmpty();
}

bool KeyGate::reachesWindow(QQuickWindow* window, const Press& press, bool* cover) {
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

void KeyGate::passed(QObject* receiver, const QKeyEvent* key, const Press& press) {
  // A press that reaches the window owns its release, whatever became of an earlier one.
  m_swallowed.remove(keyId(key));
  m_keyPressedAt = press.at;
  if (!isModifier(key)) {
    m_lastPressAt = qMax(m_lastPressAt, press.at);
    QWindow* window = windowOf(receiver);
    m_lastPressIn = window ? window : qobject_cast<QWindow*>(receiver);
  }
  if (isCommand(receiver, key)) m_actions.record(UserActions::Kind::Key);
}

void KeyGate::dropped(const QKeyEvent* key, const Press& press, bool burst) {
  m_swallowed.insert(keyId(key));
  if (burst && !isModifier(key)) m_burstAt = qMax(m_burstAt.value_or(press.at), press.at);
}

bool KeyGate::inDroppedBurst(const Press& press) {
  if (!m_burstAt) return false;
  if (press.at - *m_burstAt < kTypingPauseMs) return true;
  m_burstAt.reset();
  return false;
}

void KeyGate::dropHeld() {
  for (const Held& held : m_held) {
    if (held.event->type() == QEvent::KeyPress)
      dropped(held.event.get(), held.press, true);
    else
      m_swallowed.remove(keyId(held.event.get()));
  }
  m_held.clear();
}

bool KeyGate::isModifier(const QKeyEvent* key) {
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
quint64 KeyGate::keyId(const QKeyEvent* key) {
  return key->nativeScanCode() != 0 ? key->nativeScanCode() : (quint64(1) << 32) | uint(key->key());
}

QQuickWindow* KeyGate::windowOf(QObject* receiver) {
  if (auto* window = qobject_cast<QQuickWindow*>(receiver)) return window;
  if (auto* item = qobject_cast<QQuickItem*>(receiver)) return item->window();
  return nullptr;
}

bool KeyGate::isText(const QKeyEvent* key) {
  const QString text = key->text();
  return !text.isEmpty() && text.at(0).isPrint() &&
         !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

// A key that may act: not a modifier pressed alone, nor a character typed into a text field.
bool KeyGate::isCommand(QObject* receiver, const QKeyEvent* key) {
  if (isModifier(key)) return false;
  QObject* focus =
      receiver->isWindowType() ? static_cast<QWindow*>(receiver)->focusObject() : receiver;
  return !(isText(key) && takesText(focus));
}

bool KeyGate::takesText(QObject* item) {
  return item && (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"));
}

bool KeyGate::usableField(QQuickItem* item, QWindow* window) {
  return item && window && takesText(item) && item->isVisible() && item->isEnabled() &&
         item->window() == window;
}
