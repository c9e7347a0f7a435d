#include "windowFrames.h"

#include <QEventLoop>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>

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
  FrameCounter frames(window);
  window->update();
  return frames.waitForMore(1, timeoutMs);
}
