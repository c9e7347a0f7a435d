#pragma once

#include <functional>

class QObject;

// SIGTERM (a service manager's stop), SIGINT (Ctrl-C) and SIGHUP (the session or terminal went
// away) ask the application to exit the way the tray's Exit does, so the core is stopped and the
// last records are written, instead of ending the process at once. Each signal calls
// `requestExit` from the event loop of `context`'s thread, never inside the signal handler.
// Installs once per process; false when the handlers could not be installed (the signals then
// keep their default action).
bool routeExitSignals(QObject* context, std::function<void()> requestExit);

// Catches those signals from now on, before there is anything to route them to: one that comes
// while the program starts is kept and asks for the exit once routeExitSignals() has been called
// and the event loop runs, instead of ending the process half started. Called again (or by
// routeExitSignals()), it does nothing more.
bool catchExitSignals();
