#pragma once

// What a probe built into the real program (tavlo_add_program_probe) uses to find the program's
// window and act on it from inside its own event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <functional>
#include <memory>

namespace ProgramProbe {

// The program's own window: the top-level window its QML engine made.
inline QQuickWindow* programWindow() {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && qmlEngine(quick)) return quick;
  }
  return nullptr;
}

// The first item named `objectName` in `item`'s visible tree (a hidden item hides its children).
inline QQuickItem* visibleItem(QQuickItem* item, const QString& objectName) {
  if (!item || !item->isVisible()) return nullptr;
  if (item->objectName() == objectName) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = visibleItem(child, objectName)) return found;
  }
  return nullptr;
}

// Runs `then` on the event loop once `ready` holds, looking every 20 ms; calls `timedOut` instead
// once `timeoutMs` have passed.
inline void once(std::function<bool()> ready, std::function<void()> then, int timeoutMs,
                 std::function<void()> timedOut) {
  auto* timer = new QTimer(QCoreApplication::instance());
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, timer, [=] {
    if (ready()) {
      timer->deleteLater();
      then();
    } else if (clock->elapsed() > timeoutMs) {
      timer->deleteLater();
      timedOut();
    }
  });
  timer->start();
}

}  // namespace ProgramProbe
