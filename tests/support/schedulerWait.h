#pragma once

#include <QElapsedTimer>
#include <QHash>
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

// A stopwatch that leaves out what the threads it watches waited for a processor meanwhile.
// Watch the threads that take turns on the path being timed (a thread, and one it then waits
// for, as the GUI thread waits for its render thread): the waits of threads that queue side by
// side would be counted twice.
//
//   OwnTime own;                       // the calling thread
//   ... the step ...
//   QVERIFY2(own.elapsedMs() < 1000, qPrintable(own.describe()));
class OwnTime {
 public:
  // Watches the calling thread.
  OwnTime();
  // Watches threads `tids` of process `pid` (its main thread when none are given).
  explicit OwnTime(qint64 pid, QList<qint64> tids = {});

  // Starts again from now.
  void restart();
  // Reads the watched threads' waits now: a thread that ends later counts with what it had then.
  // elapsedMs() reads them too; call this meanwhile when a thread may be gone before the end.
  void sample();
  // Wall-clock milliseconds since the start, less the watched threads' wait meanwhile; never
  // below 0.
  double elapsedMs();
  // elapsedMs(), then starts again from the same reading.
  double lap();
  // Waits up to `timeoutMs` for `process`, the one whose threads it watches, to end, reading
  // their waits meanwhile. False when it still runs.
  bool waitForFinished(QProcess* process, int timeoutMs);
  // The parts of the last elapsedMs(): wall clock and wait.
  double wallMs() const { return m_wallMs; }
  double waitedMs() const { return m_waitedMs; }
  // "<own> ms (<wall> ms less <wait> ms waiting for a processor)", for a message.
  QString describe() const;

 private:
  double waited() const;

  qint64 m_pid;
  QList<qint64> m_tids;
  QElapsedTimer m_clock;
  QList<double> m_start;  // per thread, -1 when it could not be read
  QList<double> m_last;
  double m_wallMs = 0;
  double m_waitedMs = 0;
};

// The waits of a set of threads read again and again, each reading stamped, to leave them out of
// an interval known only afterwards (from the stamps of another process's records, say).
class ThreadWaitSamples {
 public:
  // Reads the waits of threads `tids` of process `pid` now, stamped `atMs`.
  void sample(qint64 atMs, qint64 pid, const QList<qint64>& tids);
  // The most any one of the threads waited for a processor from `fromMs` to `toMs` (from the
  // readings that enclose that interval, as near as they come), never more than the interval:
  // threads that run side by side queue side by side.
  double longestWaitMs(qint64 fromMs, qint64 toMs) const;

 private:
  struct Reading {
    qint64 atMs;
    QHash<qint64, double> waitMs;  // thread id to its wait so far
  };
  QList<Reading> m_readings;
};

// The longest time the calling thread's event loop went without a turn, from a timer on it:
// wall clock, and less what the thread waited for a processor within that gap. A thread held by
// its own work, or blocked waiting for something, shows in both.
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
