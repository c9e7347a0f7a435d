include_guard(GLOBAL)

# What a production build cannot do without: a program built from the release preset must be able
# to connect (the real proxy core) and to update (the update-signing key), and its support link
# must reach the operator. tavlo_check_release() stops the configuration with one line per missing
# piece, each naming the cache variable to set. Included first, so a release configuration that
# lacks them stops before anything else is looked for.

# The soname the program asks the loader for; the installed file carries this name.
set(TAVLO_CORE_SONAME "singbox.so")

function(tavlo_check_release update_key site_id core_library)
  set(_missing "")
  # Ed25519 public keys are 32 bytes: 43 base64 characters and one "=".
  string(LENGTH "${update_key}" _key_length)
  if(NOT update_key MATCHES "^[A-Za-z0-9+/]+=$" OR NOT _key_length EQUAL 44)
    list(APPEND _missing
      "TAVLO_UPDATE_SIGNING_PUBLIC_KEY: the Ed25519 public key (base64, 32 bytes) update installers are signed with (empty refuses every update)")
  endif()
  if(site_id MATCHES "^[0-]*$")
    list(APPEND _missing
      "TAVLO_SUPPORT_CHAT_SITE_ID: the operator's site id on the support-chat service (the all-zero id reaches no one)")
  endif()
  if(core_library STREQUAL "" OR NOT EXISTS "${core_library}" OR IS_DIRECTORY "${core_library}")
    list(APPEND _missing
      "TAVLO_CORE_LIBRARY: the proxy core library (soname ${TAVLO_CORE_SONAME}) the program links (without it the program cannot connect)")
  else()
    find_program(TAVLO_READELF NAMES readelf)
    if(TAVLO_READELF)
      execute_process(COMMAND ${TAVLO_READELF} -d "${core_library}"
                      OUTPUT_VARIABLE _dynamic ERROR_QUIET RESULT_VARIABLE _rc)
      string(REPLACE "." "\\." _soname_pattern "${TAVLO_CORE_SONAME}")
      if(NOT _rc EQUAL 0 OR NOT _dynamic MATCHES "Library soname: \\[${_soname_pattern}\\]")
        list(APPEND _missing
          "TAVLO_CORE_LIBRARY: \"${core_library}\" is not a shared library with the soname ${TAVLO_CORE_SONAME}, which the installed program asks the loader for")
      endif()
    endif()
  endif()
  if(_missing)
    list(JOIN _missing "\n  " _text)
    message(FATAL_ERROR "The release configuration is incomplete; set:\n  ${_text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

option(TAVLO_RELEASE "Production build: require the real core, the update key and the support site id" OFF)
set(TAVLO_CORE_LIBRARY "" CACHE FILEPATH
    "The real proxy core library (soname ${TAVLO_CORE_SONAME}) the program links; production builds only")
if(TAVLO_RELEASE)
  tavlo_check_release("${TAVLO_UPDATE_SIGNING_PUBLIC_KEY}" "${TAVLO_SUPPORT_CHAT_SITE_ID}"
                      "${TAVLO_CORE_LIBRARY}")
endif()
