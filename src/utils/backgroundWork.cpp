#include "utils/backgroundWork.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>

namespace {
constexpr int kBackgroundNice = 10;
}  // namespace

int backgroundThreadCount() { return std::max(1, QThread::idealThreadCount() - 1); }

QThreadPool* backgroundPool() {
  static QThreadPool* const pool = [] {
    auto* created = new QThreadPool;  // lives until exit, as the work it may still hold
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
