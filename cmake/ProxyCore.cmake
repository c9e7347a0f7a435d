# The proxy core the program `tavlo` links. Development builds link the stand-in (standins/core); a
# production build takes the real core library from TAVLO_CORE_LIBRARY (see ReleaseChecks.cmake),
# links it under its soname and installs it beside the program's run path. Included in the
# program's own folder: the link feature below must be defined where the program is made.
include(${CMAKE_CURRENT_LIST_DIR}/ReleaseChecks.cmake)

if(TAVLO_CORE_LIBRARY)
  if(TAVLO_BUILD_STANDINS)
    message(FATAL_ERROR
      "TAVLO_CORE_LIBRARY replaces the development stand-in core: configure it with "
      "TAVLO_BUILD_STANDINS=OFF")
  endif()
  add_library(tavlo_core SHARED IMPORTED)
  set_target_properties(tavlo_core PROPERTIES
    IMPORTED_LOCATION "${TAVLO_CORE_LIBRARY}"
    IMPORTED_SONAME "${TAVLO_CORE_SONAME}")
  # The bridge refers to the core's start and stop weakly, and --as-needed drops a library that
  # only weak references use: this one stays needed.
  set(CMAKE_LINK_LIBRARY_USING_tavlo_needed
      "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
  set(CMAKE_LINK_LIBRARY_USING_tavlo_needed_SUPPORTED TRUE)
  target_link_libraries(tavlo PRIVATE "$<LINK_LIBRARY:tavlo_needed,tavlo_core>")
  install(FILES "${TAVLO_CORE_LIBRARY}" DESTINATION lib/tavlo RENAME "${TAVLO_CORE_SONAME}")
endif()
