# Puts the Linux installation into a scratch folder for the packaging tests, from scratch each
# time so that nothing left from an earlier run is counted.
#
#   cmake -DHOW=install -DBUILD_DIR=... -DOUT=dir -P StageInstall.cmake
#       cmake --install into OUT/root with prefix /usr, as a package would lay it out.
#   cmake -DHOW=deb -DBUILD_DIR=... -DCPACK=... -DOUT=dir -P StageInstall.cmake
#       builds the .deb into OUT.

include("${CMAKE_CURRENT_LIST_DIR}/ScriptHelpers.cmake")
require_variables(StageInstall.cmake HOW BUILD_DIR OUT)

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")

if(HOW STREQUAL "install")
  run_or_fail("cmake --install"
    "${CMAKE_COMMAND}" -E env "DESTDIR=${OUT}/root"
      "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr)
elseif(HOW STREQUAL "deb")
  run_or_fail("cpack" "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -G DEB -B "${OUT}")
else()
  message(FATAL_ERROR "StageInstall.cmake: unknown HOW ${HOW}")
endif()
