#pragma once

// How many times slower than the plain build this test build runs. The address sanitizer's build
// scales the bounds of waits and of the program's own durations by it, so they still catch a
// slow path there without failing on the sanitizer's overhead.
namespace TestEnvironment {
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif
}  // namespace TestEnvironment
