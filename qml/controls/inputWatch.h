#pragma once

#include <QObject>
#include <QQuickItem>
#include <QVariant>
#include <memory>

#include "frameWatch.h"
#include "inputClock.h"
#include "keyGate.h"
#include "overlayGuard.h"
#include "userActions.h"

// Watches the user's keys and clicks for UserInput (see there for what they mean to the
// overlays): the process's watch (install()) filters the application's events from its start.
// What is being handled is UserActions'; where each key goes is KeyGate's; what an overlay that
// opened by itself lets act is OverlayGuard's, beneath the gate. They share the count of the
// user's presses and the clocks: of input, and of what is on screen.
class InputWatch : public QObject {
  Q_OBJECT

 public:
  using Kind = UserActions::Kind;

  // On `clock`, and the frames of the windows (windowFrameClock()) unless `frames` is given.
  explicit InputWatch(std::shared_ptr<InputClock> clock, std::unique_ptr<FrameClock> frames = {},
                      QObject* parent = nullptr);
  ~InputWatch() override;

  // The process's watch, a child of the application object, on the X server's clock.
  static InputWatch* get();
  static void install();
  // Puts the process's watch on clocks of a test's own, afresh: it keeps its place among the
  // application's event filters.
  static void install(std::shared_ptr<InputClock> clock, std::unique_ptr<FrameClock> frames);

  UserActions& actions() { return m_parts->actions; }
  const UserActions& actions() const { return m_parts->actions; }
  KeyGate& gate() { return m_parts->gate; }
  const KeyGate& gate() const { return m_parts->gate; }
  OverlayGuard& guard() { return m_parts->guard; }
  const OverlayGuard& guard() const { return m_parts->guard; }

  // Whether the key being handled was pressed before `overlay` showed (its first frame
  // presented), or while it is not shown yet; false for no key.
  bool pressedBeforeShown(QQuickItem* overlay);

  // Judges an event the platform gives `receiver`: true when it goes no further (held for later,
  // or nowhere). What the platform gives is spontaneous; the gate's own hand-over is not.
  bool take(QObject* receiver, QEvent* event);

 signals:
  // A key pressed before a fence moved the keyboard back to the field it was typed in.
  void keyboardReturned(QQuickItem* field);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What the watch judges by, on one pair of clocks.
  struct Parts {
    Parts(std::shared_ptr<InputClock> clock, std::unique_ptr<FrameClock> frames);
    std::shared_ptr<InputClock> clock;
    std::unique_ptr<FrameClock> frames;
    UserActions actions;
    OverlayGuard guard;
    KeyGate gate;
  };

  void use(std::shared_ptr<InputClock> clock, std::unique_ptr<FrameClock> frames);
  // The key being handled, not an answer opening.
  bool keyHandled() const;

  std::unique_ptr<Parts> m_parts;
  // A press that went nowhere: its release and double click go with it.
  bool m_clickSwallowed = false;
};
