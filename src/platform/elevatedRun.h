#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// A run of the program that holds more rights than its user: the kernel marked the exec as secure
// (file capabilities, set-uid or set-gid), or an ordinary user's process holds effective
// capabilities. Such a run may load nothing its user controls, and it trusts from its user's
// session only what it has checked. Plain C++ and system calls only: the entry uses this before
// any library has read a variable.
namespace ElevatedRun {

// AT_SECURE, effective ids that differ from the real ones, or effective capabilities of a user
// other than root (root's own environment is root's). False once dropElevation() succeeded.
bool isElevated();

// Gives up every right the run holds beyond its user's: the real group and user ids become the
// effective and saved ones, and the capability sets are emptied. From then on the run is an
// ordinary one (isElevated() is false). False when some right is still held afterwards.
bool dropElevation();

// The session bus address the user's unprivileged program uses: DBUS_SESSION_BUS_ADDRESS, else
// "unix:path=" + $XDG_RUNTIME_DIR + "/bus" when that file exists, else "" (also when the address
// is kNoSessionBus).
std::string userSessionBusAddress();

// What DBUS_SESSION_BUS_ADDRESS holds when a run has or may use no session bus: set, so no
// library starts a bus of its own (libdbus's autolaunch) or takes one registered on the X
// display, and not a socket, so nothing connects to it.
inline constexpr char kNoSessionBus[] = "unix:path=/dev/null";
// Where the clean environment leaves, for the run it starts, why it refused the caller's bus.
inline constexpr char kSessionBusRefusal[] = "TAVLO_SESSION_BUS_REFUSED";

// `address` when an elevated run of user `uid` may use it, else "" with `reason` saying why.
// Taken is one unix socket address, "unix:path=<absolute path>" or "unix:abstract=<name>",
// with or without a "guid" key; no escapes, no list of addresses, no other transport (never
// "unixexec:", "autolaunch:" or "tcp:"). A bus is trusted by who runs it, not by where its
// socket lies: the address is connected, and the daemon that listens there must run as `uid`
// or root (busPeerTrusted).
std::string checkedSessionBusAddress(std::string_view address, uid_t uid, std::string* reason);

// True when the process at the other end of the connected unix socket `fd` (the bus daemon)
// runs as `uid` or root, as the kernel recorded it (SO_PEERCRED); else false with `reason`.
bool busPeerTrusted(int fd, uid_t uid, std::string* reason);

}  // namespace ElevatedRun
