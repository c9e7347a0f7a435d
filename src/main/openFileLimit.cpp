/*
 * Lifts this process's soft limit on open descriptors to the hard limit, which needs no privilege,
 * and reports failure when the limit cannot be read or set.
 */
#include "main/openFileLimit.h"

#include <cerrno>
#include <cstring>

#include "logger/logger.h"

bool raiseOpenFileLimit(const std::function<int(const rlimit&)>& setLimit) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Logger() << "[Main][Limits]: open-file limit unknown: " << std::strerror(errno);
    return false;
  }
  if (limit.rlim_cur == limit.rlim_max) return true;
  // Kept before the overwrite below, so a failure record can name the limit still in force.
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  const int result = setLimit ? setLimit(limit) : ::setrlimit(RLIMIT_NOFILE, &limit);
  if (result != 0) {
    Logger() << "[Main][Limits]: open-file limit stays at " << qulonglong(soft) << " of "
             << qulonglong(limit.rlim_max) << ": " << std::strerror(errno);
    return false;
  }
  return true;
}
