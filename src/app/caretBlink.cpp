/*
 * Switches the application-wide cursor flash time between the value read at construction and 0,
 * driven by a single-shot timer that each listed input event restarts through an application event
 * filter.
 */
#include "app/caretBlink.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

CaretBlink::CaretBlink(QGuiApplication* app, int restAfterMs)
    : m_app(app), m_flashTimeMs(app->styleHints()->cursorFlashTime()) {
  m_restTimer.setSingleShot(true);
  m_restTimer.setInterval(restAfterMs);
  connect(&m_restTimer, &QTimer::timeout, this, &CaretBlink::rest);
  m_app->installEventFilter(this);
  m_restTimer.start();
}

CaretBlink::~CaretBlink() {
  m_app->removeEventFilter(this);
  // Without this, a caret at rest would leave the flash time at 0 for the whole application. The
  // application object must therefore outlive this one.
  wake();
}

bool CaretBlink::blinking() const {
  return m_app->styleHints()->cursorFlashTime() == m_flashTimeMs;
}

void CaretBlink::setRestAfterMs(int ms) {
  m_restTimer.setInterval(ms);
  // Only a running countdown starts over with the new interval; a caret already at rest waits for
  // input.
  if (m_restTimer.isActive()) m_restTimer.start();
}

bool CaretBlink::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::FocusIn:
    case QEvent::WindowActivate:
      wake();
      m_restTimer.start();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void CaretBlink::wake() {
  // A platform without blinking (0) is left as it is.
  if (m_flashTimeMs > 0 && !blinking()) m_app->styleHints()->setCursorFlashTime(m_flashTimeMs);
}

void CaretBlink::rest() {
  // 0: no blinking, the caret shown.
  if (m_flashTimeMs > 0) m_app->styleHints()->setCursorFlashTime(0);
}
