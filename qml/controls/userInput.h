#pragma once

#include <QtQml/qqmlregistration.h>

#include <QJSValue>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariant>

// The user's own keys and clicks, for the overlays (FocusTrap).
//
// What is being handled: an overlay that opens while the user's key or click is handled is the
// user's; one that opens on anything else (a reply, a timer) opened by itself and must not take
// the keys the user is typing. A key or click counts from the moment it reaches a window until
// the events posted while handling it have been handled (a Qt.callLater of its handler still
// counts; a reply that arrives afterwards does not), in the event loop it came in (not in one its
// handling runs while it waits for a reply). Text typed into a field is not a command and never
// counts. A close request from the window manager (the title bar's button or its key) counts as a
// click. An opening that answers a user's action later, on a reply, says so (answer()).
//
// When a key was pressed: a busy program handles keys late, in a burst, so keys are judged by
// when they were pressed, as desktops judge focus stealing. On X11 a key carries the X server's
// time of its press, read against the server's clock; elsewhere (and for keys made by the
// program itself) the time it reached the program stands in.
//
// Keys that are not the overlay's: what the user sees changes when a frame is presented, so an
// overlay shows, and a cover lifts, from the first frame presented with it (or without it). A
// key pressed before a fence (an overlay that took the keyboard as it opened by itself) goes
// back to the text field the user was typing in then, or nowhere. While a cover (the start-up
// curtain) hides the window's content, keys are held for the text field seen beneath it and
// handed to it in the order typed once it lifts, past the fence of anything that opened by
// itself meanwhile; with no such field the burst goes nowhere, all of it, until the user pauses
// or clicks. A key that goes nowhere takes its release with it. (KeyGate holds the rules.)
//
// Beneath those rules, an overlay that opened by itself takes no key or click that was meant for
// something else (overlayOpened()).
//
// Every process that links the QML module watches its input from the start of its application
// object, so the first key after start-up is seen too.
class UserInput : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit UserInput(QObject* parent = nullptr);
  ~UserInput() override;

  // "key" or "click" while the user's key or click is being handled (or an answer to one is
  // opening), else "".
  Q_INVOKABLE QString handling() const;
  // The user's key or click being handled, to be answered later (answer()); with none, an action
  // that answer() opens by itself.
  Q_INVOKABLE QVariant action() const;
  // Runs `opening` as the answer to `action`: what opens there opens as that key or click would
  // open it, unless the user has pressed a key or a button since (a desktop gives no window the
  // keyboard for an action older than the user's latest). With no action (null, or one taken
  // while nothing was handled) it opens by itself, whatever is being handled.
  Q_INVOKABLE void answer(const QVariant& action, const QJSValue& opening);

  // Whether the user is typing in the window of `where` (an item or a window): a key (text or
  // not) pressed there within about a second, by when it was pressed, keys held for a field
  // included; a key that went nowhere never counts.
  Q_INVOKABLE bool typing(QObject* where) const;
  // `overlay` shows from the first frame of its window presented from now: what the user sees.
  Q_INVOKABLE void showing(QQuickItem* overlay);
  // Whether the key being handled was pressed before `overlay` showed (showing()), or while it
  // is not on screen yet; false for no key.
  Q_INVOKABLE bool pressedBeforeShown(QQuickItem* overlay) const;
  // Keys pressed from the moment `overlay` shows on reach the window; one pressed earlier and
  // handled later goes to `typedIn` while that field can take it (the keyboard moves back
  // there), else nowhere.
  Q_INVOKABLE void fenceKeys(QQuickItem* overlay, QQuickItem* typedIn);
  // While `cover` is shown, keys are held for the text field beneath, else go nowhere; once it
  // is hidden, those pressed before follow them.
  Q_INVOKABLE void holdKeysWhileShown(QQuickItem* cover);

  // `overlay` (the item its controls lie in) opens, until overlayClosed(). Opened by itself (no
  // key or click of the user's being handled, nor an answer to one), nothing the user typed or
  // clicked for something else acts in it (OverlayGuard holds the rule): the keyboard enters it
  // only by a click, or by Tab or Shift+Tab after a quiet second with it on screen; a press acts
  // on its control only a quiet second after the ring is seen there; a click counts once it has
  // been seen for half a second. The overlay opened last lies over the others.
  Q_INVOKABLE void overlayOpened(QQuickItem* overlay);
  Q_INVOKABLE void overlayClosed(QQuickItem* overlay);
  // Whether the key being handled may move the keyboard into `overlay`: any key into one that
  // did not open by itself.
  Q_INVOKABLE bool mayEnter(QQuickItem* overlay) const;

  // Whether `item` takes typed text (a text field or area): what is typed there stays there.
  Q_INVOKABLE static bool takesText(QObject* item);

 signals:
  // A key pressed before a fence moved the keyboard back to the field it was typed in.
  void keyboardReturned(QQuickItem* field);
};
