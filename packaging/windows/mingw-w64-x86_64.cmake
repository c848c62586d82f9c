# Cross toolchain for 64-bit Windows with Debian's mingw-w64. The POSIX thread model is needed:
# JUCE uses std::mutex and std::condition_variable, which the win32 model lacks.
# scripts/build-windows uses it; KORVEL_WINDOWS_DEPS names the folder holding the static
# Windows builds of zlib, libpng, libjpeg and libusb that the program links.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(KORVEL_WINDOWS_DEPS "" CACHE PATH "Prefix of the static Windows libraries the program links")
# Checks that CMake compiles in scratch projects see the same libraries.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVEL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KORVEL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
