#include "logger/fatalEnding.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "buildConfig.h"
#include "logger/nativeLogCapture.h"
#include "utils/signalStack.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVLO_UNDER_SANITIZER 1
#include <sanitizer/common_interface_defs.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVLO_UNDER_SANITIZER 1
#include <sanitizer/common_interface_defs.h>
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TAVLO_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVLO_LEAK_CHECKER 1
#endif
#endif

namespace {

constexpr std::size_t kTailBytes = 65536;
constexpr int kEndingBudgetMs = 1000;
// How long a thread that faults while another ends the process waits for that ending (its line,
// its stack and their names) before it ends the process itself.
constexpr int kAwaitEndingMs = 3 * kEndingBudgetMs;
constexpr int kMaxFrames = 64;

// Written only by the reader of standard error; read by a dying thread, which takes what is there.
char tail[kTailBytes];
std::atomic<std::size_t> tailWritten{0};
// How far into the tail the ending has written to the terminal: it writes in steps.
std::size_t tailHanded = 0;

int terminalFd = -1;
// Standard error is the terminal's again: what comes now is not captured, and not echoed twice.
std::atomic<bool> handedBack{false};
// The thread that ends the process; 0 until one does.
std::atomic<pid_t> endingThread{0};

// The stack walk's: the frames taken so far, and the way back to the handler from a fault in it.
void* frames[kMaxFrames];
int framesTaken = 0;
sigjmp_buf walkFault;
std::atomic<pid_t> walkingThread{0};

// Read and written by signal handlers.
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

void writeAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, bytes, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes += done;
    size -= std::size_t(done);
  }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

const char* signalName(int signal) {
  switch (signal) {
    case SIGABRT:
      return "SIGABRT";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "signal";
  }
}

long long monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Lines of the ending (each with its line feed): to standard error, or, on the reader of standard
// error, where nobody would read them then, sealed right here.
void sayLine(const char* line, std::size_t size) {
  if (!sealOnStderrReader(line, size)) writeAll(STDERR_FILENO, line, size);
}

// Appends `text` to the line being built in `line` (of `size`, from `at`), as far as it fits.
void append(char* line, std::size_t size, std::size_t& at, const char* text) {
  for (; *text != '\0' && at + 1 < size; ++text) line[at++] = *text;
  line[at] = '\0';
}

void appendNumber(char* line, std::size_t size, std::size_t& at, unsigned long long value,
                  unsigned base) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value > 0 && n < 23);
  char text[28] = {};
  std::size_t length = 0;
  if (base == 16) {
    text[length++] = '0';
    text[length++] = 'x';
  }
  while (n > 0) text[length++] = digits[--n];
  append(line, size, at, text);
}

// "tavlo: fatal SIGSEGV in thread 1234 (name)".
void sayFatalLine(int signal) {
  char line[128];
  std::size_t at = 0;
  append(line, sizeof line, at, "tavlo: fatal ");
  append(line, sizeof line, at, signalName(signal));
  append(line, sizeof line, at, " in thread ");
  appendNumber(line, sizeof line, at, static_cast<unsigned long long>(::gettid()), 10);
  // The thread's name says whose work it was (the proxy's, Qt's network or bus thread).
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0') {
    append(line, sizeof line, at, " (");
    append(line, sizeof line, at, name);
    append(line, sizeof line, at, ")");
  }
  append(line, sizeof line, at, "\n");
  sayLine(line, at);
}

// Where the thread was when the signal came: for a call through a wild pointer, that address.
void* interruptedAt(const void* context) {
  const auto* interrupted = static_cast<const ucontext_t*>(context);
  if (!interrupted) return nullptr;
#if defined(__x86_64__)
  return reinterpret_cast<void*>(interrupted->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(interrupted->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

// Where the caller of a call through a wild pointer goes on: the call pushed that address on the
// stack and the wild address ran nothing since (on aarch64 it is in the link register). Null when
// it cannot be read.
void* returnAddressOf(const void* context) {
  const auto* interrupted = static_cast<const ucontext_t*>(context);
  if (!interrupted) return nullptr;
#if defined(__x86_64__)
  void* returnAddress = nullptr;
  // Read through the kernel: a stack pointer as wild as the call would fault here.
  iovec into{&returnAddress, sizeof returnAddress};
  iovec from{reinterpret_cast<void*>(interrupted->uc_mcontext.gregs[REG_RSP]),
             sizeof returnAddress};
  if (::process_vm_readv(::getpid(), &into, 1, &from, 1, 0) != ssize_t(sizeof returnAddress))
    return nullptr;
  return returnAddress;
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(interrupted->uc_mcontext.regs[30]);
#else
  return nullptr;
#endif
}

// Whether `address` lies in a mapping the process may run code from, as /proc/self/maps lists
// them ("start-end perms ..."); code made at run time (a JIT's) counts too.
bool inExecutableMapping(const void* address) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // unknown: taken as code, so nothing is guessed
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  // Per line: the start, the end and the permissions; the rest of the line is skipped.
  enum { kStart, kEnd, kPermissions, kRest } field = kStart;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  int permission = 0;
  bool found = false;
  bool executable = false;
  char buffer[4096];
  for (ssize_t got; !found && (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t i = 0; i < got && !found; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        field = kStart;
        start = end = 0;
        permission = 0;
        continue;
      }
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      switch (field) {
        case kStart:
          if (c == '-')
            field = kEnd;
          else if (digit >= 0)
            start = start * 16 + std::uintptr_t(digit);
          break;
        case kEnd:
          if (c == ' ')
            field = kPermissions;
          else if (digit >= 0)
            end = end * 16 + std::uintptr_t(digit);
          break;
        case kPermissions:
          // "rwxp": the third is the one.
          if (++permission == 3) {
            if (wanted >= start && wanted < end) {
              found = true;
              executable = c == 'x';
            }
            field = kRest;
          }
          break;
        case kRest:
          break;
      }
    }
  }
  ::close(fd);
  return executable;
}

// The walk's first frame, the walker's own, is left out, as backtrace() leaves out its own.
_Unwind_Reason_Code takeFrame(_Unwind_Context* context, void* seen) {
  if ((*static_cast<int*>(seen))++ == 0) return _URC_NO_REASON;
  if (framesTaken == kMaxFrames) return _URC_END_OF_STACK;
  frames[framesTaken++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

// While another thread ends the process: a reader of the captures goes on sealing what comes
// (the ending waits for it); after kAwaitEndingMs this thread ends the process itself.
void awaitTheEnding() {
  const long long deadline = monotonicMs() + kAwaitEndingMs;
  while (monotonicMs() < deadline) {
    takeOwnCaptureNow();
    timespec tick{0, 1000000};
    ::nanosleep(&tick, nullptr);
  }
}

void onFaultInWalk(int signal, siginfo_t*, void*) {
  if (::gettid() == walkingThread.load()) ::siglongjmp(walkFault, 1);
  // Another thread's crash while this one ends the process: it waits for that ending.
  awaitTheEnding();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Takes the dying thread's stack into `frames`; false when the walk faulted. Where the unwinder
// finds no unwind table for an address it reads the code there (looking for a signal's return),
// and at an address with no code (a call through a dangling pointer, a smashed return address)
// that read faults. Such a fault comes back here (siglongjmp from its handler) with the frames
// taken so far. Leaving the unwinder that way is sound: at that read it holds no lock (it found
// the tables through _dl_find_object, which takes none) and all it has written is on this stack.
[[gnu::noinline]] bool takeStack() {
  framesTaken = 0;
  int seen = 0;
  struct sigaction guard {};
  guard.sa_sigaction = &onFaultInWalk;
  guard.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&guard.sa_mask);
  struct sigaction segvBefore {};
  struct sigaction busBefore {};
  walkingThread.store(::gettid());
  ::sigaction(SIGSEGV, &guard, &segvBefore);
  ::sigaction(SIGBUS, &guard, &busBefore);
  // A fault while its signal is blocked would end the process whatever its action.
  sigset_t faults;
  sigset_t maskBefore;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGBUS);
  ::pthread_sigmask(SIG_UNBLOCK, &faults, &maskBefore);
  volatile bool walked = false;
  if (sigsetjmp(walkFault, 0) == 0) {
    _Unwind_Backtrace(&takeFrame, &seen);
    walked = true;
  }
  // The stack's end, as backtrace() leaves it out.
  if (framesTaken > 1 && frames[framesTaken - 1] == nullptr) --framesTaken;
  ::pthread_sigmask(SIG_SETMASK, &maskBefore, nullptr);
  ::sigaction(SIGSEGV, &segvBefore, nullptr);
  ::sigaction(SIGBUS, &busBefore, nullptr);
  walkingThread.store(0);
  return walked;
}

// The frames taken, as addresses, with the object and offset of each where the loader knows it
// ("0x7f... libc.so.6+0x271ca"): found without the loader's lock, which naming them takes.
void sayAddresses() {
  char line[kMaxFrames * 64 + 32];
  std::size_t at = 0;
  append(line, sizeof line, at, "tavlo: stack");
  for (int i = 0; i < framesTaken; ++i) {
    append(line, sizeof line, at, i == 0 ? ": " : " | ");
    appendNumber(line, sizeof line, at, reinterpret_cast<std::uintptr_t>(frames[i]), 16);
    dl_find_object object{};
    if (::_dl_find_object(frames[i], &object) != 0 || !object.dlfo_link_map) continue;
    const char* path = object.dlfo_link_map->l_name;
    if (!path || *path == '\0') path = program_invocation_name;
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c)
      if (*c == '/') name = c + 1;
    append(line, sizeof line, at, " ");
    append(line, sizeof line, at, name);
    append(line, sizeof line, at, "+");
    appendNumber(line, sizeof line, at,
                 reinterpret_cast<std::uintptr_t>(frames[i]) - object.dlfo_link_map->l_addr, 16);
  }
  append(line, sizeof line, at, "\n");
  sayLine(line, at);
}

// The frames again, named (object, symbol, offset) by backtrace_symbols_fd, which takes the
// loader's lock: a thread inside dlopen() holds it up, however long.
void sayNamedFrames() {
  if (!isStderrReader()) {
    ::backtrace_symbols_fd(frames, framesTaken, STDERR_FILENO);
    return;
  }
  // On the reader of standard error, through a file of its own.
  const int file = ::memfd_create("tavlo stack", MFD_CLOEXEC);
  if (file < 0) return;
  ::backtrace_symbols_fd(frames, framesTaken, file);
  char buffer[4096];
  std::size_t kept = 0;
  if (::lseek(file, 0, SEEK_SET) == 0) {
    for (ssize_t got; (got = ::read(file, buffer + kept, sizeof buffer - kept)) > 0;) {
      kept += std::size_t(got);
      // Whole lines on; a line longer than the buffer goes as it is.
      std::size_t whole = kept;
      while (whole > 0 && buffer[whole - 1] != '\n') --whole;
      if (whole == 0) whole = kept;
      sayLine(buffer, whole);
      std::memmove(buffer, buffer + whole, kept - whole);
      kept -= whole;
    }
  }
  if (kept > 0) sayLine(buffer, kept);
  ::close(file);
}

// The ending, on the thread whose signal it is. The line is said and sealed, and the tail handed
// to the terminal, before the stack walk, which may fault; then the frames' addresses, sealed
// within what is left of the budget; then their names, which may wait for the loader's lock, and
// those with a budget of their own.
void endProcess(int signal, const void* context) {
  const long long deadline = monotonicMs() + kEndingBudgetMs;
  sayFatalLine(signal);
  finishFatalEnding(kEndingBudgetMs);
  const bool walked = takeStack();
  void* at = interruptedAt(context);
  const bool atTaken = std::find(frames, frames + framesTaken, at) != frames + framesTaken;
  // A walk that faulted before the interrupted frame faulted on it: that frame ends the stack.
  if (!walked && at && !atTaken && framesTaken < kMaxFrames) frames[framesTaken++] = at;
  // A call through a wild pointer: the walk cannot pass an address with no code, but the caller
  // is where the call returns to.
  if (at && framesTaken > 0 && frames[framesTaken - 1] == at && framesTaken < kMaxFrames &&
      !inExecutableMapping(at)) {
    if (void* caller = returnAddressOf(context)) frames[framesTaken++] = caller;
  }
  sayAddresses();
  finishFatalEnding(int(std::max(0LL, deadline - monotonicMs())));
  sayNamedFrames();
  finishFatalEnding(kEndingBudgetMs);
}

void onFatalSignal(int signal, siginfo_t*, void* context) {
  const pid_t self = ::gettid();
  // A fault in the walk comes back to it whichever action took it: a thread that passed a crash on
  // (displayLoss.cpp) may have put this one back over the walk's guard.
  if (walkingThread.load() == self) ::siglongjmp(walkFault, 1);
  pid_t ending = 0;
  if (endingThread.compare_exchange_strong(ending, self)) {
    endProcess(signal, context);
  } else if (ending != self) {
    // Another thread's crash is being recorded: this one waits for that ending. A second fault
    // of the ending thread itself ends the process at once.
    awaitTheEnding();
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

#ifdef TAVLO_UNDER_SANITIZER
void onSanitizerDeath() {
  pid_t none = 0;
  if (endingThread.compare_exchange_strong(none, ::gettid())) finishFatalEnding(kEndingBudgetMs);
}
#endif

void install(int signal) {
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  sigemptyset(&action.sa_mask);
  // Not reset as it runs: a second thread's crash meanwhile would end the process at once. On the
  // thread's own signal stack where it has one: an overflowed stack has no room for a handler.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void prepareFatalEndings() {
  static std::atomic<bool> prepared{false};
  if (prepared.exchange(true)) return;
  useAlternateSignalStack();
  if constexpr (BuildConfig::kFatalToTerminal)
    terminalFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // The unwinder sets itself up on its first walk: not in a signal handler.
  int seen = 0;
  _Unwind_Backtrace(&takeFrame, &seen);
  install(SIGABRT);
#ifdef TAVLO_UNDER_SANITIZER
  __sanitizer_set_death_callback(&onSanitizerDeath);
#else
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) install(signal);
#endif
}

void keepStderrTail(const char* bytes, std::size_t size) {
  std::size_t written = tailWritten.load(std::memory_order_relaxed);
  if (size > kTailBytes) {
    bytes += size - kTailBytes;
    written += size - kTailBytes;
    size = kTailBytes;
  }
  for (std::size_t i = 0; i < size; ++i) tail[(written + i) % kTailBytes] = bytes[i];
  tailWritten.store(written + size, std::memory_order_release);
}

void reportFatalMessage(const char* text, std::size_t size) {
  writeText(STDERR_FILENO, "tavlo: fatal: ");
  writeAll(STDERR_FILENO, text, size);
  writeText(STDERR_FILENO, "\n");
}

void finishFatalEnding(int budgetMs) {
  drainStdioCaptureWithin(budgetMs, true);
  if (terminalFd < 0 || handedBack.load()) return;
  const std::size_t written = tailWritten.load(std::memory_order_acquire);
  const std::size_t start = std::max(tailHanded, written < kTailBytes ? 0 : written - kTailBytes);
  const std::size_t kept = written - start;
  tailHanded = written;
  for (std::size_t i = 0; i < kept;) {
    const std::size_t at = (start + i) % kTailBytes;
    const std::size_t run = std::min(kept - i, kTailBytes - at);
    writeAll(terminalFd, tail + at, run);
    i += run;
  }
}

#ifdef TAVLO_LEAK_CHECKER
// The address sanitizer (whose build keeps frame pointers) takes a crash's stack by them, not by
// the unwind tables: at a crash where the address holds no code (a call through a dangling
// pointer) the table walk faults, and the sanitizer then ends the process at once, its report cut
// off before the stack and its death callback (the sealing, the terminal's tail) never run.
// ASAN_OPTIONS still chooses otherwise.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_fatal=1"; }
#endif

void leaveLateWordsToTheTerminal() {
#ifdef TAVLO_LEAK_CHECKER
  if (terminalFd < 0) return;
  handedBack.store(true);
  ::dup2(terminalFd, STDERR_FILENO);
#endif
}
