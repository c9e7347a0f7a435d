# The program's connect() must be among the dynamic symbols of the built executable, defined
# there: only then does every library of the process reach it instead of the C library's.
#   cmake -DPROGRAM=<executable> -DREADELF=<readelf> -P exportedConnectCheck.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${READELF} --dyn-syms --wide ${PROGRAM}
                OUTPUT_VARIABLE _symbols RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${READELF} could not read ${PROGRAM}")
endif()
# "  Num:    Value          Size Type    Bind   Vis      Ndx Name": a section index, not UND.
string(REGEX MATCH "[^\n]* FUNC +GLOBAL +DEFAULT +[0-9]+ connect\n" _defined "${_symbols}\n")
if(NOT _defined)
  string(REGEX MATCH "[^\n]* connect(@[^\n]*)?\n" _found "${_symbols}\n")
  message(FATAL_ERROR "${PROGRAM} does not export its own connect(): "
                      "${_found}(the program's own clients of its local proxy would be strangers)")
endif()
message(STATUS "exported: ${_defined}")
