#include "utils/signalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The calling thread's stack, given back as the thread ends (a per-thread destructor).
class SignalStack {
 public:
  ~SignalStack() {
    if (!m_mapping) return;
    // Only while it is still the thread's (it had none before this one).
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == usable()) {
      stack_t none{};
      none.ss_flags = SS_DISABLE;
      if (::sigaltstack(&none, nullptr) != 0) return;  // a handler runs on it: left mapped
    }
    ::munmap(m_mapping, m_mappedBytes);
  }

  void install() {
    if (m_mapping) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t mapped = page + kAlternateSignalStackBytes;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    // The lowest page stays unusable: a handler that runs past the end faults instead of
    // writing into whatever lies below.
    if (::mprotect(mapping, page, PROT_NONE) != 0) {
      ::munmap(mapping, mapped);
      return;
    }
    m_mapping = mapping;
    m_mappedBytes = mapped;
    m_guardBytes = page;
    stack_t own{};
    own.ss_sp = usable();
    own.ss_size = kAlternateSignalStackBytes;
    if (::sigaltstack(&own, nullptr) != 0) {
      ::munmap(m_mapping, m_mappedBytes);
      m_mapping = nullptr;
    }
  }

 private:
  void* usable() const { return static_cast<char*>(m_mapping) + m_guardBytes; }

  void* m_mapping = nullptr;
  std::size_t m_mappedBytes = 0;
  std::size_t m_guardBytes = 0;
};

}  // namespace

void useAlternateSignalStack() {
  thread_local SignalStack stack;
  stack.install();
}
