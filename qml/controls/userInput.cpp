/*
 * Exposes the process's input watch to QML by forwarding each call to its actions, gate or guard.
 * The watch is fetched anew on each call and may be null, so the forwarding methods have a
 * fallback: nothing is being handled, nothing is held back.
 */
#include "userInput.h"

#include <QtQml/qqml.h>

#include <QCoreApplication>
#include <QQmlEngine>

#include "inputWatch.h"

namespace {

void watchUserInput() { InputWatch::install(); }

}  // namespace

// Runs as the QCoreApplication object is constructed, before any QML creates a UserInput.
Q_COREAPP_STARTUP_FUNCTION(watchUserInput)

UserInput::UserInput(QObject* parent) : QObject(parent) {
  InputWatch::install();
  if (InputWatch* watch = InputWatch::get()) {
    connect(watch, &InputWatch::keyboardReturned, this, &UserInput::keyboardReturned);
  }
}

UserInput::~UserInput() = default;

QString UserInput::handling() const {
  const InputWatch* watch = InputWatch::get();
  return UserActions::nameOf(watch ? watch->actions().handling() : UserActions::Kind::None);
}

// The null variant converts to an empty map, which answer() treats as no action.
QVariant UserInput::action() const {
  const InputWatch* watch = InputWatch::get();
  return watch ? QVariant(watch->actions().action()) : QVariant();
}

void UserInput::answer(const QVariant& action, const QJSValue& opening) {
  InputWatch* watch = InputWatch::get();
  // The opening still has to run without a watch, or what it shows would never appear.
  if (!watch) {
    opening.call();
    return;
  }
  // The engine is the one this object belongs to in QML; an error in the opening is rethrown
  // there.
  watch->actions().answer(action, opening, qmlEngine(this));
}

bool UserInput::typing(QObject* where) const {
  const InputWatch* watch = InputWatch::get();
  return watch && watch->gate().typing(where);
}

void UserInput::showing(QQuickItem* overlay) {
  if (InputWatch* watch = InputWatch::get()) watch->gate().showing(overlay);
}

bool UserInput::pressedBeforeShown(QQuickItem* overlay) const {
  InputWatch* watch = InputWatch::get();
  return watch && watch->pressedBeforeShown(overlay);
}

void UserInput::fenceKeys(QQuickItem* overlay, QQuickItem* typedIn) {
  if (InputWatch* watch = InputWatch::get()) watch->gate().fence(overlay, typedIn);
}

void UserInput::holdKeysWhileShown(QQuickItem* cover) {
  if (InputWatch* watch = InputWatch::get()) watch->gate().holdWhileShown(cover);
}

void UserInput::overlayOpened(QQuickItem* overlay) {
  if (InputWatch* watch = InputWatch::get()) watch->guard().opened(overlay);
}

void UserInput::overlayClosed(QQuickItem* overlay) {
  if (InputWatch* watch = InputWatch::get()) watch->guard().closed(overlay);
}

bool UserInput::mayEnter(QQuickItem* overlay) const {
  const InputWatch* watch = InputWatch::get();
  // Without a watch there is no guard to let the keyboard in later, so the answer is yes, unlike
  // the other queries, which answer false.
  return !watch || watch->guard().mayEnter(overlay);
}

bool UserInput::takesText(QObject* item) { return KeyGate::takesText(item); }
