#include "logger/nativeLogCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "logger/encryptedLogStorage.h"
#include "logger/fatalEnding.h"
#include "logger/logger.h"
#include "logger/logging.h"
#include "utils/signalStack.h"

namespace {

Capture* stdoutCapture = nullptr;
Capture* stderrCapture = nullptr;
std::atomic<int> captureState{0};  // 0 not started, 1 started, 2 both captures set up

// The null device for the standard streams of child processes, and which of descriptors 1 and 2
// are the capture's. Set once before the fork handler is installed, read only by that handler.
int childStreamsFd = -1;
bool childNeedsStdout = false;
bool childNeedsStderr = false;

// On a reader thread, the capture it reads: a fatal ending raised there cannot wait for itself.
thread_local Capture* ownCapture = nullptr;

bool keepsStderrTail(const Capture* capture) { return std::strcmp(capture->source, "stderr") == 0; }

// Runs in every child right after fork(): the captured descriptors are close-on-exec, so a program
// it executes would start with descriptors 1 and 2 closed and take them for the first files it
// opens. Only dup2 here: the child of a threaded process may call nothing else.
void giveChildNullStreams() {
  if (childNeedsStdout) ::dup2(childStreamsFd, STDOUT_FILENO);
  if (childNeedsStderr) ::dup2(childStreamsFd, STDERR_FILENO);
}

void installChildStreams(bool stdoutCaptured, bool stderrCaptured) {
  if (!stdoutCaptured && !stderrCaptured) return;
  childStreamsFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (childStreamsFd < 0) return;
  childNeedsStdout = stdoutCaptured;
  childNeedsStderr = stderrCaptured;
  ::pthread_atfork(nullptr, nullptr, &giveChildNullStreams);
}

void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int dupOnto(int from, int to) {
  int result;
  do {
    result = ::dup2(from, to);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

Capture* startStdStreamCapture(FILE* stream, int fd, const char* source) {
  // The descriptor is never left closed: a later open() would take it and receive our output.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return nullptr;
  if (devNull != fd) {
    const bool moved = dupOnto(devNull, fd) >= 0;
    ::close(devNull);
    if (!moved) return nullptr;
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto* capture = wake < 0 ? nullptr : new (std::nothrow) Capture;
  if (!capture) {
    if (wake >= 0) ::close(wake);
    ::close(ends[0]);
    ::close(ends[1]);
    return nullptr;
  }
  capture->source = source;
  capture->readFd = ends[0];
  capture->writeFd = ends[1];
  capture->wakeFd = wake;

  try {
    std::thread(captureReaderLoop, capture).detach();
  } catch (...) {
    ::close(ends[0]);
    ::close(ends[1]);
    ::close(wake);
    delete capture;
    return nullptr;
  }

  if (dupOnto(capture->writeFd, fd) < 0) {
    // The reader sees the end of input and stops; fd stays on /dev/null.
    ::close(capture->writeFd);
    capture->writeFd = -1;
    return nullptr;
  }
  setCloseOnExec(fd);
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return capture;
}

void writeCapturedLine(Capture* capture, const QByteArray& line, bool oversized) {
  const QString text =
      oversized ? QStringLiteral("[Logging]: oversized or unavailable native record omitted")
                : QString::fromUtf8(line);
  const QString record = QStringLiteral("%1 [%2]: %3")
                             .arg(logLinePrefix())
                             .arg(QString::fromLatin1(capture->source), text);
  appendEncryptedLogRecord(capture->source, record);
}

void captureReaderLoop(Capture* capture) {
  useAlternateSignalStack();
  ownCapture = capture;
  char name[16];
  std::snprintf(name, sizeof name, "%s capture", capture->source);
  ::pthread_setname_np(::pthread_self(), name);
  const bool keepsTail = keepsStderrTail(capture);
  QByteArray line;
  bool oversized = false;
  char buffer[4096];
  // Woken for a drain: the pipe is read without waiting until a look taken after the wake finds
  // it empty; everything written before the drain was asked is then a record.
  bool draining = false;
  std::uint64_t asked = 0;
  for (;;) {
    pollfd waiters[2] = {{capture->readFd, POLLIN, 0}, {capture->wakeFd, POLLIN, 0}};
    const int ready = ::poll(waiters, 2, draining ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waiters[1].revents != 0) {
      std::uint64_t wakes = 0;
      (void)!::read(capture->wakeFd, &wakes, sizeof wakes);
      asked = capture->drainRequested.load();
      draining = true;
      continue;
    }
    if (waiters[0].revents == 0) {
      if (!draining) continue;
      if (capture->writePartialLine.load() && (!line.isEmpty() || oversized)) {
        writeCapturedLine(capture, line, oversized);
        line.clear();
        oversized = false;
      }
      capture->drainSeen.store(asked);
      draining = false;
      continue;
    }
    const ssize_t got = ::read(capture->readFd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) break;
    if (keepsTail) keepStderrTail(buffer, std::size_t(got));
    for (ssize_t i = 0; i < got; ++i) {
      const char byte = buffer[i];
      if (byte == '\n') {
        writeCapturedLine(capture, line, oversized);
        line.clear();
        oversized = false;
        continue;
      }
      if (oversized) continue;
      if (line.size() >= kMaxCapturedLineBytes) {
        oversized = true;
        line.clear();
        continue;
      }
      try {
        line.append(byte);
      } catch (const std::bad_alloc&) {
        line = QByteArray();
        oversized = true;
      }
    }
  }
  if (!line.isEmpty() || oversized) writeCapturedLine(capture, line, oversized);
  capture->running.store(false);
  // The wake descriptor stays open: a drain may still write to it, and a number closed here could
  // meanwhile name another file.
  ::close(capture->readFd);
}

void redirectStdioToLogFile() {
  int expected = 0;
  if (!captureState.compare_exchange_strong(expected, 1)) return;
  prepareFatalEndings();
  stdoutCapture = startStdStreamCapture(stdout, STDOUT_FILENO, "stdout");
  stderrCapture = startStdStreamCapture(stderr, STDERR_FILENO, "stderr");
  if (stdoutCapture && stderrCapture) captureState.store(2);
  installChildStreams(stdoutCapture != nullptr, stderrCapture != nullptr);

  for (const char* source : {"stdout", "stderr"}) {
    appendEncryptedLogRecord(
        source, QStringLiteral("%1 [StdioSession]: app=%2 version=%3")
                    .arg(logLinePrefix(), QStringLiteral("Tavlo VPN"), QStringLiteral("1.6.2")));
  }
  Logger() << "[Logging]: native encrypted capture ready=" << (captureState.load() == 2);

  if (QCoreApplication* app = QCoreApplication::instance())
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, &flushLogsOnQuit,
                     Qt::DirectConnection);
  // Registered now, so it runs after the objects made later (the program's single objects) are
  // destroyed, and before those it relies on (the store, the redaction tables).
  std::atexit(flushLogsAtExit);
}

void waitForCaptureDrain(Capture* capture, std::uint64_t target,
                         std::chrono::steady_clock::time_point deadline) {
  if (!capture) return;
  while (capture->running.load() && capture->drainSeen.load() < target &&
         std::chrono::steady_clock::now() < deadline) {
    timespec remaining{0, 1000000};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }
}

std::uint64_t requestCaptureDrain(Capture* capture) {
  const std::uint64_t target = capture->drainRequested.fetch_add(1) + 1;
  const std::uint64_t one = 1;
  (void)!::write(capture->wakeFd, &one, sizeof one);
  return target;
}

namespace {

// Turns complete lines at the front of `bytes` into records of `capture`; returns how many bytes
// that took.
std::size_t sealWholeLines(Capture* capture, const char* bytes, std::size_t size) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != '\n') continue;
    const std::size_t length = i - start;
    const bool oversized = length > std::size_t(kMaxCapturedLineBytes);
    writeCapturedLine(capture,
                      oversized ? QByteArray() : QByteArray(bytes + start, qsizetype(length)),
                      oversized);
    start = i + 1;
  }
  return start;
}

// The reader's own work, done by the reader itself as it dies (its loop no longer runs): what
// its pipe holds now becomes records, without waiting for more, and the drains asked so far are
// answered. A line still waiting for its line feed is written when `withPartialLine`.
void takeOwnPipe(Capture* capture, bool withPartialLine) {
  const std::uint64_t asked = capture->drainRequested.load();
  char buffer[4096];
  std::size_t kept = 0;
  for (;;) {
    pollfd waiter{capture->readFd, POLLIN, 0};
    if (::poll(&waiter, 1, 0) != 1 || (waiter.revents & POLLIN) == 0) break;
    const ssize_t got = ::read(capture->readFd, buffer + kept, sizeof buffer - kept);
    if (got <= 0) break;
    if (keepsStderrTail(capture)) keepStderrTail(buffer + kept, std::size_t(got));
    kept += std::size_t(got);
    std::size_t whole = sealWholeLines(capture, buffer, kept);
    // A line longer than the buffer goes as it is, in pieces.
    if (whole == 0 && kept == sizeof buffer) {
      writeCapturedLine(capture, QByteArray(buffer, qsizetype(kept)), false);
      whole = kept;
    }
    std::memmove(buffer, buffer + whole, kept - whole);
    kept -= whole;
  }
  if (kept > 0 && withPartialLine)
    writeCapturedLine(capture, QByteArray(buffer, qsizetype(kept)), false);
  capture->drainSeen.store(asked);
}

void drainCaptures(int budgetMs, bool withPartialLines) {
  // A reader cannot wait for itself: it does its own part, then waits for the other.
  if (ownCapture) takeOwnPipe(ownCapture, withPartialLines);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  std::uint64_t stdoutTarget = 0;
  std::uint64_t stderrTarget = 0;
  Capture* const others[] = {stdoutCapture == ownCapture ? nullptr : stdoutCapture,
                             stderrCapture == ownCapture ? nullptr : stderrCapture};
  for (Capture* capture : others)
    if (capture && withPartialLines) capture->writePartialLine.store(true);
  if (others[0]) stdoutTarget = requestCaptureDrain(others[0]);
  if (others[1]) stderrTarget = requestCaptureDrain(others[1]);
  waitForCaptureDrain(others[0], stdoutTarget, deadline);
  waitForCaptureDrain(others[1], stderrTarget, deadline);
}

}  // namespace

bool isStderrReader() { return ownCapture && keepsStderrTail(ownCapture); }

bool sealOnStderrReader(const char* bytes, std::size_t size) {
  if (!isStderrReader()) return false;
  // What was written before comes first.
  takeOwnPipe(ownCapture, false);
  keepStderrTail(bytes, size);
  const std::size_t whole = sealWholeLines(ownCapture, bytes, size);
  if (whole < size)
    writeCapturedLine(ownCapture, QByteArray(bytes + whole, qsizetype(size - whole)), false);
  return true;
}

void takeOwnCaptureNow() {
  if (ownCapture) takeOwnPipe(ownCapture, false);
}

void drainStdioCapture() { drainCaptures(kDrainBudgetMs, false); }

void drainStdioCaptureWithin(int budgetMs, bool withPartialLines) {
  drainCaptures(budgetMs, withPartialLines);
}

void flushLogsOnQuit() {
  drainStdioCapture();
  openEncryptedLogStorage();
}

void flushLogsAtExit() {
  drainCaptures(kDrainBudgetMs, true);
  if (encryptedLogRecordsWaiting()) openEncryptedLogStorage();
  leaveLateWordsToTheTerminal();
}

bool startDetachedProcess(const QString& program, const QStringList& arguments, qint64* pid) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  return process.startDetached(pid);
}
