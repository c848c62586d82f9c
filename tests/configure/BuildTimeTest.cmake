# A build with the real firmware takes one build time, SOURCE_DATE_EPOCH: from the environment
# when it is set, else from the last commit of the source's own git clone; outside git without
# it, the configuration stops and says what to set. Whatever it takes reaches the compilers and
# the linker (their launcher) and the package (cpack's project configuration). A test build is
# left as it was.
#
#   cmake -DSOURCE_DIR=... -DWORK=dir -DNINJA=... -P BuildTimeTest.cmake
#
# Configure only, on copies of the sources, with neither tests nor emulator.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../packaging/ScriptHelpers.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/FirmwareFixtures.cmake")
require_variables(BuildTimeTest.cmake SOURCE_DIR WORK NINJA)
find_package(Git REQUIRED)

file(REMOVE_RECURSE "${WORK}")
set(plain "${WORK}/plain")   # a copy outside git (in no repository of its own)
set(cloned "${WORK}/cloned") # a copy that is a git clone, its last commit at a known time
foreach(copy IN ITEMS "${plain}" "${cloned}")
  copy_project_sources("${copy}")
endforeach()
set(commit_time 1700000000) # 2023-11-14 22:13:20 UTC
# The developer's own git settings (signing, hooks, identity) must not change the commit.
set(git_settings -c user.name=Test -c user.email=test@example.com -c commit.gpgsign=false
                 -c core.hooksPath=/dev/null)
foreach(args IN ITEMS "init;-q" "add;." "commit;-q;-m;Release")
  run_or_fail("git ${args}" "${CMAKE_COMMAND}" -E env "GIT_AUTHOR_DATE=@${commit_time} +0000"
              "GIT_COMMITTER_DATE=@${commit_time} +0000" "${GIT_EXECUTABLE}" -C "${cloned}"
              ${git_settings} ${args})
endforeach()

set(firmware "${WORK}/korvel-firmware.bin")
write_sound_image("${firmware}" 4096)

# check(WHAT SOURCE EPOCH (a value, or "unset") FIRMWARE (a file, or "") EXPECT OK|FAIL
#       [SAYS text...] [BUILD_TIME seconds]): configures SOURCE in a folder of its own with
# SOURCE_DATE_EPOCH so in the environment; the output must hold every SAYS text; with
# BUILD_TIME the compilers, the linker and cpack must be given that time, without it none.
function(check what source epoch firmware)
  cmake_parse_arguments(ARG "" "EXPECT;BUILD_TIME" "SAYS" ${ARGN})
  string(MAKE_C_IDENTIFIER "${what}" name)
  set(build "${WORK}/build-${name}")
  if(epoch STREQUAL "unset")
    set(environment --unset=SOURCE_DATE_EPOCH)
  else()
    set(environment "SOURCE_DATE_EPOCH=${epoch}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env ${environment}
            "${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G Ninja "-DCMAKE_MAKE_PROGRAM=${NINJA}"
            -DCMAKE_BUILD_TYPE=Release "-DKORVEL_FIRMWARE_IMAGE=${firmware}"
            -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_EMULATOR=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(ARG_EXPECT STREQUAL "OK" AND NOT result EQUAL 0)
    message(FATAL_ERROR "${what}: the configuration failed (${result}):\n${output}")
  elseif(ARG_EXPECT STREQUAL "FAIL" AND result EQUAL 0)
    message(FATAL_ERROR "${what}: the configuration succeeded, but should have stopped:\n${output}")
  endif()
  require_output("${what}" "${output}" SAYS ${ARG_SAYS})

  if(ARG_EXPECT STREQUAL "OK")
    file(READ "${build}/CMakeFiles/rules.ninja" rules)
    file(READ "${build}/packaging/CPackProjectConfig.cmake" cpack_config)
    string(REGEX MATCHALL "SOURCE_DATE_EPOCH=[0-9]+ " given "${rules}")
    list(REMOVE_DUPLICATES given)
    string(REGEX MATCHALL "SOURCE_DATE_EPOCH} \"[0-9]+\"" packaged "${cpack_config}")
    if(ARG_BUILD_TIME)
      # The compiles and the links (CMake's command is the launcher's first word).
      set(launcher "-E env SOURCE_DATE_EPOCH=${ARG_BUILD_TIME} ")
      string(REGEX MATCH "${launcher}[^\n]* -c \\$in" compile "${rules}")
      string(REGEX MATCH "${launcher}[^\n]*\\$LINK_FLAGS" link "${rules}")
      if(NOT given STREQUAL "SOURCE_DATE_EPOCH=${ARG_BUILD_TIME} " OR NOT compile OR NOT link)
        message(FATAL_ERROR "${what}: the compilers and linker are not given SOURCE_DATE_EPOCH=${ARG_BUILD_TIME} alone (${given})")
      endif()
      if(NOT packaged STREQUAL "SOURCE_DATE_EPOCH} \"${ARG_BUILD_TIME}\"")
        message(FATAL_ERROR "${what}: cpack is not given the build time ${ARG_BUILD_TIME}:\n${cpack_config}")
      endif()
    elseif(given OR packaged)
      message(FATAL_ERROR "${what}: a build time is given (${given}${packaged}), though it should not be")
    endif()
  endif()
  message(STATUS "${what}: as expected")
endfunction()

check("release in a git clone" "${cloned}" unset "${firmware}" EXPECT OK BUILD_TIME ${commit_time}
      SAYS "Build time 2023-11-14 22:13:20 UTC (SOURCE_DATE_EPOCH=1700000000, from the last commit)")
check("release in a git clone, time given" "${cloned}" 1600000000 "${firmware}" EXPECT OK BUILD_TIME 1600000000
      SAYS "Build time 2020-09-13 12:26:40 UTC (SOURCE_DATE_EPOCH=1600000000, from SOURCE_DATE_EPOCH)")
check("release outside git, time given" "${plain}" 1600000000 "${firmware}" EXPECT OK BUILD_TIME 1600000000
      SAYS "from SOURCE_DATE_EPOCH")
check("release outside git" "${plain}" unset "${firmware}" EXPECT FAIL
      SAYS "is not a git clone" "Set SOURCE_DATE_EPOCH to the time of the commit")
check("release, time not a number" "${cloned}" "yesterday" "${firmware}" EXPECT FAIL
      SAYS "SOURCE_DATE_EPOCH must be a number of seconds since 1970-01-01 UTC, not \"yesterday\"")
check("test build outside git" "${plain}" unset "" EXPECT OK)
