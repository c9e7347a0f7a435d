// Preloaded into a program under measurement: records the monotonic time of its first buffer
// swap, the first frame it shows, in the file named by TAVLO_BENCH_FIRST_SWAP_FILE. The same
// clock as the launcher's, so the launcher can take exec to first frame without a hook in the
// program.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int stamped;

static void stampFirstSwap(void) {
  if (__atomic_exchange_n(&stamped, 1, __ATOMIC_SEQ_CST)) return;
  const char* path = getenv("TAVLO_BENCH_FIRST_SWAP_FILE");
  if (!path || !*path) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  const int length =
      snprintf(line, sizeof line, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  // Written to a temporary name and renamed, so a reader never sees half a line.
  char temporary[4096];
  snprintf(temporary, sizeof temporary, "%s.part", path);
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t written = write(fd, line, (size_t)length);
  close(fd);
  if (written == length) rename(temporary, path);
}

void glXSwapBuffers(void* display, unsigned long drawable) {
  static void (*real)(void*, unsigned long);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "glXSwapBuffers");
  if (real) real(display, drawable);
  stampFirstSwap();
}

unsigned int eglSwapBuffers(void* display, void* surface) {
  static unsigned int (*real)(void*, void*);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "eglSwapBuffers");
  const unsigned int result = real ? real(display, surface) : 0;
  stampFirstSwap();
  return result;
}
