#pragma once

#include <QObject>

class QQuickWindow;

// Counts the frames a window puts on screen, on the thread that made the counter.
//
//   FrameCounter frames(window);
//   ... act ...
//   QVERIFY(frames.waitForMore(1));   // the next frame is on screen
//
// The threaded render loop reports a frame (frameSwapped) on its render thread. A QSignalSpy, or a
// direct connection, runs there: it appends to a list this thread reads, clears and frees at the
// same time, which now and then corrupts the heap. The counter hears of each frame through a
// queued call instead, and a frame reported as it is destroyed is dropped with its call.
class FrameCounter : public QObject {
 public:
  explicit FrameCounter(QQuickWindow* window);

  // Frames drawn since the counter was made.
  int count() const { return m_count; }
  // Waits until `frames` more frames than counted so far are on screen; false after `timeoutMs`.
  // Ends as the frame is counted (no polling), so what is timed up to it is not lengthened.
  bool waitForMore(int frames = 1, int timeoutMs = 5000);
  // Whether a frame was ever counted on another thread than the counter's (the kit's own check).
  bool countedOffThread() const { return m_countedOffThread; }

 private:
  void counted();

  int m_count = 0;
  int m_target = -1;
  bool m_countedOffThread = false;
  class QEventLoop* m_loop = nullptr;
};

// Asks `window` for a frame and waits until a frame synchronized after the call is on screen:
// what the scene showed as it was asked is polished, laid out, drawn and seen.
// The wait is long: a loaded machine rendering in software under the sanitizers takes seconds a
// frame, and the wait ends as the frame is seen.
bool drawNextFrame(QQuickWindow* window, int timeoutMs = 20000);
