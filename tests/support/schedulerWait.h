#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <thread>

class QProcess;

// What a busy machine adds to a wall-clock interval: the time threads spent ready to run but
// waiting for a processor, from the scheduler's own account (the second field of
// /proc/<pid>/task/<tid>/schedstat). A test that bounds how long something takes judges the
// interval less that wait, so its verdict is the one an idle machine would give: a thread that
// works, or sleeps waiting for something, is charged in full; only its queueing is left out.
namespace SchedulerWait {

// The wait so far of thread `tid` of process `pid`, in ms; -1 when it cannot be read (the
// thread has ended, or the kernel keeps no such account).
double threadMs(qint64 pid, qint64 tid);
// The calling thread's id.
qint64 currentThreadId();
// The ids of the threads of this process named `name` (as /proc shows it, at most 15 bytes).
QList<qint64> threadsNamed(const QByteArray& name);

}  // namespace SchedulerWait

// A stopwatch that leaves out what the threads of this process it watches waited for a processor
// meanwhile. Watch the threads that take turns on the path being timed (the GUI thread and its
// render thread, which it waits for at each frame): the waits of threads that queue side by side
// would be counted twice.
//
//   OwnTime own;                       // the calling thread
//   ... the step ...
//   QVERIFY2(own.elapsedMs() < 1000, qPrintable(own.describe()));
class OwnTime {
 public:
  // Watches the calling thread.
  OwnTime();
  // Watches threads `tids` of this process.
  explicit OwnTime(QList<qint64> tids);

  // Starts again from now.
  void restart();
  // Wall-clock milliseconds since the start, less the watched threads' wait meanwhile; never
  // below 0.
  double elapsedMs();
  // elapsedMs(), then starts again from the same reading.
  double lap();
  // The parts of the last elapsedMs(): wall clock and wait.
  double wallMs() const { return m_wallMs; }
  double waitedMs() const { return m_waitedMs; }
  // "<own> ms (<wall> ms less <wait> ms waiting for a processor)", for a message.
  QString describe() const;

 private:
  QList<qint64> m_tids;
  QElapsedTimer m_clock;
  QList<double> m_start;  // per thread, -1 when it could not be read
  QList<double> m_last;
  double m_wallMs = 0;
  double m_waitedMs = 0;
};

// The same for another process, from outside, along its main thread's path: the main thread's
// own waits for a processor and, while it was blocked (neither running nor queued), the longest
// wait of any of its other threads, one of which it was then waiting for (a background job it
// asked to stop, its render thread drawing a frame, the holder of a lock). A main thread that
// sleeps on a timer or a socket meanwhile is charged in full when no other thread queues; beside
// queueing work of its own it may be charged less on a busy machine.
class ProcessOwnTime {
 public:
  explicit ProcessOwnTime(qint64 pid);
  // Reads every thread's account: every millisecond or so, until the interval ends.
  void sample();
  // Waits up to `timeoutMs` for `process` (the one watched) to end, sampling meanwhile. False
  // when it still runs.
  bool waitForFinished(QProcess* process, int timeoutMs);
  // Wall-clock milliseconds since the start, less the waits found on the path so far.
  double elapsedMs();
  double wallMs() const { return m_wallMs; }
  double waitedMs() const { return m_waitedMs; }
  // The waits found on the path up to the last reading, in ms.
  double pathWaitMs() const { return m_pathWaitMs; }
  // "<own> ms (<wall> ms less <wait> ms waiting for a processor)", for a message.
  QString describe() const;
  // The same from `fromMs` to `toMs` on the wall clock (ms since the epoch, as the process's
  // records stamp them), less the waits found between the readings inside that span.
  double ownMsBetween(qint64 fromMs, qint64 toMs) const;

 private:
  struct Account {
    qint64 runNs = 0;
    qint64 waitNs = 0;
  };
  qint64 m_pid;
  QElapsedTimer m_clock;
  qint64 m_lastAtNs = 0;
  QHash<qint64, Account> m_last;  // thread id to its account at the last reading
  bool m_mainGone = false;
  double m_pathWaitMs = 0;
  QList<QPair<qint64, double>> m_history;  // wall clock at each reading, the waits found by then
  double m_wallMs = 0;
  double m_waitedMs = 0;
};

// The longest time the GUI thread's event loop went without a turn, from a timer on it: wall
// clock, and less what the program's path waited for a processor within that gap, sampled from
// a thread of its own: the GUI thread's own waits and, while it was blocked, the longest wait of
// any other thread (its render thread drawing a frame, a worker it waits for). A GUI thread held
// by its own work, or blocked on something that does not queue (a read that does not return),
// shows in both. Made on the GUI thread, which is the process's main thread.
class LongestGap {
 public:
  explicit LongestGap(int intervalMs = 10);
  ~LongestGap();
  LongestGap(const LongestGap&) = delete;
  LongestGap& operator=(const LongestGap&) = delete;

  // Up to now, the gap still open included.
  double wallMs();
  double ownMs();
  // "<own> ms (<wall> ms on the clock)", for a message.
  QString describe();

 private:
  void close(bool restart);
  double pathWaitMs();

  QTimer m_timer;
  QElapsedTimer m_sinceTick;
  double m_waitAtTick = 0;
  std::mutex m_pathLock;
  ProcessOwnTime m_path;
  std::atomic_bool m_stop = false;
  std::thread m_sampler;
  double m_wall = 0;
  double m_own = 0;
};
