#include "logger/fatalEnding.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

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

// Written only by the reader of standard error; read by a dying thread, which takes what is there.
char tail[kTailBytes];
std::atomic<std::size_t> tailWritten{0};

int terminalFd = -1;
// Standard error is the terminal's again: what comes now is not captured, and not echoed twice.
std::atomic<bool> handedBack{false};
std::atomic<bool> ending{false};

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

// A line and the dying thread's stack go to standard error first, so they are sealed with the
// rest and reach the terminal with the tail.
void onFatalSignal(int signal) {
  if (!ending.exchange(true)) {
    char line[128] = "tavlo: fatal ";
    std::strcat(line, signalName(signal));
    std::strcat(line, " in thread ");
    char digits[24];
    int n = 0;
    for (long tid = long(::gettid()); tid > 0 && n < 23; tid /= 10) digits[n++] = char('0' + tid % 10);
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
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    finishFatalEnding(kEndingBudgetMs);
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
  action.sa_handler = &onFatalSignal;
  sigemptyset(&action.sa_mask);
  // One handler run per process: a second fault inside it ends the process at once.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void prepareFatalEndings() {
  static std::atomic<bool> prepared{false};
  if (prepared.exchange(true)) return;
  if constexpr (BuildConfig::kFatalToTerminal)
    terminalFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // backtrace() loads its unwinder on first use, which allocates: not in a signal handler.
  void* warm[1];
  ::backtrace(warm, 1);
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
  const std::size_t kept = written < kTailBytes ? written : kTailBytes;
  const std::size_t start = written - kept;
  for (std::size_t i = 0; i < kept;) {
    const std::size_t at = (start + i) % kTailBytes;
    const std::size_t run = std::min(kept - i, kTailBytes - at);
    writeAll(terminalFd, tail + at, run);
    i += run;
  }
}

void leaveLateWordsToTheTerminal() {
#ifdef TAVLO_LEAK_CHECKER
  if (terminalFd < 0) return;
  handedBack.store(true);
  ::dup2(terminalFd, STDERR_FILENO);
#endif
}
