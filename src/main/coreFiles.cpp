/*
 * Rewrites the process's core-file limits, changing only the soft one.
 */
#include "main/coreFiles.h"

#include <sys/resource.h>

#include <algorithm>

void turnCoreFilesOff() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return;
  // A hard limit of 0 gives 0, as setrlimit rejects soft above hard.
  limit.rlim_cur = std::min<rlim_t>(1, limit.rlim_max);
  ::setrlimit(RLIMIT_CORE, &limit);
}
