#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <type_traits>
#include <utility>

// Work the window does not wait for (decoding a subscription, starting the core) runs behind
// it: at a lower priority, on at most one thread fewer than the cores, so the GUI thread never
// queues for a core behind the program's own workers.

// Threads for such work: one fewer than the cores, at least one.
int backgroundThreadCount();
// A pool of that many threads, each lowered as it takes a task. Lives until exit.
QThreadPool* backgroundPool();
// Lowers the calling thread's scheduling priority (nice 10, or lower already); threads it starts
// inherit it. It cannot be raised again without privilege: only for threads of such work.
void lowerCurrentThreadPriority();

// Runs `work` on `pool`, then `done(result)` on the GUI thread, unless `context` (an object of the
// GUI thread) is gone by then. `work` must not throw. Not QFuture::then(context, …): Qt 6.4 can
// run such a continuation twice when the work ends while it is being attached, the second time
// on a moved-from promise, which crashes the GUI thread.
template <typename Work, typename Done>
void runThen(QThreadPool* pool, QObject* context, Work work, Done done) {
  using Result = std::invoke_result_t<Work&>;
  pool->start([guard = QPointer<QObject>(context), work = std::move(work),
               done = std::move(done)]() mutable {
    Result result = work();
    // Posted to the application, which outlives the pool's work; the context is checked there,
    // on its own thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, done = std::move(done), result = std::move(result)]() mutable {
          if (guard) done(std::as_const(result));
        },
        Qt::QueuedConnection);
  });
}
