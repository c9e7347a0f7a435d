#include "logger/fatalEnding.h"

#include <execinfo.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "buildConfig.h"
#include "logger/nativeLogCapture.h"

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
constexpr int kMaxFrames = 64;

// Written only by the reader of standard error; read by a dying thread, which takes what is there.
char tail[kTailBytes];
std::atomic<std::size_t> tailWritten{0};
// How far into the tail the ending has written to the terminal: it writes in two steps.
std::size_t tailHanded = 0;

int terminalFd = -1;
// Standard error is the terminal's again: what comes now is not captured, and not echoed twice.
std::atomic<bool> handedBack{false};
std::atomic<bool> ending{false};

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

// "tavlo: fatal SIGSEGV in thread 1234 (name)" on standard error.
void writeFatalLine(int signal) {
  char line[128] = "tavlo: fatal ";
  std::strcat(line, signalName(signal));
  std::strcat(line, " in thread ");
  char digits[24];
  int n = 0;
  for (long tid = long(::gettid()); tid > 0 && n < 23; tid /= 10)
    digits[n++] = char('0' + tid % 10);
  if (n == 0) digits[n++] = '0';
  std::size_t at = std::strlen(line);
  while (n > 0) line[at++] = digits[--n];
  // The thread's name says whose work it was (the proxy's, Qt's network or bus thread).
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0') {
    line[at++] = ' ';
    line[at++] = '(';
    for (std::size_t i = 0; i < 16 && name[i] != '\0'; ++i) line[at++] = name[i];
    line[at++] = ')';
  }
  line[at++] = '\n';
  line[at] = '\0';
  writeText(STDERR_FILENO, line);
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

// The walk's first frame, the walker's own, is left out, as backtrace() leaves out its own.
_Unwind_Reason_Code takeFrame(_Unwind_Context* context, void* seen) {
  if ((*static_cast<int*>(seen))++ == 0) return _URC_NO_REASON;
  if (framesTaken == kMaxFrames) return _URC_END_OF_STACK;
  frames[framesTaken++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

void onFaultInWalk(int, siginfo_t*, void*) {
  if (::gettid() == walkingThread.load()) ::siglongjmp(walkFault, 1);
  // Another thread's crash while this one ends the process: the ending goes on without it.
  for (;;) ::pause();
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
  guard.sa_flags = SA_SIGINFO | SA_NODEFER;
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

// The line goes to standard error and is sealed, and the tail handed to the terminal, before the
// stack walk, which may fault; then the stack, sealed within what is left of the budget.
void onFatalSignal(int signal, siginfo_t*, void* context) {
  if (!ending.exchange(true)) {
    const long long deadline = monotonicMs() + kEndingBudgetMs;
    writeFatalLine(signal);
    finishFatalEnding(kEndingBudgetMs);
    if (!takeStack()) {
      // A walk that faulted before the interrupted frame faulted on it: that frame ends the stack.
      void* at = interruptedAt(context);
      if (at && framesTaken < kMaxFrames &&
          std::find(frames, frames + framesTaken, at) == frames + framesTaken)
        frames[framesTaken++] = at;
    }
    ::backtrace_symbols_fd(frames, framesTaken, STDERR_FILENO);
    finishFatalEnding(int(std::max(0LL, deadline - monotonicMs())));
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

#ifdef TAVLO_UNDER_SANITIZER
void onSanitizerDeath() {
  if (!ending.exchange(true)) finishFatalEnding(kEndingBudgetMs);
}
#endif

void install(int signal) {
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  sigemptyset(&action.sa_mask);
  // One handler run per process: a second fault inside it (but for the stack walk's) ends the
  // process at once.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void prepareFatalEndings() {
  static std::atomic<bool> prepared{false};
  if (prepared.exchange(true)) return;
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
