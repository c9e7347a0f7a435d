#include "windowFrames.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>

FrameCounter::FrameCounter(QQuickWindow* window) {
  connect(window, &QQuickWindow::frameSwapped, this, &FrameCounter::counted, Qt::QueuedConnection);
}

bool FrameCounter::waitForMore(int frames, int timeoutMs) {
  const int target = m_count + frames;
  if (m_count >= target) return true;
  QEventLoop loop;
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  m_target = target;
  m_loop = &loop;
  loop.exec();
  m_loop = nullptr;
  m_target = -1;
  return m_count >= target;
}

void FrameCounter::counted() {
  if (QThread::currentThread() != thread()) m_countedOffThread = true;
  ++m_count;
  if (m_loop && m_count >= m_target) m_loop->quit();
}

bool drawNextFrame(QQuickWindow* window, int timeoutMs) {
  // Counted on the render thread, where a frame is synchronized and presented: it may present a
  // frame synchronized before the call (in flight, or drawn again for its own animations) first.
  struct Frames {
    std::atomic<quint64> synced{0};
    std::atomic<quint64> presented{0};
  };
  const auto frames = std::make_shared<Frames>();
  QObject context;
  QObject::connect(
      window, &QQuickWindow::beforeSynchronizing, &context, [frames] { ++frames->synced; },
      Qt::DirectConnection);
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &context,
      [frames] { frames->presented.store(frames->synced.load()); }, Qt::DirectConnection);
  // Woken by each frame, once the counts above have it.
  FrameCounter wake(window);
  window->update();
  QElapsedTimer waited;
  waited.start();
  while (frames->presented.load() == 0) {
    const qint64 left = timeoutMs - waited.elapsed();
    if (left <= 0 || !wake.waitForMore(1, int(left))) return frames->presented.load() > 0;
  }
  return true;
}
