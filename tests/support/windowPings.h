#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// Pings a thread's event loop as a window manager pings a window: a thread of its own posts a
// ping to `target` every `intervalMs` and takes the time until `target`'s thread answers it.
//
//   WindowPings pings(app.window());
//   pings.start();
//   ... steps ...
//   const QList<double> answers = pings.stop();   // ms, one per ping answered
//
// Steps measured so wait with waitUntil(): QTest::qWaitFor sleeps 10 ms between its turns, which
// would hold every ping up as the program's event loop never does.
class WindowPings {
 public:
  // What an answer time is: the wall clock, or that less what the target's thread waited for a
  // processor meanwhile (the answer a machine without other work would give; see schedulerWait.h).
  enum class Measure { Wall, Own };
  explicit WindowPings(QObject* target, int intervalMs = 10, Measure measure = Measure::Wall);
  ~WindowPings();
  WindowPings(const WindowPings&) = delete;
  WindowPings& operator=(const WindowPings&) = delete;

  // On `target`'s thread.
  void start();
  // On `target`'s thread: stops pinging, waits for the pings on their way, and returns how long
  // each took to be answered, in ms.
  QList<double> stop();

  // The value below which `fraction` of `values` lie (0 for none).
  static double percentile(QList<double> values, double fraction);
  // Processor time the calling thread has spent so far, in ms: its own work, apart from waiting
  // for a processor on a busy machine.
  static double threadProcessorMs();
  // Waits for `condition` in a running event loop, which answers events as soon as they come,
  // checking it every 5 ms; false when it does not hold within `timeoutMs`.
  static bool waitUntil(const std::function<bool()>& condition, int timeoutMs);

 private:
  struct State;
  QPointer<QObject> m_target;
  int m_intervalMs;
  Measure m_measure;
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};
