// Child process of tst_stdioCapture: starts logging the way the program's entry does, captures
// its standard streams, prints through several paths, quits so flushLogsOnQuit runs, and writes
// more while it ends. Or it ends fatally in one of several ways (--fatal).
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "fifoWait.h"
#include "logger/appDebugStream.h"
#include "logger/encryptedLogStorage.h"
#include "logger/logging.h"
#include "logger/nativeLogCapture.h"

// With capture running, starts the probe (given as its folder) three ways: through the program's
// own start helper, through Qt.openUrlExternally (the probe is "xdg-open" on the PATH), and by
// fork and exec as the system-DNS helper run does. Each probe records its descriptors 1 and 2.
static int startChildren(int argc, char** argv, const char* probeDir) {
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  QGuiApplication app(argc, argv);
  installLogging();
  redirectStdioToLogFile();

  const QString dir = QString::fromLocal8Bit(probeDir);
  if (!startDetachedProcess(dir + QStringLiteral("/start-helper"), {}, nullptr)) return 2;

  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nItem { Component.onCompleted: "
      "Qt.openUrlExternally(\"https://example.invalid/page\") }",
      QUrl());
  std::unique_ptr<QObject> object(component.create());
  if (!object) return 3;

  const QByteArray forked = QFile::encodeName(dir + QStringLiteral("/forked-exec"));
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(forked.constData(), forked.constData(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
  return 0;
}

static void writeRaw(int fd, const std::string& bytes) { ::write(fd, bytes.data(), bytes.size()); }

// With no descriptor left to open, capture set-up fails; descriptors 1 and 2 must stay open so a
// file opened later cannot take them. Exit code 0 when they did.
static int runWithoutDescriptors() {
  const int lowest = ::dup(0);
  ::close(lowest);
  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  rlimit tight = original;
  tight.rlim_cur = rlim_t(lowest);
  ::setrlimit(RLIMIT_NOFILE, &tight);
  redirectStdioToLogFile();
  ::setrlimit(RLIMIT_NOFILE, &original);
  const int later = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const bool open1 = ::fcntl(1, F_GETFD) >= 0;
  const bool open2 = ::fcntl(2, F_GETFD) >= 0;
  return (later > 2 && open1 && open2) ? 0 : 1;
}

// This child is linked with keepStderrTail wrapped (tests/logger/CMakeLists.txt): the reader of
// standard error keeps what it reads through here, and faults on the words below.
constexpr char kFaultTheReader[] = "fault the reader now";
// Set when the reader is to fault only once its pipe is full.
static std::atomic<bool> faultWhenFull{false};

// Returns once the pipe behind standard error holds all it can (either end answers FIONREAD), or
// after a minute of looks.
static void waitUntilStderrPipeIsFull() {
  const int capacity = ::fcntl(STDERR_FILENO, F_GETPIPE_SZ);
  for (int look = 0; look < 60000; ++look) {
    int held = 0;
    if (::ioctl(STDERR_FILENO, FIONREAD, &held) != 0 || held >= capacity) return;
    ::poll(nullptr, 0, 1);
  }
}

extern "C" void __real__Z14keepStderrTailPKcm(const char* bytes, std::size_t size);
extern "C" void __wrap__Z14keepStderrTailPKcm(const char* bytes, std::size_t size) {
  if (std::string_view(bytes, size).find(kFaultTheReader) != std::string_view::npos) {
    if (faultWhenFull.load()) waitUntilStderrPipeIsFull();
    int* volatile nullPage = reinterpret_cast<int*>(16);
    *nullPage = 1;
  }
  __real__Z14keepStderrTailPKcm(bytes, size);
}

// This child is linked with _Unwind_Backtrace wrapped too: once this names a FIFO, the fatal
// ending's stack walk waits for the test.
static std::atomic<const char*> walkHold{nullptr};
extern "C" _Unwind_Reason_Code __real__Unwind_Backtrace(_Unwind_Trace_Fn trace, void* argument);
extern "C" _Unwind_Reason_Code __wrap__Unwind_Backtrace(_Unwind_Trace_Fn trace, void* argument) {
  if (const char* fifo = walkHold.exchange(nullptr)) waitForTheTest(fifo);
  return __real__Unwind_Backtrace(trace, argument);
}

// A thread loads `library` (loaderHold.cpp), whose constructor holds the loader's lock until the
// test opens `fifo`; returns once the constructor runs.
static void holdTheLoader(const char* library, const char* fifo) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  ::setenv("TAVLO_TEST_HOLD_READY_FD", std::to_string(ready[1]).c_str(), 1);
  ::setenv("TAVLO_TEST_HOLD_FIFO", fifo, 1);
  std::thread([library] { ::dlopen(library, RTLD_NOW); }).detach();
  char byte;
  (void)!::read(ready[0], &byte, 1);
}

[[noreturn]] static void throwUncaught() noexcept(false) {
  throw std::runtime_error("uncaught words");
}

// Memory nothing points to once this returns.
[[gnu::noinline]] static void dropSomeMemory() {
  char* volatile lost = new char[4096];
  lost[0] = 1;
  lost = nullptr;
}

// Starts logging as the program does, then ends the way `kind` names. Never returns normally
// (a leak ends the process at its exit). "abort-walk-held" and "abort-loader-held" take the FIFO
// that lets the hold go as `fifo`, the latter the loader-hold library as `library`.
static int endFatally(int argc, char** argv, const char* kind, const char* fifo,
                      const char* library) {
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  QCoreApplication app(argc, argv);
  installLogging();
  redirectStdioToLogFile();
  openEncryptedLogStorage();
  std::fprintf(stderr, "earlier words\n");
  if (std::strcmp(kind, "qfatal") == 0) qFatal("fatal words %s", "from Qt");
  if (std::strcmp(kind, "terminate") == 0) {
    try {
      std::thread(throwUncaught).join();
    } catch (...) {
    }
  }
  if (std::strcmp(kind, "abort") == 0) {
    std::fputs("last words before abort\n", stderr);
    std::abort();
  }
  if (std::strcmp(kind, "abort-walk-held") == 0 && fifo) {
    drainStdioCapture();
    walkHold.store(fifo);
    std::abort();
  }
  if (std::strcmp(kind, "abort-loader-held") == 0 && library && fifo) {
    // The earlier words sealed first: the reader has started, and sealed once, before the lock
    // is taken.
    drainStdioCapture();
    holdTheLoader(library, fifo);
    std::abort();
  }
  if (std::strcmp(kind, "reader-fault") == 0) {
    // The earlier words sealed first: then the reader faults on the next line it reads, and
    // this thread waits for the end.
    drainStdioCapture();
    std::fprintf(stderr, "%s\n", kFaultTheReader);
    for (;;) ::pause();
  }
  if (std::strcmp(kind, "reader-fault-full") == 0) {
    // The same, but the reader faults only once this thread has filled its pipe and waits in a
    // write. A small pipe: what fills it stays within the tail the terminal gets, after the
    // earlier words. Each write is one block of PIPE_BUF bytes, whole and a page of the pipe of
    // its own, so the first, with the fault words, is all the reader takes, and the rest fill
    // the pipe to the byte.
    drainStdioCapture();
    ::fcntl(STDERR_FILENO, F_SETPIPE_SZ, 4 * PIPE_BUF);
    faultWhenFull.store(true);
    std::string block;
    while (block.size() < std::size_t(PIPE_BUF)) block += std::string(63, 'x') + '\n';
    std::string first = block;
    first.replace(0, std::strlen(kFaultTheReader), kFaultTheReader);
    writeRaw(STDERR_FILENO, first);
    const int capacity = ::fcntl(STDERR_FILENO, F_GETPIPE_SZ);
    for (int written = 0; written < capacity + 2 * PIPE_BUF; written += PIPE_BUF)
      writeRaw(STDERR_FILENO, block);
    for (;;) ::pause();
  }
  if (std::strcmp(kind, "crash") == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (std::strcmp(kind, "wild-call") == 0) {
    void (*volatile noCode)() = reinterpret_cast<void (*)()>(std::uintptr_t(16));
    noCode();
  }
  if (std::strcmp(kind, "use-after-free") == 0) {
    auto* gone = new int(1);
    delete gone;
    volatile int read = *gone;
    (void)read;
  }
  if (std::strcmp(kind, "leak") == 0) dropSomeMemory();
  return 5;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--no-descriptors") == 0) return runWithoutDescriptors();
  if (argc > 2 && std::strcmp(argv[1], "--fatal") == 0)
    return endFatally(argc, argv, argv[2], argc > 3 ? argv[3] : nullptr,
                      argc > 4 ? argv[4] : nullptr);
  if (argc > 2 && std::strcmp(argv[1], "--children") == 0)
    return startChildren(argc, argv, argv[2]);
  const char* printLibrary = argc > 1 ? argv[1] : nullptr;

  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  installLogging();
  AppDebugStream() << "[Main] Starting application";
  QCoreApplication app(argc, argv);
  installLogging();
  AppDebugStream() << "[Main] QApplication created";

  redirectStdioToLogFile();
  openEncryptedLogStorage();

  std::printf("printf line\n");
  std::fputs("partial-", stdout);
  std::fputs("joined\n", stdout);
  writeRaw(1, "a\nb");
  writeRaw(1, "c\n");
  writeRaw(1, "\n\n");
  writeRaw(1, std::string(kMaxCapturedLineBytes, 'L') + "\n");
  writeRaw(1, std::string(kMaxCapturedLineBytes + 1, 'M') + "\nafter oversized\n");
  std::fprintf(stderr, "stderr line\n");

  if (void* library = printLibrary ? ::dlopen(printLibrary, RTLD_NOW) : nullptr) {
    using Print = void (*)(const char*);
    if (auto print = reinterpret_cast<Print>(::dlsym(library, "printFromLibrary")))
      print("library line");
  }

  const pid_t child = ::fork();
  if (child == 0) {
    writeRaw(1, "forked child line\n");
    ::_exit(0);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);

  std::printf("last line before quit\n");
  QTimer::singleShot(0, &app, &QCoreApplication::quit);
  const int result = app.exec();

  // Teardown, after aboutToQuit: what handlers and destructors write now must still be stored,
  // though another writer holds the log lock for a moment and the last line has no line feed.
  const int busyLock = acquireEncryptedLogLock(encryptedLogStorage().directory, 2000);
  if (busyLock < 0) return 4;
  AppDebugStream() << "[Main] record behind a busy lock";
  std::printf("teardown output\n");
  std::fputs("last words without a line feed", stdout);
  std::thread([busyLock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(busyLock);
  }).detach();
  return result;
}
