# The firmware version a build folder carries follows the declaration in CMakeLists.txt through
# every re-configuration, automatic or by hand; an override is said at each configuration and
# kept until it is removed, and a change between the two is said too. Build folders from before
# the declaration hold the version as a cache entry: the old default goes, anything else stops
# the configuration with a way out.
#
#   cmake -DSOURCE_DIR=... -DWORK=dir -DNINJA=... -P FirmwareVersionTest.cmake
#
# Configure only, on a copy of the sources (whose declaration the test rewrites), with neither
# tests nor emulator: a few seconds per configuration.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../packaging/ScriptHelpers.cmake")
require_variables(FirmwareVersionTest.cmake SOURCE_DIR WORK NINJA)

set(source "${WORK}/source")
file(REMOVE_RECURSE "${WORK}")
copy_project_sources("${source}")

set(declaration_pattern "\nset\\(KORVEL_DECLARED_FIRMWARE_VERSION [^)\n]*\\)\n")

# The declaration in the copy becomes VERSION.
function(declare version)
  file(READ "${source}/CMakeLists.txt" lists)
  string(REGEX MATCHALL "${declaration_pattern}" declarations "${lists}")
  list(LENGTH declarations count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "CMakeLists.txt has ${count} declarations of the firmware version, not one")
  endif()
  string(REGEX REPLACE "${declaration_pattern}" "\nset(KORVEL_DECLARED_FIRMWARE_VERSION ${version})\n"
         lists "${lists}")
  file(WRITE "${source}/CMakeLists.txt" "${lists}")
endfunction()

# The version that the program (ReleaseInfo.h) and the desktop entry of build folder DIR name.
function(version_in dir out)
  file(STRINGS "${dir}/resources/generated/ReleaseInfo.h" program REGEX "firmwareVersion = ")
  string(REGEX REPLACE ".*firmwareVersion = \"([^\"]*)\".*" "\\1" program "${program}")
  file(STRINGS "${dir}/packaging/linux/com.korvel.FirmwareUpdater.desktop" desktop REGEX "^Comment=")
  string(REGEX REPLACE "^Comment=Write firmware ([^ ]*) .*" "\\1" desktop "${desktop}")
  if(NOT program STREQUAL desktop)
    message(FATAL_ERROR "the program names firmware ${program}, the desktop entry ${desktop}")
  endif()
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

# step(WHAT VERSION COMMAND... [SAYS text...] [SAYS_NOT text...]): runs COMMAND, which must
# succeed and leave the build folder carrying VERSION, with its output holding every SAYS text
# and no SAYS_NOT one. Texts are matched with line breaks and runs of blanks as one blank
# (CMake wraps warnings).
function(step what version)
  cmake_parse_arguments(ARG "" "" "COMMAND;SAYS;SAYS_NOT" ${ARGN})
  execute_process(COMMAND ${ARG_COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what}: failed (${result}):\n${output}")
  endif()
  require_output("${what}" "${output}" SAYS ${ARG_SAYS} SAYS_NOT ${ARG_SAYS_NOT})
  version_in("${build}" carried)
  if(NOT carried STREQUAL version)
    message(FATAL_ERROR "${what}: the build carries firmware ${carried}, not ${version}:\n${output}")
  endif()
  message(STATUS "${what}: ${version}")
endfunction()

# The build folder NAME for the steps that follow: "build" is where they run, and "configure"
# (the first configuration), "reconfigure" (by hand) and "automatic" (what a build does by
# itself when CMakeLists.txt has changed since the last configuration) the commands.
macro(use_build_folder name)
  set(build "${WORK}/${name}")
  set(configure "${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G Ninja "-DCMAKE_MAKE_PROGRAM=${NINJA}"
                -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_EMULATOR=OFF)
  set(reconfigure "${CMAKE_COMMAND}" "${build}")
  set(automatic "${NINJA}" -C "${build}" build.ninja)
endmacro()

set(overriding "by KORVEL_FIRMWARE_VERSION_OVERRIDE")
use_build_folder(build)

declare(7.1.0)
step("first configuration" 7.1.0 COMMAND ${configure} SAYS_NOT "KORVEL_FIRMWARE_VERSION_OVERRIDE")
declare(7.1.1)
step("automatic re-configuration after a new declaration" 7.1.1 COMMAND ${automatic}
     SAYS "Firmware version now 7.1.1 as CMakeLists.txt declares (it was 7.1.0)")
declare(7.1.2)
step("re-configuration by hand after a new declaration" 7.1.2 COMMAND ${reconfigure}
     SAYS_NOT "KORVEL_FIRMWARE_VERSION_OVERRIDE")

step("an override" 9.9.9 COMMAND ${reconfigure} -DKORVEL_FIRMWARE_VERSION_OVERRIDE=9.9.9
     SAYS "Firmware version 9.9.9 ${overriding} (CMakeLists.txt declares 7.1.2;"
          "The firmware version of this build is now 9.9.9 ${overriding}; until this configuration it was 7.1.2 as CMakeLists.txt declares.")
declare(7.1.3)
step("automatic re-configuration with the override" 9.9.9 COMMAND ${automatic}
     SAYS "Firmware version 9.9.9 ${overriding} (CMakeLists.txt declares 7.1.3;")
step("re-configuration by hand with the override" 9.9.9 COMMAND ${reconfigure}
     SAYS "Firmware version 9.9.9 ${overriding} (CMakeLists.txt declares 7.1.3;")
step("an override emptied" 7.1.3 COMMAND ${reconfigure} -DKORVEL_FIRMWARE_VERSION_OVERRIDE=
     SAYS "The firmware version of this build is now 7.1.3 as CMakeLists.txt declares; until this configuration it was 9.9.9 ${overriding}.")
step("an override again" 9.9.8 COMMAND ${reconfigure} -DKORVEL_FIRMWARE_VERSION_OVERRIDE=9.9.8
     SAYS "The firmware version of this build is now 9.9.8 ${overriding}")
step("an override removed" 7.1.3 COMMAND ${reconfigure} -UKORVEL_FIRMWARE_VERSION_OVERRIDE
     SAYS "The firmware version of this build is now 7.1.3 as CMakeLists.txt declares; until this configuration it was 9.9.8 ${overriding}.")
step("re-configuration after the removal" 7.1.3 COMMAND ${reconfigure} SAYS_NOT "KORVEL_FIRMWARE_VERSION_OVERRIDE")

# A folder configured before the declaration: its cache holds the default of that time, as
# CMake wrote it.
use_build_folder(old-build)
file(WRITE "${build}/CMakeCache.txt"
  "//Version of the firmware image, as the window names it\nKORVEL_FIRMWARE_VERSION:STRING=2.0.2\n")
step("an old folder's default" 7.1.3 COMMAND ${configure}
     SAYS "Dropped the firmware version 2.0.2 that this build folder kept in its cache")

# A version given as the old cache option, now or long ago: never taken, never dropped silently.
use_build_folder(old-option)
require_stop("the old option" COMMAND ${configure} -DKORVEL_FIRMWARE_VERSION=2.0.3
             SAYS "-UKORVEL_FIRMWARE_VERSION -DKORVEL_FIRMWARE_VERSION_OVERRIDE=2.0.3")
