# Writes what llvm-readobj reads from the Windows program (resources and imports) to
# OUT/program.txt, from the installer, when it has been built, to OUT/installer.txt, and from a
# test package to OUT/test-package.txt.
#   cmake -DREADOBJ=... -DOUT=dir -DPROGRAM=file.exe -DINSTALLER=file.exe -DTEST_PACKAGE=file.exe
#         -P ReadExecutables.cmake
foreach(var IN ITEMS READOBJ OUT PROGRAM INSTALLER TEST_PACKAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ReadExecutables.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")

function(read_executable file out)
  execute_process(COMMAND "${READOBJ}" --coff-resources --coff-imports "${file}"
                  OUTPUT_FILE "${out}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "llvm-readobj could not read ${file}")
  endif()
endfunction()

read_executable("${PROGRAM}" "${OUT}/program.txt")
read_executable("${TEST_PACKAGE}" "${OUT}/test-package.txt")
if(EXISTS "${INSTALLER}")
  read_executable("${INSTALLER}" "${OUT}/installer.txt")
else()
  message(STATUS "No installer (scripts/build-windows --test-package makes one): ${INSTALLER}")
endif()
