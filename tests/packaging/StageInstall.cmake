# Puts the Linux installation into a scratch folder for the packaging tests, from scratch each
# time so that nothing left from an earlier run is counted.
#
#   cmake -DHOW=install -DBUILD_DIR=... -DOUT=dir -P StageInstall.cmake
#       cmake --install into OUT/root with prefix /usr, as a package would lay it out.
#   cmake -DHOW=deb -DBUILD_DIR=... -DCPACK=... -DOUT=dir [-DTEST_BUILD=ON] -P StageInstall.cmake
#       builds the .deb into OUT; for a test build its package (a test package) is asked for,
#       a build with the real firmware is packaged as its maker would, with no option.
#   cmake -DHOW=deb-unasked -DBUILD_DIR=... -DCPACK=... -DOUT=dir -P StageInstall.cmake
#       a test build without that request: cpack must refuse, say why, and make nothing.

include("${CMAKE_CURRENT_LIST_DIR}/ScriptHelpers.cmake")
require_variables(StageInstall.cmake HOW BUILD_DIR OUT)

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")

if(HOW STREQUAL "install")
  run_or_fail("cmake --install"
    "${CMAKE_COMMAND}" -E env "DESTDIR=${OUT}/root"
      "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr)
elseif(HOW STREQUAL "deb")
  set(ask_for_test_package)
  if(TEST_BUILD)
    set(ask_for_test_package -D KORVEL_TEST_PACKAGE=ON)
  endif()
  run_or_fail("cpack" "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -G DEB -B "${OUT}"
              ${ask_for_test_package})
elseif(HOW STREQUAL "deb-unasked")
  execute_process(
    COMMAND "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -G DEB -B "${OUT}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(GLOB_RECURSE packages "${OUT}/*.deb")
  string(REGEX REPLACE "[ \n]+" " " said "${output}")
  if(result EQUAL 0 OR packages)
    message(FATAL_ERROR "cpack made a package of a test build without being asked: ${packages}")
  endif()
  foreach(expected IN ITEMS "carries the stand-in firmware" "-DKORVEL_FIRMWARE_IMAGE="
                            "-DKORVEL_TEST_PACKAGE=ON")
    string(FIND "${said}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "cpack's refusal does not say \"${expected}\":\n${output}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "StageInstall.cmake: unknown HOW ${HOW}")
endif()
