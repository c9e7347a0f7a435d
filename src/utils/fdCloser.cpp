/*
 * A cell holding -1 is freed without a call to ::close.
 */
#include "utils/fdCloser.h"

#include <unistd.h>

void FdCloser::operator()(int* fd) const noexcept {
  if (fd == nullptr) {
    return;
  }
  if (*fd >= 0) {
    ::close(*fd);
  }
  delete fd;
}

FdHolder makeFdHolder(int fd) { return FdHolder(new int(fd)); }
