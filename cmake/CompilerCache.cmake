# The compiler cache (ccache), when it is installed, for every compilation of the tree; included
# before project(), which takes the launchers. A cache shared by builds and clones is what makes
# a second build cheap, so the cache is told what it can safely treat as the same:
# - paths under the source folder are taken relative to it (CCACHE_BASEDIR), so that two clones,
#   or two build folders of one clone, share their objects; the compilers' -ffile-prefix-map
#   (cmake/Reproducible.cmake) keeps the folders out of the objects as well;
# - the dependencies are read from the compiler's own -MD output (CCACHE_DEPEND) instead of a
#   second, preprocessing run of each file that the cache does not hold yet;
# - precompiled headers (cmake/PrecompiledJuceHeaders.cmake) can be cached only with pch_defines
#   and time_macros, and a header made by the same build is "too new" for the cache without
#   include_file_mtime and include_file_ctime: the cache still hashes every header's contents
#   (what it then cannot tell is a header edited while a file that includes it compiles);
#   time_macros also lets JUCE's core module be cached although it names the time it was
#   compiled; in a release that time is SOURCE_DATE_EPOCH, which source/CMakeLists.txt puts on
#   that file's command line for the cache to see.
# A launcher given on the command line (-DCMAKE_CXX_COMPILER_LAUNCHER=...) is used as it is.
if(CMAKE_C_COMPILER_LAUNCHER OR CMAKE_CXX_COMPILER_LAUNCHER)
  return()
endif()
find_program(CCACHE_PROGRAM ccache)
if(NOT CCACHE_PROGRAM)
  return()
endif()
set(korvel_compiler_cache
  "${CMAKE_COMMAND}" -E env
  "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
  CCACHE_DEPEND=1
  CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  "${CCACHE_PROGRAM}")
set(CMAKE_C_COMPILER_LAUNCHER ${korvel_compiler_cache})
set(CMAKE_CXX_COMPILER_LAUNCHER ${korvel_compiler_cache})
unset(korvel_compiler_cache)
