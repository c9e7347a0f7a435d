# A throwaway development CA and a server certificate for 127.0.0.1, ::1, localhost and
# panel.tavlo.test (the name the development panel's remote configuration gives it), made with
# openssl at configure time. The development panel serves with them; the dev preset and the tests
# trust the CA. Never used by release builds.
set(TAVLO_DEVCERT_DIR ${CMAKE_BINARY_DIR}/devcerts)
string(CONCAT _tavlo_server_ext
    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:panel.tavlo.test\n")
set(_tavlo_current_ext "")
if(EXISTS ${TAVLO_DEVCERT_DIR}/server.ext)
  file(READ ${TAVLO_DEVCERT_DIR}/server.ext _tavlo_current_ext)
endif()
# A build folder made before the certificate carried a name it needs gets a new server
# certificate from its existing CA, so what already trusts that CA keeps working.
if(NOT EXISTS ${TAVLO_DEVCERT_DIR}/server.pem OR NOT _tavlo_current_ext STREQUAL _tavlo_server_ext)
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  file(MAKE_DIRECTORY ${TAVLO_DEVCERT_DIR})
  set(_rc1 0)
  if(NOT EXISTS ${TAVLO_DEVCERT_DIR}/ca.pem OR NOT EXISTS ${TAVLO_DEVCERT_DIR}/ca.key)
    execute_process(
      COMMAND ${OPENSSL_PROGRAM} req -x509 -newkey rsa:2048 -nodes -days 3650
              -subj "/CN=Tavlo Development CA" -keyout ca.key -out ca.pem
              -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
      WORKING_DIRECTORY ${TAVLO_DEVCERT_DIR} RESULT_VARIABLE _rc1 OUTPUT_QUIET ERROR_QUIET)
  endif()
  execute_process(
    COMMAND ${OPENSSL_PROGRAM} req -newkey rsa:2048 -nodes -subj "/CN=localhost"
            -keyout server.key -out server.csr
    WORKING_DIRECTORY ${TAVLO_DEVCERT_DIR} RESULT_VARIABLE _rc2 OUTPUT_QUIET ERROR_QUIET)
  file(WRITE ${TAVLO_DEVCERT_DIR}/server.ext.new "${_tavlo_server_ext}")
  execute_process(
    COMMAND ${OPENSSL_PROGRAM} x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial
            -days 3650 -extfile server.ext.new -out server.pem
    WORKING_DIRECTORY ${TAVLO_DEVCERT_DIR} RESULT_VARIABLE _rc3 OUTPUT_QUIET ERROR_QUIET)
  if(NOT (_rc1 EQUAL 0 AND _rc2 EQUAL 0 AND _rc3 EQUAL 0))
    file(REMOVE ${TAVLO_DEVCERT_DIR}/server.pem ${TAVLO_DEVCERT_DIR}/server.ext.new)
    message(FATAL_ERROR "Could not create the development certificates in ${TAVLO_DEVCERT_DIR}")
  endif()
  # Written last: it marks the certificate as complete.
  file(RENAME ${TAVLO_DEVCERT_DIR}/server.ext.new ${TAVLO_DEVCERT_DIR}/server.ext)
endif()
set(TAVLO_DEV_CA_FILE ${TAVLO_DEVCERT_DIR}/ca.pem)
