# Cross toolchain for 64-bit Windows with Debian's mingw-w64. The POSIX thread model is needed:
# JUCE uses std::mutex and std::condition_variable, which the win32 model lacks.
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=packaging/windows/mingw-w64-x86_64.cmake \
#     -DJUCE_DIR=/usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5 -DKORVEL_BUILD_TESTS=OFF \
#     -DKORVEL_FIRMWARE_IMAGE=/path/to/firmware.bin
# Debian has no Windows builds of zlib, libpng and libjpeg, so only the project's own sources
# and the resources can be compiled this way; linking the program needs a Windows toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
