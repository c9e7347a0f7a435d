#include "schedulerWait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cstdio>

namespace {

// The second field of a schedstat file: nanoseconds spent on a run queue, waiting.
double waitIn(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return -1;
  bool ok = false;
  const qint64 waitedNs = file.readAll().split(' ').value(1).toLongLong(&ok);
  return ok ? double(waitedNs) / 1e6 : -1;
}

}  // namespace

namespace SchedulerWait {

double threadMs(qint64 pid, qint64 tid) {
  return waitIn(QStringLiteral("/proc/%1/task/%2/schedstat").arg(pid).arg(tid));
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

OwnTime::OwnTime() : OwnTime(qint64(::getpid()), {SchedulerWait::currentThreadId()}) {}

OwnTime::OwnTime(qint64 pid, QList<qint64> tids)
    : m_pid(pid), m_tids(tids.isEmpty() ? QList<qint64>{pid} : std::move(tids)) {
  restart();
}

void OwnTime::restart() {
  m_start.clear();
  for (const qint64 tid : std::as_const(m_tids))
    m_start.append(SchedulerWait::threadMs(m_pid, tid));
  m_last = m_start;
  m_clock.start();
}

void OwnTime::sample() {
  for (qsizetype i = 0; i < m_tids.size(); ++i) {
    const double now = SchedulerWait::threadMs(m_pid, m_tids.at(i));
    if (now >= 0) m_last[i] = now;
  }
}

double OwnTime::waited() const {
  double total = 0;
  for (qsizetype i = 0; i < m_tids.size(); ++i) {
    if (m_start.at(i) >= 0) total += std::max(0.0, m_last.at(i) - m_start.at(i));
  }
  return total;
}

double OwnTime::elapsedMs() {
  sample();
  m_wallMs = double(m_clock.nsecsElapsed()) / 1e6;
  m_waitedMs = std::min(waited(), m_wallMs);
  return m_wallMs - m_waitedMs;
}

double OwnTime::lap() {
  const double own = elapsedMs();
  m_start = m_last;
  m_clock.start();
  return own;
}

bool OwnTime::waitForFinished(QProcess* process, int timeoutMs) {
  QElapsedTimer waited;
  waited.start();
  while (process->state() != QProcess::NotRunning && waited.elapsed() < timeoutMs) {
    sample();
    process->waitForFinished(1);
  }
  return process->state() == QProcess::NotRunning;
}

QString OwnTime::describe() const {
  return QStringLiteral("%1 ms (%2 ms less %3 ms waiting for a processor)")
      .arg(m_wallMs - m_waitedMs, 0, 'f', 1)
      .arg(m_wallMs, 0, 'f', 1)
      .arg(m_waitedMs, 0, 'f', 1);
}

void ThreadWaitSamples::sample(qint64 atMs, qint64 pid, const QList<qint64>& tids) {
  Reading reading{atMs, {}};
  for (const qint64 tid : tids) {
    const double waited = SchedulerWait::threadMs(pid, tid);
    if (waited >= 0) reading.waitMs.insert(tid, waited);
  }
  m_readings.append(std::move(reading));
}

double ThreadWaitSamples::longestWaitMs(qint64 fromMs, qint64 toMs) const {
  if (m_readings.isEmpty() || toMs <= fromMs) return 0;
  // The last reading at or before the start, and the first at or after the end.
  qsizetype first = 0;
  while (first + 1 < m_readings.size() && m_readings.at(first + 1).atMs <= fromMs) ++first;
  qsizetype last = first;
  while (last + 1 < m_readings.size() && m_readings.at(last).atMs < toMs) ++last;
  double longest = 0;
  const QHash<qint64, double>& before = m_readings.at(first).waitMs;
  for (auto thread = before.cbegin(); thread != before.cend(); ++thread) {
    // A thread that ended meanwhile counts with its last reading.
    double after = thread.value();
    for (qsizetype i = first; i <= last; ++i)
      after = m_readings.at(i).waitMs.value(thread.key(), after);
    longest = std::max(longest, after - thread.value());
  }
  return std::min(longest, double(toMs - fromMs));
}

LongestGap::LongestGap(int intervalMs) {
  QObject::connect(&m_timer, &QTimer::timeout, [this] { close(true); });
  m_timer.start(intervalMs);
}

void LongestGap::close(bool restart) {
  const double own = restart ? m_sinceTick.lap() : m_sinceTick.elapsedMs();
  m_own = std::max(m_own, own);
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
