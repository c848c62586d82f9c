# Compiles what the Windows build of the program compiles from this project, with the mingw-w64
# cross toolchain and the configuration JUCE's CMake gives a Windows app. Nothing is linked:
# Debian has no Windows builds of the libraries JUCE needs (packaging/windows/*.cmake).
#
#   cmake -DPART=configure|sources -DSOURCE_DIR=... -DBINARY_DIR=... -DNINJA=...
#         -DBUILD_TYPE=... -DJUCE_DIR=... -DFIRMWARE=... -DFIRMWARE_VERSION=...
#         -DWARNINGS_AS_ERRORS=ON|OFF
#         -DRESOURCES_OUT=file.res -P WindowsCrossBuild.cmake
#
# configure: configures the cross build in BINARY_DIR, compiles the app's resource script as
#            the Windows build does and copies the object to RESOURCES_OUT.
# sources:   compiles every C++ source of korvel_core and of the app; the list comes from the
#            cross build itself, so new sources are picked up without a change here.

include("${CMAKE_CURRENT_LIST_DIR}/ScriptHelpers.cmake")
require_variables(WindowsCrossBuild.cmake PART SOURCE_DIR BINARY_DIR NINJA)

# Object files of the targets holding the project's own code, by the rule that builds them
# ("path: CXX_COMPILER__korvel_core_Debug").
function(objects_built_by rule_pattern out)
  execute_process(COMMAND "${NINJA}" -C "${BINARY_DIR}" -t targets all
                  OUTPUT_VARIABLE targets RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Cannot list the targets of ${BINARY_DIR}")
  endif()
  string(REPLACE "\n" ";" lines "${targets}")
  set(objects)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(.+): ${rule_pattern}$")
      list(APPEND objects "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${objects}" PARENT_SCOPE)
endfunction()

if(PART STREQUAL "configure")
  # Without the build type's optimisation and debug-information flags: they change nothing
  # about whether the code compiles, and halve the time it takes. JUCE's configuration macros
  # (DEBUG, NDEBUG ...) still follow the build type.
  string(TOUPPER "${BUILD_TYPE}" config)
  run_or_fail("Configuring the Windows cross build"
    "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G Ninja
      "-DCMAKE_MAKE_PROGRAM=${NINJA}"
      "-DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/packaging/windows/mingw-w64-x86_64.cmake"
      "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
      "-DCMAKE_CXX_FLAGS_${config}="
      "-DJUCE_DIR=${JUCE_DIR}"
      "-DKORVEL_FIRMWARE_IMAGE=${FIRMWARE}"
      "-DKORVEL_FIRMWARE_VERSION=${FIRMWARE_VERSION}"
      "-DKORVEL_WARNINGS_AS_ERRORS=${WARNINGS_AS_ERRORS}"
      -DKORVEL_BUILD_TESTS=OFF)

  file(REMOVE "${RESOURCES_OUT}")
  objects_built_by("RC_COMPILER__KorvelFirmwareUpdater_.*" resource_objects)
  list(LENGTH resource_objects count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "Expected one resource script in the Windows app, found: ${resource_objects}")
  endif()
  run_or_fail("Compiling the Windows resources" "${NINJA}" -C "${BINARY_DIR}" ${resource_objects})
  file(COPY_FILE "${BINARY_DIR}/${resource_objects}" "${RESOURCES_OUT}")
elseif(PART STREQUAL "sources")
  objects_built_by("CXX_COMPILER__(korvel_core|KorvelFirmwareUpdater)_.*" source_objects)
  if(NOT source_objects)
    message(FATAL_ERROR "No C++ sources of korvel_core or the app found in ${BINARY_DIR}")
  endif()
  list(LENGTH source_objects count)
  message(STATUS "Compiling ${count} source files for Windows")
  run_or_fail("Compiling the sources for Windows" "${NINJA}" -C "${BINARY_DIR}" -k 0 ${source_objects})
else()
  message(FATAL_ERROR "WindowsCrossBuild.cmake: unknown PART ${PART}")
endif()
