#include "platform/displayLoss.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The name as messages show it: it comes from the environment, which an elevated run does not
// trust. Printable ASCII only, at most 64 bytes.
std::string shownName(const char* name) {
  constexpr std::size_t kShownBytes = 64;
  std::string shown;
  for (std::size_t i = 0; name && name[i] != '\0'; ++i) {
    if (i == kShownBytes) return shown + "...";
    const char c = name[i];
    shown += (c < 0x20 || c > 0x7e || c == '"' || c == '\\') ? '?' : c;
  }
  return shown;
}

[[noreturn]] void endForDisplay(bool wasConnected, const char* name) {
  if (ending.exchange(true)) {
    // Another thread is sealing the records and ends the process; this one goes no further.
    for (;;) ::pause();
  }
  const std::string shown = shownName(name);
  const std::string what = wasConnected ? "lost the connection to the display \"" + shown + '"'
                           : shown.empty()
                               ? std::string("cannot connect to a display: DISPLAY is empty")
                               : "cannot connect to the display \"" + shown + '"';
  Logger() << "[Main][Display]: " << QString::fromStdString(what)
           << "; ending the application with code " << DisplayLoss::kExitCode;
  // Before the capture of standard error this reaches the session's log or the terminal; after
  // it, the sealed records, with the rest of what the program says.
  const std::string line = "tavlo: " + what + "; exiting\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += std::size_t(written);
  }
  flushLogsAtExit();
  ::_exit(DisplayLoss::kExitCode);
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

// Whether Qt tried its X platform: the platform's library stays loaded once tried.
bool xcbPlatformTried() {
  void* library = ::dlopen("libQt6XcbQpa.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (library) ::dlclose(library);
  return library != nullptr;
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
// any thread, and write to it. When the display is gone, that is the display's end; otherwise the
// signal goes on to the action that was there before (the fatal ending's for a crash).
void onEndingSignal(int signal, siginfo_t* info, void*) {
  if (connecting.load()) {
    if (!localDisplayAnswers(connectingDisplay.c_str()) && xcbPlatformTried())
      endForDisplay(false, connectingDisplay.c_str());
  } else if (qtConnectionLost()) {
    endForDisplay(true, qtDisplayName);
  }
  restoreEndingAction(signal);
  // A fault comes again when the instruction runs again; a signal sent (SIGPIPE too) does not.
  if (info->si_code <= 0) ::raise(signal);
}

void catchEndingSignals() {
  struct sigaction action {};
  action.sa_sigaction = &onEndingSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    ::sigaction(kEndingSignals[i], &action, &endingActionsBefore[i]);
}

void releaseEndingSignals() {
  for (const int signal : kEndingSignals) restoreEndingAction(signal);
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
