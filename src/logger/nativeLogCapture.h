#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Capture of the process's standard output and error into the log sources "stdout" and "stderr":
// descriptors 1 and 2 become the write ends of pipes, one reader thread per pipe turns the bytes
// into one record per line. A reader sleeps until its pipe has bytes or it is woken for a drain:
// a program at rest never wakes for its captures.

struct Capture {
  const char* source = nullptr;
  int readFd = -1;
  int writeFd = -1;  // -1 after a failed redirection
  // An eventfd: a drain writes to it, and the reader then reads its pipe empty, writes a waiting
  // partial line when asked and reports the drain seen.
  int wakeFd = -1;
  std::atomic<std::uint64_t> drainRequested{0};
  std::atomic<std::uint64_t> drainSeen{0};
  std::atomic<bool> running{true};
  // Set by the drain at process end: the reader then also writes a line still waiting for its
  // line feed, which would otherwise be lost with the process.
  std::atomic<bool> writePartialLine{false};
};

inline constexpr int kMaxCapturedLineBytes = 65536;
inline constexpr int kDrainBudgetMs = 2000;

// Sets up both captures once per process, writes the session lines, connects flushLogsOnQuit
// to the application's aboutToQuit (when an application object exists) and has flushLogsAtExit
// run when the process ends. From then on every
// child process (forked by the program, by Qt or by a library) starts with the null device on the
// captured descriptors: the pipes stay the program's own.
void redirectStdioToLogFile();

// Starts a program detached from this process with the null device on its standard input,
// output and error. The program's way to start another program; `pid` may be null.
bool startDetachedProcess(const QString& program, const QStringList& arguments, qint64* pid);

// Waits (at most 2000 ms) until both readers have turned everything written so far into records.
void drainStdioCapture();

// The same within `budgetMs`, also writing lines still waiting for their line feed when asked.
// Async-signal-safe but for the records a reader thread seals itself: on a reader (as it dies,
// its loop no longer runs) what its own pipe holds becomes records at once, and only the other
// reader is waited for.
void drainStdioCaptureWithin(int budgetMs, bool withPartialLines);

// For a fatal ending on the reader of standard error, whose words written there would wait in a
// pipe that nobody reads any more.
// Whether the calling thread is that reader.
bool isStderrReader();
// On that reader: seals `bytes` (lines, each with its line feed) as records of standard error,
// after what its pipe still holds, and keeps them in the tail for the terminal; false (and
// nothing done) on any other thread.
bool sealOnStderrReader(const char* bytes, std::size_t size);
// On a reader thread: what its pipe holds now becomes records, and the drains asked so far are
// answered; nothing on another thread. For a reader that waits while another thread ends the
// process, and waits for it.
void takeOwnCaptureNow();

// drainStdioCapture, then openEncryptedLogStorage (writes what is queued within 2000 ms).
void flushLogsOnQuit();

// The last flush, when the process ends (after main has returned and the objects created after
// the capture are gone): handlers that ran after aboutToQuit and destructors write records and
// output too. Drains both captures, their unfinished last lines included, then writes what is
// queued, waiting up to 2000 ms for a lock another process holds.
void flushLogsAtExit();

Capture* startStdStreamCapture(FILE* stream, int fd, const char* source);
void captureReaderLoop(Capture* capture);
void writeCapturedLine(Capture* capture, const QByteArray& line, bool oversized);
// Wakes the reader to turn everything written so far into records (with writePartialLine set, a
// line still waiting for its line feed too); returns the count waitForCaptureDrain waits for.
// Async-signal-safe.
std::uint64_t requestCaptureDrain(Capture* capture);
void waitForCaptureDrain(Capture* capture, std::uint64_t target,
                         std::chrono::steady_clock::time_point deadline);
