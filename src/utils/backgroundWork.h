#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>
#include <algorithm>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

// Work the window does not wait for (decoding a subscription, starting the core) runs behind
// it: at a lower priority, on at most one thread fewer than the cores, so the GUI thread never
// queues for a core behind the program's own workers.

// Threads for such work: one fewer than the cores, at least one.
int backgroundThreadCount();
// A pool of that many threads, each lowered as it takes a task. Never freed.
QThreadPool* backgroundPool();
// Lowers the calling thread's scheduling priority (nice 10, or lower already); threads it starts
// inherit it. It cannot be raised again without privilege: only for threads of such work.
void lowerCurrentThreadPriority();

// No background job outlives the program's main: a job still running there would read what the
// exit handlers destroy. The program's end asks every job to stop and waits for them
// (stopBackgroundWork). Work that runs as such a job checks backgroundStopRequested() between
// small steps (a stretch of lines, a record, a chunk of a file, some thousand items of a list)
// and returns early once it holds; what a stopped job returns is not used, and nothing it worked
// out is kept.

// Whether the background job that runs on this thread was asked to stop. Never on a thread that
// runs no such job (the GUI thread), so the same work done there always runs to its end.
bool backgroundStopRequested();

// Sorts [first, last) by `less` as std::sort does, a stretch at a time, so a background job asked
// to stop ends between two stretches: false then, and the range is left in some order.
template <typename Iterator, typename Less>
bool sortUnlessStopped(Iterator first, Iterator last, Less less) {
  constexpr std::ptrdiff_t kStretch = 16384;
  const std::ptrdiff_t size = last - first;
  for (std::ptrdiff_t at = 0; at < size; at += kStretch) {
    if (backgroundStopRequested()) return false;
    std::sort(first + at, first + std::min(at + kStretch, size), less);
  }
  for (std::ptrdiff_t width = kStretch; width < size; width *= 2) {
    for (std::ptrdiff_t at = 0; at + width < size; at += 2 * width) {
      if (backgroundStopRequested()) return false;
      std::inplace_merge(first + at, first + at + width, first + std::min(at + 2 * width, size),
                         less);
    }
  }
  return true;
}

// While it lives, `stop` is the stop request of this thread's work: for the threads a job starts
// for itself, and for tests. Scopes nest.
class BackgroundStopScope {
 public:
  explicit BackgroundStopScope(std::stop_token stop);
  ~BackgroundStopScope();
  BackgroundStopScope(const BackgroundStopScope&) = delete;
  BackgroundStopScope& operator=(const BackgroundStopScope&) = delete;
  // The stop request of this thread's work (one that is never asked outside a job).
  static std::stop_token current();

 private:
  std::stop_token m_stop;
  const std::stop_token* m_outer;
};

// What stopBackgroundWork found.
struct BackgroundWorkStop {
  QStringList running;   // the jobs running when the stop was asked, by name
  bool drained = false;  // no job and no pool thread is left
  qint64 elapsedMs = 0;
};
// Asks every background job to stop, then waits up to `budgetMs` until the background pool and
// Qt's global pool have nothing left running (their idle threads ended too). A job that was
// queued does not start once the stop is asked, nor is one queued later.
BackgroundWorkStop stopBackgroundWork(int budgetMs);
// Test hook: background jobs run again, with a new stop request.
void resetBackgroundWorkStopForTesting();

namespace BackgroundWorkDetail {
// Counts a job named `name` (a string literal) as running and hands out the stop request it
// runs under; nothing when the stop was asked already (the job is then not run). Each job
// entered is followed by leave(name).
std::optional<std::stop_token> enter(const char* name);
void leave(const char* name);
// Whether the stop was asked (no job starts then).
bool stopAsked();
}  // namespace BackgroundWorkDetail

// Runs `job()` on `pool` as a background job called `name` (a string literal; the end of the
// program names the jobs it waited for), under the program's stop request. `job` must not throw.
// Nothing is queued once the stop was asked: no pool thread starts after the end of the run.
template <typename Job>
void startBackgroundJob(QThreadPool* pool, const char* name, Job job) {
  if (BackgroundWorkDetail::stopAsked()) return;
  pool->start([name, job = std::move(job)]() mutable {
    const std::optional<std::stop_token> stop = BackgroundWorkDetail::enter(name);
    if (!stop) return;
    {
      BackgroundStopScope scope(*stop);
      job();
    }
    BackgroundWorkDetail::leave(name);
  });
}

// Runs `work()` as a background job (startBackgroundJob), then `done(result)` on the GUI
// thread, unless `context` (an object of the GUI thread) is gone by then or the job was asked to
// stop. `work` must not throw. Not QFuture::then(context, …): Qt 6.4 can run such a continuation
// twice when the work ends while it is being attached, the second time on a moved-from promise,
// which crashes the GUI thread.
template <typename Work, typename Done>
void runThen(QThreadPool* pool, const char* name, QObject* context, Work work, Done done) {
  using Result = std::invoke_result_t<Work&>;
  startBackgroundJob(pool, name,
                     [guard = QPointer<QObject>(context), work = std::move(work),
                      done = std::move(done)]() mutable {
                       Result result = work();
                       // The program is ending: nobody is left to take the result.
                       if (backgroundStopRequested()) return;
                       // Posted to the application, which outlives the pool's work; the context
                       // is checked there, on its own thread.
                       QMetaObject::invokeMethod(
                           QCoreApplication::instance(),
                           [guard, done = std::move(done), result = std::move(result)]() mutable {
                             if (guard) done(std::as_const(result));
                           },
                           Qt::QueuedConnection);
                     });
}
