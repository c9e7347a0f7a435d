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
