# Renders the application icon at the sizes the desktops ask for, and (when ICO_FILE is given)
# packs the Windows sizes, rendered among them, into one .ico. Run at build time by
# packaging/CMakeLists.txt:
#   cmake -DSVG=icon.svg -DOUTPUT_DIR=dir -DSIZES=16,32,... -DRSVG_CONVERT=path
#         [-DICO_FILE=icon.ico -DICO_SIZES=16,32,48,256 -DICOTOOL=path] -P RenderIcons.cmake
# Each size is rendered from the vector source rather than scaled from a bitmap, so the small
# sizes stay sharp.

foreach(var IN ITEMS SVG OUTPUT_DIR SIZES RSVG_CONVERT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "RenderIcons.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "," ";" SIZES "${SIZES}")
string(REPLACE "," ";" ICO_SIZES "${ICO_SIZES}")
file(MAKE_DIRECTORY "${OUTPUT_DIR}")

function(run_or_fail)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "RenderIcons.cmake: '${ARGN}' failed (${result}): ${error}")
  endif()
endfunction()

foreach(size IN LISTS SIZES)
  run_or_fail("${RSVG_CONVERT}" --width ${size} --height ${size} --format png
              --output "${OUTPUT_DIR}/${size}x${size}.png" "${SVG}")
endforeach()

if(ICO_FILE)
  # 32-bit images with alpha throughout; the 256-pixel image is stored as PNG, as Windows
  # Vista and later expect for that size (a 256x256 bitmap would be 260 KB of it alone).
  set(ico_args)
  foreach(size IN LISTS ICO_SIZES)
    if(size GREATER_EQUAL 256)
      list(APPEND ico_args "--raw=${OUTPUT_DIR}/${size}x${size}.png")
    else()
      list(APPEND ico_args "${OUTPUT_DIR}/${size}x${size}.png")
    endif()
  endforeach()
  run_or_fail("${ICOTOOL}" --create --bit-depth=32 --output "${ICO_FILE}" ${ico_args})
endif()
