# A firmware file that is missing or no raw image for the Korvel stops the project's own
# configuration as soon as the firmware is declared: before it is embedded, and so before
# anything is built. On Linux and, with WINDOWS=ON, in the Windows build's configuration
# (scripts/build-windows, whose cross compilers it needs).
#
#   cmake -DSOURCE_DIR=... -DWORK=dir -DNINJA=... -DOBJCOPY=... [-DWINDOWS=ON]
#         -P FirmwareImageConfigureTest.cmake
#
# Configure only, on a copy of the sources, with neither tests nor emulator.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../packaging/ScriptHelpers.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/FirmwareFixtures.cmake")
require_variables(FirmwareImageConfigureTest.cmake SOURCE_DIR WORK NINJA OBJCOPY)

set(source "${WORK}/source")
file(REMOVE_RECURSE "${WORK}")
copy_project_sources("${source}")

# A sound image of the stand-in's size, turned into Intel HEX as a new user would make one.
write_sound_image("${WORK}/korvel.bin" 71868)
run_or_fail("HEX" "${OBJCOPY}" -I binary -O ihex --change-addresses 0x08000000 "${WORK}/korvel.bin"
            "${WORK}/korvel.hex")
core_vectors(vectors 0x20004000 0x080200C1 0x080200D1)
write_image("${WORK}/linked-at-08020000.bin" 4096 ${vectors})

set(configure "${CMAKE_COMMAND}" -S "${source}" -G Ninja "-DCMAKE_MAKE_PROGRAM=${NINJA}"
              -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_EMULATOR=OFF)
set(platform Linux)
if(WINDOWS)
  set(platform Windows)
  list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${source}/packaging/windows/mingw-w64-x86_64.cmake")
endif()

foreach(row IN ITEMS "korvel.hex;KORVEL_FIRMWARE_IMAGE is an Intel HEX file, not a raw flash image"
                     "linked-at-08020000.bin;Word 1 of the file (the reset vector) is 0x080200C1"
                     "missing.bin;Point it at the firmware 2.0.2 image")
  list(GET row 0 name)
  list(GET row 1 says)
  require_stop("${platform}: ${name}"
               COMMAND ${configure} -B "${WORK}/build-${name}" "-DKORVEL_FIRMWARE_IMAGE=${WORK}/${name}"
               SAYS "${says}" SAYS_NOT "Embedding firmware")
endforeach()
