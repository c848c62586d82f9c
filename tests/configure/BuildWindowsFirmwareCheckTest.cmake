# scripts/build-windows checks a firmware file before it compiles anything: a wrong one stops it
# before packaging/windows/build-libraries runs (the static libraries take a minute or more to
# compile), a good one passes the check first. Run on a copy of the sources whose setup and
# build-libraries are stand-ins: the setup installs nothing, build-libraries says that it ran and
# fails, so that no run goes on into the real Windows build. The name of the firmware file holds
# spaces and a ';'.
#
#   cmake -DSOURCE_DIR=... -DWORK=dir -DOBJCOPY=... -P BuildWindowsFirmwareCheckTest.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../packaging/ScriptHelpers.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/FirmwareFixtures.cmake")
require_variables(BuildWindowsFirmwareCheckTest.cmake SOURCE_DIR WORK OBJCOPY)

set(source "${WORK}/source")
file(REMOVE_RECURSE "${WORK}")
copy_project_sources("${source}")
file(COPY "${SOURCE_DIR}/scripts/build-windows" DESTINATION "${source}/scripts")

set(libraries_ran "stand-in build-libraries ran")
function(stand_in file text)
  file(WRITE "${file}" "#!/bin/sh\n${text}\n")
  file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()
stand_in("${source}/scripts/setup" "exit 0")
stand_in("${source}/packaging/windows/build-libraries" "echo '${libraries_ran}' >&2; exit 1")

set(awkward "${WORK}/maker's release; 2.0.2")
file(MAKE_DIRECTORY "${awkward}")
set(good "${awkward}/korvel firmware;2.0.2.bin")
set(hex "${awkward}/korvel firmware;2.0.2.hex")
write_sound_image("${WORK}/korvel.bin" 71868)
run_or_fail("HEX" "${OBJCOPY}" -I binary -O ihex --change-addresses 0x08000000 "${WORK}/korvel.bin"
            "${WORK}/korvel.hex")
file(COPY_FILE "${WORK}/korvel.bin" "${good}")
file(COPY_FILE "${WORK}/korvel.hex" "${hex}")

# build_windows(OUT FIRMWARE): runs scripts/build-windows with FIRMWARE and no certificate; sets
# OUT to what it printed. It never succeeds: build-libraries fails, if it is reached at all.
function(build_windows out firmware)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=KORVEL_SIGN_PKCS12 --unset=KORVEL_SIGN_CERT
            --unset=KORVEL_SIGN_KEY --unset=KORVEL_SIGN_PASSWORD_FILE --unset=KORVEL_SIGN_TIMESTAMP_URL
            "KORVEL_FIRMWARE_IMAGE=${firmware}" "${source}/scripts/build-windows"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows succeeded with stand-ins that fail:\n${output}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

build_windows(output "${hex}")
require_output("a HEX file" "${output}"
  SAYS "KORVEL_FIRMWARE_IMAGE is an Intel HEX file, not a raw flash image: ${hex}"
       "scripts/build-windows: stopped: the firmware file cannot be built in"
  SAYS_NOT "${libraries_ran}")
message(STATUS "a HEX file: stopped before build-libraries")

build_windows(output "${good}")
require_output("a sound image" "${output}"
  SAYS "Firmware check only: ${good} is a raw firmware image" "${libraries_ran}")
string(FIND "${output}" "Firmware check only:" checked)
string(FIND "${output}" "${libraries_ran}" compiled)
if(compiled LESS checked)
  message(FATAL_ERROR "a sound image: build-libraries ran before the firmware check:\n${output}")
endif()
message(STATUS "a sound image: checked, then build-libraries")
