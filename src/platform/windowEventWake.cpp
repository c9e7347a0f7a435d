#include "platform/windowEventWake.h"

#include <QAbstractEventDispatcher>
#include <QGuiApplication>

namespace WindowEventWake {

void install() {
  static bool installed = false;
  if (installed || QGuiApplication::platformName() != QLatin1String("xcb")) return;
  QAbstractEventDispatcher* dispatcher = QCoreApplication::eventDispatcher();
  if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib")) return;
  installed = true;
  // Alternates: the wake-up makes the next pass run the X11 source, and the chance to sleep after
  // that pass is left alone (waking at every one would never let the loop sleep).
  QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                   [dispatcher, woke = false]() mutable {
                     woke = !woke;
                     if (woke) dispatcher->wakeUp();
                   });
}

}  // namespace WindowEventWake
