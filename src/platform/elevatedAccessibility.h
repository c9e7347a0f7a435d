#pragma once

// Qt's accessibility bridge (AT-SPI) talks to screen readers over a second bus, whose address it
// takes from the display (the root window's AT_SPI_BUS) or from org.a11y.Bus.GetAddress on the
// session bus; libdbus opens whatever that names, "unixexec:" (a program it starts), "tcp:" and
// "nonce-tcp:" (a file it reads) too, and both are the user's to set. The bridge opens it under
// the connection name "a11y", and Qt hands back the connection that already has that name: a run
// with capabilities makes it first, to the address the bridge would take when it passes the
// session bus's rule (CheckedBus), else to nothing, and accessibility is off for that run.
namespace ElevatedAccessibility {

// Once the application object exists, before any window or tray icon. In an elevated run, takes
// the bridge's connection name with a checked bus or with none, and logs one record when
// accessibility is off and why. An ordinary run keeps Qt's own.
void claimBus();

}  // namespace ElevatedAccessibility
