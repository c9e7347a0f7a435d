// A library whose constructor holds the loader's lock: dlopen() runs it with that lock taken.
// It writes one byte to the descriptor named in TAVLO_TEST_HOLD_READY_FD, then waits until a
// writer opens the FIFO named in TAVLO_TEST_HOLD_FIFO (the test, once it has seen what it waits
// for) and closes it again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

[[gnu::constructor]] void holdTheLoader() {
  const char* ready = std::getenv("TAVLO_TEST_HOLD_READY_FD");
  const char* fifo = std::getenv("TAVLO_TEST_HOLD_FIFO");
  if (!ready || !fifo) return;
  const char byte = 1;
  (void)!::write(std::atoi(ready), &byte, 1);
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

}  // namespace
