# Assets taken from Debian's packages at build time rather than committed: the country flags.
set(TAVLO_GENERATED_RESOURCE_FILES "")

# One flag per cluster code the route-group tables know, plus "uk" (drawn as the GB flag).
set(_tavlo_flag_codes
  us ca mx br ar cl gb de fr it es pt nl be ch at se no dk fi is ie pl cz hu gr ro ua ru tr
  il ae sa za eg jp kr kp cn hk mo tw sg my th vn id ph kh la mm in pk bd au nz)
set(_tavlo_flag_source /usr/share/iso-flags-png-320x240)
if(NOT EXISTS ${_tavlo_flag_source}/us.png)
  message(FATAL_ERROR "Flag images not found in ${_tavlo_flag_source}: run scripts/install-deps.sh")
endif()
file(MAKE_DIRECTORY ${TAVLO_ASSET_DIR}/flags)
foreach(_code ${_tavlo_flag_codes})
  configure_file(${_tavlo_flag_source}/${_code}.png ${TAVLO_ASSET_DIR}/flags/${_code}.png COPYONLY)
  list(APPEND TAVLO_GENERATED_RESOURCE_FILES ${TAVLO_ASSET_DIR}/flags/${_code}.png)
endforeach()
configure_file(${_tavlo_flag_source}/gb.png ${TAVLO_ASSET_DIR}/flags/uk.png COPYONLY)
list(APPEND TAVLO_GENERATED_RESOURCE_FILES ${TAVLO_ASSET_DIR}/flags/uk.png)

# ---- Fonts (UI foundation) ------------------------------------------------------------------
# Inter in the four weights the interface uses (400, 500, 600, 700), and the regular and bold
# faces of the Simplified and Traditional Chinese families. Debian ships Noto Sans CJK only as
# collections of every CJK region (19 MB a weight); each face is cut out of them while the program
# builds (subsetCjkFont.py says what it keeps: GB 2312 and the general-standard table, or Big5 and
# the Hong Kong set, punctuation, the interface's texts, and why the faces are renamed
# "Tavlo Noto Sans CJK SC" and "... TC"), about 2.4 MB for a Simplified and 5.4 MB for a
# Traditional face. Needs python3-fonttools and fonts-noto-cjk. Without them the configure step
# only warns and the build goes on without the faces; the font coverage test (tests/chinese) then
# fails, so such a build never passes the suite.
set(_tavlo_inter_source /usr/share/fonts/opentype/inter)
if(NOT EXISTS ${_tavlo_inter_source}/Inter-Regular.otf)
  message(FATAL_ERROR "Inter not found in ${_tavlo_inter_source}: run scripts/install-deps.sh")
endif()
file(MAKE_DIRECTORY ${TAVLO_ASSET_DIR}/fonts)
foreach(_weight Regular Medium SemiBold Bold)
  configure_file(${_tavlo_inter_source}/Inter-${_weight}.otf
                 ${TAVLO_ASSET_DIR}/fonts/Inter-${_weight}.otf COPYONLY)
  list(APPEND TAVLO_GENERATED_RESOURCE_FILES ${TAVLO_ASSET_DIR}/fonts/Inter-${_weight}.otf)
endforeach()

# Debian's interpreter first: python3-fonttools installs into it, not into a user's own Python.
find_program(_tavlo_python3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT _tavlo_python3)
  find_program(_tavlo_python3 python3)
endif()
set(_tavlo_cjk_source /usr/share/fonts/opentype/noto)
set(_tavlo_cjk_script ${CMAKE_CURRENT_SOURCE_DIR}/subsetCjkFont.py)
# The interface's texts: the catalogue's own (the language names) and each language's table.
file(GLOB _tavlo_cjk_texts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/qml/translations/*.js)
list(SORT _tavlo_cjk_texts)
list(PREPEND _tavlo_cjk_texts ${CMAKE_SOURCE_DIR}/qml/Translations.qml)
set(_tavlo_cjk_problem "")
set(_tavlo_cjk_skip OFF)
if(TAVLO_BUILD_FUZZ)
  # The fuzz targets draw nothing: their build saves the time of cutting the faces.
  set(_tavlo_cjk_skip ON)
elseif(NOT EXISTS ${_tavlo_cjk_source}/NotoSansCJK-Regular.ttc
   OR NOT EXISTS ${_tavlo_cjk_source}/NotoSansCJK-Bold.ttc)
  set(_tavlo_cjk_problem "fonts-noto-cjk is not installed")
else()
  execute_process(COMMAND ${_tavlo_python3} -c "import fontTools.subset"
                  RESULT_VARIABLE _tavlo_fonttools_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT _tavlo_fonttools_result EQUAL 0)
    set(_tavlo_cjk_problem "python3-fonttools is not installed")
  endif()
endif()

if(_tavlo_cjk_problem)
  message(WARNING "No Chinese font bundled (${_tavlo_cjk_problem}); tst_chineseFonts will fail")
elseif(NOT _tavlo_cjk_skip)
  # The texts' own characters, rewritten only when they change: an edit of the texts that brings
  # no new character cuts no face again.
  set(_tavlo_cjk_characters ${TAVLO_ASSET_DIR}/fonts/interfaceCharacters.txt)
  add_custom_command(OUTPUT ${_tavlo_cjk_characters}
    COMMAND ${_tavlo_python3} ${_tavlo_cjk_script} characters ${_tavlo_cjk_texts}
            ${_tavlo_cjk_characters}
    DEPENDS ${_tavlo_cjk_script} ${_tavlo_cjk_texts}
    COMMENT "Collecting the characters of the interface's texts" VERBATIM)
  # Each face is its own build step, so they are cut side by side.
  set(_tavlo_cjk_qrc_files "")
  set(_tavlo_cjk_faces "")
  # Beyond its national standard, each face takes a committed list of resources/chinese: the
  # Simplified one the general-standard table, the Traditional one the Hong Kong set.
  foreach(_face "sc;SC;gb2312;generalStandard" "tc;TC;big5;hongKong")
    list(GET _face 0 _region)
    list(GET _face 1 _family_region)
    list(GET _face 2 _encoding)
    list(GET _face 3 _list_name)
    set(_list ${CMAKE_CURRENT_SOURCE_DIR}/chinese/${_list_name}.txt)
    foreach(_weight Regular Bold)
      set(_output ${TAVLO_ASSET_DIR}/fonts/NotoSansCJK${_region}-${_weight}.otf)
      set(_collection ${_tavlo_cjk_source}/NotoSansCJK-${_weight}.ttc)
      add_custom_command(OUTPUT ${_output}
        COMMAND ${_tavlo_python3} ${_tavlo_cjk_script} face ${_collection}
                "Noto Sans CJK ${_family_region}" ${_encoding} ${_tavlo_cjk_characters}
                ${_output}.part ${_list}
        COMMAND ${CMAKE_COMMAND} -E rename ${_output}.part ${_output}
        DEPENDS ${_tavlo_cjk_script} ${_tavlo_cjk_characters} ${_collection} ${_list}
        COMMENT "Cutting Noto Sans CJK ${_family_region} ${_weight} to the interface's characters"
        VERBATIM)
      list(APPEND _tavlo_cjk_faces ${_output})
      string(APPEND _tavlo_cjk_qrc_files
             "    <file alias=\"fonts/NotoSansCJK${_region}-${_weight}.otf\">${_output}</file>\n")
    endforeach()
  endforeach()
  # Megabytes of font data: rcc writes them straight into an object file (a generated C++ array
  # would take the compiler a minute and gigabytes), uncompressed so that the program registers
  # each face where it lies in its own mapped image.
  set(_tavlo_cjk_qrc ${CMAKE_CURRENT_BINARY_DIR}/tavlo_chinese_fonts.qrc)
  file(CONFIGURE OUTPUT ${_tavlo_cjk_qrc} CONTENT
       "<RCC>\n  <qresource prefix=\"/\">\n${_tavlo_cjk_qrc_files}  </qresource>\n</RCC>\n")
  qt_add_big_resources(TAVLO_BIG_RESOURCE_OBJECTS ${_tavlo_cjk_qrc} OPTIONS --no-compress)
  add_custom_target(tavlo_chinese_fonts DEPENDS ${TAVLO_BIG_RESOURCE_OBJECTS})
endif()
