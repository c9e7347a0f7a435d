#pragma once

// When the X server goes away (the session ends, the server dies), every connection to it fails
// at once, on whichever thread uses one: the scene graph's render thread inside its GL (which has
// a display connection of its own), Qt's connection on the GUI thread. Xlib's handler and Qt's
// both call exit() right there, so the exit handlers and static destructors ran on that thread
// while the others went on using what they destroyed (a crash in 4 of 17 such ends).
//
// While an object of this class lives, the first thread that meets the loss writes one record
// naming the display, seals what is waiting (the captured output too) and ends the process with
// kExitCode, without running the exit handlers; another thread that meets it meanwhile waits for
// that end. Made once the application object exists (Qt installs its own Xlib handler while the
// object is made); destroyed before it (Qt's connection goes with it).
class DisplayLoss {
 public:
  static constexpr int kExitCode = 1;

  DisplayLoss();
  ~DisplayLoss();
  DisplayLoss(const DisplayLoss&) = delete;
  DisplayLoss& operator=(const DisplayLoss&) = delete;
};
