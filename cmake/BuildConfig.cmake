# Every fact that points the program at the outside world is a cache variable here, compiled into
# one generated header. Defaults are the production values; the dev preset points them at loopback.

set(_tavlo_prod_hosts "")
foreach(_i RANGE 1 23)
  if(_i LESS 10)
    set(_n "0${_i}")
  else()
    set(_n "${_i}")
  endif()
  list(APPEND _tavlo_prod_hosts "cfg${_n}.tavlo.app")
endforeach()
list(JOIN _tavlo_prod_hosts ";" _tavlo_prod_hosts_text)
string(REPLACE ";" "\\;" _tavlo_prod_hosts_escaped "${_tavlo_prod_hosts_text}")

set(TAVLO_CONFIG_HOSTS "${_tavlo_prod_hosts_text}" CACHE STRING
    "Configuration hosts serving /tavlo.json, ';'-separated, tried in this order")
set(TAVLO_DNS_SERVERS "223.5.5.5:53,[2400:3200::1]:53,223.6.6.6:53,[2400:3200:baba::1]:53" CACHE STRING
    "The app resolver's servers, ','-separated, each address:port (IPv6 in brackets)")
set(TAVLO_DNS_REACHABILITY_HOST "dns.alidns.com" CACHE STRING
    "Host name resolved by the system-DNS helper to test the target resolvers")
option(TAVLO_STARTUP_SYSTEM_DNS "Run the start-up system-DNS inspection and configuration flow" ON)
set(TAVLO_LOG_RECIPIENT_PUBLIC_KEY "ZkVPh3WpqSHLpYE6WzCKu1jIR4XWa6+DicOUHjpioxU=" CACHE STRING
    "Curve25519 public key (base64) that seals the diagnostic log records")
set(TAVLO_LOG_KEY_ID "07e2c200819212eb" CACHE STRING
    "First 16 hex digits of SHA-256 of the log recipient public key")
set(TAVLO_UPDATE_SIGNING_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (base64) that update installers must be signed with; empty refuses every installer")
set(TAVLO_EXTRA_CA_FILE "" CACHE FILEPATH
    "Extra PEM CA file trusted for TLS in addition to the system store (development only)")
option(TAVLO_TRUST_DEV_CA "Trust this build's development CA (devcerts/ca.pem); never in release" OFF)
if(TAVLO_TRUST_DEV_CA AND TAVLO_EXTRA_CA_FILE STREQUAL "")
  set(TAVLO_EFFECTIVE_EXTRA_CA_FILE "${TAVLO_DEV_CA_FILE}")
else()
  set(TAVLO_EFFECTIVE_EXTRA_CA_FILE "${TAVLO_EXTRA_CA_FILE}")
endif()
set(TAVLO_SUPPORT_CHAT_HOST "go.crisp.chat" CACHE STRING "Host of the hosted support-chat page")
set(TAVLO_SUPPORT_CHAT_SITE_ID "00000000-0000-0000-0000-000000000000" CACHE STRING
    "Operator's site id on the support-chat service")
set(TAVLO_INSTANCE_SUFFIX "" CACHE STRING
    "Suffix appended to the single-instance name (tests and development only)")

# The build revision: the commit the tree was configured from (40 lower-case hex digits).
set(TAVLO_BUILD_REVISION "" CACHE STRING "Source revision; taken from git when empty")
set(_tavlo_revision "${TAVLO_BUILD_REVISION}")
if(_tavlo_revision STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE _tavlo_revision OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE _git_rc)
    if(NOT _git_rc EQUAL 0)
      set(_tavlo_revision "")
    endif()
  endif()
endif()
if(NOT _tavlo_revision MATCHES "^[0-9a-f]+$")
  set(_tavlo_revision "0000000000000000000000000000000000000000")
endif()
set(TAVLO_EFFECTIVE_REVISION "${_tavlo_revision}")

if(TAVLO_STARTUP_SYSTEM_DNS)
  set(TAVLO_STARTUP_SYSTEM_DNS_VALUE true)
else()
  set(TAVLO_STARTUP_SYSTEM_DNS_VALUE false)
endif()

# A production build writes nothing to a console; the others show a fatal ending's last words on
# the terminal too.
if(TAVLO_RELEASE)
  set(TAVLO_FATAL_TO_TERMINAL_VALUE false)
else()
  set(TAVLO_FATAL_TO_TERMINAL_VALUE true)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/SupportChatConfig.cmake)
set(TAVLO_SUPPORT_CHAT_QML ${CMAKE_BINARY_DIR}/generated/qml/SupportChatConfig.qml)
tavlo_write_support_chat_singleton("${TAVLO_SUPPORT_CHAT_HOST}" "${TAVLO_SUPPORT_CHAT_SITE_ID}"
                                   ${TAVLO_SUPPORT_CHAT_QML})

configure_file(${CMAKE_SOURCE_DIR}/cmake/buildConfig.h.in
               ${CMAKE_BINARY_DIR}/generated/buildConfig.h @ONLY)
