# The firmware's load address reaches the program (ReleaseInfo.h) from the declaration in
# CMakeLists.txt, or from an override that each configuration names while it is in effect; an
# address that is not one stops the configuration.
#
#   cmake -DSOURCE_DIR=... -DWORK=dir -DNINJA=... -P FirmwareLoadAddressTest.cmake
#
# Configure only, on a copy of the sources, with neither tests nor emulator.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../packaging/ScriptHelpers.cmake")
require_variables(FirmwareLoadAddressTest.cmake SOURCE_DIR WORK NINJA)

set(source "${WORK}/source")
file(REMOVE_RECURSE "${WORK}")
copy_project_sources("${source}")

set(build "${WORK}/build")
set(configure "${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G Ninja "-DCMAKE_MAKE_PROGRAM=${NINJA}"
              -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_EMULATOR=OFF)
set(overriding "by KORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE")

# step(WHAT ADDRESS [SAYS text] [SAYS_NOT text] ARGS...): configures with ARGS, which must succeed
# and give the program ADDRESS, the output saying SAYS and not SAYS_NOT.
function(step what address)
  cmake_parse_arguments(ARG "" "SAYS;SAYS_NOT" "" ${ARGN})
  execute_process(COMMAND ${configure} ${ARG_UNPARSED_ARGUMENTS}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what}: failed (${result}):\n${output}")
  endif()
  require_output("${what}" "${output}" SAYS ${ARG_SAYS} SAYS_NOT ${ARG_SAYS_NOT})
  file(STRINGS "${build}/resources/generated/ReleaseInfo.h" line REGEX "firmwareLoadAddress = ")
  if(NOT line MATCHES "firmwareLoadAddress = ${address}u[^0-9A-Za-z]")
    message(FATAL_ERROR "${what}: the program takes \"${line}\", not ${address}")
  endif()
  message(STATUS "${what}: ${address}")
endfunction()

step("the declared address" 0x08000000 SAYS_NOT "KORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE")
step("an override" 0x08004000 -DKORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE=0x08004000
     SAYS "Firmware load address 0x08004000 ${overriding} (CMakeLists.txt declares 0x08000000;")
step("the override kept" 0x08004000 SAYS "Firmware load address 0x08004000 ${overriding}")
step("the override removed" 0x08000000 -UKORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE
     SAYS_NOT "KORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE")

# The address given under the name the program reads, which is no option: never ignored silently.
require_stop("the address under the wrong name"
             COMMAND ${configure} -DKORVEL_FIRMWARE_LOAD_ADDRESS=0x08004000
             SAYS "-UKORVEL_FIRMWARE_LOAD_ADDRESS -DKORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE=0x08004000")
step("the wrong name removed" 0x08000000 -UKORVEL_FIRMWARE_LOAD_ADDRESS SAYS_NOT "KORVEL_FIRMWARE_LOAD_ADDRESS")

foreach(bad IN ITEMS 08000000 0x 0x0800000G 0x108000000 "0x08000000; int x")
  execute_process(COMMAND ${configure} "-DKORVEL_FIRMWARE_LOAD_ADDRESS_OVERRIDE=${bad}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(FATAL_ERROR "the load address \"${bad}\" was taken:\n${output}")
  endif()
  message(STATUS "\"${bad}\" stops the configuration")
endforeach()
