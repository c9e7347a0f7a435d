# The QML module "appclient": one file per type under qml/ and its folders (qml/connect/,
# qml/controls/, ...), compiled ahead of time. It is a static library with a static plugin so
# that the program and the Quick Tests link the same module.
file(GLOB_RECURSE TAVLO_QML_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/qml/*.qml ${CMAKE_SOURCE_DIR}/qml/*.js)
list(SORT TAVLO_QML_FILES)
foreach(_file ${TAVLO_QML_FILES})
  get_filename_component(_type ${_file} NAME_WE)
  if(_type MATCHES "^(AuthValidation|Translations|Theme)$")
    set_source_files_properties(${_file} PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
  endif()
endforeach()

# The support-chat singleton is written from the build configuration (cmake/BuildConfig.cmake).
set_source_files_properties(${TAVLO_SUPPORT_CHAT_QML} PROPERTIES
  QT_QML_SINGLETON_TYPE TRUE QT_RESOURCE_ALIAS qml/SupportChatConfig.qml)

# The build copy of the module lies in a folder named like the URI, so tools (qmllint) that take
# an import path find it as "appclient".
set(TAVLO_QML_IMPORT_DIR ${CMAKE_BINARY_DIR}/qmlmodules)
qt_add_library(tavlo_qml STATIC)
qt_add_qml_module(tavlo_qml
  URI appclient
  VERSION 254.0
  RESOURCE_PREFIX /qt/qml
  OUTPUT_DIRECTORY ${TAVLO_QML_IMPORT_DIR}/appclient
  PLUGIN_TARGET tavlo_qmlplugin
  CLASS_NAME appclientPlugin
  QML_FILES ${TAVLO_QML_FILES} ${TAVLO_SUPPORT_CHAT_QML}
  # The one type written in C++: what the overlays ask of the user's input (FocusTrap), with the
  # rules it judges keys and clicks by (inputWatch: the action being handled, userActions, where
  # each key goes, keyGate, and what an overlay that opened by itself lets act, overlayGuard), on
  # clocks of input (inputClock) and of what is on screen (frameWatch) that a test can stand in.
  SOURCES qml/controls/userInput.h qml/controls/userInput.cpp
          qml/controls/inputWatch.h qml/controls/inputWatch.cpp
          qml/controls/inputClock.h qml/controls/inputClock.cpp
          qml/controls/frameWatch.h qml/controls/frameWatch.cpp
          qml/controls/keyGate.h qml/controls/keyGate.cpp
          qml/controls/overlayGuard.h qml/controls/overlayGuard.cpp
          qml/controls/userActions.h qml/controls/userActions.cpp
  NO_LINT
)
target_include_directories(tavlo_qml PRIVATE ${CMAKE_SOURCE_DIR}/qml/controls)
# The back end's X server clock (platform/serverClock.h) stamps the keys the overlays judge.
target_link_libraries(tavlo_qml PRIVATE Qt6::Quick Qt6::Qml tavlo_backend)

# Every folder of the module holds QML files; loaded by URL, a file's implicit import is its own
# folder. A qmldir there that says only "prefer" sends that import to the module, so the
# module's singletons and types resolve from any folder (without it the ahead-of-time compiled
# bindings spin on an unresolvable singleton lookup, and a folder's files would be a second,
# separate set of types).
set(_tavlo_qml_dirs)
foreach(_file ${TAVLO_QML_FILES})
  get_filename_component(_dir ${_file} DIRECTORY)
  list(APPEND _tavlo_qml_dirs ${_dir})
endforeach()
list(REMOVE_DUPLICATES _tavlo_qml_dirs)
set(_tavlo_prefer_files)
foreach(_dir ${_tavlo_qml_dirs})
  # Written only when its content changes: a newer file at every configure would rebuild the
  # resources and re-link the program on every run of scripts/run.sh.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qmlsubdir/${_dir}/qmldir
    CONTENT "prefer :/qt/qml/appclient/\n" @ONLY)
  list(APPEND _tavlo_prefer_files ${CMAKE_BINARY_DIR}/qmlsubdir/${_dir}/qmldir)
endforeach()
qt_add_resources(tavlo_qml tavlo_qml_subdir_qmldir PREFIX "/qt/qml/appclient"
  BASE ${CMAKE_BINARY_DIR}/qmlsubdir FILES ${_tavlo_prefer_files})

# qmllint over the whole module (a target and the test tst_qmllint). Qt 6.4's qmllint cannot be
# told about root-context properties, so the names the entry publishes are declared in
# qml/qmllint-context.txt and the check accepts an unqualified access to those names only.
find_program(TAVLO_PYTHON3 python3 REQUIRED)
set(TAVLO_QMLLINT_COMMAND ${TAVLO_PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/qmlLint.py
  $<TARGET_FILE:Qt6::qmllint> ${TAVLO_QML_IMPORT_DIR} ${CMAKE_SOURCE_DIR} ${TAVLO_QML_FILES})
add_custom_target(tavlo_qmllint COMMAND ${TAVLO_QMLLINT_COMMAND} DEPENDS tavlo_qml VERBATIM)
