// A library whose constructor holds the loader's lock: dlopen() runs it with that lock taken.
// It writes one byte to the descriptor named in TAVLO_TEST_HOLD_READY_FD, then waits until a
// writer opens the FIFO named in TAVLO_TEST_HOLD_FIFO (the test, once it has seen what it waits
// for) and closes it again.
#include <unistd.h>

#include <cstdlib>

#include "fifoWait.h"

namespace {

[[gnu::constructor]] void holdTheLoader() {
  const char* ready = std::getenv("TAVLO_TEST_HOLD_READY_FD");
  const char* fifo = std::getenv("TAVLO_TEST_HOLD_FIFO");
  if (!ready || !fifo) return;
  const char byte = 1;
  (void)!::write(std::atoi(ready), &byte, 1);
  waitForTheTest(fifo);
}

}  // namespace
