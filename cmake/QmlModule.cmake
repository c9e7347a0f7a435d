# The QML module "appclient": one file per type under qml/ and its folders, compiled ahead of time. It is a static
# library with a static plugin so that the program and the Quick Tests link the same module.
file(GLOB_RECURSE TAVLO_QML_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/qml/*.qml ${CMAKE_SOURCE_DIR}/qml/*.js)
foreach(_singleton AuthValidation Translations Theme)
  if(EXISTS ${CMAKE_SOURCE_DIR}/qml/${_singleton}.qml)
    set_source_files_properties(qml/${_singleton}.qml PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
  endif()
endforeach()

# The support-chat singleton is written from the build configuration (cmake/BuildConfig.cmake).
set_source_files_properties(${TAVLO_SUPPORT_CHAT_QML} PROPERTIES
  QT_QML_SINGLETON_TYPE TRUE QT_RESOURCE_ALIAS qml/SupportChatConfig.qml)

qt_add_library(tavlo_qml STATIC)
qt_add_qml_module(tavlo_qml
  URI appclient
  VERSION 254.0
  RESOURCE_PREFIX /qt/qml
  PLUGIN_TARGET tavlo_qmlplugin
  CLASS_NAME appclientPlugin
  QML_FILES ${TAVLO_QML_FILES} ${TAVLO_SUPPORT_CHAT_QML}
  NO_LINT
)
target_link_libraries(tavlo_qml PRIVATE Qt6::Quick Qt6::Qml)

# The QML files live in a "qml" folder of the module and its subfolders; loaded by URL, a file's
# implicit import is its own folder. A qmldir there sends it to the module, so the module's
# singletons and types resolve (without it the ahead-of-time compiled bindings spin on an
# unresolvable singleton lookup).
set(_tavlo_qml_dirs)
foreach(_file ${TAVLO_QML_FILES})
  get_filename_component(_dir ${_file} DIRECTORY)
  list(APPEND _tavlo_qml_dirs ${_dir})
endforeach()
list(REMOVE_DUPLICATES _tavlo_qml_dirs)
set(_tavlo_prefer_files)
foreach(_dir ${_tavlo_qml_dirs})
  file(WRITE ${CMAKE_BINARY_DIR}/qmlsubdir/${_dir}/qmldir "prefer :/qt/qml/appclient/\n")
  list(APPEND _tavlo_prefer_files ${CMAKE_BINARY_DIR}/qmlsubdir/${_dir}/qmldir)
endforeach()
qt_add_resources(tavlo_qml tavlo_qml_subdir_qmldir PREFIX "/qt/qml/appclient"
  BASE ${CMAKE_BINARY_DIR}/qmlsubdir FILES ${_tavlo_prefer_files})
