#include "platform/displayLoss.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QString>
#include <atomic>
#include <cerrno>
#include <cstddef>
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

// A crash handler may not write records (they allocate and lock what the crashed thread may
// hold): it hands the ending to a thread of its own, started before Qt connects, and ends the
// process itself, with the line on standard error alone, if that thread has not within this time.
constexpr int kHandedEndingSeconds = 8;
constexpr int kStderrDrainMs = 1000;
int handedEndingWake[2] = {-1, -1};
enum : int { kNoEnding, kCannotConnectEnding, kLostEnding };
std::atomic<int> handedEnding{kNoEnding};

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

// From a crash handler: only system calls here.
[[noreturn]] void endForDisplayFromSignal(bool wasConnected) {
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  handedEnding.store(wasConnected ? kLostEnding : kCannotConnectEnding);
  const char byte = 1;
  if (::write(handedEndingWake[1], &byte, 1) == 1) {
    timespec left{kHandedEndingSeconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  char what[256];
  describeEnding(wasConnected, endingName(wasConnected), what, sizeof what);
  sayOnStderr(what);
  // Sealed with the captured output when its reader can still do it.
  drainStdioCaptureWithin(kStderrDrainMs, true);
  ::_exit(DisplayLoss::kExitCode);
}

void waitForHandedEnding() {
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(handedEndingWake[0], &byte, 1);
    if (got == 1) break;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
  const bool wasConnected = handedEnding.load() == kLostEnding;
  finishForDisplay(wasConnected, endingName(wasConnected));
}

// Once per process; blocked for every signal, so none is delivered to it.
void startHandedEndingThread() {
  static bool started = false;
  if (started || ::pipe2(handedEndingWake, O_CLOEXEC) != 0) return;
  started = true;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    std::thread thread(&waitForHandedEnding);
    ::pthread_setname_np(thread.native_handle(), "display ending");
    thread.detach();
  } catch (...) {
    ::close(handedEndingWake[0]);
    ::close(handedEndingWake[1]);
    handedEndingWake[0] = handedEndingWake[1] = -1;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Xlib's handler for every display of the process (the GL's own included): it must not return,
// or Xlib calls exit() on this thread. While the application object is made it also serves the
// round trips of Xlib's own opening of Qt's display, before Qt puts its handler in.
int onXlibIoError(Display* display) {
  if (connecting.load()) endForDisplay(false, connectingDisplay.c_str());
  endForDisplay(true, display ? DisplayString(display) : nullptr);
}

// Qt's event processing on the GUI thread notices its own connection broken, warns and calls
// exit(): the warning comes here first, and so does any message after the loss.
void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previousHandler) previousHandler(type, context, message);
  if (!watching.load() || !pthread_equal(pthread_self(), guiThread)) return;
  // Inside the log store the records could not be sealed; the next message outside it ends.
  if (LoggingDetail::writingRecord || insideEncryptedLogStorage()) return;
  if (qtConnection && xcb_connection_has_error(qtConnection)) endForDisplay(true, qtDisplayName);
}

// Whether Qt's connection is broken or its server has hung up (the connection notices only when
// it next reads). Only system calls, for a signal handler.
bool qtConnectionLost() {
  if (!qtConnection) return false;
  if (xcb_connection_has_error(qtConnection)) return true;
  pollfd socket{qtConnectionFd, POLLRDHUP, 0};
  return ::poll(&socket, 1, 0) == 1 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether Qt tried its X platform: the platform's library stays loaded once tried. Read from the
// process's map of its files, with system calls only, for a signal handler.
bool xcbPlatformTried() {
  static constexpr char kLibrary[] = "/libQt6XcbQpa.so";
  constexpr std::size_t kLength = sizeof kLibrary - 1;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A name cut by the end of one read is found whole with the next: the end is kept.
  char buffer[4096];
  std::size_t kept = 0;
  bool found = false;
  while (!found) {
    const ssize_t got = ::read(fd, buffer + kept, sizeof buffer - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t size = kept + std::size_t(got);
    for (std::size_t at = 0; !found && at + kLength <= size; ++at)
      found = std::memcmp(buffer + at, kLibrary, kLength) == 0;
    kept = size < kLength - 1 ? size : kLength - 1;
    std::memmove(buffer, buffer + size - kept, kept);
  }
  ::close(fd);
  return found;
}

bool displayTakesConnection(const std::string& name) {
  if (name.empty()) return false;
  xcb_connection_t* probe = xcb_connect(name.c_str(), nullptr);
  const bool taken = xcb_connection_has_error(probe) == 0;
  xcb_disconnect(probe);
  return taken;
}

// For a display of this machine's sockets (":N" or "unix:N", with or without ".screen"): whether
// a server still answers there, on the abstract name first as libxcb tries it, then on the file.
// Any answer to the opening of a connection counts (a refusal too); a socket that refuses the
// connection, or takes it and hangs up (a server ending has closed its clients, not yet its
// socket), is none. No answer within a second and a half, and names of other machines, which
// cannot be told without a name lookup, count as answering. Only system calls, for a signal
// handler.
bool localDisplayAnswers(const char* name) {
  if (std::strncmp(name, "unix:", 5) == 0) {
    name += 5;
  } else if (*name == ':') {
    ++name;
  } else {
    return true;
  }
  char path[32] = "/tmp/.X11-unix/X";
  std::size_t length = std::strlen(path);
  for (; *name >= '0' && *name <= '9'; ++name) {
    if (length == sizeof path - 1) return true;
    path[length++] = *name;
  }
  if (length == std::strlen("/tmp/.X11-unix/X") || (*name != '\0' && *name != '.')) return true;
  for (const bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path, length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                  socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == ECONNREFUSED || error == ENOENT) continue;
      return true;
    }
    // The opening: byte order, protocol 11.0, no authorisation.
    constexpr char kOpening[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool answers = ::send(fd, kOpening, sizeof kOpening, MSG_NOSIGNAL) == ssize_t(sizeof kOpening);
    pollfd answer{fd, POLLIN, 0};
    if (answers && ::poll(&answer, 1, 1500) == 1) {
      char byte = 0;
      answers = ::recv(fd, &byte, 1, 0) == 1;
    }
    ::close(fd);
    return answers;
  }
  return false;
}

// Qt aborts after a fatal message; when it is that no platform could be made while the display
// takes no connection (none there, or one that closes at once), the display is the reason.
void onMessageWhileConnecting(QtMsgType type, const QMessageLogContext& context,
                              const QString& message) {
  if (type == QtFatalMsg && xcbPlatformTried() && !displayTakesConnection(connectingDisplay))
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
// fatal ending's for a crash). Only system calls here.
void onEndingSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const bool wasConnected = !connecting.load();
  const bool gone = wasConnected
                        ? qtConnectionLost()
                        : xcbPlatformTried() && !localDisplayAnswers(connectingDisplay.c_str());
  if (gone && signal == SIGPIPE) {
    errno = savedErrno;
    return;
  }
  if (gone) endForDisplayFromSignal(wasConnected);
  restoreEndingAction(signal);
  // A fault comes again when the instruction runs again; a signal sent (SIGPIPE too) does not.
  if (info->si_code <= 0) ::raise(signal);
  errno = savedErrno;
}

void catchEndingSignals() {
  struct sigaction action {};
  action.sa_sigaction = &onEndingSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    ::sigaction(kEndingSignals[i], &action, &endingActionsBefore[i]);
}

// Only where the action is still this one: Qt sets SIGPIPE aside (ignored) the first time it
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
  startHandedEndingThread();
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
  startHandedEndingThread();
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
