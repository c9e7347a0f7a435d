#include "utils/heapRelease.h"

#include <malloc.h>

#include <QTimer>
#include <QWindow>

#include "utils/backgroundWork.h"

namespace {

// Left to itself glibc raises its mapping threshold to the size of each mapped block freed (up to
// 32 MiB), so later large blocks are carved from its heaps, and what a refresh frees there stays
// with the process (a 10 MiB subscription's refreshes took the window from 160 to 250 MiB while
// what it held stayed the same). A threshold that is set stays where it is. Set before main()
// runs: the first large block may come at any time.
[[maybe_unused]] const bool largeBlocksMappedApart =
    ::mallopt(M_MMAP_THRESHOLD, kMappedApartBytes) == 1;

}  // namespace

void releaseFreedHeapInBackground() {
  startBackgroundJob(backgroundPool(), "heap release", [] {
    lowerCurrentThreadPriority();
    // It walks every free block of every arena (tens of milliseconds on a large heap) and touches
    // only the allocator's own state, which lives until the process ends.
    undividedStep([] { ::malloc_trim(0); });
  });
}

void releaseFreedHeapOnceSettled(QWindow* window, int settleMs, std::function<void()> release) {
  if (!release) {
    release = [] { ::malloc_trim(0); };
  }
  auto* settle = new QTimer(window);
  settle->setSingleShot(true);
  settle->setInterval(settleMs);
  QObject::connect(settle, &QTimer::timeout, settle, [settle, release = std::move(release)] {
    release();
    settle->deleteLater();
  });
  // Named, not taken from QQuickWindow: the entry links nothing of Qt Quick itself, which the
  // QML engine loads with its first import. frameSwapped comes from the render thread where
  // there is one; the single-shot connection lets later frames pass untouched.
  QObject::connect(window, SIGNAL(frameSwapped()), settle, SLOT(start()),
                   Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
}
