#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "slowdown.h"
#include "utils/backgroundWork.h"

// A background job asked to stop is judged by the work it still did after the stop, until the
// program's end could go on without it, in measures that grow with that work wherever a stop
// check went missing, and that a busy machine does not inflate:
// - the bytes its threads read (read(), pread()), against the job's own read stride: the read under
//   way at the stop may end, and one more. Copying a file is mostly the kernel's work, so a copy
//   that does not stop shows here, by megabytes.
// - the time its threads ran, from each thread's own processor clock, in nanoseconds: the job's
//   threads alone (its own and the parts it started), while they ran work that looks at the stop
//   (not inside an undivided step, which cannot be cut). Not getrusage's user time, which the
//   kernel splits from the total by the 10 ms ticks that happened to find the thread in its own
//   code, nor the whole process's, which counts every other thread too. The kernel's work for the
//   job counts with it, but for what a stopped job frees in an undivided step (memory going back to
//   the system is slow beside busy processes).
// The stop is asked where the job's work passes a point it marks (backgroundWorkPasses: a piece,
// an item of a pass, a byte of a file), however long it took to get there: the thread that passes
// it waits there until the stop is asked, so neither a busy machine nor a run faster than an
// earlier one moves the stop in the work.
namespace TestEnvironment {

// The most running time a stopped job may still spend: a few of its steps between two looks at
// the stop, each a few milliseconds (at its lowered priority beside busy processes such a job gets
// a tenth of a processor or less, which makes this some 300 ms of the end).
inline constexpr double kStoppedWorkMs = 30.0 * kSlowdown;

// Where stopOnceBusy asks the stop: the first mark of the job's work (point, done) for which this
// answers true. Called on the threads of the work, one mark at a time.
using StopAt = std::function<bool(const char* point, qint64 done)>;

// Once `done` into the `nth` run (counted from 1) of the stretch of work that `point` names: a
// stretch marks its progress from its start again each time it runs (a sort, a pass over a list, a
// file), and a new run begins where the marks of a thread go back. Threads that share a run (the
// pieces of a decode) each go forward in it.
inline StopAt passing(const char* point, qint64 done, int nth = 1) {
  struct Runs {
    QHash<pid_t, qint64> last;  // by thread
    int run = 1;
  };
  auto runs = std::make_shared<Runs>();
  return [point, done, nth, runs](const char* at, qint64 now) {
    if (std::strcmp(at, point) != 0) return false;
    const auto last = runs->last.constFind(::gettid());
    if (last != runs->last.cend() && now < *last) ++runs->run;
    runs->last.insert(::gettid(), now);
    return runs->run == nth && now >= done;
  };
}

namespace StoppedWorkDetail {

// What a thread has done so far: run, in nanoseconds, and read, in bytes.
struct Work {
  qint64 ranNs = 0;
  qint64 readBytes = 0;
  Work operator-(const Work& earlier) const {
    return {ranNs - earlier.ranNs, readBytes - earlier.readBytes};
  }
  Work& operator+=(const Work& more) {
    ranNs += more.ranNs;
    readBytes += more.readBytes;
    return *this;
  }
};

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

inline qint64 nanoseconds(clockid_t clock) {
  timespec time{};
  if (::clock_gettime(clock, &time) != 0) return -1;
  return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The calling thread's work so far; `*read` gets what reading /proc here added to it.
inline Work ownWork(qint64* read) {
  const qint64 ran = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
  return {ran, bytesRead(procText("/proc/thread-self/io", read))};
}

// Every live thread of this process but the calling one, by id, with its name. The running time
// of another thread, asked of its processor clock (what pthread_getcpuclockid makes of its id),
// includes its time on a processor until this moment.
struct ThreadWork {
  QByteArray name;
  Work done;
};
inline QHash<qint64, ThreadWork> otherThreadsWork() {
  QHash<qint64, ThreadWork> threads;
  const QString tasks = QStringLiteral("/proc/self/task/");
  for (const QString& id : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const pid_t tid = pid_t(id.toLongLong());
    if (tid == ::gettid()) continue;
    // The clock pthread_getcpuclockid gives a thread: its id, per thread, the scheduler's count.
    const qint64 ran = nanoseconds(clockid_t((~unsigned(tid) << 3) | 6));
    if (ran < 0) continue;  // it ended
    const QByteArray task = (tasks + id).toLatin1();
    threads.insert(tid,
                   {procText(task + "/comm").trimmed(), {ran, bytesRead(procText(task + "/io"))}});
  }
  return threads;
}

// A thread of the stopped job, from the stop until the end went on.
struct JobThread {
  QByteArray name;
  bool seen = false;      // it paused or took up its checked work since the stop
  bool checking = false;  // it runs work that looks at the stop now, since `from`
  Work from;              // where its present stretch of such work began
  Work counted;           // what it did in such work
};

}  // namespace StoppedWorkDetail

// What a stopped job still did (stopOnceBusy).
struct StoppedWork {
  bool stopped = false;  // the job still ran when the stop was asked
  bool within = false;   // it was, and did no more than its bounds allow before the end went on
  double ranMs = 0;      // what its threads ran from the stop until the end could go on
  qint64 readBytes = 0;  // and read
  QString account;       // thread by thread, for the message of a failure
};

// Runs `job()` as a background job of the program (on its pool), and asks the program's
// background work to stop as the job's work passes the first mark that `at` answers true for:
// the thread that passes it waits there until the stop is asked. Then measures what the job's
// threads (the job's own and the parts it started) did from the stop until the program's end
// could go on: within its bounds when that is at most two of its reads of `readStride` bytes (a
// job that reads no files passes 0, and its reading is not judged) and under kStoppedWorkMs of
// running time, and the end went on within `timeoutMs`. Not stopped when the job ended before it
// passed such a mark. Before this returns, a job left behind is let go on to its end, and
// background jobs run again.
inline StoppedWork stopOnceBusy(const std::function<void()>& job, const StopAt& at,
                                qint64 readStride = 0, int timeoutMs = 60000) {
  using namespace StoppedWorkDetail;
  static const char* const kName = "stopped once busy";
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false, asked = false, ended = false;
  QByteArray where;  // the mark the stop was asked at
  setBackgroundWorkPassingForTesting([&](const char* point, qint64 done) {
    std::unique_lock lock(mutex);
    if (reached || !at(point, done)) return;
    reached = true;
    where = '"' + QByteArray(point) + "\" at " + QByteArray::number(done);
    changed.notify_all();
    changed.wait(lock, [&] { return asked; });
  });
  // As the stop is asked, on the asking thread inside the request (before the job can see it):
  // every other thread as it is. Then the waiting thread goes on.
  QHash<qint64, ThreadWork> atStop;
  const auto stopping = [&] {
    atStop = otherThreadsWork();
    const std::lock_guard lock(mutex);
    asked = true;
    changed.notify_all();
  };
  // Each thread of the job as its work that looks at the stop pauses (it ends, or enters an
  // undivided step) or goes on, under the program's lock of its jobs. What it did in such work is
  // counted up to the last time the end could go on: the end may find the job back at work once it
  // wakes, and then waits again.
  QHash<qint64, JobThread> threads;
  QHash<qint64, JobThread> whenDrained;
  bool drainedSeen = false;
  setBackgroundJobCheckingForTesting([&](bool checking, bool drained) {
    qint64 reading = 0;
    const Work now = ownWork(&reading);
    JobThread& thread = threads[::gettid()];
    if (!thread.seen) {
      thread.name = atStop.value(::gettid()).name;
      // At its checked work since the stop, unless this is where it takes it up again (it was
      // inside an undivided step then).
      thread.checking = !checking && atStop.contains(::gettid());
      thread.from = atStop.value(::gettid()).done;
      thread.seen = true;
    }
    if (thread.checking) thread.counted += now - thread.from;
    thread.checking = checking;
    thread.from = now;
    thread.from.readBytes += reading;  // its own reading of /proc here is not the job's
    if (drained) {
      whenDrained = threads;
      drainedSeen = true;
    }
  });
  qint64 jobThread = 0;
  startBackgroundJob(backgroundPool(), kName, [&] {
    jobThread = ::gettid();
    const std::stop_callback stop(BackgroundStopScope::current(), stopping);
    job();
    const std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  });
  {
    // However long the job takes to get there: beside busy processes a decode that the sanitizers
    // slow down may take minutes.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(10), [&] { return reached || ended; });
  }
  const BackgroundWorkStop stop = stopBackgroundWork(timeoutMs);
  setBackgroundJobCheckingForTesting({});
  {
    // A job that never reached its mark (a timeout) goes on to its end.
    const std::lock_guard lock(mutex);
    asked = true;
    changed.notify_all();
  }
  resetBackgroundWorkStopForTesting();
  backgroundPool()->waitForDone(timeoutMs);
  setBackgroundWorkPassingForTesting({});

  StoppedWork work;
  work.stopped = reached && stop.running.contains(QLatin1String(kName));
  if (!work.stopped) return work;
  const QHash<qint64, JobThread>& counted = drainedSeen ? whenDrained : threads;
  for (auto it = counted.cbegin(); it != counted.cend(); ++it) {
    work.ranMs += double(it->counted.ranNs) / 1e6;
    work.readBytes += it->counted.readBytes;
  }
  const bool readWithin = readStride <= 0 || work.readBytes <= 2 * readStride;
  work.within = stop.drained && readWithin && work.ranMs < kStoppedWorkMs;

  const QString reads = readStride > 0
                            ? QStringLiteral(" (%1 reads of %2, at most 2 allowed)")
                                  .arg(double(work.readBytes) / double(readStride), 0, 'f', 1)
                                  .arg(readStride)
                            : QString();
  work.account =
      QStringLiteral(
          "after the stop (asked as the job's work marked %1), its threads read %2 bytes%3 "
          "and ran %4 ms (under %5 ms allowed) until they let the end go on; ")
          .arg(QString::fromUtf8(where))
          .arg(work.readBytes)
          .arg(reads)
          .arg(work.ranMs, 0, 'f', 1)
          .arg(kStoppedWorkMs);
  work.account += stop.drained
                      ? QStringLiteral("the end went on %1 ms after the stop").arg(stop.elapsedMs)
                      : QStringLiteral("the end still waited %1 ms after the stop for %2")
                            .arg(stop.elapsedMs)
                            .arg(stop.running.join(u','));
  for (auto it = counted.cbegin(); it != counted.cend(); ++it) {
    work.account += QStringLiteral("; thread %1 \"%2\"%3 read %4 bytes, ran %5 ms")
                        .arg(it.key())
                        .arg(QString::fromUtf8(it->name))
                        .arg(it.key() == jobThread ? QStringLiteral(" (the job's)")
                                                   : QStringLiteral(" (of the job)"))
                        .arg(it->counted.readBytes)
                        .arg(double(it->counted.ranNs) / 1e6, 0, 'f', 2);
  }
  qInfo("%s", qPrintable(work.account));
  return work;
}

}  // namespace TestEnvironment
