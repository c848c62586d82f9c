# Tests of the Windows build run under Wine, on a private X display (scripts/with-xvfb), with a
# Wine prefix and home folder of their own inside the build tree (tests/windows/with-wine):
# nothing is written to the user's home. They share the one prefix, so they run one at a time.
find_program(KORVEL_WINE wine REQUIRED)
set(KORVEL_WINE_DIR "${CMAKE_BINARY_DIR}/wine")

# korvel_add_wine_test(NAME COMMAND command... [WINDOW_MANAGER] [LABELS...] [ENVIRONMENT...]
#                      [PROPERTIES...]):
# COMMAND runs with Wine's environment set; a Windows program is started with "wine PROGRAM".
# WINDOW_MANAGER puts openbox on the display (for tests that close windows as a user would).
function(korvel_add_wine_test name)
  cmake_parse_arguments(ARG "WINDOW_MANAGER" "" "COMMAND;LABELS;ENVIRONMENT;PROPERTIES" ${ARGN})
  set(display_options --no-window-manager)
  if(ARG_WINDOW_MANAGER)
    set(display_options)
  endif()
  add_test(NAME ${name}
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/with-xvfb" ${display_options}
            "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/with-wine" "${KORVEL_WINE_DIR}" ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES
    LABELS "windows;${ARG_LABELS}"
    TIMEOUT 600
    RESOURCE_LOCK wine
    FIXTURES_REQUIRED wine_prefix
    ${ARG_PROPERTIES})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# The prefix, made once and kept in the build tree (with-wine makes it when it is missing).
add_test(NAME windows.wine_prefix
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/with-xvfb" --no-window-manager
          "${CMAKE_CURRENT_LIST_DIR}/with-wine" "${KORVEL_WINE_DIR}" true)
set_tests_properties(windows.wine_prefix PROPERTIES
  LABELS windows TIMEOUT 600 RESOURCE_LOCK wine FIXTURES_SETUP wine_prefix)
