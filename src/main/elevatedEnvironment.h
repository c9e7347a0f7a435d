#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The environment of an elevated run. Qt, Mesa, glvnd, GTK and the loader each honour variables
// that name plugins, drivers, modules or caches to load, and more appear with every release: a
// list of names to drop cannot keep them out. An elevated run keeps a short allow-list of its
// caller's environment and sets fixed values for the rest, before any library reads a variable.
namespace ElevatedEnvironment {

// Everything the allow-list and the fixed values depend on besides the entries themselves.
struct Context {
  uid_t uid = 0;
};

// The clean environment for the caller's `entries` ("NAME=value"), sorted by name: the display
// and session (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XDG_SESSION_TYPE, and
// DBUS_SESSION_BUS_ADDRESS: the caller's bus when its daemon runs as the user, else one that cannot
// connect and TAVLO_SESSION_BUS_REFUSED saying why), the user (HOME, USER,
// LOGNAME and the XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME that place the program's
// settings, data and logs where the unprivileged program keeps them), the language (LANG,
// LANGUAGE, LC_*), each at its first occurrence; then the fixed values: a system PATH, the
// platform without options, the generic platform theme, no shader or QML disk caches, the OpenGL
// scene graph over GLX with Mesa's software rasteriser, and the system's XDG_CONFIG_DIRS and
// XDG_DATA_DIRS.
std::vector<std::string> clean(const std::vector<std::string>& entries, const Context& context);

// First thing in main. In an elevated run whose environment is not the clean one, starts this
// same program file again (/proc/self/exe, so nothing can swap the file) with the same arguments
// and the clean environment, the caller's carried along (CallerEnvironment::kCarrier); it
// returns only when that cannot be done, after replacing the environment in place. An
// unprivileged run is left as it is. Every run keeps the environment its user started it with,
// as the kernel laid it out (CallerEnvironment): in the restarted image the one carried along,
// which is then closed and unnamed. An elevated run is never dumpable, and the image that goes on
// closes every descriptor above the standard streams it was handed but the carrier.
void enforce(char** argv);

// Any run: where no session bus exists (no DBUS_SESSION_BUS_ADDRESS, no $XDG_RUNTIME_DIR/bus),
// names the address that cannot connect, as an elevated run without a bus has it. Otherwise
// libdbus would autolaunch a bus of its own (dbus-launch and a dbus-daemon) for the tray,
// accessibility or the secret store, and leave it running after the program exits. Before any
// library reads the variable.
void noAutolaunchedSessionBus();

// In an elevated run, names the process after its program file again: started through
// /proc/self/exe it would show as "exe" (/proc/<pid>/comm, top, pgrep).
void restoreProcessName();

// Hides the user's Qt configuration (QtProject/qtlogging.ini in the user's config folder) from
// the application object made while it lives, in an elevated run: the caller's logging rules
// must not fill the sealed logs and rotate real records away. Restores the variable after.
class UserQtConfigHidden {
 public:
  UserQtConfigHidden();
  ~UserQtConfigHidden();
  UserQtConfigHidden(const UserQtConfigHidden&) = delete;
  UserQtConfigHidden& operator=(const UserQtConfigHidden&) = delete;

 private:
  bool m_active = false;
  bool m_wasSet = false;
  std::string m_value;
};

}  // namespace ElevatedEnvironment
