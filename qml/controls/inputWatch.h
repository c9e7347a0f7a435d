#pragma once

#include <QObject>
#include <QVariant>
#include <memory>

#include "keyGate.h"
#include "userActions.h"

class QJSEngine;
class QJSValue;
class QQuickItem;

// Watches the user's keys and clicks for UserInput (see there for what they mean to the
// overlays): the process's watch (install()) filters the application's events from its start.
// What is being handled is UserActions'; where each key goes is KeyGate's. The two share only the
// count of the user's presses.
class InputWatch : public QObject {
  Q_OBJECT

 public:
  using Kind = UserActions::Kind;

  explicit InputWatch(std::unique_ptr<InputClock> clock, QObject* parent = nullptr);
  ~InputWatch() override;

  // The process's watch, a child of the application object, on the X server's clock.
  static InputWatch* get();
  static void install();

  UserActions& actions() { return m_actions; }
  const UserActions& actions() const { return m_actions; }
  KeyGate& gate() { return m_gate; }
  const KeyGate& gate() const { return m_gate; }

  // Whether the key being handled was pressed before `overlay` showed (its first frame
  // presented), or while it is not shown yet; false for no key.
  bool pressedBeforeShown(QQuickItem* overlay);
  // Whether the key being handled came within about a second of a character the user typed,
  // with no click between: a burst of typing goes on. False for no key.
  bool typingOn() const;
  // The same, of a character that went nowhere (to no text field): a burst typed blind.
  bool typingBlind() const;

  // Judges an event the platform gives `receiver`: true when it goes no further (held for later,
  // or nowhere). What the platform gives is spontaneous; the gate's own hand-over is not.
  bool take(QObject* receiver, QEvent* event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The key being handled, not an answer opening.
  bool keyHandled() const;

  std::unique_ptr<InputClock> m_clock;
  UserActions m_actions;
  KeyGate m_gate;
};
