#pragma once

#include <QString>
#include <functional>

class QWindow;

// A window manager's close (WM_DELETE_WINDOW, sent as QuitKit::closeWindowOf sends it) staged
// inside the program at a moment of its event loop where Qt could keep it from the window. Each
// stage writes "[Probe] ..." records, lets the close through to the window once staged and then
// leaves the end to the program; `fail` ends the run with what went wrong.
namespace CloseStages {

// The close arrives (Qt's X11 reader has queued it and woken the loop) between the GLib post
// source's check and its dispatch, in a pass where posted events are pending but nothing woke the
// loop: the dispatch spends the wake-up and Qt's X11 source does not run in that pass. Staged in a
// nested loop, where a deferred delete of the outer level stays pending; a pass in which the X11
// source ran all the same is tried again. Once staged, the close must have reached the window
// before the loop's second chance to sleep ("[Probe] failed: ..." otherwise).
void behindSpentWakeUp(QWindow* window, std::function<void(const QString&)> fail);

// The close arrives while a loop that excludes user input runs (Qt sets it aside); the loop then
// ends, and the close must reach the window before the loop's second chance to sleep.
void duringLoopExcludingInput(QWindow* window, std::function<void(const QString&)> fail);

}  // namespace CloseStages
