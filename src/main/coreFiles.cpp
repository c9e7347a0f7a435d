#include "main/coreFiles.h"

#include <sys/resource.h>

void turnCoreFilesOff() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return;
  limit.rlim_cur = 0;
  ::setrlimit(RLIMIT_CORE, &limit);
}
