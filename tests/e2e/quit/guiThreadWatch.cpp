/*
 * A background thread samples another process's accounting under /proc at short intervals and
 * appends each reading to a list guarded by a lock. The readings are running totals, so a span's
 * figures come from subtracting an earlier sample from a later one, and nothing is computed while
 * sampling. Sampling begins in the constructor and goes on until the destructor or until the
 * watched process is gone; the samples stay readable after that. The thread dump stands apart from
 * this: it reads /proc once, when called, and needs no watch object.
 */
#include "guiThreadWatch.h"

#include <time.h>

#include <QDir>
#include <QFile>
#include <QTextStream>
#include <algorithm>
#include <chrono>
#include <optional>

namespace {

// A file that cannot be opened reads as empty, so a thread that ended between being listed and
// being read needs no handling of its own here.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A thread's time on a processor and waiting for one so far (ns), from its schedstat.
std::optional<std::pair<qint64, qint64>> schedstat(const QString& task) {
  const QList<QByteArray> fields = readAll(task + QStringLiteral("/schedstat")).split(' ');
  // Both flags are needed because value() gives an empty field when one is absent, and an empty
  // field converts to 0, which would pass for a real reading.
  bool runOk = false, readyOk = false;
  const qint64 run = fields.value(0).toLongLong(&runOk);
  const qint64 ready = fields.value(1).toLongLong(&readyOk);
  if (!runOk || !readyOk) return std::nullopt;
  return std::pair(run, ready);
}

double ms(qint64 ns) { return double(ns) / 1e6; }

}  // namespace

GuiThreadWatch::GuiThreadWatch(qint64 pid) : m_pid(pid) {
  m_thread = std::thread([this] {
    while (!m_stop.load()) {
      if (!sampleOnce()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

GuiThreadWatch::~GuiThreadWatch() {
  // The flag is seen after the current sleep, so the join takes about one sampling period at most.
  // The join is needed even when sampling ended by itself.
  m_stop.store(true);
  m_thread.join();
}

qint64 GuiThreadWatch::nowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

char GuiThreadWatch::stateOf(const QString& task) {
  // stat: "pid (comm) S ..."; the name may hold spaces and parentheses.
  const QByteArray stat = readAll(task + QStringLiteral("/stat"));
  // The last parenthesis is searched for: in "12 (a) b) S 1" the first would give 'b', the last
  // gives 'S'.
  const qsizetype close = stat.lastIndexOf(')');
  return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : '?';
}

void GuiThreadWatch::findThreads() {
  const QString tasks = QStringLiteral("/proc/%1/task").arg(m_pid);
  for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    // A known thread keeps its first base; taking a new one would make its group's sum fall back.
    if (m_groupOf.contains(tid.toInt())) continue;
    const QByteArray name = readAll(tasks + u'/' + tid + QStringLiteral("/comm")).trimmed();
    const int group = name == "QSGRenderThread" ? 1 : name.startsWith("llvmpipe-") ? 2 : 0;
    if (group == 0) continue;
    // Counted from now on: a group's sum does not jump when a thread is found.
    const auto now = schedstat(tasks + u'/' + tid);
    if (!now) continue;
    m_groupOf.insert(tid.toInt(), group);
    m_base.insert(tid.toInt(), *now);
    m_last.insert(tid.toInt(), *now);
  }
}

bool GuiThreadWatch::sampleOnce() {
  // Listing every thread costs more than reading the known ones, so the first sample searches and
  // then each 21st.
  if (m_sinceSearch-- <= 0) {
    findThreads();
    m_sinceSearch = 20;
  }
  // The main thread's id equals the process id, hence the same number twice.
  const QString task = QStringLiteral("/proc/%1/task/%1").arg(m_pid);
  Sample sample;
  sample.atMs = nowMs();
  const auto gui = schedstat(task);
  if (!gui) return false;
  sample.runNs[0] = gui->first;
  sample.readyNs[0] = gui->second;
  sample.state = stateOf(task);
  // An ended process that is not yet reaped can still have its files, so the state is checked as
  // well.
  if (sample.state == '?' || sample.state == 'Z' || sample.state == 'X') return false;
  if (sample.state == 'S' || sample.state == 'D')
    sample.wchan = QString::fromLatin1(readAll(task + QStringLiteral("/wchan")));
  // A group's time is that of every thread it had, those that ended with their last reading.
  for (auto it = m_groupOf.cbegin(); it != m_groupOf.cend(); ++it) {
    if (const auto now = schedstat(QStringLiteral("/proc/%1/task/%2").arg(m_pid).arg(it.key())))
      m_last[it.key()] = *now;
    sample.runNs[it.value()] += m_last.value(it.key()).first - m_base.value(it.key()).first;
    sample.readyNs[it.value()] += m_last.value(it.key()).second - m_base.value(it.key()).second;
  }
  // Only the list is shared with callers; the thread tables are touched by the sampling thread
  // alone and need no lock.
  const std::lock_guard lock(m_lock);
  m_samples.append(sample);
  return true;
}

GuiThreadWatch::Span GuiThreadWatch::over(qint64 fromMs, qint64 toMs) const {
  QList<Sample> all;
  {
    // Working on a copy keeps the sampling thread from waiting during the computation.
    const std::lock_guard lock(m_lock);
    all = m_samples;
  }
  Span span;
  // The last sample at or before the start and the first at or after the end.
  qsizetype first = 0, last = all.size() - 1;
  // With samples at 0, 10, 20 and 30 ms, a span from 12 to 25 uses those at 10 and 30, so the
  // figures cover slightly more than was asked for.
  for (qsizetype i = 0; i < all.size(); ++i) {
    if (all[i].atMs <= fromMs) first = i;
    if (all[i].atMs >= toMs) {
      last = i;
      break;
    }
  }
  // Fewer than two samples, or a span wholly outside them, gives zeros with covered left false.
  if (last <= first) return span;
  span.covered = all[first].atMs <= fromMs + 20 && all[last].atMs >= toMs - 20;
  Use* groups[3] = {&span.gui, &span.render, &span.rasterizer};
  for (int group = 0; group < 3; ++group) {
    groups[group]->runMs = ms(all[last].runNs[group] - all[first].runNs[group]);
    groups[group]->readyMs = ms(all[last].readyNs[group] - all[first].readyNs[group]);
  }
  // The sleep: what the span leaves besides running and waiting for a processor (a wait is
  // counted once it ends), charged to where the thread was seen asleep.
  span.asleepMs =
      std::max(0.0, double(all[last].atMs - all[first].atMs) - span.gui.runMs - span.gui.readyMs);
  QHash<QString, double> asleepIn;
  double unbroken = 0;
  for (qsizetype i = first + 1; i <= last; ++i) {
    const Sample& a = all[i - 1];
    const Sample& b = all[i];
    // An interval counts as sleep as a whole when its later sample names a kernel function and the
    // thread ran under 1 ms in it. A wake-up of 0.3 ms therefore does not break a long sleep,
    // while one of 1.2 ms does.
    const bool slept = !b.wchan.isEmpty() && b.runNs[0] - a.runNs[0] < 1000000;
    if (slept) asleepIn[b.wchan] += double(b.atMs - a.atMs);
    unbroken = slept ? unbroken + double(b.atMs - a.atMs) : 0;
    span.longestAsleepMs = std::max(span.longestAsleepMs, unbroken);
  }
  // Starting below zero lets an entry of 0 ms still be named.
  double most = -1;
  for (auto it = asleepIn.cbegin(); it != asleepIn.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      span.asleepMostlyIn = it.key();
    }
  }
  return span;
}

QString GuiThreadWatch::describe(const Span& span) {
  const auto use = [](const Use& use) {
    return QStringLiteral("on a processor %1 ms, waiting for one %2 ms")
        .arg(qRound(use.runMs))
        .arg(qRound(use.readyMs));
  };
  QString text = use(span.gui) + QStringLiteral(", asleep %1 ms").arg(qRound(span.asleepMs));
  if (!span.asleepMostlyIn.isEmpty())
    text += QStringLiteral(" (longest %1 ms; mostly in %2)")
                .arg(qRound(span.longestAsleepMs))
                .arg(span.asleepMostlyIn);
  text += QStringLiteral("; render thread ") + use(span.render) +
          QStringLiteral("; rasterizer threads ") + use(span.rasterizer);
  if (!span.covered) text += QStringLiteral(" [partly sampled]");
  return text;
}

bool GuiThreadWatch::write(const QString& path, qint64 originMs) const {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  QTextStream out(&file);
  out << "# ms after the program's start; the GUI thread's state and kernel function while "
         "asleep; on a processor and waiting for one (ms so far) of the GUI thread, the render "
         "thread and the rasterizer threads\n";
  // Held for the whole write, so sampling pauses at its next append until the file is done.
  const std::lock_guard lock(m_lock);
  for (const Sample& sample : m_samples) {
    out << (sample.atMs - originMs) << ' ' << sample.state << ' '
        << (sample.wchan.isEmpty() ? QStringLiteral("-") : sample.wchan);
    for (int group = 0; group < 3; ++group)
      out << ' ' << qRound(ms(sample.runNs[group])) << ' ' << qRound(ms(sample.readyNs[group]));
    out << '\n';
  }
  return true;
}

int GuiThreadWatch::writeThreads(qint64 pid, const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
  QTextStream out(&file);
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  int found = 0;
  // Threads are read one after another while they run, so the entries are not from one instant.
  // One that ends meanwhile is still counted, with state '?'.
  for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString task = tasks + u'/' + tid;
    const QByteArray wchan = readAll(task + QStringLiteral("/wchan"));
    const QByteArray stack = readAll(task + QStringLiteral("/stack"));
    out << "thread " << tid << " (" << readAll(task + QStringLiteral("/comm")).trimmed()
        << "): state " << stateOf(task) << ", in " << (wchan.isEmpty() ? QByteArray("-") : wchan)
        << '\n'
        << (stack.isEmpty() ? QByteArray("(kernel stack not readable)\n") : stack) << '\n';
    ++found;
  }
  return found;
}
