# One build time for a release, so that the same source and firmware file give the same bytes
# wherever and whenever they are built: the compilers' date and time macros (JUCE compiles the
# build's date into juce_core), the Windows program's link time stamp and the .deb's file
# times all take it from SOURCE_DATE_EPOCH. That is the variable's value when it is set in the
# environment at configuration, and otherwise the time of the source's last commit; a release
# built outside git must be given it. Paths of the source and build folders are mapped to
# fixed names (in every build, below), so no folder name can reach the program.
#
# A test build (the stand-in firmware) is left as it was: it is rebuilt on every commit
# otherwise, and nothing from it is handed out.
#
# Sets KORVEL_SOURCE_DATE_EPOCH (seconds since 1970, UTC; empty for a test build), which the
# .deb's packaging takes.

set(KORVEL_SOURCE_DATE_EPOCH "")

# The time of the last commit when the source is the top of a git work tree (not some
# repository it happens to lie in); empty otherwise, and then why_var says why. A new commit
# configures the build again. The queries only read, so git may read a clone that belongs to
# another user (root building a developer's clone).
function(korvel_last_commit_time var why_var)
  set(${var} "" PARENT_SCOPE)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    set(${why_var} "git was not found (install it: scripts/setup run)" PARENT_SCOPE)
    return()
  endif()
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_dir)
  set(git "${GIT_EXECUTABLE}" -c "safe.directory=${PROJECT_SOURCE_DIR}" -c "safe.directory=${source_dir}")
  execute_process(COMMAND ${git} rev-parse --show-toplevel
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE top ERROR_VARIABLE error RESULT_VARIABLE result
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0 OR top STREQUAL "")
    set(${why_var} "${PROJECT_SOURCE_DIR} is not a git clone (git: ${error})" PARENT_SCOPE)
    return()
  endif()
  file(REAL_PATH "${top}" top)
  if(NOT top STREQUAL source_dir)
    set(${why_var} "${PROJECT_SOURCE_DIR} is not a git clone (it lies inside ${top}, a repository of its own)"
        PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${git} log -1 --format=%ct
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE time ERROR_VARIABLE error RESULT_VARIABLE result
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0 OR NOT time MATCHES "^[0-9]+$")
    set(${why_var} "git could not read the last commit of ${PROJECT_SOURCE_DIR} (git: ${error})" PARENT_SCOPE)
    return()
  endif()

  # HEAD and the branch it names move with each commit (a packed branch moves packed-refs).
  execute_process(COMMAND ${git} rev-parse --git-path HEAD --symbolic-full-name HEAD
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE lines OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" lines "${lines}")
  list(GET lines 0 head_file)
  set(watched "${head_file}")
  list(LENGTH lines count)
  if(count GREATER 1)
    list(GET lines 1 branch)
    execute_process(COMMAND ${git} rev-parse --git-path "${branch}" --git-path packed-refs
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE ref_files OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" ref_files "${ref_files}")
    list(APPEND watched ${ref_files})
  endif()
  foreach(file IN LISTS watched)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    if(EXISTS "${file}")
      set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endif()
  endforeach()
  set(${var} "${time}" PARENT_SCOPE)
endfunction()

if(NOT KORVEL_TEST_BUILD)
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds since 1970-01-01 UTC, "
                          "not \"$ENV{SOURCE_DATE_EPOCH}\".")
    endif()
    set(KORVEL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
    set(origin "SOURCE_DATE_EPOCH")
  else()
    korvel_last_commit_time(KORVEL_SOURCE_DATE_EPOCH why)
    set(origin "the last commit")
  endif()
  if(KORVEL_SOURCE_DATE_EPOCH STREQUAL "")
    message(FATAL_ERROR
      "A build with the real firmware takes its build time from SOURCE_DATE_EPOCH, so that "
      "anyone can rebuild it bit for bit, and by default from the last commit of the source; "
      "but ${why}.\n"
      "Set SOURCE_DATE_EPOCH to the time of the commit this source comes from (in a clone of it: "
      "git log -1 --format=%ct) and configure again, e.g.\n"
      "  SOURCE_DATE_EPOCH=1765800000 cmake ...")
  endif()
  # string(TIMESTAMP) itself honours SOURCE_DATE_EPOCH, from the environment only.
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${KORVEL_SOURCE_DATE_EPOCH}")
  string(TIMESTAMP build_time "%Y-%m-%d %H:%M:%S UTC" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  message(STATUS "Build time ${build_time} (SOURCE_DATE_EPOCH=${KORVEL_SOURCE_DATE_EPOCH}, from ${origin})")
  # For whoever compares this build with another (scripts/check-reproducible).
  file(WRITE "${PROJECT_BINARY_DIR}/source-date-epoch.txt" "${KORVEL_SOURCE_DATE_EPOCH}\n")

  # The compilers and the linker see it in their environment: GCC takes __DATE__ and __TIME__
  # from it, and the MinGW linker the PE header's time stamp. The compiler cache hashes it.
  set(with_build_time "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${KORVEL_SOURCE_DATE_EPOCH}")
  foreach(lang IN ITEMS C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${with_build_time} ${CMAKE_${lang}_COMPILER_LAUNCHER})
    set(CMAKE_${lang}_LINKER_LAUNCHER ${with_build_time} ${CMAKE_${lang}_LINKER_LAUNCHER})
  endforeach()
endif()

# In every build, the source folder becomes "." and the build folder "build" in what the compilers
# write (file names in messages and debug information; the latter mapping last: the build folder
# may lie inside the source folder, and the last matching map applies). No folder name can reach
# a release, and two clones or build folders make the same objects, which the compiler cache then
# shares (cmake/CompilerCache.cmake). A debugger finds the sources from the clone's top folder.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")

unset(origin)
unset(why)
unset(saved)
unset(build_time)
unset(with_build_time)
