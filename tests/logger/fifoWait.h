#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Returns once a writer has opened `fifo` (the test, once it has seen what it waits for) and
// closed it again. Async-signal-safe: a fatal ending's hook waits in it.
inline void waitForTheTest(const char* fifo) {
  int fd;
  do {
    fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char end;
  while (::read(fd, &end, 1) > 0) {
  }
  ::close(fd);
}
