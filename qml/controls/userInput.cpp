#include "userInput.h"

#include <QtQml/qqml.h>

#include <QCoreApplication>
#include <QQmlEngine>

#include "inputWatch.h"

namespace {

void watchUserInput() { InputWatch::install(); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(watchUserInput)

UserInput::UserInput(QObject* parent) : QObject(parent) {
  InputWatch::install();
  if (InputWatch* watch = InputWatch::get()) {
    connect(&watch->gate(), &KeyGate::keyboardReturned, this, &UserInput::keyboardReturned);
  }
}

UserInput::~UserInput() = default;

QString UserInput::handling() const {
  const InputWatch* watch = InputWatch::get();
  return UserActions::nameOf(watch ? watch->actions().handling() : UserActions::Kind::None);
}

QVariant UserInput::action() const {
  const InputWatch* watch = InputWatch::get();
  return watch ? QVariant(watch->actions().action()) : QVariant();
}

void UserInput::answer(const QVariant& action, const QJSValue& opening) {
  InputWatch* watch = InputWatch::get();
  if (!watch) {
    opening.call();
    return;
  }
  watch->actions().answer(action, opening, qmlEngine(this));
}

bool UserInput::typing(QObject* where) const {
  const InputWatch* watch = InputWatch::get();
  return watch && watch->gate().typing(where);
}

bool UserInput::typingOn() const {
  const InputWatch* watch = InputWatch::get();
  return watch && watch->typingOn();
}

bool UserInput::typingBlind() const {
  const InputWatch* watch = InputWatch::get();
  return watch && watch->typingBlind();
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

bool UserInput::takesText(QObject* item) { return KeyGate::takesText(item); }
