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
    connect(watch, &InputWatch::keyboardReturned, this, &UserInput::keyboardReturned);
  }
}

UserInput::~UserInput() = default;

QString UserInput::handling() const {
  const InputWatch* watch = InputWatch::get();
  return InputWatch::nameOf(watch ? watch->handling() : InputWatch::Kind::None);
}

QVariant UserInput::action() const {
  const InputWatch* watch = InputWatch::get();
  return watch ? QVariant(watch->action()) : QVariant();
}

void UserInput::answer(const QVariant& action, const QJSValue& opening) {
  InputWatch* watch = InputWatch::get();
  if (!watch) {
    opening.call();
    return;
  }
  watch->answer(action, opening, qmlEngine(this));
}

double UserInput::now() const {
  const InputWatch* watch = InputWatch::get();
  return watch ? double(watch->now()) : 0;
}

bool UserInput::typing(QObject* where) const {
  const InputWatch* watch = InputWatch::get();
  return watch && watch->typing(where);
}

bool UserInput::pressedBefore(double time) const {
  const InputWatch* watch = InputWatch::get();
  return watch && watch->pressedBefore(qint64(time));
}

void UserInput::fenceKeys(QQuickItem* typedIn) {
  if (InputWatch* watch = InputWatch::get()) watch->fence(typedIn);
}

void UserInput::holdKeysWhileShown(QQuickItem* cover) {
  if (InputWatch* watch = InputWatch::get()) watch->holdWhileShown(cover);
}

bool UserInput::takesText(QObject* item) { return InputWatch::takesText(item); }
