/*
 * Tracks which key or click is being handled by pairing a recorded kind with the event loop level
 * it came in. record() sets both and posts a low-priority event to itself; when that event
 * arrives, settle() ends the action, or leaves it to settleOnReturn() if a nested loop delivered
 * it. answer() lays a temporary kind over this state while its callback runs.
 */
#include "userActions.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QJSEngine>
#include <QJSValue>
#include <QThread>

namespace {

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

UserActions::UserActions(QObject* parent) : QObject(parent) {}

UserActions::~UserActions() = default;

// An action recorded at level 1 reads as None from a nested loop at level 2, and as itself again
// once control is back at level 1.
UserActions::Kind UserActions::handling() const {
  if (m_answering) return *m_answering;
  return loopLevel() == m_level ? m_kind : Kind::None;
}

QString UserActions::nameOf(Kind kind) {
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

QVariantMap UserActions::action() const {
  return {{QStringLiteral("kind"), nameOf(handling())},
          {QStringLiteral("serial"), QString::number(m_presses)}};
}

void UserActions::answer(const QVariant& action, const QJSValue& opening, QJSEngine* engine) {
  const QVariantMap taken = action.toMap();
  Kind kind = Kind::None;
  // Compared as text, so the count passes through JavaScript without rounding. An action taken at
  // count 7 no longer matches at 8, and an empty map yields an empty string that matches no count;
  // both leave None.
  if (taken.value(QStringLiteral("serial")).toString() == QString::number(m_presses)) {
    const QString name = taken.value(QStringLiteral("kind")).toString();
    if (name == nameOf(Kind::Key)) kind = Kind::Key;
    if (name == nameOf(Kind::Click)) kind = Kind::Click;
  }
  // Saved and put back, so an answer opened inside another leaves the outer one's kind in force. A
  // script error comes back as a value, so the restore still runs.
  const std::optional<Kind> outer = m_answering;
  m_answering = kind;
  const QJSValue result = opening.call();
  m_answering = outer;
  if (result.isError() && engine) engine->throwError(result);
}

bool UserActions::event(QEvent* event) {
  if (event->type() != Settled::type()) return QObject::event(event);
  if (static_cast<Settled*>(event)->serial == m_recorded) settle();
  return true;
}

void UserActions::record(Kind kind) {
  m_kind = kind;
  m_level = loopLevel();
  // Cancels a wait left by an earlier action, which would otherwise end this one.
  m_settleOnReturn = false;
  QCoreApplication::postEvent(this, new Settled(++m_recorded), Qt::LowEventPriority);
}

// Handled in a loop nested in the handling: the handling goes on once that loop has ended.
void UserActions::settle() {
  if (loopLevel() <= m_level) {
    m_kind = Kind::None;
    return;
  }
  m_settleOnReturn = true;
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    connect(dispatcher, &QAbstractEventDispatcher::awake, this, &UserActions::settleOnReturn,
            Qt::UniqueConnection);
  }
}

// The dispatcher also wakes for loops still nested, so the level is checked each time; the flag
// makes later wake-ups do nothing.
void UserActions::settleOnReturn() {
  if (m_settleOnReturn && loopLevel() <= m_level) {
    m_settleOnReturn = false;
    m_kind = Kind::None;
  }
}
