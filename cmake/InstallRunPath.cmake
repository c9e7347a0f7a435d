# tavlo_install_run_path(<target> <program folder> <library folder>)
#
# Gives the installed program the absolute run path <prefix>/<library folder>, where <prefix> is
# the prefix of the install that runs ("cmake --install --prefix DIR", else CMAKE_INSTALL_PREFIX
# of the configure step), not the one known when the program was linked. Call it after the
# target's install(TARGETS) rule.
#
# CMake rewrites a run path in place and cannot make it longer than the one linked, so the build
# tree's run path ("$ORIGIN") is linked padded with ":" to TAVLO_RUN_PATH_ROOM characters, the way
# CMake pads it for a longer install path itself. An install whose run path would not fit, or
# could not be one, stops with an error rather than leave a program that cannot start.
set(TAVLO_RUN_PATH_ROOM 1024)

function(tavlo_install_run_path target program_folder library_folder)
  string(LENGTH "$ORIGIN" _used)
  math(EXPR _padding "${TAVLO_RUN_PATH_ROOM} - ${_used}")
  string(REPEAT ":" ${_padding} _pad)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "$ORIGIN${_pad}"
    INSTALL_RPATH "${CMAKE_INSTALL_PREFIX}/${library_folder}")
  set(_room ${TAVLO_RUN_PATH_ROOM})
  set(_file "$<TARGET_FILE_NAME:${target}>")
  set(_code [[
    # "--prefix /" arrives as an empty prefix.
    set(_tavlo_prefix "${CMAKE_INSTALL_PREFIX}")
    if(_tavlo_prefix STREQUAL "")
      set(_tavlo_prefix "/")
    endif()
    cmake_path(ABSOLUTE_PATH _tavlo_prefix NORMALIZE)
    cmake_path(APPEND _tavlo_prefix "@library_folder@" OUTPUT_VARIABLE _tavlo_run_path)
    # ":" would split the run path, "$" would be expanded by the loader.
    if(_tavlo_run_path MATCHES "[:$;]")
      message(FATAL_ERROR "The run path ${_tavlo_run_path} of the install prefix holds \":\", "
                          "\"$\" or \";\": install under another prefix")
    endif()
    string(LENGTH "${_tavlo_run_path}" _tavlo_length)
    if(_tavlo_length GREATER @_room@)
      message(FATAL_ERROR "The run path ${_tavlo_run_path} is longer than the @_room@ characters "
                          "the program has room for: install under a shorter prefix")
    endif()
    file(RPATH_SET FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@program_folder@/@_file@"
         NEW_RPATH "${_tavlo_run_path}")
    message(STATUS "Run path: ${_tavlo_run_path}")
  ]])
  string(CONFIGURE "${_code}" _code @ONLY)
  install(CODE "${_code}")
endfunction()
