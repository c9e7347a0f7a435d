#pragma once

// std::source_location, also for compilers the standard library does not provide it for.
// libstdc++ 12 declares it only when the compiler has __builtin_source_location, which clang 14
// (the fuzzing build's compiler) lacks. There the same class is built from the older call-site
// builtins, so the log streams keep taking their call site from a default argument.
#include <version>
#if __has_include(<source_location>)
#include <source_location>
#endif

#if !defined(__cpp_lib_source_location)
#include <cstdint>

namespace std {

struct source_location {
  // The defaults are evaluated where current() is called (or where a function that takes
  // current() as its own default argument is called), as with the standard class.
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE()) noexcept {
    source_location location;
    location.fileName = file;
    location.functionName = function;
    location.lineNumber = line;
    return location;
  }

  constexpr source_location() noexcept = default;

  constexpr uint_least32_t line() const noexcept { return lineNumber; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return fileName; }
  constexpr const char* function_name() const noexcept { return functionName; }

 private:
  const char* fileName = "";
  const char* functionName = "";
  uint_least32_t lineNumber = 0;
};

}  // namespace std
#endif
