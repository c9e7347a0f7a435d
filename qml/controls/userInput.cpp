#include "userInput.h"

#include <QtQml/qqml.h>

#include <QCoreApplication>
#include <QQmlEngine>

#include "inputWatch.h"

namespace {

void watchUserInput() { InputWatch::install(); }

QString nameOf(InputWatch::Kind kind) {
  switch (kind) {
    case InputWatch::Kind::Key:
      return QStringLiteral("key");
    case InputWatch::Kind::Click:
      return QStringLiteral("click");
    case InputWatch::Kind::None:
      break;
  }
  return {};
}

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
  return nameOf(watch ? watch->handling() : InputWatch::Kind::None);
}

QVariant UserInput::action() const {
  const InputWatch* watch = InputWatch::get();
  if (!watch) return {};
  return QVariantMap{{QStringLiteral("kind"), nameOf(watch->handling())},
                     {QStringLiteral("serial"), QString::number(watch->inputSerial())}};
}

void UserInput::answer(const QVariant& action, const QJSValue& opening) {
  InputWatch* watch = InputWatch::get();
  if (!watch) {
    opening.call();
    return;
  }
  const QVariantMap taken = action.toMap();
  InputWatch::Kind kind = InputWatch::Kind::None;
  if (taken.value(QStringLiteral("serial")).toString() == QString::number(watch->inputSerial())) {
    const QString name = taken.value(QStringLiteral("kind")).toString();
    if (name == QLatin1String("key")) kind = InputWatch::Kind::Key;
    if (name == QLatin1String("click")) kind = InputWatch::Kind::Click;
  }
  watch->answer(kind, opening, qmlEngine(this));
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

bool UserInput::takesText(QObject* item) {
  return InputWatch::takesText(item);
}
