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
# Inter in the four weights the interface uses (400, 500, 600, 700), and a Simplified Chinese
# face. Debian ships Noto Sans CJK only as a 19 MB collection of every CJK region; the SC face
# is cut out of it and reduced to GB 2312, the common punctuation and symbol blocks and every
# character of the interface's own text tables (Simplified and Traditional), which keeps it near
# 4 MB. Needs python3-fonttools and fonts-noto-cjk. Without them the configure step only warns and
# the build goes on without the face; the font coverage test (tests/chinese) then fails, so such a
# build never passes the suite.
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

set(_tavlo_cjk_collection /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc)
set(_tavlo_cjk_output ${TAVLO_ASSET_DIR}/fonts/NotoSansCJKsc-Regular.otf)
set(_tavlo_cjk_texts ${CMAKE_SOURCE_DIR}/qml/Translations.qml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tavlo_cjk_texts})
if(NOT EXISTS ${_tavlo_cjk_output} OR ${_tavlo_cjk_texts} IS_NEWER_THAN ${_tavlo_cjk_output})
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/subsetCjkFont.py [=[
import sys
from fontTools.ttLib import TTCollection
from fontTools import subset

collection_path, texts_path, output_path = sys.argv[1:4]
faces = TTCollection(collection_path).fonts
face = next(f for f in faces if f["name"].getDebugName(1) == "Noto Sans CJK SC")

chars = set(range(0x20, 0x7F)) | set(range(0xA0, 0x180))
for block in ((0x2000, 0x206F), (0x2190, 0x21FF), (0x2460, 0x24FF), (0x25A0, 0x25FF),
              (0x3000, 0x303F), (0xFF00, 0xFFEF)):
    chars |= set(range(block[0], block[1] + 1))
for high in range(0xA1, 0xF8):
    for low in range(0xA1, 0xFF):
        try:
            chars.add(ord(bytes([high, low]).decode("gb2312")))
        except UnicodeDecodeError:
            pass
with open(texts_path, encoding="utf-8") as texts:
    chars |= {ord(c) for c in texts.read() if ord(c) >= 0x80}

options = subset.Options()
options.layout_features = ["*"]
options.name_IDs = ["*"]
options.name_languages = ["*"]
options.notdef_outline = True
options.drop_tables += ["DSIG"]
subsetter = subset.Subsetter(options)
subsetter.populate(unicodes=sorted(chars))
subsetter.subset(face)
face.save(output_path)
]=])
  # Debian's interpreter first: python3-fonttools installs into it, not into a user's own Python.
  find_program(_tavlo_python3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT _tavlo_python3)
    find_program(_tavlo_python3 python3)
  endif()
  execute_process(
    COMMAND ${_tavlo_python3} ${CMAKE_CURRENT_BINARY_DIR}/subsetCjkFont.py ${_tavlo_cjk_collection}
            ${_tavlo_cjk_texts} ${_tavlo_cjk_output}.part
    RESULT_VARIABLE _tavlo_cjk_result ERROR_VARIABLE _tavlo_cjk_error OUTPUT_QUIET)
  if(_tavlo_cjk_result EQUAL 0)
    file(RENAME ${_tavlo_cjk_output}.part ${_tavlo_cjk_output})
  else()
    file(REMOVE ${_tavlo_cjk_output}.part)
    message(WARNING "No Chinese font bundled (python3-fonttools and fonts-noto-cjk needed); "
                    "tst_chineseFonts will fail: ${_tavlo_cjk_error}")
  endif()
endif()
if(EXISTS ${_tavlo_cjk_output})
  list(APPEND TAVLO_GENERATED_RESOURCE_FILES ${_tavlo_cjk_output})
endif()
