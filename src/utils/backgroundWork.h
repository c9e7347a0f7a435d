#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <stop_token>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/signalStack.h"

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
// out is kept. The jobs run at a lowered priority, so on a busy machine a step costs ten times or
// more its processor time: steps are kept to a few milliseconds of it, and a call that cannot be
// cut (a library's parse of a whole JSON text, the heap's trim) runs as an undivided step, which
// the end does not wait for (undividedStep).

// Whether the background job that runs on this thread was asked to stop. Never on a thread that
// runs no such job (the GUI thread), so the same work done there always runs to its end.
bool backgroundStopRequested();

namespace BackgroundWorkDetail {
extern std::atomic<bool> passingWatched;
void passing(const char* point, qint64 done);
}  // namespace BackgroundWorkDetail

// Marks how far the work is, where it also looks at its stop: `done` items or bytes into the
// stretch of work that `point` names (a string literal). For tests, which stop a job at such a
// point (setBackgroundWorkPassingForTesting); otherwise one relaxed load.
inline void backgroundWorkPasses(const char* point, qint64 done) {
  if (BackgroundWorkDetail::passingWatched.load(std::memory_order_relaxed))
    BackgroundWorkDetail::passing(point, done);
}

// Looks at the job's stop once every few items of a pass over a list (`if (stop.requested())
// break;` before each item): often enough that a pass whose items are parsed into strings and
// hashed (tens of microseconds each under the sanitizers, ten times that on a starved thread)
// still ends within a few milliseconds of processor time.
class PassStop {
 public:
  bool requested() {
    backgroundWorkPasses("a pass over a list", ++m_items);
    return (m_items & (kItems - 1)) == 0 && backgroundStopRequested();
  }

 private:
  static constexpr unsigned kItems = 128;
  unsigned m_items = 0;
};

// Runs `step()`, one call the job cannot stop in, and returns what it returns. The program's end
// does not wait for a job of backgroundPool() while it is inside such a step: it leaves the job
// behind, and once the step is over the job's thread goes no further (it waits for the process to
// end), so nothing of the job runs after the end has passed it. The step itself goes on meanwhile,
// beside the exit handlers: it may only work on values the job holds (a JSON text parsed, memory
// returned to the system), never write a record or read a table of the program. Elsewhere (a
// job of another pool, a thread that runs no job) it simply runs.
template <typename Step>
decltype(auto) undividedStep(Step&& step);

// Frees `values`, the large working values of a job that was asked to stop (a content's
// hundreds of thousands of strings take tens of milliseconds to free on a starved thread), in an
// undivided step: the program's end need not wait for that. Each is left empty. Values that own
// nothing (an int) cost nothing to free and are left as they are: no step, so their job is never
// left behind for them.
template <typename... Values>
void freeUndivided(Values&... values) {
  if constexpr (!(std::is_trivially_destructible_v<Values> && ...))
    undividedStep([&values...] { (static_cast<void>(Values(std::move(values))), ...); });
}

// Names values of a job (declared after them, it goes before them); when it goes and the job was
// asked to stop, frees them as freeUndivided does.
template <typename... Values>
class FreeUndividedIfStopped {
 public:
  explicit FreeUndividedIfStopped(Values&... values) : m_values(values...) {}
  ~FreeUndividedIfStopped() {
    if (backgroundStopRequested()) std::apply(freeUndivided<Values...>, m_values);
  }
  FreeUndividedIfStopped(const FreeUndividedIfStopped&) = delete;
  FreeUndividedIfStopped& operator=(const FreeUndividedIfStopped&) = delete;

 private:
  std::tuple<Values&...> m_values;
};

// Sorts [first, last) by `less` as std::sort does, a stretch at a time, so a background job asked
// to stop ends between two stretches: false then, and the range's items are left unspecified.
// The sorted stretches are merged through a buffer, a stretch of items at a time.
template <typename Iterator, typename Less>
bool sortUnlessStopped(Iterator first, Iterator last, Less less) {
  constexpr std::ptrdiff_t kStretch = 4096;
  const std::ptrdiff_t size = last - first;
  for (std::ptrdiff_t at = 0; at < size; at += kStretch) {
    backgroundWorkPasses("sorting", at);
    if (backgroundStopRequested()) return false;
    std::sort(first + at, first + std::min(at + kStretch, size), less);
  }
  if (size <= kStretch) return true;
  std::vector<typename std::iterator_traits<Iterator>::value_type> merged;
  const FreeUndividedIfStopped freeIfStopped(merged);  // as large as the range
  merged.reserve(size_t(size));
  for (std::ptrdiff_t width = kStretch; width < size; width *= 2) {
    for (std::ptrdiff_t at = 0; at + width < size; at += 2 * width) {
      const Iterator from = first + at;
      Iterator left = from;
      const Iterator middle = from + width;
      Iterator right = middle;
      const Iterator end = first + std::min(at + 2 * width, size);
      merged.clear();
      while (left != middle && right != end) {
        if (merged.size() % size_t(kStretch) == 0) {
          backgroundWorkPasses("merging sorted stretches", at + std::ptrdiff_t(merged.size()));
          if (backgroundStopRequested()) return false;
        }
        merged.push_back(less(*right, *left) ? std::move(*right++) : std::move(*left++));
      }
      std::move(left, middle, std::back_inserter(merged));
      std::move(right, end, std::back_inserter(merged));
      std::move(merged.begin(), merged.end(), from);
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
  QStringList running;     // the jobs running when the stop was asked, by name
  QStringList leftBehind;  // those of them left inside an undivided step
  bool drained = false;    // no job is left to wait for, nor an idle thread of a pool without those
  qint64 elapsedMs = 0;
};
// Asks every background job to stop, then waits up to `budgetMs` until every job has ended or is
// inside an undivided step, and the pools' idle threads have ended (but for the background pool's
// when a job of it was left behind). A job that was queued does not start once the stop is asked,
// nor is one queued later.
BackgroundWorkStop stopBackgroundWork(int budgetMs);
// Test hook: background jobs run again, with a new stop request; jobs left behind go on.
void resetBackgroundWorkStopForTesting();
// Test hook: the jobs left behind whose step is over (each waits for the process to end).
int parkedBackgroundJobsForTesting();
// Test hook: once the stop was asked, runs `changed(checking, drained)` on the thread of a job (or
// of a part of one) each time that thread stops running work that looks at the stop (checking
// false: it ends, or enters an undivided step, which the end waits for only on a pool freed at
// exit) and each time it takes such work up again (checking true: it leaves the step, where the
// end did not leave it behind), before the end can see it, one call at a time; `drained`: no job
// is left for the end to wait for. None when empty.
void setBackgroundJobCheckingForTesting(std::function<void(bool checking, bool drained)> changed);
// Test hook: runs `passing(point, done)` on the thread of a job's work wherever that work marks
// its progress (backgroundWorkPasses), so that a test can stop the job at a point of its work
// whatever the time it took to get there. None when empty.
void setBackgroundWorkPassingForTesting(
    std::function<void(const char* point, qint64 done)> passing);

namespace BackgroundWorkDetail {
// A job while it runs, as the program's end sees it.
struct Job {
  const char* name;  // a string literal; none for a thread that is part of a job
  bool leavable;     // of the background pool, which is never freed: it may be left behind
  bool inStep = false;
  bool leftBehind = false;
};
// Counts `job` as running on this thread and hands out the stop request it runs under; nothing
// when the stop was asked already (the job is then not run). Each job entered is followed by
// leave(job), on the same thread.
std::optional<std::stop_token> enter(Job* job);
void leave(Job* job);
// Whether the stop was asked (no job starts then).
bool stopAsked();

// Marks this thread's job as inside an undivided step while it lives; at its end, a job left
// behind meanwhile waits there for the process to end.
class UndividedStep {
 public:
  UndividedStep();
  ~UndividedStep();
  UndividedStep(const UndividedStep&) = delete;
  UndividedStep& operator=(const UndividedStep&) = delete;

 private:
  Job* m_job;
};
}  // namespace BackgroundWorkDetail

template <typename Step>
decltype(auto) undividedStep(Step&& step) {
  const BackgroundWorkDetail::UndividedStep marked;
  return std::forward<Step>(step)();
}

// While it lives, the calling thread, one that a background job started for itself, is part of
// that job: the program's end waits for it until it goes (even inside an undivided step), without
// naming it, and `stop` is its stop request. The job itself may then wait for its parts inside an
// undivided step: the end then waits for each thread of the job to reach its next check, all at
// once, not for one after the other. started() is false when the end was asked already: the
// thread then does nothing.
class BackgroundJobPart {
 public:
  explicit BackgroundJobPart(std::stop_token stop);
  ~BackgroundJobPart();
  BackgroundJobPart(const BackgroundJobPart&) = delete;
  BackgroundJobPart& operator=(const BackgroundJobPart&) = delete;
  bool started() const { return m_started; }

 private:
  BackgroundWorkDetail::Job m_job{nullptr, false};
  bool m_started;
  BackgroundStopScope m_scope;
};

// Runs `job()` on `pool` as a background job called `name` (a string literal; the end of the
// program names the jobs it waited for), under the program's stop request. `job` must not throw.
// Nothing is queued once the stop was asked: no pool thread starts after the end of the run.
template <typename Job>
void startBackgroundJob(QThreadPool* pool, const char* name, Job job) {
  if (BackgroundWorkDetail::stopAsked()) return;
  pool->start([name, leavable = pool == backgroundPool(), job = std::move(job)]() mutable {
    // Once per pool thread, which keeps it until the pool ends the thread.
    useAlternateSignalStack();
    BackgroundWorkDetail::Job running{name, leavable};
    const std::optional<std::stop_token> stop = BackgroundWorkDetail::enter(&running);
    if (!stop) return;
    {
      BackgroundStopScope scope(*stop);
      job();
    }
    BackgroundWorkDetail::leave(&running);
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
                       if (backgroundStopRequested()) {
                         freeUndivided(result);
                         return;
                       }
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
