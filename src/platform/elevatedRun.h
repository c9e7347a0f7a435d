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
// "unix:path=" + $XDG_RUNTIME_DIR + "/bus" when that file exists, else "".
std::string userSessionBusAddress();

// `address` when an elevated run of user `uid` may connect to it, else "" with `reason` saying
// why. Only one plain "unix:path=<absolute path>" address is taken (a "guid" key may follow; no
// escapes, no other transport: never "unixexec:", "autolaunch:", "tcp:" or an abstract socket,
// which anyone could have bound first). The path must be a socket of `uid` in a folder of `uid`,
// and every folder from `top` down to it root's or `uid`'s and writable by nobody else, with no
// symbolic link on the way. Folders above `top` are not examined (the product passes "/").
std::string checkedSessionBusAddress(std::string_view address, uid_t uid, std::string* reason,
                                     std::string_view top = "/");

}  // namespace ElevatedRun
