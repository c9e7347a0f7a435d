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
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int kBackgroundNice = 10;

using BackgroundWorkDetail::Job;

// The jobs running now and the stop request. Never freed, like the pool: a thread left behind
// waits on it until the process ends.
struct Jobs {
  std::mutex mutex;
  std::condition_variable changed;  // a job ended, entered a step or was let go on
  std::stop_source stop;
  std::vector<Job*> running;
  std::function<void(bool, bool)> checkingForTesting;
};

Jobs& jobs() {
  static auto* const state = new Jobs;
  return *state;
}

// The stop request of the job this thread runs; none outside a job.
thread_local const std::stop_token* currentStop = nullptr;
// The pool job this thread runs; none on its other threads and outside a job.
thread_local Job* currentJob = nullptr;

// Whether the end waits for `job`: it is outside an undivided step, or of a pool that is freed at
// exit (whose threads must all end).
bool mustWaitFor(const Job* job) { return !job->inStep || !job->leavable; }

// A job ended or entered a step: its work that looks at the stop paused. Under the state's lock.
void changed(Jobs& state) {
  if (state.checkingForTesting && state.stop.stop_requested())
    state.checkingForTesting(
        false, std::none_of(state.running.cbegin(), state.running.cend(), mustWaitFor));
  state.changed.notify_all();
}

// The work's marks of its progress, for tests.
std::mutex passingMutex;
std::shared_ptr<const std::function<void(const char*, qint64)>> passingForTesting;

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
  const QDeadlineTimer deadline(budgetMs);
  BackgroundWorkStop result;
  bool leftAny = false;
  for (QThreadPool* pool : {backgroundPool(), QThreadPool::globalInstance()}) pool->clear();
  {
    Jobs& state = jobs();
    std::unique_lock lock(state.mutex);
    state.stop.request_stop();
    for (const Job* job : state.running) {
      if (job->name != nullptr) result.running.append(QString::fromLatin1(job->name));
    }
    const auto waited = [&state] {
      return std::none_of(state.running.cbegin(), state.running.cend(), mustWaitFor);
    };
    state.changed.wait_until(lock, deadline.deadline<std::chrono::steady_clock>(), waited);
    result.drained = waited();
    for (Job* job : state.running) {
      if (mustWaitFor(job)) continue;
      job->leftBehind = true;
      leftAny = true;
      if (job->name != nullptr) result.leftBehind.append(QString::fromLatin1(job->name));
    }
  }
  // The idle threads end too; those of the background pool stay where one of its jobs is left
  // behind (the pool never finishes with it, and never frees its threads).
  for (QThreadPool* pool : {backgroundPool(), QThreadPool::globalInstance()}) {
    if (pool == backgroundPool() && leftAny) continue;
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
  for (Job* job : state.running) job->leftBehind = false;
  state.changed.notify_all();
}

BackgroundJobPart::BackgroundJobPart(std::stop_token stop)
    : m_started(BackgroundWorkDetail::enter(&m_job).has_value()), m_scope(std::move(stop)) {}

BackgroundJobPart::~BackgroundJobPart() {
  if (m_started) BackgroundWorkDetail::leave(&m_job);
}

void setBackgroundJobCheckingForTesting(std::function<void(bool, bool)> changed) {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  state.checkingForTesting = std::move(changed);
}

void setBackgroundWorkPassingForTesting(std::function<void(const char*, qint64)> passing) {
  std::lock_guard lock(passingMutex);
  BackgroundWorkDetail::passingWatched = bool(passing);
  passingForTesting =
      passing ? std::make_shared<const std::function<void(const char*, qint64)>>(std::move(passing))
              : nullptr;
}

int parkedBackgroundJobsForTesting() {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  return int(std::count_if(state.running.cbegin(), state.running.cend(),
                           [](const Job* job) { return job->leftBehind && !job->inStep; }));
}

namespace BackgroundWorkDetail {

std::atomic<bool> passingWatched{false};

// Outside the lock: the hook may hold the work here until the stop is asked.
void passing(const char* point, qint64 done) {
  std::shared_ptr<const std::function<void(const char*, qint64)>> passing;
  {
    std::lock_guard lock(passingMutex);
    passing = passingForTesting;
  }
  if (passing) (*passing)(point, done);
}

std::optional<std::stop_token> enter(Job* job) {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  if (state.stop.stop_requested()) return std::nullopt;
  state.running.push_back(job);
  currentJob = job;
  return state.stop.get_token();
}

void leave(Job* job) {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  currentJob = nullptr;
  const auto found = std::find(state.running.begin(), state.running.end(), job);
  if (found != state.running.end()) state.running.erase(found);
  changed(state);
}

bool stopAsked() {
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  return state.stop.stop_requested();
}

// A step inside a step belongs to the outer one.
UndividedStep::UndividedStep()
    : m_job(currentJob != nullptr && !currentJob->inStep ? currentJob : nullptr) {
  if (m_job == nullptr) return;
  Jobs& state = jobs();
  std::lock_guard lock(state.mutex);
  m_job->inStep = true;
  changed(state);
}

UndividedStep::~UndividedStep() {
  if (m_job == nullptr) return;
  Jobs& state = jobs();
  std::unique_lock lock(state.mutex);
  m_job->inStep = false;
  // Past this the job would run again, after the end of the program has gone on without it.
  state.changed.wait(lock, [this] { return !m_job->leftBehind; });
  // Not left behind: its work that looks at the stop goes on.
  if (state.checkingForTesting && state.stop.stop_requested())
    state.checkingForTesting(true, false);
}

}  // namespace BackgroundWorkDetail
