#include "utils/signalStack.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::size_t guardBytes() { return std::size_t(::sysconf(_SC_PAGESIZE)); }

// Run as the thread ends, with the mapping the thread's stack lies in: the stack, while it is
// still the thread's, stops being one, and the mapping goes.
void giveBack(void* mapping) {
  void* usable = static_cast<char*>(mapping) + guardBytes();
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == usable) {
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    if (::sigaltstack(&none, nullptr) != 0) return;  // a handler runs on it: left mapped
  }
  ::munmap(mapping, guardBytes() + kAlternateSignalStackBytes);
}

// A key's destructor rather than a thread_local object's: registering the latter takes the
// loader's lock, which a thread inside dlopen() may hold for long.
pthread_key_t stackKey;
pthread_once_t stackKeyMade = PTHREAD_ONCE_INIT;
bool haveStackKey = false;

void makeStackKey() { haveStackKey = ::pthread_key_create(&stackKey, &giveBack) == 0; }

}  // namespace

void useAlternateSignalStack() {
  ::pthread_once(&stackKeyMade, &makeStackKey);
  stack_t current{};
  if (!haveStackKey || ::sigaltstack(nullptr, &current) != 0 ||
      (current.ss_flags & SS_DISABLE) == 0)
    return;
  const std::size_t guard = guardBytes();
  const std::size_t mapped = guard + kAlternateSignalStackBytes;
  void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // The lowest page stays unusable: a handler that runs past the end faults instead of writing
  // into whatever lies below.
  stack_t own{};
  own.ss_sp = static_cast<char*>(mapping) + guard;
  own.ss_size = kAlternateSignalStackBytes;
  if (::mprotect(mapping, guard, PROT_NONE) != 0 || ::sigaltstack(&own, nullptr) != 0) {
    ::munmap(mapping, mapped);
    return;
  }
  if (::pthread_setspecific(stackKey, mapping) != 0) giveBack(mapping);
}
