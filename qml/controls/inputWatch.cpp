/*
 * Sees the application's input before its receivers do and decides what goes further. Events from
 * the platform enter through the event filter; keys are left to the gate, while a mouse press is
 * counted first, then judged by the guard, and recorded as a click only if let through. Clocks and
 * judges live in one Parts object, so replacing it starts them afresh together.
 */
#include "inputWatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickWindow>

namespace {

QPointer<InputWatch> s_watch;

}  // namespace

// The clock parameter is already moved from when the later members are built, hence this->clock.
// The guard and the gate come last, as they are handed the members before them.
InputWatch::Parts::Parts(std::shared_ptr<InputClock> clock, std::unique_ptr<FrameClock> frames)
    : clock(std::move(clock)),
      frames(frames ? std::move(frames) : windowFrameClock(this->clock)),
      guard(*this->clock, *this->frames, actions),
      gate(*this->clock, *this->frames, actions, guard) {}

InputWatch::InputWatch(std::shared_ptr<InputClock> clock, std::unique_ptr<FrameClock> frames,
                       QObject* parent)
    : QObject(parent) {
  use(std::move(clock), std::move(frames));
}

InputWatch::~InputWatch() = default;

void InputWatch::use(std::shared_ptr<InputClock> clock, std::unique_ptr<FrameClock> frames) {
  m_parts = std::make_unique<Parts>(std::move(clock), std::move(frames));
  // The connection to an earlier gate ends with that gate, so each new one is connected here.
  connect(&m_parts->gate, &KeyGate::keyboardReturned, this, &InputWatch::keyboardReturned);
}

InputWatch* InputWatch::get() { return s_watch.data(); }

void InputWatch::install() {
  if (!s_watch) install(serverInputClock(), nullptr);
}

void InputWatch::install(std::shared_ptr<InputClock> clock, std::unique_ptr<FrameClock> frames) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (s_watch) {
    s_watch->use(std::move(clock), std::move(frames));
    return;
  }
  s_watch = new InputWatch(std::move(clock), std::move(frames), app);
  app->installEventFilter(s_watch);
}

bool InputWatch::keyHandled() const {
  return actions().handling() == Kind::Key && !actions().answering();
}

bool InputWatch::pressedBeforeShown(QQuickItem* overlay) {
  if (!keyHandled()) return false;
  const std::optional<qint64> shown = gate().shownAt(overlay);
  // Without a showing yet, the key counts as earlier. Shown at 120, a key pressed at 100 gives
  // true, one at 120 false.
  return !shown || gate().keyPressedAt() < *shown;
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
    case QEvent::KeyRelease:
      return gate().take(receiver, static_cast<QKeyEvent*>(event));
    case QEvent::MouseButtonPress: {
      actions().pressed();
      gate().clicked();
      auto* window = qobject_cast<QQuickWindow*>(receiver);
      const QPointF at = static_cast<QMouseEvent*>(event)->scenePosition();
      // Set anew by each press; a receiver that is no QQuickWindow is not put to the guard.
      m_clickSwallowed = window && !guard().allowsClick(window, at, m_parts->clock->monotonicMs());
      if (m_clickSwallowed) return true;
      actions().record(Kind::Click);
      break;
    }
    case QEvent::MouseButtonRelease:
      if (std::exchange(m_clickSwallowed, false)) return true;
      actions().record(Kind::Click);
      break;
    case QEvent::MouseButtonDblClick:
      // The flag is left set here, for the release that follows to be swallowed too.
      if (m_clickSwallowed) return true;
      actions().record(Kind::Click);
      break;
    case QEvent::TouchBegin:
      actions().pressed();
      gate().clicked();
      actions().record(Kind::Click);
      break;
    case QEvent::TouchEnd:
    case QEvent::Close:
      actions().record(Kind::Click);
      break;
    default:
      break;
  }
  return false;
}
