# The configure-time check of the support-chat host and site id, run case by case in a child
# CMake (a failed check ends the configuration, so each case needs a process of its own).
#   cmake -DTAVLO_SOURCE_DIR=<source> -P supportChatConfigCheck.cmake
# A child is started with CASE_HOST and CASE_SITE_ID and only runs the check.
cmake_minimum_required(VERSION 3.25)
include(${TAVLO_SOURCE_DIR}/cmake/SupportChatConfig.cmake)

if(DEFINED CASE_HOST)
  tavlo_check_support_chat("${CASE_HOST}" "${CASE_SITE_ID}")
  return()
endif()

set(_good_id "01234567-89ab-CDEF-0123-456789abcdef")
# name | host | site id | expected: "ok" or a part of the message
set(_cases
  "production host|go.crisp.chat|${_good_id}|ok"
  "host with port|127.0.0.1:18443|00000000-0000-0000-0000-000000000000|ok"
  "bracketed IPv6 host|[::1]:8443|${_good_id}|ok"
  "path in host|chat.example/x|${_good_id}|TAVLO_SUPPORT_CHAT_HOST"
  "query in host|chat.example?a|${_good_id}|TAVLO_SUPPORT_CHAT_HOST"
  "fragment in host|chat.example#a|${_good_id}|TAVLO_SUPPORT_CHAT_HOST"
  "user part before another host|chat.example@evil.example|${_good_id}|TAVLO_SUPPORT_CHAT_HOST"
  "blank in host|chat .example|${_good_id}|TAVLO_SUPPORT_CHAT_HOST"
  "empty host||${_good_id}|TAVLO_SUPPORT_CHAT_HOST"
  "id without hyphens|go.crisp.chat|0123456789abcdef0123456789abcdef|TAVLO_SUPPORT_CHAT_SITE_ID"
  "id in braces|go.crisp.chat|{${_good_id}}|TAVLO_SUPPORT_CHAT_SITE_ID"
  "id group too short|go.crisp.chat|0123456-89ab-cdef-0123-456789abcdef|TAVLO_SUPPORT_CHAT_SITE_ID"
  "id with a letter beyond f|go.crisp.chat|g1234567-89ab-cdef-0123-456789abcdef|TAVLO_SUPPORT_CHAT_SITE_ID"
  "id with more after it|go.crisp.chat|${_good_id}0|TAVLO_SUPPORT_CHAT_SITE_ID"
  "empty id|go.crisp.chat||TAVLO_SUPPORT_CHAT_SITE_ID")

set(_failures 0)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _host)
  list(GET _fields 2 _id)
  list(GET _fields 3 _expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DTAVLO_SOURCE_DIR=${TAVLO_SOURCE_DIR} "-DCASE_HOST=${_host}"
            "-DCASE_SITE_ID=${_id}" -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_expected STREQUAL "ok")
    if(NOT _rc EQUAL 0)
      message(SEND_ERROR "${_name}: refused\n${_err}")
      math(EXPR _failures "${_failures} + 1")
    endif()
  elseif(_rc EQUAL 0 OR NOT _err MATCHES "${_expected}")
    message(SEND_ERROR "${_name}: expected a refusal naming ${_expected}, got ${_rc}\n${_err}")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()
list(LENGTH _cases _count)
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} of ${_count} cases failed")
endif()
message(STATUS "${_count} cases passed")
