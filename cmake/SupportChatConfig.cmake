# The hosted support-chat page: TAVLO_SUPPORT_CHAT_HOST and TAVLO_SUPPORT_CHAT_SITE_ID reach the
# QML as the module's singleton SupportChatConfig, written from SupportChatConfig.qml.in.

# Stops the configuration when the host or the site id would give the program a support link
# that is broken or leads somewhere else: the host goes between "https://" and "/chat/embed/", so
# a "/", "?", "#" or "@" in it would move the path or the query, or make the text before "@" a
# user name in front of another host.
function(tavlo_check_support_chat host site_id)
  if(host STREQUAL "" OR host MATCHES "[/?#@ \t\r\n]")
    message(FATAL_ERROR
      "TAVLO_SUPPORT_CHAT_HOST \"${host}\" must be a host name, optionally with \":port\", "
      "without \"/\", \"?\", \"#\", \"@\" or blanks")
  endif()
  string(REPEAT "[0-9a-fA-F]" 4 _hex4)
  string(REPEAT "[0-9a-fA-F]" 8 _hex8)
  string(REPEAT "[0-9a-fA-F]" 12 _hex12)
  if(NOT site_id MATCHES "^${_hex8}-${_hex4}-${_hex4}-${_hex4}-${_hex12}$")
    message(FATAL_ERROR
      "TAVLO_SUPPORT_CHAT_SITE_ID \"${site_id}\" must be a UUID in the 8-4-4-4-12 form "
      "(hexadecimal digits), such as 01234567-89ab-cdef-0123-456789abcdef")
  endif()
endfunction()

# Writes the singleton for a checked host and site id to `output`.
function(tavlo_write_support_chat_singleton host site_id output)
  tavlo_check_support_chat("${host}" "${site_id}")
  # Written into a QML string literal.
  foreach(_name host site_id)
    string(REPLACE "\\" "\\\\" _value "${${_name}}")
    string(REPLACE "\"" "\\\"" _value "${_value}")
    set(TAVLO_QML_SUPPORT_CHAT_${_name} "${_value}")
  endforeach()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SupportChatConfig.qml.in ${output} @ONLY)
endfunction()
