/*
 * Stops the background jobs within a time budget, then either returns for a normal exit or, if
 * they have not drained, ends the process on the spot.
 */
#include "app/exitTeardown.h"

#include <unistd.h>

#include "logger/appDebugStream.h"
#include "logger/nativeLogCapture.h"
#include "utils/backgroundWork.h"

void finishBackgroundWork(int exitCode) {
  const BackgroundWorkStop stop = stopBackgroundWork(kBackgroundStopBudgetMs);
  if (!stop.running.isEmpty()) {
    AppDebugStream stream;
    stream << "[Main] Background work stopped in " << stop.elapsedMs
           << " ms: " << stop.running.join(QStringLiteral(", "));
    if (!stop.leftBehind.isEmpty())
      stream << "; left inside an undivided step: " << stop.leftBehind.join(QStringLiteral(", "));
  }
  if (stop.drained) return;
  AppDebugStream() << "[Main] Background work still running after " << kBackgroundStopBudgetMs
                   << " ms; ending without the exit handlers";
  // _exit runs no exit handlers or static destructors, so log records not flushed here would be
  // lost.
  flushLogsAtExit();
  ::_exit(exitCode);
}
