#include "faultStages.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QFile>
#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "logger/logger.h"

// The probe is linked with the functions below wrapped (tests/e2e/quit/CMakeLists.txt): the
// reader of standard error keeps what it reads with keepStderrTail (logger/fatalEnding.h), and
// the display's judge asks xcb_connection_has_error.
extern "C" {
void __real__Z14keepStderrTailPKcm(const char* bytes, std::size_t size);
void __wrap__Z14keepStderrTailPKcm(const char* bytes, std::size_t size);
int __real_xcb_connection_has_error(xcb_connection_t* connection);
int __wrap_xcb_connection_has_error(xcb_connection_t* connection);
}

namespace {

std::atomic<pid_t> secondThread{0};
std::atomic<bool> secondReleased{false};
std::atomic<bool> displayJudgeFaults{false};

void sayFaulting(const void* function) {
  Logger() << "[Probe] faulting in 0x" << QString::number(reinterpret_cast<quintptr>(function), 16);
}

[[gnu::noinline]] void callAddress16() {
  void (*volatile nowhere)() = reinterpret_cast<void (*)()>(std::uintptr_t(16));
  nowhere();
}

[[gnu::noinline]] int recurse(volatile char* previous) {
  // A frame of some size that the compiler cannot drop or turn into a loop.
  volatile char frame[512];
  frame[0] = previous ? previous[0] : 1;
  return recurse(frame) + frame[1];
}

// Whether the thread `tid` of this process sleeps (in a signal handler, once released).
bool asleep(pid_t tid) {
  QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  // "tid (name) S ...": the state follows the name's closing parenthesis.
  const qsizetype close = text.lastIndexOf(')');
  return close >= 0 && close + 2 < text.size() && text.at(close + 2) == 'S';
}

}  // namespace

void __wrap__Z14keepStderrTailPKcm(const char* bytes, std::size_t size) {
  const std::string_view read(bytes, size);
  const pid_t second = secondThread.load();
  if (second != 0 && !secondReleased.load() &&
      (read.find("tavlo: fatal SIG") != read.npos || read.find("AddressSanitizer") != read.npos)) {
    secondReleased.store(true);
#if !defined(__SANITIZE_ADDRESS__)
    // Until it sleeps in its handler (at most a few seconds): by then a handler that ended the
    // process at once has ended it. The sanitizer makes a second thread wait for the report of the
    // first itself, by yielding.
    for (int waited = 0; waited < 5000 && !asleep(second); ++waited) {
      timespec tick{0, 1000000};
      ::nanosleep(&tick, nullptr);
    }
#endif
  }
  __real__Z14keepStderrTailPKcm(bytes, size);
}

int __wrap_xcb_connection_has_error(xcb_connection_t* connection) {
  char name[16] = {};
  if (displayJudgeFaults.load() && ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 &&
      std::strcmp(name, "display ending") == 0) {
    int* volatile nullPage = reinterpret_cast<int*>(16);
    *nullPage = 1;
  }
  return __real_xcb_connection_has_error(connection);
}

namespace FaultStages {

void writeIntoTheNullPage() {
  Logger() << "[Probe] faulting";
  // Not null itself, so no sanitizer takes it for a null pointer before the processor does.
  int* volatile nullPage = reinterpret_cast<int*>(16);
  *nullPage = 1;
}

void callNowhere() {
  sayFaulting(reinterpret_cast<const void*>(&callAddress16));
  callAddress16();
}

void overflowTheStack() {
  sayFaulting(reinterpret_cast<const void*>(&recurse));
  recurse(nullptr);
}

void faultOnTwoThreads(bool illegalInstruction) {
  std::thread([illegalInstruction] {
    secondThread.store(::gettid());
    // Spins, so that it faults the moment it is released.
    while (!secondReleased.load()) {
    }
    if (illegalInstruction) __builtin_trap();
    callAddress16();
  }).detach();
  while (secondThread.load() == 0) std::this_thread::yield();
  callNowhere();
}

void faultOnTheDisplayEndingThread() {
  Logger() << "[Probe] faulting";
  displayJudgeFaults.store(true);
  ::pthread_kill(::pthread_self(), SIGBUS);
}

}  // namespace FaultStages
