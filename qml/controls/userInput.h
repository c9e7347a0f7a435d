#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The user's own key or click while the program handles it, for the overlays (FocusTrap): an
// overlay that opens then is the user's, one that opens on anything else (a reply, a timer) opened
// by itself and must not take the keys the user is typing. A key or click counts from the moment
// it reaches a window until the events posted while handling it have been handled (a
// Qt.callLater of its handler still counts; a reply that arrives afterwards does not), in the
// event loop it came in (not in one its handling runs while it waits for a reply). Text typed
// into a field is not a command and never counts. A close request from the window manager (the
// title bar's button or its key) counts as a click.
//
// Every process that links the QML module watches its input from the start of its application
// object, so the first key after start-up is seen too.
class UserInput : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit UserInput(QObject* parent = nullptr);

  // "key" or "click" while the user's key or click is being handled, else "".
  Q_INVOKABLE QString handling() const;
  // Whether `item` takes typed text (a text field or area): what is typed there stays there.
  Q_INVOKABLE static bool takesText(QObject* item);
};
