#pragma once

#include <sys/resource.h>

#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QString>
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

// Each thread of this process by id: its name, and the processor time it has spent so far
// running (ms), of it in its own code and in the kernel (ms, counted in the kernel's ticks).
struct ThreadTime {
  QString name;
  double runMs = 0;
  double userMs = 0;
  double systemMs = 0;
};
inline QHash<QString, ThreadTime> threadTimes() {
  QHash<QString, ThreadTime> times;
  const double tickMs = 1000.0 / double(::sysconf(_SC_CLK_TCK));
  const QString tasks = QStringLiteral("/proc/self/task");
  for (const QString& id : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile stat(tasks + u'/' + id + QStringLiteral("/stat"));
    QFile schedstat(tasks + u'/' + id + QStringLiteral("/schedstat"));
    if (!stat.open(QIODevice::ReadOnly) || !schedstat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
    if (open < 0 || close < open) continue;
    // After the name: state, then 10 fields up to utime and stime (the 14th and 15th in all).
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 13) continue;
    ThreadTime& time = times[id];
    time.name = QString::fromUtf8(line.mid(open + 1, close - open - 1));
    time.userMs = fields.at(11).toDouble() * tickMs;
    time.systemMs = fields.at(12).toDouble() * tickMs;
    time.runMs = schedstat.readAll().split(' ').value(0).toDouble() / 1e6;
  }
  return times;
}

// What a stopped job still did (stopOnceBusy): `ms`, the process's own processor time from the
// stop until the end went on, -1 when the job was not stopped; `threads`, that and each thread
// that ran from the job's start until the end went on, for the message of a failure.
struct StoppedWork {
  double ms = -1;
  QString threads;
  bool stopped() const { return ms >= 0; }
};

// Runs `job()` as a background job of the program (on its pool), and asks the program's
// background work to stop once the process has spent `busyMs` of processor time since the job
// began (on a busy machine the pool's thread may start late, while other threads of the process
// still work): well into the job's work, however the job shares that among threads of its own.
// Returns the processor time in milliseconds the process spent running its own code from the stop
// until the program's end would go on (the job has ended, or is inside an undivided step, which
// the end leaves behind): what the job still did, however loaded the machine is; not stopped when
// the job ended before (or `timeoutMs` passed). Before this returns, a job left behind is let go
// on to its end, and background jobs run again.
inline StoppedWork stopOnceBusy(const std::function<void()>& job, double busyMs,
                                int timeoutMs = 60000) {
  // Read before the job, not at the stop: reading /proc there would put the stop off.
  const QHash<QString, ThreadTime> atStart = threadTimes();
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
  const QHash<QString, ThreadTime> atEnd = threadTimes();
  resetBackgroundWorkStopForTesting();
  backgroundPool()->waitForDone(timeoutMs);
  StoppedWork work;
  if (!busy || !stop.drained) return work;
  work.ms = endUserMs - stopUserMs;
  work.threads = QStringLiteral("%1 ms of the process's own processor time after the stop (asked "
                                "once the job had spent %2 ms); the end went on %3 ms after it")
                     .arg(work.ms, 0, 'f', 1)
                     .arg(stopMs - startMs, 0, 'f', 1)
                     .arg(stop.elapsedMs);
  for (auto it = atEnd.cbegin(); it != atEnd.cend(); ++it) {
    const ThreadTime before = atStart.value(it.key());
    const double runMs = it->runMs - before.runMs;
    if (runMs < 5) continue;
    work.threads += QStringLiteral("; from the job's start, thread %1 \"%2\" ran %3 ms "
                                   "(%4 own, %5 kernel)")
                        .arg(it.key(), it->name)
                        .arg(runMs, 0, 'f', 1)
                        .arg(it->userMs - before.userMs)
                        .arg(it->systemMs - before.systemMs);
  }
  qInfo("%s", qPrintable(work.threads));
  return work;
}

}  // namespace TestEnvironment
