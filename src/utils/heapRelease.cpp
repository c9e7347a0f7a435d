#include "utils/heapRelease.h"

#include <malloc.h>

#include <QQuickWindow>
#include <QTimer>

void releaseFreedHeapOnceSettled(QQuickWindow* window, int settleMs,
                                 std::function<void()> release) {
  if (!release) {
    release = [] { ::malloc_trim(0); };
  }
  // frameSwapped comes from the render thread where there is one; the window's own thread
  // starts the timer, and the single-shot connection lets later frames pass untouched.
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [window, settleMs, release = std::move(release)] {
        QTimer::singleShot(settleMs, window, release);
      },
      Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
}
