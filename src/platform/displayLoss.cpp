#include "platform/displayLoss.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QString>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

// After Qt's headers: Xlib's macros (None, Bool, Status) would break them.
#include <X11/Xlib.h>

#include "logger/encryptedLogStorage.h"
#include "logger/logger.h"
#include "logger/logging.h"
#include "logger/nativeLogCapture.h"
#include "utils/signalStack.h"

namespace {

// Set and cleared by the GUI thread while no other thread reads them: before Qt's render and
// reader threads can meet the loss, and after they are gone.
xcb_connection_t* qtConnection = nullptr;
int qtConnectionFd = -1;
pthread_t guiThread;
char qtDisplayName[256] = {};
QtMessageHandler previousHandler = nullptr;
std::atomic<bool> ending{false};
std::atomic<bool> watching{false};

// While the application object is made: the display Qt connects to, and what was there before.
std::atomic<bool> connecting{false};
std::string connectingDisplay;
QtMessageHandler handlerBeforeConnecting = nullptr;

// A crash on a reply that never came; a write to a server that has hung up (libxcb writes without
// MSG_NOSIGNAL, and SIGPIPE would end the process without a word).
constexpr int kEndingSignals[] = {SIGSEGV, SIGBUS, SIGPIPE};
struct sigaction endingActionsBefore[std::size(kEndingSignals)];

// A signal handler may not judge the display (that takes a connection) nor write records (they
// allocate and lock what the crashed thread may hold): it hands the signal to a thread of its
// own, started before Qt connects, and waits for its verdict. That thread ends the process for a
// crash on a lost display; if it has not within kHandedEndingSeconds, the handler ends it, with
// the line on standard error alone. Without a verdict within kVerdictMs (the thread is stuck),
// the signal goes on as though the display were there.
constexpr int kVerdictMs = 5000;
constexpr int kHandedEndingSeconds = 8;
constexpr int kStderrDrainMs = 1000;
struct Question {
  std::uint32_t ticket;
  int signal;
  bool wasConnected;
};
enum Verdict : std::uint64_t { kNoVerdict, kDisplayThere, kDisplayGone };
int questions[2] = {-1, -1};
// The ending thread's id, once it runs: a crash of its own it cannot judge.
std::atomic<pid_t> endingThreadId{0};
std::atomic<std::uint32_t> lastTicket{0};
// The verdict on a question, in the slot of its ticket: the ticket, shifted, and the verdict.
std::atomic<std::uint64_t> verdicts[16];
// Signal handlers use these.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

// What the program says, into `out`: the display's name comes from the environment, which an
// elevated run does not trust, and shows as printable ASCII only, at most 64 bytes. No allocation,
// for a signal handler.
void describeEnding(bool wasConnected, const char* name, char* out, std::size_t size) {
  std::size_t length = 0;
  const auto put = [&](const char* text) {
    for (; *text != '\0' && length + 1 < size; ++text) out[length++] = *text;
  };
  if (!wasConnected && (!name || *name == '\0')) {
    put("cannot connect to a display: DISPLAY is empty");
  } else {
    put(wasConnected ? "lost the connection to the display \""
                     : "cannot connect to the display \"");
    constexpr std::size_t kShownBytes = 64;
    std::size_t i = 0;
    for (; name && name[i] != '\0' && i < kShownBytes && length + 1 < size; ++i) {
      const char c = name[i];
      out[length++] = (c < 0x20 || c > 0x7e || c == '"' || c == '\\') ? '?' : c;
    }
    if (name && name[i] != '\0') put("...");
    put("\"");
  }
  out[length] = '\0';
}

void writeToStderr(const char* text) {
  for (std::size_t done = 0, size = std::strlen(text); done < size;) {
    const ssize_t written = ::write(STDERR_FILENO, text + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += std::size_t(written);
  }
}

// Before the capture of standard error this reaches the session's log or the terminal; after it,
// the sealed records, with the rest of what the program says.
void sayOnStderr(const char* what) {
  writeToStderr("tavlo: ");
  writeToStderr(what);
  writeToStderr("; exiting\n");
}

// The ending once it is this thread's to make.
[[noreturn]] void finishForDisplay(bool wasConnected, const char* name) {
  char what[256];
  describeEnding(wasConnected, name, what, sizeof what);
  Logger() << "[Main][Display]: " << QString::fromLatin1(what)
           << "; ending the application with code " << DisplayLoss::kExitCode;
  sayOnStderr(what);
  flushLogsAtExit();
  ::_exit(DisplayLoss::kExitCode);
}

[[noreturn]] void endForDisplay(bool wasConnected, const char* name) {
  if (ending.exchange(true)) {
    // Another thread is sealing the records and ends the process; this one goes no further.
    for (;;) ::pause();
  }
  finishForDisplay(wasConnected, name);
}

// The display's name as the ending names it: Qt's once it is connected, else the one Qt connects
// to.
const char* endingName(bool wasConnected) {
  return wasConnected ? qtDisplayName : connectingDisplay.c_str();
}

// Whether Qt's connection is broken or its server has hung up (the connection notices only when
// it next reads).
bool qtConnectionLost() {
  if (!qtConnection) return false;
  if (xcb_connection_has_error(qtConnection)) return true;
  pollfd socket{qtConnectionFd, POLLRDHUP, 0};
  return ::poll(&socket, 1, 0) == 1 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether Qt tried its X platform. Qt 6.4's xcb platform plugin (platforms/libqxcb.so) is a shell
// around libQt6XcbQpa.so.6, which stays loaded once the plugin was loaded: found by that name.
bool xcbPlatformTried() {
  void* library = ::dlopen("libQt6XcbQpa.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (library) ::dlclose(library);
  return library != nullptr;
}

// Any answer to the opening of a connection counts; a socket that refuses the connection, or
// takes it and hangs up (a server ending has closed its clients, not yet its socket), is none.
bool displayTakesConnection(const std::string& name) {
  if (name.empty()) return false;
  xcb_connection_t* probe = xcb_connect(name.c_str(), nullptr);
  const bool taken = xcb_connection_has_error(probe) == 0;
  xcb_disconnect(probe);
  return taken;
}

// While the application object is made: Qt tried its X platform, and the display it connects to
// takes no connection (none there, or one that closes at once).
bool displayGoneWhileConnecting() {
  return xcbPlatformTried() && !displayTakesConnection(connectingDisplay);
}

long long monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

bool readWhole(int fd, void* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::read(fd, static_cast<char*>(data) + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += std::size_t(got);
  }
  return true;
}

// The ending thread: judges each signal handed to it, and ends the process for a crash on a
// display that is gone.
void answerQuestions() {
  useAlternateSignalStack();
  endingThreadId.store(::gettid());
  Question question{};
  while (readWhole(questions[0], &question, sizeof question)) {
    const bool gone = question.wasConnected ? qtConnectionLost() : displayGoneWhileConnecting();
    std::atomic<std::uint64_t>& slot = verdicts[question.ticket % std::size(verdicts)];
    const std::uint64_t verdict =
        (std::uint64_t(question.ticket) << 2) | (gone ? kDisplayGone : kDisplayThere);
    if (gone && question.signal != SIGPIPE && !ending.exchange(true)) {
      slot.store(verdict);
      finishForDisplay(question.wasConnected, endingName(question.wasConnected));
    }
    slot.store(verdict);
  }
}

// Once per process; every signal blocked, so none sent to the process is delivered to it, but for
// the faults of its own: blocked, those would end the process at once, with no record.
void startEndingThread() {
  static bool started = false;
  if (started || ::pipe2(questions, O_CLOEXEC) != 0) return;
  started = true;
  // A full pipe (a thread that no longer reads) fails the question instead of blocking.
  ::fcntl(questions[1], F_SETFL, O_NONBLOCK);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigdelset(&all, fault);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    std::thread thread(&answerQuestions);
    ::pthread_setname_np(thread.native_handle(), "display ending");
    thread.detach();
  } catch (...) {
    ::close(questions[0]);
    ::close(questions[1]);
    questions[0] = questions[1] = -1;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// From a signal handler: hands the signal to the ending thread and waits for its verdict. Only
// system calls and lock-free atomics here.
Verdict judgeFromSignal(int signal, bool wasConnected) {
  if (questions[1] < 0) return kNoVerdict;
  const Question question{lastTicket.fetch_add(1) + 1, signal, wasConnected};
  ssize_t written = -1;
  do {
    written = ::write(questions[1], &question, sizeof question);
  } while (written < 0 && errno == EINTR);
  if (written != ssize_t(sizeof question)) return kNoVerdict;
  const std::atomic<std::uint64_t>& slot = verdicts[question.ticket % std::size(verdicts)];
  // By the clock: on a loaded machine a sleep of 1 ms takes longer.
  const long long deadline = monotonicMs() + kVerdictMs;
  for (;;) {
    const std::uint64_t verdict = slot.load();
    if (verdict >> 2 == question.ticket) return Verdict(verdict & 3);
    if (monotonicMs() >= deadline) return kNoVerdict;
    timespec tick{0, 1000000};
    ::nanosleep(&tick, nullptr);
  }
}

// The ending thread ends the process; if it has not in time (it waits for a lock the crashed
// thread holds), this thread does, with the line on standard error alone.
[[noreturn]] void awaitHandedEnding(bool wasConnected) {
  timespec left{kHandedEndingSeconds, 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  char what[256];
  describeEnding(wasConnected, endingName(wasConnected), what, sizeof what);
  sayOnStderr(what);
  // Sealed with the captured output when its reader can still do it.
  drainStdioCaptureWithin(kStderrDrainMs, true);
  ::_exit(DisplayLoss::kExitCode);
}

// Xlib's handler for every display of the process (the GL's own included): it must not return,
// or Xlib calls exit() on this thread. While the application object is made it also serves the
// round trips of Xlib's own opening of Qt's display, before Qt puts its handler in.
int onXlibIoError(Display* display) {
  if (connecting.load()) endForDisplay(false, connectingDisplay.c_str());
  endForDisplay(true, display ? DisplayString(display) : nullptr);
}

// Qt 6.4's event processing on the GUI thread notices its own connection broken, warns ("The X11
// connection broke") and calls exit() right after: the warning comes here first, and so does any
// message after the loss.
void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previousHandler) previousHandler(type, context, message);
  if (!watching.load() || !pthread_equal(pthread_self(), guiThread)) return;
  // Inside the log store the records could not be sealed; the next message outside it ends.
  if (LoggingDetail::writingRecord || insideEncryptedLogStorage()) return;
  if (qtConnection && xcb_connection_has_error(qtConnection)) endForDisplay(true, qtDisplayName);
}

// Qt 6.4 aborts after a fatal message ("could not connect to display", then "no Qt platform
// plugin could be initialized"). The display is the reason when it takes no connection, or when
// Qt's X platform was tried and no platform came of it: the one way that platform fails once
// loaded is its connection, which a display can refuse while it takes the next one (a server
// short of clients, a connection lost in its opening).
//
// Qt's platform puts its own Xlib handler in as it opens the display: for a connection broken as
// Qt sets up (its first queries of the screen), that handler warns ("The X11 connection broke")
// and hands on to Xlib's default, which prints its own line and exits. The warning is the last
// word the program gets.
void onMessageWhileConnecting(QtMsgType type, const QMessageLogContext& context,
                              const QString& message) {
  if (type == QtFatalMsg && xcbPlatformTried() &&
      (QGuiApplication::platformName().isEmpty() || displayGoneWhileConnecting()))
    endForDisplay(false, connectingDisplay.c_str());
  if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke")) &&
      xcbPlatformTried())
    endForDisplay(false, connectingDisplay.c_str());
  if (handlerBeforeConnecting) {
    handlerBeforeConnecting(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
}

void restoreEndingAction(int signal) {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (kEndingSignals[i] == signal) ::sigaction(signal, &endingActionsBefore[i], nullptr);
}

// Qt's platform and the GL read the replies of a connection broken under them without a check, on
// any thread, and write to it. When the display is gone, a crash is the display's end, and a
// write fails instead (EPIPE): the connection then reports the loss where Xlib or Qt meets it,
// outside a signal handler. Otherwise the signal goes on to the action that was there before (the
// fatal ending's for a crash).
void onEndingSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const bool wasConnected = !connecting.load();
  // The ending thread's own crash (whether or not it is ending the process): it would wait for its
  // own verdict, so the signal goes straight on.
  const bool onEndingThread = ::gettid() == endingThreadId.load();
  // While Qt connects, a write to a display that hung up on it fails instead (EPIPE), whether or
  // not the display takes the next connection: Qt then says it could not connect, and the start
  // ends for the display (onMessageWhileConnecting), not by the signal without a word.
  if (signal == SIGPIPE && !wasConnected) {
    errno = savedErrno;
    return;
  }
  // Another thread is ending the process for the display: this one goes no further.
  if (!onEndingThread && ending.load() && signal != SIGPIPE) {
    for (;;) ::pause();
  }
  const Verdict verdict = onEndingThread  ? kNoVerdict
                          : ending.load() ? kDisplayGone
                                          : judgeFromSignal(signal, wasConnected);
  if (verdict == kDisplayGone && signal == SIGPIPE) {
    errno = savedErrno;
    return;
  }
  if (verdict == kDisplayGone) awaitHandedEnding(wasConnected);
  restoreEndingAction(signal);
  // A fault comes again when the instruction runs again; a signal sent (SIGPIPE too) does not.
  if (info->si_code <= 0) ::raise(signal);
  errno = savedErrno;
}

void catchEndingSignals() {
  struct sigaction action {};
  action.sa_sigaction = &onEndingSignal;
  // On the thread's own signal stack where it has one: an overflowed stack has no room for it.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    ::sigaction(kEndingSignals[i], &action, &endingActionsBefore[i]);
}

// Only where the action is still this one: Qt 6.4 sets SIGPIPE aside (ignored) the first time it
// writes to a pipe or socket of its own, and counts on it staying so.
void releaseEndingSignals() {
  for (const int signal : kEndingSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == &onEndingSignal)
      restoreEndingAction(signal);
  }
}

// The display Qt's X platform connects to: the last "-display" argument, else DISPLAY.
std::string displayToConnect(int argc, char** argv) {
  const char* name = std::getenv("DISPLAY");
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-display") == 0 || std::strcmp(argv[i], "--display") == 0)
      name = argv[++i];
  }
  return name ? std::string(name) : std::string();
}

}  // namespace

void DisplayLoss::whileConnecting(int argc, char** argv,
                                  const std::function<void()>& makeApplication) {
  connectingDisplay = displayToConnect(argc, argv);
  startEndingThread();
  XSetIOErrorHandler(&onXlibIoError);
  handlerBeforeConnecting = qInstallMessageHandler(&onMessageWhileConnecting);
  connecting.store(true);
  catchEndingSignals();
  makeApplication();
  releaseEndingSignals();
  connecting.store(false);
  qInstallMessageHandler(handlerBeforeConnecting);
}

DisplayLoss::DisplayLoss() {
  // Process-wide, displays opened later included; replaces the one Qt set while it connected.
  XSetIOErrorHandler(&onXlibIoError);
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  startEndingThread();
  qtConnection = x11->connection();
  qtConnectionFd = xcb_get_file_descriptor(qtConnection);
  guiThread = pthread_self();
  if (Display* display = x11->display())
    std::strncpy(qtDisplayName, DisplayString(display), sizeof qtDisplayName - 1);
  previousHandler = qInstallMessageHandler(&onMessage);
  catchEndingSignals();
  watching.store(true);
  // Lost while the application object was made, or since.
  if (qtConnectionLost()) endForDisplay(true, qtDisplayName);
}

DisplayLoss::~DisplayLoss() {
  if (!watching.exchange(false)) return;
  releaseEndingSignals();
  qInstallMessageHandler(previousHandler);
  qtConnection = nullptr;
}
