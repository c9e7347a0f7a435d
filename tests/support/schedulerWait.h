#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTimer>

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
// meanwhile. Watch only threads that take turns on the path being timed (a click's frame: the GUI
// thread's work, then its render thread's drawing): the waits of threads that queue side by side
// would be counted twice. A stop of one thread is timed on that thread alone (LongestGap): the
// queueing of another while it was blocked would hide a block of its own.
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

// The same for another process, from outside, along its main thread: the wall clock less that
// thread's own waits for a processor. Whatever else it waited for meanwhile (a background job it
// asked to stop, its render thread drawing a frame, a lock, a read) is charged in full, however
// long the threads it waited for queued: a thread that is blocked is not on the path of a busy
// machine, and a discount for the others' queueing would hide a block of its own.
class ProcessOwnTime {
 public:
  explicit ProcessOwnTime(qint64 pid);
  // Reads the main thread's account: every millisecond or so, until the interval ends.
  void sample();
  // Waits up to `timeoutMs` for `process` (the one watched) to end, sampling meanwhile. False
  // when it still runs.
  bool waitForFinished(QProcess* process, int timeoutMs);
  // Wall-clock milliseconds since the start, less the main thread's waits so far.
  double elapsedMs();
  double wallMs() const { return m_wallMs; }
  double waitedMs() const { return m_waitedMs; }
  // "<own> ms (<wall> ms less <wait> ms waiting for a processor)", for a message.
  QString describe() const;
  // The same from `fromMs` to `toMs` on the wall clock (ms since the epoch, as the process's
  // records stamp them), less the waits found between the readings inside that span.
  double ownMsBetween(qint64 fromMs, qint64 toMs) const;

 private:
  qint64 m_pid;
  QElapsedTimer m_clock;
  double m_startWaitMs = -1;  // -1 when the main thread's account could not be read
  double m_waitMs = 0;        // since the start, at the last reading
  bool m_mainGone = false;
  QList<QPair<qint64, double>> m_history;  // wall clock at each reading, the waits found by then
  double m_wallMs = 0;
  double m_waitedMs = 0;
};

// The longest time the GUI thread's event loop went without a turn, from a timer on it: wall
// clock, and less the GUI thread's own waits for a processor within that gap. A GUI thread held
// by its own work, or blocked on anything (a read that does not return, a lock, another thread of
// its own that queues for a processor), shows in both. Made on the GUI thread.
class LongestGap {
 public:
  explicit LongestGap(int intervalMs = 10);

  // Up to now, the gap still open included.
  double wallMs();
  double ownMs();
  // "<own> ms (<wall> ms on the clock)", for a message.
  QString describe();

 private:
  void close(bool restart);

  QTimer m_timer;
  OwnTime m_sinceTick;
  double m_wall = 0;
  double m_own = 0;
};
