# The release configuration's checks, case by case in a child CMake (a failed check ends the
# configuration, so each case needs a process of its own), then the release preset itself, refused
# without the three variables, and a small program linking the given core the way the release
# program does. The release program itself is never built here.
#   cmake -DTAVLO_SOURCE_DIR=<source> -DCORE=<a singbox.so> -DOTHER_SONAME=<another library>
#         -P releaseConfigCheck.cmake
cmake_minimum_required(VERSION 3.25)
include(${TAVLO_SOURCE_DIR}/cmake/ReleaseChecks.cmake)

# A scratch folder of its own, writable by whoever runs the suite.
if(NOT DEFINED WORK_DIR)
  set(_tmp /tmp)
  if(DEFINED ENV{TMPDIR})
    set(_tmp $ENV{TMPDIR})
  endif()
  string(RANDOM LENGTH 12 _suffix)
  set(WORK_DIR ${_tmp}/tavlo-release-check-${_suffix})
endif()

if(DEFINED CASE_KEY)
  tavlo_check_release("${CASE_KEY}" "${CASE_SITE_ID}" "${CASE_CORE}")
  return()
endif()

set(_key "NhEPFPp1SSyKhhv4hV9KFuW686sxjL9swd6WFzJ8PWg=")
set(_id "01234567-89ab-cdef-0123-456789abcdef")
set(_zero "00000000-0000-0000-0000-000000000000")
# name | key | site id | core | expected: "ok" or the variables the refusal names, ","-separated
set(_cases
  "everything set|${_key}|${_id}|${CORE}|ok"
  "empty update key||${_id}|${CORE}|TAVLO_UPDATE_SIGNING_PUBLIC_KEY"
  "update key too short|NhEPFPp1SSyKhhv4hV9KFuW686sxjL9swd6WFzJ8PW=|${_id}|${CORE}|TAVLO_UPDATE_SIGNING_PUBLIC_KEY"
  "all-zero site id|${_key}|${_zero}|${CORE}|TAVLO_SUPPORT_CHAT_SITE_ID"
  "no core|${_key}|${_id}||TAVLO_CORE_LIBRARY"
  "core file missing|${_key}|${_id}|${WORK_DIR}/nowhere/singbox.so|TAVLO_CORE_LIBRARY"
  "core not a library|${_key}|${_id}|${CMAKE_CURRENT_LIST_FILE}|TAVLO_CORE_LIBRARY"
  "core under another soname|${_key}|${_id}|${OTHER_SONAME}|TAVLO_CORE_LIBRARY"
  "nothing set||||TAVLO_UPDATE_SIGNING_PUBLIC_KEY,TAVLO_SUPPORT_CHAT_SITE_ID,TAVLO_CORE_LIBRARY")

set(_failures 0)
function(tavlo_case_failed text)
  message(SEND_ERROR "${text}")
  math(EXPR _count "${_failures} + 1")
  set(_failures ${_count} PARENT_SCOPE)
endfunction()

# Judges a finished configuration: `expected` is "ok" or a ","-separated list of variables that the
# refusal must name.
function(tavlo_expect name rc err expected)
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      tavlo_case_failed("${name}: refused\n${err}")
    endif()
  elseif(rc EQUAL 0)
    tavlo_case_failed("${name}: accepted, expected a refusal naming ${expected}")
  else()
    string(REPLACE "," ";" _names "${expected}")
    foreach(_name IN LISTS _names)
      string(FIND "${err}" "${_name}" _at)
      if(_at LESS 0)
        tavlo_case_failed("${name}: the refusal does not name ${_name}\n${err}")
      endif()
    endforeach()
  endif()
  set(_failures ${_failures} PARENT_SCOPE)
endfunction()

foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _case_key)
  list(GET _fields 2 _case_id)
  list(GET _fields 3 _case_core)
  list(GET _fields 4 _expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DTAVLO_SOURCE_DIR=${TAVLO_SOURCE_DIR} "-DCASE_KEY=${_case_key}"
            "-DCASE_SITE_ID=${_case_id}" "-DCASE_CORE=${_case_core}" -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  tavlo_expect("${_name}" "${_rc}" "${_err}" "${_expected}")
endforeach()

# The preset as a packager configures it: stopped before anything else is looked for.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} --preset release -B ${WORK_DIR}/bare
  WORKING_DIRECTORY ${TAVLO_SOURCE_DIR}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
tavlo_expect("release preset, nothing set" "${_rc}" "${_err}"
             "TAVLO_UPDATE_SIGNING_PUBLIC_KEY,TAVLO_SUPPORT_CHAT_SITE_ID,TAVLO_CORE_LIBRARY")

# The given core as a program of this project links it: needed even under --as-needed (the
# program refers to start and stop weakly), found at run time, installed under its soname.
set(_mini ${WORK_DIR}/mini)
file(WRITE ${_mini}/main.c [=[
__attribute__((weak)) char* start(const char*);
__attribute__((weak)) char* stop(void);
int main(void) { return start && stop ? 0 : 1; }
]=])
file(WRITE ${_mini}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(coreLink C)
add_executable(tavlo main.c)
include(${TAVLO_SOURCE_DIR}/cmake/ProxyCore.cmake)
")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${_mini} -B ${_mini}/build -DTAVLO_BUILD_STANDINS=OFF
          "-DTAVLO_CORE_LIBRARY=${CORE}" "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed"
          "-DCMAKE_INSTALL_PREFIX=${_mini}/prefix"
  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${_mini}/build --target install
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND readelf -d ${_mini}/build/tavlo OUTPUT_VARIABLE _dynamic)
if(NOT _dynamic MATCHES "Shared library: \\[singbox\\.so\\]")
  tavlo_case_failed("the program does not ask for singbox.so\n${_dynamic}")
endif()
# A core from the sanitizers' build brings the ASan runtime along, loaded after the program's own
# libraries rather than first; the runtime is told that this is fine.
set(_asan_options verify_asan_link_order=0)
if(DEFINED ENV{ASAN_OPTIONS})
  set(_asan_options "$ENV{ASAN_OPTIONS}:${_asan_options}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "ASAN_OPTIONS=${_asan_options}" ${_mini}/build/tavlo
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  tavlo_case_failed("the program did not find the core's start and stop (${_rc})")
endif()
if(NOT EXISTS ${_mini}/prefix/lib/tavlo/singbox.so)
  tavlo_case_failed("the core is not installed as lib/tavlo/singbox.so")
endif()

# Linking the given core beside the stand-in would give the program two cores.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${_mini} -B ${_mini}/both -DTAVLO_BUILD_STANDINS=ON
          "-DTAVLO_CORE_LIBRARY=${CORE}"
  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
tavlo_expect("core given with the stand-ins" "${_rc}" "${_err}" "TAVLO_BUILD_STANDINS")
file(REMOVE_RECURSE ${WORK_DIR})

list(LENGTH _cases _count)
math(EXPR _count "${_count} + 3")
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} of ${_count} cases failed")
endif()
message(STATUS "${_count} cases passed")
