#include "platform/displayLoss.h"

#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QString>
#include <atomic>
#include <cstring>

// After Qt's headers: Xlib's macros (None, Bool, Status) would break them.
#include <X11/Xlib.h>

#include "logger/encryptedLogStorage.h"
#include "logger/logger.h"
#include "logger/logging.h"
#include "logger/nativeLogCapture.h"

namespace {

// Set and cleared by the GUI thread, read only there (the message hook acts on no other thread).
xcb_connection_t* qtConnection = nullptr;
pthread_t guiThread;
char qtDisplayName[64] = {};
QtMessageHandler previousHandler = nullptr;
std::atomic<bool> ending{false};
std::atomic<bool> watching{false};

[[noreturn]] void endForLostDisplay(const char* name) {
  if (ending.exchange(true)) {
    // Another thread is sealing the records and ends the process; this one goes no further.
    for (;;) ::pause();
  }
  Logger() << "[Main][Display]: lost the connection to the display \""
           << QString::fromLocal8Bit(name ? name : "").left(64)
           << "\"; ending the application with code " << DisplayLoss::kExitCode;
  flushLogsAtExit();
  ::_exit(DisplayLoss::kExitCode);
}

// Xlib's handler for every display of the process (the GL's own included): it must not return,
// or Xlib calls exit() on this thread.
int onXlibIoError(Display* display) {
  endForLostDisplay(display ? DisplayString(display) : nullptr);
}

// Qt's event processing on the GUI thread notices its own connection broken, warns and calls
// exit(): the warning comes here first, and so does any message after the loss.
void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previousHandler) previousHandler(type, context, message);
  if (!watching.load() || !pthread_equal(pthread_self(), guiThread)) return;
  // Inside the log store the records could not be sealed; the next message outside it ends.
  if (LoggingDetail::writingRecord || insideEncryptedLogStorage()) return;
  if (qtConnection && xcb_connection_has_error(qtConnection)) endForLostDisplay(qtDisplayName);
}

}  // namespace

DisplayLoss::DisplayLoss() {
  // Process-wide, displays opened later included; replaces the one Qt set while it connected.
  XSetIOErrorHandler(&onXlibIoError);
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  qtConnection = x11->connection();
  guiThread = pthread_self();
  if (Display* display = x11->display())
    std::strncpy(qtDisplayName, DisplayString(display), sizeof qtDisplayName - 1);
  previousHandler = qInstallMessageHandler(&onMessage);
  watching.store(true);
}

DisplayLoss::~DisplayLoss() {
  if (!watching.exchange(false)) return;
  qInstallMessageHandler(previousHandler);
  qtConnection = nullptr;
}
