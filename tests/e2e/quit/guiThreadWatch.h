#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <atomic>
#include <mutex>
#include <thread>

// What a program's GUI (main) thread did over a span, from the scheduler's account read every
// 10 ms from outside: how long it ran on a processor, how long it was ready but waited for one
// (a busy machine), and how long it slept, by the kernel function it slept in (an idle event
// loop polls; a thread waiting for another sleeps in a futex). Beside it, the same for the scene
// graph's render thread and the software rasterizer's threads (Mesa's llvmpipe), which the GUI
// thread waits for at each frame's sync. Times are milliseconds on the monotonic clock.
class GuiThreadWatch {
 public:
  explicit GuiThreadWatch(qint64 pid);
  ~GuiThreadWatch();
  GuiThreadWatch(const GuiThreadWatch&) = delete;
  GuiThreadWatch& operator=(const GuiThreadWatch&) = delete;

  static qint64 nowMs();
  // The scheduler's state letter of a process or thread ("/proc/<pid>[/task/<tid>]"): 'R', 'S',
  // 'Z' (ended, not yet reaped) and so on; '?' when it is gone.
  static char stateOf(const QString& task);

  struct Use {
    double runMs = 0;    // on a processor
    double readyMs = 0;  // ready, waiting for a processor
  };
  struct Span {
    Use gui, render, rasterizer;
    double asleepMs = 0;         // the GUI thread's
    QString asleepMostlyIn;      // the kernel function of the longest part of that sleep
    double longestAsleepMs = 0;  // its longest unbroken sleep in the span
    bool covered = false;        // samples lay on both sides of the span
  };
  // The span from `fromMs` to `toMs`, as far as the samples reach.
  Span over(qint64 fromMs, qint64 toMs) const;
  // One line per sample (ms after `originMs`; the times so far).
  bool write(const QString& path, qint64 originMs) const;

  // Every thread of process `pid` as it is now, without stopping it: its name, state letter,
  // the kernel function it sleeps in and its kernel stack (where this user may read it), to
  // `path`. The number of threads found.
  static int writeThreads(qint64 pid, const QString& path);

  // "on a processor 120 ms, waiting for one 3400 ms, asleep 50 ms (longest 40 ms; mostly in
  // futex_do_wait); render thread ..., rasterizer ...".
  static QString describe(const Span& span);

 private:
  struct Sample {
    qint64 atMs = 0;
    char state = '?';
    QString wchan;         // while asleep
    qint64 runNs[3] = {};  // GUI thread, render thread, rasterizer threads (all that were seen)
    qint64 readyNs[3] = {};
  };
  // False once the program is gone.
  bool sampleOnce();
  // The threads of the render and rasterizer groups, found by name now and then.
  void findThreads();

  qint64 m_pid;
  std::atomic<bool> m_stop{false};
  QHash<int, int> m_groupOf;  // thread id to group (1 render, 2 rasterizer)
  // Thread id to its run and ready times when found, and when last read.
  QHash<int, std::pair<qint64, qint64>> m_base, m_last;
  int m_sinceSearch = 0;
  mutable std::mutex m_lock;
  QList<Sample> m_samples;
  std::thread m_thread;
};
