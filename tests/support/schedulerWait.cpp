/*
 * Times work by the clock less what threads spent queueing for a processor, read from the kernel's
 * schedstat files under /proc. Each stopwatch notes a thread's wait at the start and subtracts its
 * growth since. OwnTime reads its threads when asked, while ProcessOwnTime needs samples as the
 * other process runs, because the account goes away with it. LongestGap laps an OwnTime at each
 * timer tick and keeps the maxima. The first two describe() the last elapsedMs(), so that call
 * comes first.
 */
#include "schedulerWait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <algorithm>

namespace {

// The first two fields of a schedstat file: nanoseconds on a processor, and on a run queue
// waiting for one. False when it cannot be read.
bool readSchedstat(const QString& path, qint64* runNs, qint64* waitNs) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return false;
  // A missing field comes back from value() as an empty array, which fails to convert, so an empty
  // or short file gives false.
  const QList<QByteArray> fields = file.readAll().split(' ');
  bool runOk = false;
  bool waitOk = false;
  *runNs = fields.value(0).toLongLong(&runOk);
  *waitNs = fields.value(1).toLongLong(&waitOk);
  return runOk && waitOk;
}

QString schedstatPath(qint64 pid, qint64 tid) {
  return QStringLiteral("/proc/%1/task/%2/schedstat").arg(pid).arg(tid);
}

}  // namespace

namespace SchedulerWait {

double threadMs(qint64 pid, qint64 tid) {
  qint64 runNs = 0;
  qint64 waitNs = 0;
  return readSchedstat(schedstatPath(pid, tid), &runNs, &waitNs) ? double(waitNs) / 1e6 : -1;
}

qint64 currentThreadId() { return qint64(::syscall(SYS_gettid)); }

QList<qint64> threadsNamed(const QByteArray& name) {
  QList<qint64> found;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
      found.append(task.toLongLong());
  }
  return found;
}

}  // namespace SchedulerWait

OwnTime::OwnTime() : OwnTime(QList<qint64>{SchedulerWait::currentThreadId()}) {}

OwnTime::OwnTime(QList<qint64> tids) : m_tids(std::move(tids)) { restart(); }

void OwnTime::restart() {
  m_start.clear();
  for (const qint64 tid : std::as_const(m_tids))
    m_start.append(SchedulerWait::threadMs(::getpid(), tid));
  m_last = m_start;
  m_clock.start();
}

double OwnTime::elapsedMs() {
  double waited = 0;
  for (qsizetype i = 0; i < m_tids.size(); ++i) {
    const double now = SchedulerWait::threadMs(::getpid(), m_tids.at(i));
    // A thread that has ended keeps its last good reading, so the wait found before then still
    // counts.
    if (now >= 0) m_last[i] = now;
    if (m_start.at(i) >= 0) waited += std::max(0.0, m_last.at(i) - m_start.at(i));
  }
  m_wallMs = double(m_clock.nsecsElapsed()) / 1e6;
  // Waits summed over threads can exceed the clock: 30 and 25 ms within 40 ms are capped at 40,
  // giving 0 and not -15.
  m_waitedMs = std::min(waited, m_wallMs);
  return m_wallMs - m_waitedMs;
}

double OwnTime::lap() {
  const double own = elapsedMs();
  // Reuses the readings elapsedMs() just took; fresh ones would drop a wait booked in between from
  // both laps.
  m_start = m_last;
  m_clock.start();
  return own;
}

QString OwnTime::describe() const {
  return QStringLiteral("%1 ms (%2 ms less %3 ms waiting for a processor)")
      .arg(m_wallMs - m_waitedMs, 0, 'f', 1)
      .arg(m_wallMs, 0, 'f', 1)
      .arg(m_waitedMs, 0, 'f', 1);
}

ProcessOwnTime::ProcessOwnTime(qint64 pid) : m_pid(pid) {
  m_clock.start();
  m_startWaitMs = SchedulerWait::threadMs(m_pid, m_pid);
  sample();
}

void ProcessOwnTime::sample() {
  if (m_mainGone || m_startWaitMs < 0) return;
  // The kernel adds a wait to the account when it ends: a wait still going on is counted at the
  // next reading, and one that began before the start is counted whole.
  const double waitMs = SchedulerWait::threadMs(m_pid, m_pid);
  if (waitMs < 0) {
    m_mainGone = true;  // its end: what was found so far stands
    return;
  }
  m_waitMs = std::max(0.0, waitMs - m_startWaitMs);
  m_history.append({QDateTime::currentMSecsSinceEpoch(), m_waitMs});
}

bool ProcessOwnTime::waitForFinished(QProcess* process, int timeoutMs) {
  QElapsedTimer waited;
  waited.start();
  while (process->state() != QProcess::NotRunning && waited.elapsed() < timeoutMs) {
    sample();
    // Blocks for at most 1 ms, which paces the samples, and lets QProcess notice the end so that
    // state() changes.
    process->waitForFinished(1);
  }
  return process->state() == QProcess::NotRunning;
}

double ProcessOwnTime::elapsedMs() {
  sample();
  m_wallMs = double(m_clock.nsecsElapsed()) / 1e6;
  m_waitedMs = std::min(m_waitMs, m_wallMs);
  return m_wallMs - m_waitedMs;
}

QString ProcessOwnTime::describe() const {
  return QStringLiteral("%1 ms (%2 ms less %3 ms waiting for a processor)")
      .arg(m_wallMs - m_waitedMs, 0, 'f', 1)
      .arg(m_wallMs, 0, 'f', 1)
      .arg(m_waitedMs, 0, 'f', 1);
}

double ProcessOwnTime::ownMsBetween(qint64 fromMs, qint64 toMs) const {
  double waitedFrom = -1;
  double waitedTo = -1;
  // Readings (100, 0), (110, 4), (120, 9) and a span from 105 to 125 give waits of 4 and 9, so 20
  // - 5 = 15 ms.
  for (const auto& [atMs, waitedMs] : m_history) {
    if (atMs >= fromMs && waitedFrom < 0) waitedFrom = waitedMs;
    if (atMs <= toMs) waitedTo = waitedMs;
  }
  const double span = double(std::max<qint64>(0, toMs - fromMs));
  // With no reading to go by, the span is charged in full.
  if (waitedFrom < 0 || waitedTo < waitedFrom) return span;
  return span - std::min(span, waitedTo - waitedFrom);
}

LongestGap::LongestGap(int intervalMs) {
  QObject::connect(&m_timer, &QTimer::timeout, [this] { close(true); });
  m_timer.start(intervalMs);
}

void LongestGap::close(bool restart) {
  // A tick starts the next gap; a query leaves the open one growing. The two maxima may come from
  // different gaps: 50 ms with 45 waited, then 20 with none, give 20 own and 50 wall.
  m_own = std::max(m_own, restart ? m_sinceTick.lap() : m_sinceTick.elapsedMs());
  m_wall = std::max(m_wall, m_sinceTick.wallMs());
}

double LongestGap::wallMs() {
  close(false);
  return m_wall;
}

double LongestGap::ownMs() {
  close(false);
  return m_own;
}

QString LongestGap::describe() {
  close(false);
  return QStringLiteral("%1 ms (%2 ms on the clock)").arg(m_own, 0, 'f', 1).arg(m_wall, 0, 'f', 1);
}
