# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS): a .deb's bytes must not
# depend on the packager's umask or the build folder's filesystem (normalise-package says how).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/normalise-package" "${package}"
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Could not normalise ${package} (${result})")
    endif()
  endif()
endforeach()
