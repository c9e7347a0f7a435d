#pragma once

// Qt's accessibility bridge (AT-SPI) talks to screen readers over a second bus, whose address it
// takes from the display (the root window's AT_SPI_BUS) or from org.a11y.Bus.GetAddress on the
// session bus; libdbus opens whatever that names, "unixexec:" (a program it starts), "tcp:" and
// "nonce-tcp:" (a file it reads) too, and both are the user's to set. The bridge opens it under
// the connection name "a11y", and Qt hands back the connection that already has that name: a run
// with capabilities makes it first, to the address the bridge would take when it passes the
// session bus's rule (CheckedBus), else to nothing, and accessibility is off for that run.
// The bridge takes the address from AT_SPI_BUS_ADDRESS first when that is not empty, and then
// asks neither the display nor the session bus; otherwise it reads the display's AT_SPI_BUS once
// more, copying as many bytes as the reply claims rather than those that came. So the run names
// it the bus it connected, or one that cannot connect.
namespace ElevatedAccessibility {

// Before the application object (while the process has one thread), in an elevated run: names a
// bus that cannot connect, until claimBus() has checked the user's. An ordinary run keeps Qt's
// own.
void nameNoBusYet();

// Once the application object exists, before any window or tray icon. In an elevated run, takes
// the bridge's connection name with a checked bus, named to the bridge, or with none, and logs
// one record when accessibility is off and why. An ordinary run keeps Qt's own.
void claimBus();

}  // namespace ElevatedAccessibility
