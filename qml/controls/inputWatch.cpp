#include "inputWatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>

namespace {

QPointer<InputWatch> s_watch;

}  // namespace

InputWatch::InputWatch(std::unique_ptr<InputClock> clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_gate(*m_clock, m_actions) {}

InputWatch::~InputWatch() = default;

InputWatch* InputWatch::get() { return s_watch.data(); }

void InputWatch::install() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || s_watch) return;
  s_watch = new InputWatch(serverInputClock(), app);
  app->installEventFilter(s_watch);
}

bool InputWatch::keyHandled() const {
  return m_actions.handling() == Kind::Key && !m_actions.answering();
}

bool InputWatch::pressedBeforeShown(QQuickItem* overlay) {
  if (!keyHandled()) return false;
  const std::optional<qint64> shown = m_gate.shownAt(overlay);
  return !shown || m_gate.keyPressedAt() < *shown;
}

bool InputWatch::typingOn() const { return keyHandled() && m_gate.keyAfterText(); }

bool InputWatch::typingBlind() const { return keyHandled() && m_gate.keyAfterBlindText(); }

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
      return m_gate.take(receiver, static_cast<QKeyEvent*>(event));
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
      m_actions.pressed();
      m_gate.clicked();
      m_actions.record(Kind::Click);
      break;
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchEnd:
    case QEvent::Close:
      m_actions.record(Kind::Click);
      break;
    default:
      break;
  }
  return false;
}
