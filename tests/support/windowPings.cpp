/*
 * Measures how promptly a thread's event loop answers. start() launches a thread that posts queued
 * calls to the target, each call records its own delay on the target's thread, and stop() ends the
 * posting and collects the delays. The remaining functions are static helpers for judging the
 * results and for waiting without delaying the pings.
 */
#include "windowPings.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <ctime>

#include "schedulerWait.h"

using Clock = std::chrono::steady_clock;

// Shared by the object, the pinging thread and each queued ping, so a ping answered after stop()
// gave up still writes to live memory.
struct WindowPings::State {
  std::atomic<bool> running{false};
  std::atomic<int> sent{0};
  QList<double> answers;  // on the target's thread
};

WindowPings::WindowPings(QObject* target, int intervalMs, Measure measure)
    : m_target(target), m_intervalMs(intervalMs), m_measure(measure) {}

WindowPings::~WindowPings() { stop(); }

void WindowPings::start() {
  // Ends an earlier run first: assigning to a std::thread that is still joinable would terminate
  // the process.
  stop();
  m_state = std::make_shared<State>();
  m_state->running = true;
  // The target's thread, whose waits for a processor an own answer time leaves out.
  const qint64 pid = qint64(::getpid());
  // start() runs on the target's thread, so the current thread's id is the target's; 0 turns the
  // correction off.
  const qint64 targetThread = m_measure == Measure::Own ? SchedulerWait::currentThreadId() : 0;
  m_thread = std::thread([state = m_state, target = m_target.data(), interval = m_intervalMs, pid,
                          targetThread] {
    while (state->running) {
      const double waitedBefore =
          targetThread != 0 ? SchedulerWait::threadMs(pid, targetThread) : -1;
      const Clock::time_point sent = Clock::now();
      ++state->sent;
      // A ping still queued when the target goes is dropped with it.
      QMetaObject::invokeMethod(
          target,
          [state, sent, waitedBefore, pid, targetThread] {
            double answer = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            // An answer after 30 ms of which the thread waited 12 for a processor counts as 18;
            // the clamp keeps the result between 0 and the wall time.
            if (waitedBefore >= 0) {
              const double waited = SchedulerWait::threadMs(pid, targetThread) - waitedBefore;
              answer -= std::clamp(waited, 0.0, answer);
            }
            state->answers.append(answer);
          },
          Qt::QueuedConnection);
      // Pings go out without waiting for answers, so at a 10 ms interval a 50 ms block holds up
      // about five of them, each with a shorter delay than the one before.
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(interval));
    }
  });
}

QList<double> WindowPings::stop() {
  if (!m_state) return {};
  m_state->running = false;
  // Once the thread is joined `sent` is final, and the wait below has a fixed number to reach.
  if (m_thread.joinable()) m_thread.join();
  const std::shared_ptr<State> state = std::exchange(m_state, nullptr);
  // A ping the target never answers is left out.
  if (m_target) (void)QTest::qWaitFor([&] { return state->answers.size() >= state->sent; }, 30000);
  return state->answers;
}

double WindowPings::percentile(QList<double> values, double fraction) {
  if (values.isEmpty()) return 0;
  std::sort(values.begin(), values.end());
  // Ten values and a fraction of 0.5 give index 5, the sixth smallest; the minimum keeps a
  // fraction of 1 at the last value.
  const qsizetype at = std::min(values.size() - 1, qsizetype(fraction * double(values.size())));
  return values.at(at);
}

bool WindowPings::waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  if (condition()) return true;
  const QDeadlineTimer deadline(timeoutMs);
  QEventLoop loop;
  QTimer check;
  check.setInterval(5);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (condition() || deadline.hasExpired()) loop.quit();
  });
  check.start();
  loop.exec();
  // The loop also ends at the deadline, so the condition is asked once more; it must bear being
  // called again after it held.
  return condition();
}

double WindowPings::threadProcessorMs() {
  timespec spent{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return double(spent.tv_sec) * 1e3 + double(spent.tv_nsec) / 1e6;
}
