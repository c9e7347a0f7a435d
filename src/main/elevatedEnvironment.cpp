#include "main/elevatedEnvironment.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/callerEnvironment.h"
#include "platform/elevatedRun.h"

namespace ElevatedEnvironment {
namespace {

constexpr std::array<std::string_view, 13> kKept = {
    "DISPLAY",    "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
    "HOME",       "USER",       "LOGNAME",         "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    "XDG_CACHE_HOME", "LANG",   "LANGUAGE"};

constexpr char kSessionBus[] = "DBUS_SESSION_BUS_ADDRESS";
constexpr char kRuntimeDir[] = "XDG_RUNTIME_DIR";

// No folder an administrator might have left writable to a group (/usr/local on older systems).
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kFixed = {{
    {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
    // Compiled QML found in the user's cache folder would run as the program's own code.
    {"QML_DISABLE_DISK_CACHE", "1"},
    // Mesa's software rasteriser: the hardware driver is chosen through the user's ~/.drirc
    // (dri_driver, a file name pasted into the driver folder's path) once the display offers
    // DRI3; the software one is chosen by name.
    {"LIBGL_ALWAYS_SOFTWARE", "1"},
    {"QT_QPA_PLATFORMTHEME", "generic"},
    {"QT_DISABLE_SHADER_DISK_CACHE", "1"},
    {"MESA_SHADER_CACHE_DISABLE", "true"},
    {"MESA_GLSL_CACHE_DISABLE", "true"},
    {"QSG_RHI_BACKEND", "opengl"},
    {"QT_XCB_GL_INTEGRATION", "xcb_glx"},
    {"XDG_CONFIG_DIRS", "/etc/xdg"},
    {"XDG_DATA_DIRS", "/usr/share"},
    {"QT_QPA_PLATFORM", "xcb"},
}};

bool localeName(std::string_view name) {
  if (name.size() <= 3 || name.substr(0, 3) != "LC_") return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

bool kept(std::string_view name) {
  return localeName(name) || std::find(kKept.begin(), kKept.end(), name) != kKept.end();
}

// A refusal carried over from an earlier image of this run, as a plain line of text.
std::string plainLine(const std::string& text) {
  std::string line = text.substr(0, 300);
  for (char& c : line)
    if (c < 0x20 || c > 0x7e) c = '?';
  return line;
}

// An elevated run always has a session bus address: the caller's (or, as libdbus would take it,
// the runtime folder's "bus") when it passes the check, else one that cannot connect, with the
// check's reason beside it for the log.
void chooseSessionBus(std::map<std::string, std::string>& values,
                      const std::optional<std::string>& given,
                      const std::optional<std::string>& refusal, uid_t uid) {
  std::string reason;
  if (given && *given == ElevatedRun::kNoSessionBus) {
    // Refused by an earlier image of this run, which said why.
    reason = plainLine(refusal.value_or("no session bus"));
  } else {
    const auto runtime = values.find(kRuntimeDir);
    const std::string address = given                 ? *given
                                : runtime != values.end() ? "unix:path=" + runtime->second + "/bus"
                                                          : std::string();
    if (address.empty()) {
      reason = "no session bus address and no runtime folder";
    } else if (!ElevatedRun::checkedSessionBusAddress(address, uid, &reason).empty()) {
      values[kSessionBus] = address;
      return;
    } else if (!given) {
      reason = "no session bus address, and " + reason;
    }
  }
  values[kSessionBus] = ElevatedRun::kNoSessionBus;
  values[ElevatedRun::kSessionBusRefusal] = reason;
}

// Whatever the user's launcher left open (a descriptor of the program that started this one, or
// one named as the carrier in a way this image does not take) would stay open for the whole run.
// Every descriptor above the standard streams goes, but the carrier `keep` (-1: none).
void closeHandedDescriptors(int keep) {
  if (keep > STDERR_FILENO + 1 && ::close_range(STDERR_FILENO + 1, unsigned(keep) - 1, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < keep; ++fd) ::close(fd);
  }
  ::closefrom(keep > STDERR_FILENO ? keep + 1 : STDERR_FILENO + 1);
}

void setFromEntries(const std::vector<std::string>& entries) {
  ::clearenv();
  for (const std::string& entry : entries) {
    const size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
}

}  // namespace

std::vector<std::string> clean(const std::vector<std::string>& entries, const Context& context) {
  std::map<std::string, std::string> values;
  std::optional<std::string> sessionBus;
  std::optional<std::string> busRefusal;
  for (const std::string& entry : entries) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string name = entry.substr(0, equals);
    const std::string value = entry.substr(equals + 1);
    // getenv reads the first one
    if (name == kSessionBus && !sessionBus) sessionBus = value;
    if (name == ElevatedRun::kSessionBusRefusal && !busRefusal) busRefusal = value;
    if (values.count(name) == 0 && kept(name)) values.emplace(name, value);
  }
  if (sessionBus && sessionBus->empty()) sessionBus.reset();  // as libdbus reads it
  chooseSessionBus(values, sessionBus, busRefusal, context.uid);
  for (const auto& [name, value] : kFixed) values[std::string(name)] = std::string(value);
  const auto type = values.find("XDG_SESSION_TYPE");
  const auto wayland = values.find("WAYLAND_DISPLAY");
  if (type != values.end() && type->second == "wayland" && wayland != values.end() &&
      !wayland->second.empty()) {
    // The X server of the session (XWayland) when this system has no Wayland platform.
    values["QT_QPA_PLATFORM"] = "wayland;xcb";
  }

  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& [name, value] : values) out.push_back(name + '=' + value);
  return out;
}

void enforce(char** argv) {
  // The kernel keeps a capability execution from leaving a core file, which the user could read
  // (the password and the session token are in memory), but the restart below gains nothing the
  // process did not hold already, and the kernel lets that image dump again.
  if (ElevatedRun::isElevated()) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Not `environ`: the loader of a secure run has taken variables out of it, and the caller's
  // programs (the opener) get the environment as the caller gave it.
  std::vector<std::string> given = CallerEnvironment::asStarted();
  if (!ElevatedRun::isElevated()) {
    CallerEnvironment::keep(std::move(given));
    return;
  }
  // The descriptor an earlier image of this run left, named outside the clean environment.
  const std::string carrierPrefix = std::string(CallerEnvironment::kCarrier) + '=';
  std::optional<std::string> carrier;
  std::vector<std::string> current;
  for (const std::string& entry : given) {
    if (entry.compare(0, carrierPrefix.size(), carrierPrefix) != 0)
      current.push_back(entry);
    else if (!carrier)
      carrier = entry.substr(carrierPrefix.size());
  }
  std::vector<std::string> wanted = clean(current, Context{::getuid()});
  std::vector<std::string> sortedWanted = wanted;
  std::vector<std::string> sortedCurrent = current;
  std::sort(sortedWanted.begin(), sortedWanted.end());
  std::sort(sortedCurrent.begin(), sortedCurrent.end());
  if (sortedCurrent == sortedWanted) {
    int fd = -1;
    const char* end = carrier ? carrier->data() + carrier->size() : nullptr;
    const bool named =
        carrier && std::from_chars(carrier->data(), end, fd).ptr == end && fd > STDERR_FILENO;
    closeHandedDescriptors(named ? fd : -1);
    if (!named || !CallerEnvironment::takeCarried(fd)) CallerEnvironment::keep(current);
    ::unsetenv(CallerEnvironment::kCarrier);
    return;
  }

  // The caller's environment goes on to the next image as data, for the programs started on the
  // user's behalf.
  const int carried = CallerEnvironment::carry(given);
  if (carried >= 0) wanted.push_back(carrierPrefix + std::to_string(carried));
  std::vector<char*> envp;
  envp.reserve(wanted.size() + 1);
  for (std::string& entry : wanted) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The kernel marks this exec as secure again and the loader starts over with the clean
  // variables: nothing read before main in this image is used.
  ::execve("/proc/self/exe", argv, envp.data());
  // No /proc: whatever reads a variable from now on reads the clean ones.
  if (carried >= 0) wanted.pop_back();
  closeHandedDescriptors(-1);
  CallerEnvironment::keep(std::move(given));
  setFromEntries(wanted);
}

void noAutolaunchedSessionBus() {
  if (ElevatedRun::userSessionBusAddress().empty())
    ::setenv(kSessionBus, ElevatedRun::kNoSessionBus, 1);
}

void restoreProcessName() {
  if (!ElevatedRun::isElevated()) return;
  char target[4096];
  const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (length <= 0) return;
  target[length] = '\0';
  const std::string_view path(target, size_t(length));
  std::string name(path.substr(path.rfind('/') + 1));
  name.resize(std::min<size_t>(name.size(), 15));  // the kernel keeps 15 bytes
  if (!name.empty()) ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

UserQtConfigHidden::UserQtConfigHidden() : m_active(ElevatedRun::isElevated()) {
  if (!m_active) return;
  if (const char* value = std::getenv("XDG_CONFIG_HOME")) {
    m_wasSet = true;
    m_value = value;
  }
  // A folder nobody can make: no "QtProject/qtlogging.ini" is found below it.
  ::setenv("XDG_CONFIG_HOME", "/dev/null", 1);
}

UserQtConfigHidden::~UserQtConfigHidden() {
  if (!m_active) return;
  if (m_wasSet)
    ::setenv("XDG_CONFIG_HOME", m_value.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace ElevatedEnvironment
