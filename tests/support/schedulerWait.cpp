#include "schedulerWait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <chrono>

namespace {

// The first two fields of a schedstat file: nanoseconds on a processor, and on a run queue
// waiting for one. False when it cannot be read.
bool readSchedstat(const QString& path, qint64* runNs, qint64* waitNs) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return false;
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
    if (now >= 0) m_last[i] = now;
    if (m_start.at(i) >= 0) waited += std::max(0.0, m_last.at(i) - m_start.at(i));
  }
  m_wallMs = double(m_clock.nsecsElapsed()) / 1e6;
  m_waitedMs = std::min(waited, m_wallMs);
  return m_wallMs - m_waitedMs;
}

double OwnTime::lap() {
  const double own = elapsedMs();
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
  sample();
}

void ProcessOwnTime::sample() {
  if (m_mainGone) return;
  const qint64 atNs = m_clock.nsecsElapsed();
  QHash<qint64, Account> now;
  const QDir tasks(QStringLiteral("/proc/%1/task").arg(m_pid));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    Account account;
    if (readSchedstat(schedstatPath(m_pid, task.toLongLong()), &account.runNs, &account.waitNs))
      now.insert(task.toLongLong(), account);
  }
  if (!now.contains(m_pid)) {
    m_mainGone = true;  // its end: what was found so far stands
    return;
  }
  if (m_last.contains(m_pid)) {
    const Account& mainBefore = m_last[m_pid];
    const Account& mainNow = now[m_pid];
    const qint64 mainWaitNs = std::max<qint64>(0, mainNow.waitNs - mainBefore.waitNs);
    // The part of the interval the main thread did not run: a wait is counted once it ends, so
    // one that began before the interval may make it seem longer than that part.
    const qint64 notRunningNs =
        std::max<qint64>(0, atNs - m_lastAtNs - (mainNow.runNs - mainBefore.runNs));
    // The part of the interval it was neither running nor queued.
    const qint64 blockedNs = std::max<qint64>(0, notRunningNs - mainWaitNs);
    qint64 othersWaitNs = 0;
    for (auto thread = now.cbegin(); thread != now.cend(); ++thread) {
      const auto before = m_last.constFind(thread.key());
      if (thread.key() == m_pid || before == m_last.cend()) continue;
      othersWaitNs = std::max(othersWaitNs, thread->waitNs - before->waitNs);
    }
    m_pathWaitMs +=
        double(std::min(notRunningNs, mainWaitNs + std::min(othersWaitNs, blockedNs))) / 1e6;
  }
  m_last = std::move(now);
  m_lastAtNs = atNs;
  m_history.append({QDateTime::currentMSecsSinceEpoch(), m_pathWaitMs});
}

bool ProcessOwnTime::waitForFinished(QProcess* process, int timeoutMs) {
  QElapsedTimer waited;
  waited.start();
  while (process->state() != QProcess::NotRunning && waited.elapsed() < timeoutMs) {
    sample();
    process->waitForFinished(1);
  }
  return process->state() == QProcess::NotRunning;
}

double ProcessOwnTime::elapsedMs() {
  sample();
  m_wallMs = double(m_clock.nsecsElapsed()) / 1e6;
  m_waitedMs = std::min(m_pathWaitMs, m_wallMs);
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
  for (const auto& [atMs, waitedMs] : m_history) {
    if (atMs >= fromMs && waitedFrom < 0) waitedFrom = waitedMs;
    if (atMs <= toMs) waitedTo = waitedMs;
  }
  const double span = double(std::max<qint64>(0, toMs - fromMs));
  if (waitedFrom < 0 || waitedTo < waitedFrom) return span;
  return span - std::min(span, waitedTo - waitedFrom);
}

LongestGap::LongestGap(int intervalMs) : m_path(::getpid()) {
  m_sampler = std::thread([this] {
    while (!m_stop) {
      {
        const std::lock_guard lock(m_pathLock);
        m_path.sample();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  m_sinceTick.start();
  QObject::connect(&m_timer, &QTimer::timeout, [this] { close(true); });
  m_timer.start(intervalMs);
}

LongestGap::~LongestGap() {
  m_stop = true;
  m_sampler.join();
}

double LongestGap::pathWaitMs() {
  // The sampler's last reading (at most 5 ms old): the GUI thread being timed reads no /proc.
  const std::lock_guard lock(m_pathLock);
  return m_path.pathWaitMs();
}

void LongestGap::close(bool restart) {
  const double wall = double(m_sinceTick.nsecsElapsed()) / 1e6;
  const double waited = pathWaitMs();
  m_own = std::max(m_own, wall - std::clamp(waited - m_waitAtTick, 0.0, wall));
  m_wall = std::max(m_wall, wall);
  if (restart) {
    m_sinceTick.start();
    m_waitAtTick = waited;
  }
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
