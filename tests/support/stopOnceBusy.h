#pragma once

#include <pthread.h>

#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <ctime>
#include <functional>
#include <stop_token>
#include <thread>

#include "utils/backgroundWork.h"

namespace TestEnvironment {

// The processor time `thread` has spent so far, in milliseconds (-1 when it cannot be read).
inline double threadCpuMs(pthread_t thread) {
  clockid_t clock;
  timespec spent{};
  if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &spent) != 0)
    return -1;
  return double(spent.tv_sec) * 1e3 + double(spent.tv_nsec) / 1e6;
}

// Runs `job()` on a thread of its own as a background job would run it, and asks it to stop once
// that thread has spent `busyMs` of processor time: well into its work. Returns the processor
// time in milliseconds the thread spent from the stop to the job's end (what the job still did,
// however loaded the machine is), or -1 when the job ended before (or `timeoutMs` passed).
inline double stopOnceBusy(const std::function<void()>& job, double busyMs, int timeoutMs = 60000) {
  std::stop_source stop;
  std::atomic<bool> ended{false};
  double endMs = 0;
  std::thread worker([&] {
    BackgroundStopScope scope(stop.get_token());
    job();
    endMs = threadCpuMs(::pthread_self());
    ended = true;
  });
  QElapsedTimer waited;
  waited.start();
  while (!ended.load() && threadCpuMs(worker.native_handle()) < busyMs &&
         waited.elapsed() < timeoutMs) {
    QThread::usleep(200);
  }
  const double stopMs = threadCpuMs(worker.native_handle());
  const bool busy = !ended.load() && stopMs >= busyMs;
  stop.request_stop();
  worker.join();
  return busy ? endMs - stopMs : -1;
}

}  // namespace TestEnvironment
