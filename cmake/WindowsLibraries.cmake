# The libraries of the Windows build, all static, from the prefix that
# packaging/windows/build-libraries fills (KORVEL_WINDOWS_DEPS, set by the toolchain file):
# libusb as PkgConfig::LIBUSB, the target name the Linux build gets from pkg-config, and
# zlib, libpng and libjpeg for JUCE, which Debian's JUCE does not bundle.
if(NOT KORVEL_WINDOWS_DEPS OR NOT EXISTS "${KORVEL_WINDOWS_DEPS}/lib/libusb-1.0.a")
  message(FATAL_ERROR "KORVEL_WINDOWS_DEPS must name the prefix made by "
                      "packaging/windows/build-libraries (scripts/build-windows sets it).")
endif()
set(deps "${KORVEL_WINDOWS_DEPS}")

# An imported target's include folder is a system one, so libusb.h's zero-length arrays do
# not count against our warnings.
add_library(PkgConfig::LIBUSB INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBUSB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${deps}/include/libusb-1.0"
  INTERFACE_LINK_LIBRARIES "${deps}/lib/libusb-1.0.a")

add_library(korvel_windows_image_libraries INTERFACE)
target_compile_definitions(korvel_windows_image_libraries INTERFACE
  JUCE_INCLUDE_ZLIB_CODE=0 JUCE_INCLUDE_PNGLIB_CODE=0 JUCE_INCLUDE_JPEGLIB_CODE=0)
# The jpeglib.h wrapper comes before the real one (see that file).
target_include_directories(korvel_windows_image_libraries SYSTEM INTERFACE
  "${PROJECT_SOURCE_DIR}/packaging/windows/include" "${deps}/include")
target_link_libraries(korvel_windows_image_libraries INTERFACE
  "${deps}/lib/libpng16.a" "${deps}/lib/libjpeg.a" "${deps}/lib/libz.a")
# JUCE's CMake links juce_core against a bare "z"; this is where it is found.
target_link_directories(korvel_windows_image_libraries INTERFACE "${deps}/lib")

# Everything linked statically, the C and C++ runtimes and winpthreads included: the program
# then needs no DLL beside it, only Windows' own.
add_link_options(-static -static-libgcc -static-libstdc++)

# --- What goes into the program, and the notices that go with it ---------------------------
# Handing the program out means handing out the copyright and licence notices of everything
# linked into it. This list is the one place that says what that is: the installer carries each
# part's notices (packaging/windows/Notices.cmake), the test windows.linked_parts checks every
# input of the program's link against the parts' INPUTS, and the installer test checks the
# installed notices against NOTICES. A library linked without a part here fails the first test.
#
#   korvel_linked_part(NAME SUMMARY summary INPUTS regex... NOTICES file...)
# NAME is also the folder of its notices; SUMMARY says what it is, its version and licence, for
# the index of the notices; INPUTS match the link's inputs (object files and archives, as
# absolute paths); NOTICES are the files that carry its copyright lines and licence texts, taken
# from the sources that the build uses. (No semicolons in a SUMMARY: CMake would cut it there.)
set(KORVEL_LINKED_PARTS)
function(korvel_linked_part name)
  cmake_parse_arguments(ARG "" "SUMMARY" "INPUTS;NOTICES" ${ARGN})
  foreach(file IN LISTS ARG_NOTICES)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "The notice file ${file} of ${name}, which the Windows program links, is missing.")
    endif()
  endforeach()
  set(KORVEL_LINKED_PARTS ${KORVEL_LINKED_PARTS} "${name}" PARENT_SCOPE)
  set("KORVEL_LINKED_PART_SUMMARY_${name}" "${ARG_SUMMARY}" PARENT_SCOPE)
  set("KORVEL_LINKED_PART_INPUTS_${name}" "${ARG_INPUTS}" PARENT_SCOPE)
  set("KORVEL_LINKED_PART_NOTICES_${name}" "${ARG_NOTICES}" PARENT_SCOPE)
endfunction()

# A path as a regular expression that matches exactly it.
function(korvel_path_regex var path)
  string(REGEX REPLACE "([][+.*()^$?|])" "\\\\\\1" escaped "${path}")
  set(${var} "${escaped}" PARENT_SCOPE)
endfunction()

# The version of an installed Debian package, and that of a source package the libraries were
# built from (build-libraries writes them to versions.txt).
function(korvel_debian_version var package)
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" ${package}
                  OUTPUT_VARIABLE version RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0 OR version STREQUAL "")
    message(FATAL_ERROR "The Debian package ${package} is not installed (scripts/setup windows installs it).")
  endif()
  set(${var} "${version}" PARENT_SCOPE)
endfunction()
file(STRINGS "${deps}/versions.txt" source_versions)
function(korvel_source_version var source)
  foreach(line IN LISTS source_versions)
    if(line MATCHES "^${source} (.+)$")
      set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${deps}/versions.txt names no version of ${source}")
endfunction()

korvel_path_regex(build_tree "${CMAKE_BINARY_DIR}")
korvel_path_regex(deps_lib "${deps}/lib")
set(licences "${deps}/share/licences")
set(common_licences /usr/share/common-licenses)

korvel_linked_part("Korvel Firmware Updater"
  SUMMARY "Korvel Firmware Updater ${PROJECT_VERSION}, this program: GPL-3.0-or-later"
  INPUTS "^${build_tree}/source/libkorvel_core\\.a$"
         "^${build_tree}/resources/libkorvel_assets\\.a$"
         "^${build_tree}/source/CMakeFiles/KorvelFirmwareUpdater\\.dir/"
  NOTICES "${PROJECT_SOURCE_DIR}/LICENSE")

korvel_debian_version(version juce-modules-source)
string(REGEX MATCH "^[0-9.]+" upstream_version "${version}")
korvel_linked_part("JUCE"
  SUMMARY "JUCE ${upstream_version} (Debian's juce-modules-source ${version}): the modules juce_core and juce_events under ISC, juce_data_structures, juce_graphics and juce_gui_basics under GPL-3"
  INPUTS "^${build_tree}/source/libkorvel_juce\\.a$"
  NOTICES /usr/share/doc/juce-modules-source/copyright "${common_licences}/GPL-3")

korvel_source_version(version libusb-1.0)
korvel_linked_part("libusb"
  SUMMARY "libusb (Debian source package libusb-1.0 ${version}): LGPL-2.1-or-later. Linked statically: to use a changed libusb, build the program again from its source with it"
  INPUTS "^${deps_lib}/libusb-1\\.0\\.a$"
  NOTICES "${licences}/libusb-1.0/copyright" "${licences}/libusb-1.0/COPYING" "${licences}/libusb-1.0/AUTHORS")

korvel_source_version(version zlib)
korvel_linked_part("zlib"
  SUMMARY "zlib (Debian source package zlib ${version}): zlib licence"
  INPUTS "^${deps_lib}/libz\\.a$"
  NOTICES "${licences}/zlib/copyright" "${licences}/zlib/LICENSE")

korvel_source_version(version libpng1.6)
korvel_linked_part("libpng"
  SUMMARY "libpng (Debian source package libpng1.6 ${version}): PNG Reference Library License version 2"
  INPUTS "^${deps_lib}/libpng16\\.a$"
  NOTICES "${licences}/libpng1.6/copyright" "${licences}/libpng1.6/LICENSE" "${licences}/libpng1.6/AUTHORS")

korvel_source_version(version libjpeg-turbo)
korvel_linked_part("libjpeg-turbo"
  SUMMARY "libjpeg-turbo (Debian source package libjpeg-turbo ${version}): IJG licence, BSD-3-Clause and zlib licence. This software is based in part on the work of the Independent JPEG Group"
  INPUTS "^${deps_lib}/libjpeg\\.a$"
  NOTICES "${licences}/libjpeg-turbo/copyright" "${licences}/libjpeg-turbo/LICENSE.md"
          "${licences}/libjpeg-turbo/README.ijg")

# The C runtime start-up code, winpthreads and the import libraries of Windows' DLLs.
korvel_debian_version(version mingw-w64-x86-64-dev)
korvel_linked_part("MinGW-w64 runtime"
  SUMMARY "MinGW-w64 runtime with winpthreads (Debian's mingw-w64-x86-64-dev ${version}): ZPL-2.1, MIT and other permissive licences, public domain"
  INPUTS "^/usr/x86_64-w64-mingw32/lib/"
  NOTICES /usr/share/doc/mingw-w64-x86-64-dev/copyright)

korvel_debian_version(version gcc-mingw-w64-x86-64-posix-runtime)
korvel_linked_part("GCC runtime"
  SUMMARY "GCC's C++ library and runtime support, libstdc++ and libgcc (Debian's gcc-mingw-w64-x86-64-posix-runtime ${version}): GPL-3 with the GCC Runtime Library Exception"
  INPUTS "^/usr/lib/gcc/x86_64-w64-mingw32/"
  NOTICES /usr/share/doc/gcc-mingw-w64-base/copyright "${common_licences}/GPL-3")

unset(deps)
unset(deps_lib)
unset(build_tree)
unset(licences)
unset(common_licences)
unset(source_versions)
unset(version)
unset(upstream_version)
