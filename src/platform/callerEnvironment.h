#pragma once

#include <string>
#include <vector>

// The environment the user started the program with, for the programs it starts on the user's
// behalf and gives nothing of its own (the desktop's link opener): the user's browser is found
// and runs as it would from the user's shell, whatever the program set for itself. A run with
// capabilities starts again from a clean environment at once (ElevatedEnvironment); the caller's
// crosses that restart as data, in a sealed memory file the next image reads once. Nothing in the
// program reads a variable of it: it is only handed on, to processes that hold no capability.
namespace CallerEnvironment {

// Names, in the clean environment of a restarted run, the descriptor that carries the caller's.
inline constexpr char kCarrier[] = "TAVLO_CALLER_ENVIRONMENT";

// The environment this image was started with, as the kernel laid its strings out on the initial
// stack (between the env_start and env_end that /proc/self/stat gives), whatever `environ` says
// now: in a secure run the loader takes variables out of `environ` (TMPDIR, TZDIR, LOCPATH,
// LD_LIBRARY_PATH, ...), and anything in the process may have set or unset others since. The
// process's own environment as it is now only where /proc cannot say.
std::vector<std::string> asStarted();

// Keeps `entries` ("NAME=value", in the caller's order) for the rest of the run.
void keep(std::vector<std::string> entries);

// What was kept; the process's own environment as it is now when nothing was.
std::vector<std::string> entries();

// Before a restart: a descriptor the next image inherits (not closed on exec) that holds
// `entries`, sealed; -1 when none could be made.
int carry(const std::vector<std::string>& entries);

// In the restarted image: keeps what the descriptor `fd` carries and closes it. Taken is only a
// sealed memory file, as carry() makes one, no larger than an environment exec passes on; for
// anything else nothing is kept (the descriptor is closed all the same) and it returns false.
bool takeCarried(int fd);

}  // namespace CallerEnvironment
