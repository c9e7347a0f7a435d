#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>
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
// (stopBackgroundWork). A job takes the stop request as its argument and checks it between small
// steps (a stretch of lines, a record, a chunk of a file), returning early once it is set; what a
// stopped job returns is not used.
std::stop_token backgroundStopToken();

// What stopBackgroundWork found.
struct BackgroundWorkStop {
  QStringList running;     // the jobs running when the stop was asked, by name
  bool drained = false;    // no job and no pool thread is left
  qint64 elapsedMs = 0;
};
// Asks every background job to stop, then waits up to `budgetMs` until the background pool and
// Qt's global pool have nothing left running (their idle threads ended too). A job that was
// queued does not start once the stop is asked, nor does one queued later.
BackgroundWorkStop stopBackgroundWork(int budgetMs);
// Test hook: background jobs run again, with a new stop request.
void resetBackgroundWorkStopForTesting();

namespace BackgroundWorkDetail {
// Counts a job named `name` (a string literal) as running: false when the stop was asked
// already, and the job is then not run. Each true is followed by leave(name).
bool enter(const char* name);
void leave(const char* name);
}  // namespace BackgroundWorkDetail

// Runs `job(stop)` on `pool` as a background job called `name` (a string literal; the end of the
// program names the jobs it waited for). `job` must not throw. Nothing is queued once the stop
// was asked: no pool thread starts after the end of the run.
template <typename Job>
void startBackgroundJob(QThreadPool* pool, const char* name, Job job) {
  if (backgroundStopToken().stop_requested()) return;
  pool->start([name, job = std::move(job)]() mutable {
    if (!BackgroundWorkDetail::enter(name)) return;
    job(backgroundStopToken());
    BackgroundWorkDetail::leave(name);
  });
}

// Runs `work(stop)` as a background job (startBackgroundJob), then `done(result)` on the GUI
// thread, unless `context` (an object of the GUI thread) is gone by then or the stop was asked.
// `work` must not throw. Not QFuture::then(context, …): Qt 6.4 can run such a continuation twice
// when the work ends while it is being attached, the second time on a moved-from promise, which
// crashes the GUI thread.
template <typename Work, typename Done>
void runThen(QThreadPool* pool, const char* name, QObject* context, Work work, Done done) {
  using Result = std::invoke_result_t<Work&, std::stop_token>;
  startBackgroundJob(pool, name,
                     [guard = QPointer<QObject>(context), work = std::move(work),
                      done = std::move(done)](std::stop_token stop) mutable {
                       Result result = work(stop);
                       // The program is ending: nobody is left to take the result.
                       if (stop.stop_requested()) return;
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
