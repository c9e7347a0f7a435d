#include "utils/backgroundWork.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace {

constexpr int kBackgroundNice = 10;

// The jobs running now and the stop request. Never freed, like the pool.
struct Jobs {
  std::mutex mutex;
  std::stop_source stop;
  std::vector<const char*> running;
};

Jobs& jobs() {
  static auto* const state = new Jobs;
  return *state;
}

// The stop request of the job this thread runs; none outside a job.
thread_local const std::stop_token* currentStop = nullptr;

}  // namespace

int backgroundThreadCount() { return std::max(1, QThread::idealThreadCount() - 1); }

QThreadPool* backgroundPool() {
  static QThreadPool* const pool = [] {
    auto* created = new QThreadPool;  // never freed: stopBackgroundWork ends its threads
    created->setMaxThreadCount(backgroundThreadCount());
    created->setThreadPriority(QThread::LowPriority);
    return created;
  }();
  return pool;
}

void lowerCurrentThreadPriority() {
  // Linux keeps the nice value per thread: PRIO_PROCESS with the thread's id sets this one only.
  const id_t thread = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (errno != 0 || current >= kBackgroundNice) return;
  ::setpriority(PRIO_PROCESS, thread, kBackgroundNice);
}

bool backgroundStopRequested() { return currentStop != nullptr && currentStop->stop_requested(); }

BackgroundStopScope::BackgroundStopScope(std::stop_token stop)
    : m_stop(std::move(stop)), m_outer(currentStop) {
  currentStop = &m_stop;
}

BackgroundStopScope::~BackgroundStopScope() { currentStop = m_outer; }

std::stop_token BackgroundStopScope::current() {
  return currentStop != nullptr ? *currentStop : std::stop_token();
}

BackgroundWorkStop stopBackgroundWork(int budgetMs) {
  QElapsedTimer clock;
  clock.start();
  BackgroundWorkStop result;
  {
    Jobs& state = jobs();
    std::lock_guard lock(state.mutex);
    state.stop.request_stop();
    for (const char* name : state.running) result.running.append(QString::fromLatin1(name));
  }
  const QDeadlineTimer deadline(budgetMs);
  result.drained = true;
  for (QThreadPool* pool : {backgroundPool(), QThreadPool::globalInstance()}) {
    const int left = int(std::max<qint64>(0, deadline.remainingTime()));
    result.drained = pool->waitForDone(left) && result.drained;
  }
  result.elapsedMs = clock.elapsed();
  return result;
}

void resetBackgroundWorkStopForTesting() {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  state.stop = std::stop_source();
}

namespace BackgroundWorkDetail {

std::optional<std::stop_token> enter(const char* name) {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  if (state.stop.stop_requested()) return std::nullopt;
  state.running.push_back(name);
  return state.stop.get_token();
}

void leave(const char* name) {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  const auto found = std::find(state.running.begin(), state.running.end(), name);
  if (found != state.running.end()) state.running.erase(found);
}

bool stopAsked() {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  return state.stop.stop_requested();
}

}  // namespace BackgroundWorkDetail
