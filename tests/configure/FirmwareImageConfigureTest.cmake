# A firmware file that is missing or no raw image for the Korvel stops the project's own
# configuration as soon as the firmware is declared: before it is embedded, and so before
# anything is built. On Linux and, with WINDOWS=ON, in the Windows build's configuration
# (scripts/build-windows, whose cross compilers it needs). A file name with spaces and a ';'
# (CMake's list separator) is taken whole, also into the tests' compile definitions and
# environment. The check-only configuration (KORVEL_FIRMWARE_CHECK_ONLY=ON) stops on the same
# files, passes a good one, and leaves its folder to be configured whole by the next one.
#
#   cmake -DSOURCE_DIR=... -DWORK=dir -DNINJA=... -DOBJCOPY=... [-DWINDOWS=ON]
#         -P FirmwareImageConfigureTest.cmake
#
# Configure only, on a copy of the sources, with neither tests nor emulator but for the last
# configuration.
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

# item(OUT VALUE): VALUE as one item of a list (a command kept in a variable, or ARGN), whatever
# ';' it holds. require_stop takes its arguments as they are.
function(item out value)
  string(REPLACE ";" "\\;" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A folder and file names with spaces and a ';'.
set(awkward "${WORK}/maker's release; 2.0.2")
set(awkward_bin "${awkward}/korvel firmware;2.0.2.bin")
set(awkward_hex "${awkward}/korvel firmware;2.0.2.hex")
file(MAKE_DIRECTORY "${awkward}")
file(COPY_FILE "${WORK}/korvel.bin" "${awkward_bin}")
file(COPY_FILE "${WORK}/korvel.hex" "${awkward_hex}")
item(awkward_bin_item "${awkward_bin}")
set(hex_says "KORVEL_FIRMWARE_IMAGE is an Intel HEX file, not a raw flash image")

require_stop("${platform}: a HEX file whose name holds spaces and a ';'"
             COMMAND ${configure} -B "${WORK}/build-awkward-hex" "-DKORVEL_FIRMWARE_IMAGE=${awkward_hex}"
             SAYS "${hex_says}: ${awkward_hex}" SAYS_NOT "Embedding firmware")
# CMake would make each part of a relative name a path of its own.
require_stop("${platform}: a relative name with a ';'"
             COMMAND ${configure} -B "${WORK}/build-relative" "-DKORVEL_FIRMWARE_IMAGE=korvel firmware;2.0.2.bin"
             SAYS "KORVEL_FIRMWARE_IMAGE is a relative file name with a ';' in it: korvel firmware;2.0.2.bin")

# --- The check-only configuration ----------------------------------------------------------
set(check_only_says "Firmware check only:")
# require_not_cached(WHAT BUILD): the request to check only is not in BUILD's cache, where it would
# leave the next configuration without anything to build.
function(require_not_cached what build)
  file(STRINGS "${build}/CMakeCache.txt" cached REGEX "^KORVEL_FIRMWARE_CHECK_ONLY")
  if(cached)
    message(FATAL_ERROR "${what}: the cache keeps ${cached}")
  endif()
endfunction()

set(build "${WORK}/build-check-only-hex")
require_stop("${platform}: check only, a HEX file"
             COMMAND ${configure} -B "${build}" -DKORVEL_FIRMWARE_CHECK_ONLY=ON "-DKORVEL_FIRMWARE_IMAGE=${awkward_hex}"
             SAYS "${hex_says}: ${awkward_hex}" SAYS_NOT "${check_only_says}")
require_not_cached("${platform}: check only, a HEX file" "${build}")
require_stop("${platform}: check only, no firmware file"
             COMMAND ${configure} -B "${WORK}/build-check-only-none" -DKORVEL_FIRMWARE_CHECK_ONLY=ON
             SAYS "KORVEL_FIRMWARE_IMAGE names none: there is nothing to check")

set(build "${WORK}/build-check-only")
# configure_in_build(WHAT SAYS SAYS_NOT ARGS...): configures BUILD with ARGS, which must succeed.
function(configure_in_build what says says_not)
  execute_process(COMMAND ${configure} -B "${build}" ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what}: failed (${result}):\n${output}")
  endif()
  require_output("${what}" "${output}" SAYS "${says}" SAYS_NOT "${says_not}")
  require_not_cached("${what}" "${build}")
  message(STATUS "${what}: configured")
endfunction()
set(embedding "Embedding firmware 2.0.2 from ${awkward_bin}")
configure_in_build("${platform}: check only, a sound image under a name with spaces and a ';'"
                   "${check_only_says} ${awkward_bin} is a raw firmware image for 0x08000000" "Embedding firmware"
                   -DKORVEL_FIRMWARE_CHECK_ONLY=ON "-DKORVEL_FIRMWARE_IMAGE=${awkward_bin_item}")

if(WINDOWS)
  return() # configured whole, the Windows build also needs the libraries scripts/build-windows makes
endif()
# The folder's next configurations, as a build makes them: whole (the program's target, its
# packages, the image embedded from the whole name), also after a check-only configuration of a
# folder that was whole before.
function(require_whole what)
  execute_process(COMMAND "${NINJA}" -C "${build}" -n KorvelFirmwareUpdater
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what}: the program's build is not generated:\n${output}")
  endif()
  if(NOT EXISTS "${build}/CPackConfig.cmake")
    message(FATAL_ERROR "${what}: no CPackConfig.cmake")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${awkward_bin}" "${build}/resources/assets/firmware.bin"
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${what}: the image embedded is not ${awkward_bin}")
  endif()
endfunction()
set(ENV{SOURCE_DATE_EPOCH} 1765800000) # the copy is no git clone to take a release's time from
configure_in_build("Linux: the next configuration of the folder" "${embedding}" "${check_only_says}")
require_whole("Linux: the next configuration of the folder")
configure_in_build("Linux: check only again, in the whole folder"
                   "${check_only_says} ${awkward_bin}" "Embedding firmware" -DKORVEL_FIRMWARE_CHECK_ONLY=ON)
# A build of the folder now fails and says why, instead of "no work to do" over the program that
# its whole configuration built.
execute_process(COMMAND "${NINJA}" -C "${build}" RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0 OR NOT output MATCHES "configured only to check the firmware file")
  message(FATAL_ERROR "Linux: a build after a check-only configuration did not fail and say why (${result}):\n${output}")
endif()
configure_in_build("Linux: the folder configured whole again" "${embedding}" "${check_only_says}"
                   "-DKORVEL_FIRMWARE_IMAGE=${awkward_bin_item}")
require_whole("Linux: the folder configured whole again")

# With the tests, which take the file's name into their compile definitions (a list of CMake's)
# and the window tests' environment (another): the name reaches them whole.
file(COPY "${SOURCE_DIR}/tests" DESTINATION "${source}")
set(build "${WORK}/build-with-tests")
configure_in_build("Linux: with the tests" "${embedding}" "${check_only_says}" -DKORVEL_BUILD_TESTS=ON
                   -DKORVEL_BUILD_EMULATOR=ON "-DKORVEL_FIRMWARE_IMAGE=${awkward_bin_item}")
file(STRINGS "${build}/compile_commands.json" commands REGEX "KORVEL_FIRMWARE_(SOURCE|FILE)=")
if(NOT commands)
  message(FATAL_ERROR "Linux: with the tests: no compile command takes the firmware file's name")
endif()
foreach(command IN LISTS commands)
  string(FIND "${command}" "${awkward_bin}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Linux: with the tests: a compile command splits the firmware file's name:\n${command}")
  endif()
endforeach()
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${build}" --show-only=json-v1
                OUTPUT_VARIABLE tests RESULT_VARIABLE result)
string(FIND "${tests}" "\"e2e.update\"" window_tests)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Linux: with the tests: ctest could not list them")
elseif(window_tests EQUAL -1)
  message(STATUS "Linux: with the tests: no window tests configured (Xvfb, xdotool or ImageMagick is missing)")
else()
  string(FIND "${tests}" "\"KORVEL_FIRMWARE=${awkward_bin}\"" whole)
  if(whole EQUAL -1)
    message(FATAL_ERROR "Linux: with the tests: the window tests' environment splits the firmware file's name")
  endif()
endif()
