# Ferrolt's icon, drawn once as bundle/icon/ferrolt.svg and turned at build
# time into the sizes each system asks for: PNGs for the freedesktop icon
# theme (rsvg-convert, Debian's librsvg2-bin) and a Windows ICO (icotool,
# Debian's icoutils). scripts/setup installs both.
set(FERROLT_ICON_SVG "${CMAKE_CURRENT_LIST_DIR}/../bundle/icon/ferrolt.svg")
get_filename_component(FERROLT_ICON_SVG "${FERROLT_ICON_SVG}" ABSOLUTE)
# The hicolor theme's usual application sizes; the ICO takes those Windows
# shows (Explorer, the Start menu, the task bar, at 100 % to 200 % scaling).
set(FERROLT_ICON_PNG_SIZES 16 22 24 32 48 64 128 256)
set(FERROLT_ICON_ICO_SIZES 16 20 24 32 40 48 64 256)

find_program(FERROLT_RSVG_CONVERT rsvg-convert)
if(NOT FERROLT_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert (Debian's librsvg2-bin) is missing: run scripts/setup")
endif()

# ferrolt_icon_pngs(<folder> <sizes> <out-var>): <folder>/<N>.png for each size.
function(ferrolt_icon_pngs folder sizes out_var)
  set(files)
  foreach(size IN LISTS sizes)
    set(png "${folder}/${size}.png")
    add_custom_command(OUTPUT "${png}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}"
      COMMAND "${FERROLT_RSVG_CONVERT}" --width ${size} --height ${size} --format png
              --output "${png}" "${FERROLT_ICON_SVG}"
      DEPENDS "${FERROLT_ICON_SVG}"
      COMMENT "Drawing the ${size} px icon" VERBATIM)
    list(APPEND files "${png}")
  endforeach()
  set(${out_var} "${files}" PARENT_SCOPE)
endfunction()

# ferrolt_icon_ico(<file>): the ICO with every size of FERROLT_ICON_ICO_SIZES;
# the 256 px picture is kept as PNG inside, as Windows expects.
function(ferrolt_icon_ico ico)
  find_program(FERROLT_ICOTOOL icotool)
  if(NOT FERROLT_ICOTOOL)
    message(FATAL_ERROR "icotool (Debian's icoutils) is missing: run scripts/setup")
  endif()
  get_filename_component(folder "${ico}" DIRECTORY)
  set(sizes ${FERROLT_ICON_ICO_SIZES})
  list(REMOVE_ITEM sizes 256)
  ferrolt_icon_pngs("${folder}/ico-sizes" "${sizes};256" pngs)
  list(POP_BACK pngs large)
  add_custom_command(OUTPUT "${ico}"
    COMMAND "${FERROLT_ICOTOOL}" --create --output "${ico}" ${pngs} --raw "${large}"
    DEPENDS ${pngs} "${large}"
    COMMENT "Making the Windows icon" VERBATIM)
endfunction()
