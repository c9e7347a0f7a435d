#pragma once

#include <functional>

// When the X server goes away (the session ends, the server dies), every connection to it fails
// at once, on whichever thread uses one: the scene graph's render thread inside its GL (which has
// a display connection of its own), Qt's connection on the GUI thread. Xlib's handler and Qt's
// both call exit() right there, so the exit handlers and static destructors ran on that thread
// while the others went on using what they destroyed (a crash in 4 of 17 such ends); Qt's
// platform and the GL also crash on replies that never came, and a write to the server that has
// hung up raises SIGPIPE, which ends the process without a word.
//
// While an object of this class lives, the first thread that meets the loss (in Xlib's handler,
// Qt's warning, or a crash while Qt's connection is broken) writes one record naming the display,
// says so on standard error, seals what is waiting (the captured output too) and ends the process
// with kExitCode, without running the exit handlers; another thread that meets it meanwhile waits
// for that end. A crash or a SIGPIPE is handed to a thread kept for it, which judges the display
// outside the signal handler (and writes the records); a crash of that thread's own goes straight
// on. A write to the server that has hung up
// fails instead of raising SIGPIPE, and the connection reports the loss. Such a signal with the
// display still there goes on to the action that was there before. Made once the application
// object exists (Qt 6.4 installs its own Xlib handler while the object is made); destroyed
// before it (Qt's connection goes with it).
class DisplayLoss {
 public:
  static constexpr int kExitCode = 1;

  // Runs `makeApplication`, which makes the application object. A display that cannot be reached
  // or is lost meanwhile (an autostarted program meeting the end of its session) made Qt abort
  // with "no Qt platform plugin could be initialized", crash on the replies it no longer got, or
  // Xlib exit (or SIGPIPE end) the process before any record was written. Here, when Qt's X
  // platform was tried and the display no longer takes a connection, the process ends as above
  // instead, its records written to the store (whose folder is known once the object is being
  // made). So it does when Qt's X platform was tried and could not connect, though the display
  // takes the program's own connection a moment later. Any other failure of Qt's goes on as
  // before. Qt picks and loads its platform as always.
  static void whileConnecting(int argc, char** argv, const std::function<void()>& makeApplication);

  DisplayLoss();
  ~DisplayLoss();
  DisplayLoss(const DisplayLoss&) = delete;
  DisplayLoss& operator=(const DisplayLoss&) = delete;
};
