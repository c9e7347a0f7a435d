# A throwaway development CA and a server certificate for 127.0.0.1, ::1 and localhost, made with
# openssl at configure time. The development panel serves with them; the dev preset and the tests
# trust the CA. Never used by release builds.
set(TAVLO_DEVCERT_DIR ${CMAKE_BINARY_DIR}/devcerts)
if(NOT EXISTS ${TAVLO_DEVCERT_DIR}/server.pem)
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  file(MAKE_DIRECTORY ${TAVLO_DEVCERT_DIR})
  file(WRITE ${TAVLO_DEVCERT_DIR}/server.ext
       "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
       "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
  execute_process(
    COMMAND ${OPENSSL_PROGRAM} req -x509 -newkey rsa:2048 -nodes -days 3650
            -subj "/CN=Tavlo Development CA" -keyout ca.key -out ca.pem
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    WORKING_DIRECTORY ${TAVLO_DEVCERT_DIR} RESULT_VARIABLE _rc1 OUTPUT_QUIET ERROR_QUIET)
  execute_process(
    COMMAND ${OPENSSL_PROGRAM} req -newkey rsa:2048 -nodes -subj "/CN=localhost"
            -keyout server.key -out server.csr
    WORKING_DIRECTORY ${TAVLO_DEVCERT_DIR} RESULT_VARIABLE _rc2 OUTPUT_QUIET ERROR_QUIET)
  execute_process(
    COMMAND ${OPENSSL_PROGRAM} x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial
            -days 3650 -extfile server.ext -out server.pem
    WORKING_DIRECTORY ${TAVLO_DEVCERT_DIR} RESULT_VARIABLE _rc3 OUTPUT_QUIET ERROR_QUIET)
  if(NOT (_rc1 EQUAL 0 AND _rc2 EQUAL 0 AND _rc3 EQUAL 0))
    message(FATAL_ERROR "Could not create the development certificates in ${TAVLO_DEVCERT_DIR}")
  endif()
endif()
set(TAVLO_DEV_CA_FILE ${TAVLO_DEVCERT_DIR}/ca.pem)
