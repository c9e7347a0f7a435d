#pragma once

#include <pthread.h>

#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <ctime>
#include <functional>
#include <stop_token>
#include <thread>

namespace TestEnvironment {

// The processor time `thread` has spent so far, in milliseconds (-1 when it cannot be read).
inline double threadCpuMs(pthread_t thread) {
  clockid_t clock;
  timespec spent{};
  if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &spent) != 0)
    return -1;
  return double(spent.tv_sec) * 1e3 + double(spent.tv_nsec) / 1e6;
}

// Runs `job(stop)` on a thread of its own and asks it to stop once that thread has spent `busyMs`
// of processor time: well into its work, however loaded the machine is. Returns the milliseconds
// from the stop to the job's end, or -1 when the job ended before (or `timeoutMs` passed).
inline qint64 stopOnceBusy(const std::function<void(std::stop_token)>& job, double busyMs,
                           int timeoutMs = 60000) {
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    job(stop.get_token());
    ended = true;
  });
  QElapsedTimer waited;
  waited.start();
  while (!ended.load() && threadCpuMs(worker.native_handle()) < busyMs &&
         waited.elapsed() < timeoutMs) {
    QThread::usleep(200);
  }
  const bool busy = !ended.load() && threadCpuMs(worker.native_handle()) >= busyMs;
  QElapsedTimer sinceStop;
  sinceStop.start();
  stop.request_stop();
  worker.join();
  return busy ? sinceStop.elapsed() : -1;
}

}  // namespace TestEnvironment
