/*
 * Draws a frame in each exposed window, going on after a failure, then advances the clock.
 */
#include "passingClock.h"

#include "windowFrames.h"

bool lookFor(PassingClock& clock, const QList<QQuickWindow*>& windows, qint64 ms) {
  bool drawn = true;
  for (QQuickWindow* window : windows) {
    if (window && window->isExposed()) drawn = drawNextFrame(window) && drawn;
  }
  clock.pass(ms);
  return drawn;
}
