#pragma once

#include <cstddef>

// A thread whose stack has overflowed cannot run a signal handler on it: the kernel then ends
// the process at once, and the fatal ending's record is lost with it. A thread that calls this
// gets a stack of its own for the handlers that ask for one (SA_ONSTACK): mapped with a guard
// page below it, and given back when the thread ends. A thread that has one already (the address
// sanitizer gives each thread its own) keeps it. Called first in the body of every thread the
// program starts, and by the GUI thread as the fatal endings are prepared.
void useAlternateSignalStack();

// The usable size of the stack this gives.
inline constexpr std::size_t kAlternateSignalStackBytes = 256 * 1024;
