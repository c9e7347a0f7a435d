# The fuzzing build (the "fuzz" preset): clang with libFuzzer and the address and
# undefined-behaviour sanitizers. Everything is instrumented for coverage ("fuzzer-no-link"); only
# the fuzz targets link libFuzzer's driver. Any sanitizer report ends the run.
option(TAVLO_BUILD_FUZZ "Build the fuzz targets (clang with libFuzzer)" OFF)

if(TAVLO_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVLO_BUILD_FUZZ needs clang (use the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
