#pragma once

#include <signal.h>
#include <sys/resource.h>

// Lowers this process's file size limit (as a full disk would, writes past it are cut short) until
// destroyed. The signal such a write raises is ignored, so the write just fails. It holds for
// root too, unlike a folder's permissions.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    applied = ::getrlimit(RLIMIT_FSIZE, &previous) == 0;
    rlimit lowered = previous;
    lowered.rlim_cur = bytes;
    applied = applied && ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    if (applied) ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previousHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool applied = false;

 private:
  rlimit previous{};
  sighandler_t previousHandler = SIG_DFL;
};
