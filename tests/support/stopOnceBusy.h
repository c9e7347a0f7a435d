#pragma once

#include <sys/resource.h>

#include <QElapsedTimer>
#include <QThread>
#include <QtGlobal>
#include <atomic>
#include <ctime>
#include <functional>

#include "slowdown.h"
#include "utils/backgroundWork.h"

namespace TestEnvironment {

// The most processor time a background job may still spend once the program's end asked it to
// stop, before the end may go on: at its lowered priority beside busy processes such a job gets a
// tenth of a processor or less, which makes this some 300 ms of the end.
inline constexpr double kStoppedWorkMs = 30.0 * kSlowdown;

// The processor time this process has spent so far, all its threads, in milliseconds.
inline double processCpuMs() {
  timespec spent{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
  return double(spent.tv_sec) * 1e3 + double(spent.tv_nsec) / 1e6;
}

// The part of it spent running the process's own code, not in the kernel on its behalf. The
// kernel's part grows with the machine's load: memory handed back to the system is flushed from
// every processor the process ran on, and on a virtual machine whose processors are all busy
// that waits for each of them (over 100 ms for a few unmaps, seen beside eight busy processes).
inline double processUserCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec) * 1e3 + double(usage.ru_utime.tv_usec) / 1e3;
}

// Runs `job()` as a background job of the program (on its pool), and asks the program's
// background work to stop once the process has spent `busyMs` of processor time since the job
// began (on a busy machine the pool's thread may start late, while other threads of the process
// still work): well into the job's work, however the job shares that among threads of its own.
// Returns the processor time in milliseconds the process spent running its own code from the stop
// until the program's end would go on (the job has ended, or is inside an undivided step, which
// the end leaves behind): what the job still did, however loaded the machine is. -1 when the job
// ended before (or `timeoutMs` passed). Before this returns, a job left behind is let go on to its end, and
// background jobs run again.
inline double stopOnceBusy(const std::function<void()>& job, double busyMs, int timeoutMs = 60000) {
  std::atomic<bool> ended{false};
  std::atomic<double> startMs{-1};
  startBackgroundJob(backgroundPool(), "stopped once busy", [&] {
    startMs = processCpuMs();
    job();
    ended = true;
  });
  QElapsedTimer waited;
  waited.start();
  while (!ended.load() && (startMs < 0 || processCpuMs() - startMs < busyMs) &&
         waited.elapsed() < timeoutMs) {
    QThread::usleep(200);
  }
  const double stopMs = processCpuMs();
  const double stopUserMs = processUserCpuMs();
  const bool busy = !ended.load() && startMs >= 0 && stopMs - startMs >= busyMs;
  const BackgroundWorkStop stop = stopBackgroundWork(timeoutMs);
  const double endUserMs = processUserCpuMs();
  resetBackgroundWorkStopForTesting();
  backgroundPool()->waitForDone(timeoutMs);
  if (busy && stop.drained)
    qInfo("stopped after %.1f ms of processor time; %.1f ms more of its own until the end went on",
          stopMs - startMs, endUserMs - stopUserMs);
  return busy && stop.drained ? endUserMs - stopUserMs : -1;
}

}  // namespace TestEnvironment
