#include "userInput.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QThread>
#include <QWindow>

namespace {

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
  Kind handling() const { return loopLevel() == m_level ? m_kind : Kind::None; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // What comes from the platform: Qt Quick sends it on to items as events of its own.
    if (event->spontaneous()) {
      switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:  // a button's Space acts as it is released
        case QEvent::ShortcutOverride:
          if (isCommand(watched, static_cast<QKeyEvent*>(event))) record(Kind::Key);
          break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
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

  static QEvent::Type settledType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

  static int loopLevel() { return QThread::currentThread()->loopLevel(); }

  using QObject::QObject;

  // A key that may act: not a modifier pressed alone, nor a character typed into a text field.
  static bool isCommand(QObject* receiver, const QKeyEvent* key) {
    switch (key->key()) {
      case Qt::Key_Shift:
      case Qt::Key_Control:
      case Qt::Key_Alt:
      case Qt::Key_AltGr:
      case Qt::Key_Meta:
      case Qt::Key_Super_L:
      case Qt::Key_Super_R:
      case Qt::Key_CapsLock:
        return false;
      default:
        break;
    }
    const QString text = key->text();
    const bool typed = !text.isEmpty() && text.at(0).isPrint() &&
                       !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier |
                                             Qt::MetaModifier));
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
};

void watchUserInput() { InputWatch::install(); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(watchUserInput)

UserInput::UserInput(QObject* parent) : QObject(parent) { InputWatch::install(); }

QString UserInput::handling() const {
  const InputWatch* watch = InputWatch::get();
  switch (watch ? watch->handling() : InputWatch::Kind::None) {
    case InputWatch::Kind::Key:
      return QStringLiteral("key");
    case InputWatch::Kind::Click:
      return QStringLiteral("click");
    case InputWatch::Kind::None:
      break;
  }
  return {};
}

bool UserInput::takesText(QObject* item) {
  return item && (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"));
}
