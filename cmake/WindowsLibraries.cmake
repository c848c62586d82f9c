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
unset(deps)
