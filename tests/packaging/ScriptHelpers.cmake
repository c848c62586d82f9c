# Helpers shared by the packaging tests' cmake -P scripts.

# Stops the script unless every named variable was given with -D.
function(require_variables script)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${script}: ${var} is not set")
    endif()
  endforeach()
endfunction()

# Runs a command, its output going to the test's; stops the script when it fails.
function(run_or_fail what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result})")
  endif()
endfunction()

# Copies what a configuration of the project reads into DESTINATION, so that a test can
# configure (and rewrite) a project of its own.
function(copy_project_sources destination)
  file(MAKE_DIRECTORY "${destination}")
  foreach(item IN ITEMS CMakeLists.txt cmake packaging resources source tools)
    file(COPY "${SOURCE_DIR}/${item}" DESTINATION "${destination}")
  endforeach()
endfunction()

# require_output(WHAT OUTPUT [SAYS text...] [SAYS_NOT text...]): stops the script unless OUTPUT
# holds every SAYS text and no SAYS_NOT one. Line breaks and runs of blanks count as one blank
# (CMake wraps its messages). A ';' in an argument (a file name's, say) stays in it: PARSE_ARGV
# escapes it in the lists, which the loops and the command's expansion take apart again.
function(require_output what output)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "SAYS;SAYS_NOT")
  string(REGEX REPLACE "[ \n]+" " " said "${output}")
  foreach(text IN LISTS ARG_SAYS)
    string(FIND "${said}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: the output does not say \"${text}\":\n${output}")
    endif()
  endforeach()
  foreach(text IN LISTS ARG_SAYS_NOT)
    string(FIND "${said}" "${text}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${what}: the output says \"${text}\":\n${output}")
    endif()
  endforeach()
endfunction()

# require_stop(WHAT COMMAND... SAYS text... [SAYS_NOT text...]): runs COMMAND, which must fail
# with every SAYS text in its output and no SAYS_NOT one (a configuration that must stop and say
# how to go on, say).
function(require_stop what)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "COMMAND;SAYS;SAYS_NOT")
  execute_process(COMMAND ${ARG_COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(FATAL_ERROR "${what}: succeeded, but should have stopped:\n${output}")
  endif()
  require_output("${what}" "${output}" SAYS ${ARG_SAYS} SAYS_NOT ${ARG_SAYS_NOT})
  message(STATUS "${what}: stopped")
endfunction()
