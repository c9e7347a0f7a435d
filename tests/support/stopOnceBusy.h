#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QThread>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "slowdown.h"
#include "utils/backgroundWork.h"

// A background job asked to stop is judged by the work it still did after the stop, in measures
// that grow with that work wherever a stop check went missing, and that a busy machine does not
// inflate:
// - the bytes its threads read (read(), pread()), against the job's own read stride: the read under
//   way at the stop may end, and one more. Copying a file is mostly the kernel's work, which the
//   next measure leaves out, so a copy that does not stop shows here, by megabytes.
// - the processor time its threads spent running their own code. Not the kernel's part: that grows
//   with the machine's load (memory handed back to the system is flushed from every processor the
//   process ran on, and on a virtual machine whose processors are all busy that waits for each of
//   them, over 100 ms for a few unmaps beside eight busy processes), while the job's own code
//   costs about the same whoever shares the machine.
// Not counts the job keeps of its own steps, which a deleted check would take with it; not
// instructions retired, out of reach on machines without performance counters; not pages first
// touched, which a pass that reuses its memory (checking records, compressing) never makes. Both
// measures are the whole process's, which keeps the account of threads that ended meanwhile (a
// decode's helpers), less the thread that asks the stop. They are read as the stop is asked, and
// again by the job's last thread as it lets the end go on: not when the asking thread wakes, which
// on a busy machine may be hundreds of milliseconds later, while the job frees what it held in an
// undivided step that the end does not wait for.
namespace TestEnvironment {

// The most processor time of its own code a stopped job may still spend: a few of its steps
// between two looks at the stop, each a few milliseconds (at its lowered priority beside busy
// processes such a job gets a tenth of a processor or less, which makes this some 300 ms of the
// end).
inline constexpr double kStoppedWorkMs = 30.0 * kSlowdown;

// What threads of this process have done so far.
struct WorkDone {
  qint64 readBytes = 0;  // read through read(), pread() and the like
  double ownMs = 0;      // processor time running their own code
  double kernelMs = 0;   // and in the kernel on their behalf (for messages: never judged)
  WorkDone operator-(const WorkDone& earlier) const {
    return {readBytes - earlier.readBytes, ownMs - earlier.ownMs, kernelMs - earlier.kernelMs};
  }
  WorkDone operator*(double share) const {
    return {qint64(double(readBytes) * share), ownMs * share, kernelMs * share};
  }
  // Whether this much was read and run, at least as much as `target` (its kernel time aside). A
  // measure the target leaves at zero is not waited for: worked out as the whole process's less a
  // thread's, a job that reads nothing or runs little of its own code may read just below zero.
  bool reached(const WorkDone& target) const {
    return (target.readBytes <= 0 || readBytes >= target.readBytes) &&
           (target.ownMs <= 0 || ownMs >= target.ownMs);
  }
};

namespace StoppedWorkDetail {

// The start of a /proc file, empty when it cannot be read; its size is added to `*read` when
// given (reading it counts as read, after the figures it gives). Plain calls: a stop waits here.
inline QByteArray procText(const QByteArray& path, qint64* read = nullptr) {
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got <= 0) return {};
  if (read != nullptr) *read += got;
  return QByteArray(text, got);
}

// The bytes read so far, from an io file of /proc ("rchar: <bytes>" comes first).
inline qint64 bytesRead(const QByteArray& io) {
  return io.startsWith("rchar: ") ? io.mid(7, io.indexOf('\n') - 7).toLongLong() : 0;
}

inline double ms(const timeval& time) {
  return double(time.tv_sec) * 1e3 + double(time.tv_usec) / 1e3;
}

// The whole process (RUSAGE_SELF, from /proc/self) or the calling thread (RUSAGE_THREAD, from
// /proc/thread-self).
inline WorkDone workDone(int who, qint64* read = nullptr) {
  rusage usage{};
  ::getrusage(who, &usage);
  const QByteArray io(who == RUSAGE_SELF ? "/proc/self/io" : "/proc/thread-self/io");
  return {bytesRead(procText(io, read)), ms(usage.ru_utime), ms(usage.ru_stime)};
}

// A thread of this process (its folder in /proc): its name and what it has done so far (its
// processor times in the kernel's ticks of 10 ms); none when it has ended.
struct ThreadWork {
  QByteArray name;
  WorkDone done;
};
inline std::optional<ThreadWork> threadWorkDone(const QByteArray& task, qint64* read = nullptr) {
  const qint64 readBefore = bytesRead(procText(task + "/io", read));
  const QByteArray stat = procText(task + "/stat", read);
  const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
  if (open < 0 || close < open) return std::nullopt;
  // After the name: the state, then 10 fields up to utime and stime (the 14th and 15th in all).
  const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
  if (fields.size() < 13) return std::nullopt;
  const double tickMs = 1000.0 / double(::sysconf(_SC_CLK_TCK));
  return ThreadWork{
      stat.mid(open + 1, close - open - 1),
      {readBefore, fields.at(11).toDouble() * tickMs, fields.at(12).toDouble() * tickMs}};
}
// Every live thread of this process, by id.
inline QHash<qint64, ThreadWork> threadsWorkDone() {
  QHash<qint64, ThreadWork> threads;
  const QString tasks = QStringLiteral("/proc/self/task/");
  for (const QString& id : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (const auto thread = threadWorkDone((tasks + id).toLatin1()))
      threads.insert(id.toLongLong(), *thread);
  }
  return threads;
}

}  // namespace StoppedWorkDetail

// What `job()` does, run whole on a thread of its own while the calling thread waits.
inline WorkDone workOf(const std::function<void()>& job) {
  using StoppedWorkDetail::workDone;
  const WorkDone before = workDone(RUSAGE_SELF);
  std::thread(job).join();
  return workDone(RUSAGE_SELF) - before;
}

// What a stopped job still did (stopOnceBusy).
struct StoppedWork {
  bool stopped = false;  // the job still ran when the stop was asked
  bool within = false;   // it was, and did no more than its bounds allow before the end went on
  WorkDone done;         // what its threads did from the stop until the end could go on
  QString account;       // all of it, thread by thread, for the message of a failure
};

// Runs `job()` as a background job of the program (on its pool), and asks the program's
// background work to stop once the process, but for the calling thread, has done `busy` since the
// job began (read that many bytes and run that much of its own code): at the same point of the
// job's work however busy the machine is, and however the job shares that among threads of its
// own. Then measures what the job did from the stop until the program's end
// could go on (the job and its parts have ended, or the job is inside an undivided step, which the
// end leaves behind): within its bounds when that is at most two of its reads of `readStride`
// bytes (a job that reads no files passes 0, and its reading is not judged) and under
// kStoppedWorkMs of its own code. Not stopped when the job ended before (or `timeoutMs` passed).
// Before this returns, a job left behind is let go on to its end, and background jobs run again.
inline StoppedWork stopOnceBusy(const std::function<void()>& job, const WorkDone& busy,
                                qint64 readStride = 0, int timeoutMs = 60000) {
  using namespace StoppedWorkDetail;
  static const char* const kName = "stopped once busy";
  // As the stop is asked: on the asking thread, inside the request, before the job can let the
  // end go on; its own reading of /proc then counts as before. Then each thread as it is (the
  // job goes on meanwhile: only the message counts it).
  WorkDone processAtStop, askingAtStop;
  QHash<qint64, ThreadWork> threadsAtStop;
  const auto atStop = [&] {
    qint64 reading = 0;
    askingAtStop = workDone(RUSAGE_THREAD, &reading);
    askingAtStop.readBytes += reading;
    processAtStop = workDone(RUSAGE_SELF);
    threadsAtStop = threadsWorkDone();
  };
  // As each thread of the job lets the end go on, under the program's lock of its jobs: that
  // thread, and the whole process once the end need wait for none. What the job's threads read of
  // /proc here before that is taken off.
  std::optional<WorkDone> processAtEnd;
  QHash<qint64, ThreadWork> threadsSettled;
  qint64 settlingRead = 0;
  setBackgroundJobSettledForTesting([&](bool drained) {
    if (processAtEnd) return;
    if (const auto thread = threadWorkDone("/proc/thread-self", &settlingRead))
      threadsSettled.insert(::gettid(), *thread);
    if (drained) processAtEnd = workDone(RUSAGE_SELF);
  });
  // The job's work so far: the whole process's since the job began, less this thread's.
  const WorkDone askingAtStart = workDone(RUSAGE_THREAD);
  WorkDone processAtStart;
  std::atomic<bool> started{false}, ended{false};
  const auto jobDid = [&] {
    return (workDone(RUSAGE_SELF) - processAtStart) - (workDone(RUSAGE_THREAD) - askingAtStart);
  };
  qint64 jobThread = 0;
  startBackgroundJob(backgroundPool(), kName, [&] {
    jobThread = ::gettid();
    const std::stop_callback stopping(BackgroundStopScope::current(), atStop);
    qint64 reading = 0;  // counts as before
    processAtStart = workDone(RUSAGE_SELF, &reading);
    processAtStart.readBytes += reading;
    started = true;
    job();
    ended = true;
  });
  QElapsedTimer waited;
  waited.start();
  while (!ended.load() && (!started.load() || !jobDid().reached(busy)) &&
         waited.elapsed() < timeoutMs) {
    QThread::usleep(200);
  }
  const WorkDone spent = started.load() ? jobDid() : WorkDone();
  const BackgroundWorkStop stop = stopBackgroundWork(timeoutMs);
  setBackgroundJobSettledForTesting({});
  const WorkDone askingAtEnd = workDone(RUSAGE_THREAD);
  if (!processAtEnd) processAtEnd = workDone(RUSAGE_SELF);  // the end never could go on
  const QHash<qint64, ThreadWork> threadsAtEnd = threadsWorkDone();
  resetBackgroundWorkStopForTesting();
  backgroundPool()->waitForDone(timeoutMs);

  StoppedWork work;
  work.stopped = stop.running.contains(QLatin1String(kName));
  if (!work.stopped) return work;
  work.done = (*processAtEnd - processAtStop) - (askingAtEnd - askingAtStop);
  work.done.readBytes -= settlingRead;
  // A thread's share and the whole's are worked out apart, each from sampled ticks.
  work.done.ownMs = std::max(0.0, work.done.ownMs);
  work.done.kernelMs = std::max(0.0, work.done.kernelMs);
  const bool readWithin = readStride <= 0 || work.done.readBytes <= 2 * readStride;
  work.within = stop.drained && readWithin && work.done.ownMs < kStoppedWorkMs;

  const QString reads = readStride > 0
                            ? QStringLiteral(" (%1 reads of %2, at most 2 allowed)")
                                  .arg(double(work.done.readBytes) / double(readStride), 0, 'f', 1)
                                  .arg(readStride)
                            : QString();
  work.account = QStringLiteral(
                     "after the stop (asked once the job had read %1 bytes and run %2 ms of "
                     "its own code), the job read %3 bytes%4 and ran %5 ms of its own code "
                     "(under %6 ms allowed), and %7 ms in the kernel (not judged), until it "
                     "let the end go on; ")
                     .arg(spent.readBytes)
                     .arg(spent.ownMs, 0, 'f', 1)
                     .arg(work.done.readBytes)
                     .arg(reads)
                     .arg(work.done.ownMs, 0, 'f', 1)
                     .arg(kStoppedWorkMs)
                     .arg(work.done.kernelMs, 0, 'f', 1);
  work.account += stop.drained
                      ? QStringLiteral("the end went on %1 ms after the stop").arg(stop.elapsedMs)
                      : QStringLiteral("the end still waited %1 ms after the stop for %2")
                            .arg(stop.elapsedMs)
                            .arg(stop.running.join(u','));
  // Thread by thread, in ticks of 10 ms: the job's as each let the end go on, any other until the
  // end went on.
  const qint64 askingThread = ::gettid();
  QHash<qint64, ThreadWork> threads = threadsSettled;
  for (auto it = threadsAtEnd.cbegin(); it != threadsAtEnd.cend(); ++it) {
    if (!threads.contains(it.key()) && it.key() != askingThread) threads.insert(it.key(), *it);
  }
  for (auto it = threads.cbegin(); it != threads.cend(); ++it) {
    const WorkDone did = it->done - threadsAtStop.value(it.key()).done;
    if (did.readBytes == 0 && did.ownMs == 0 && did.kernelMs == 0) continue;
    work.account +=
        QStringLiteral("; thread %1 \"%2\"%3 read %4 bytes, ran %5 ms own, %6 ms kernel")
            .arg(it.key())
            .arg(QString::fromUtf8(it->name))
            .arg(it.key() == jobThread               ? QStringLiteral(" (the job's)")
                 : threadsSettled.contains(it.key()) ? QStringLiteral(" (of the job)")
                                                     : QString())
            .arg(did.readBytes)
            .arg(did.ownMs)
            .arg(did.kernelMs);
  }
  qInfo("%s", qPrintable(work.account));
  return work;
}

}  // namespace TestEnvironment
