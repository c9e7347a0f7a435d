#pragma once

// Qt 6.4's X11 event source under the GLib event loop runs only in a pass the loop was woken for,
// which the post event source tells it, and the post source's dispatch takes every wake-up made
// until then as seen. When Qt's X11 reader queues an event and wakes the loop between the post
// source's check and its dispatch, in a pass that dispatches posted events without having been
// woken (another thread posted and had not woken the loop yet), the wake-up is spent and the X11
// source does not run: the event (a window manager's close, a click) waits until something else
// wakes the loop, which for an idle window is never.
//
// The mend: at every other point where the GUI thread's loop may go to sleep it is woken once
// instead, and that pass runs the X11 source. A wake-up can only be spent so in a pass that was
// not woken by the mend; the next pass is, and takes the event (inside a loop that excludes user
// input it sets a close or a click aside for the first pass after that loop, as Qt does).
namespace WindowEventWake {

// Installs the mend on the GUI thread's dispatcher when the application draws on X11 through the
// GLib event loop (the only pair that loses wake-ups); does nothing otherwise. Once per process.
void install();

}  // namespace WindowEventWake
